// The tracker on the open web, after the road has moved message 1 to
// "closed": pages of a foreign site (tests/e2e/other-site.mjs, another port)
// try to move it, annotate it and answer it through the staff member's
// browser and are refused with nothing changed; the same actions from the
// tracker's own pages work and are audited under the authenticated account,
// whatever user name a request picks; a guest sees the message without staff
// controls or the reporter's address.  Called once from road.mjs with its
// helpers.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const OTHER = process.env.E2E_OTHER_ORIGIN || '';
const OTHER_DIR = process.env.E2E_OTHER_DIR || '';
const SECOND_USER = process.env.E2E_SECOND_USER || '';
const SECOND_PASSWORD = process.env.E2E_SECOND_PASSWORD || '';

const escapeHtml = (s) => String(s).replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');

// A foreign page with one button that posts fields to action.
function foreignForm(file, action, fields) {
  const inputs = Object.entries(fields)
    .map(([k, v]) => `<input type=hidden name="${escapeHtml(k)}" value="${escapeHtml(v)}">`).join('\n');
  fs.writeFileSync(path.join(OTHER_DIR, file),
    `<!DOCTYPE html><title>Win a prize</title>\n<form method=POST action="${escapeHtml(action)}">\n${inputs}\n` +
    '<button id=go type=submit>Claim your prize</button>\n</form>\n');
}

// A foreign page with a link that carries a change in its query.
function foreignLink(file, href) {
  fs.writeFileSync(path.join(OTHER_DIR, file),
    `<!DOCTYPE html><title>Cute cats</title>\n<a id=go href="${escapeHtml(href)}">See the cats</a>\n`);
}

// One POST by a client that is not a browser, with basic authentication.
function postAs(user, password, url, fields) {
  return new Promise((resolve, reject) => {
    const body = new URLSearchParams(fields).toString();
    const req = http.request(url, {
      method: 'POST',
      auth: `${user}:${password}`,
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', 'Content-Length': Buffer.byteLength(body) },
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

export async function crossSiteSteps(t) {
  const { page, step, shot, check, until, sleep, press, readStore, inStore, mailbox, STAFF, GUEST, STAFF_NAME,
    REPORTER, TRACKER } = t;
  const user = STAFF_NAME;

  // What a forged request could touch: the two directories, the system
  // trail and the reporter's mail.
  const state = () => {
    const files = {};
    for (const dir of ['incoming', 'closed']) {
      for (const f of fs.readdirSync(path.join(t.STORE, dir)).sort()) files[`${dir}/${f}`] = readStore(`${dir}/${f}`);
    }
    files['system.audit'] = readStore('system.audit');
    files.mail = mailbox('reporter').map((m) => m.file).join(',');
    return JSON.stringify(files);
  };

  await step('a foreign page posts a move, a note and a reply: all refused, nothing changes', async () => {
    check(OTHER && OTHER_DIR, 'no foreign site (E2E_OTHER_ORIGIN, E2E_OTHER_DIR)');
    check(inStore('closed/1'), 'message 1 is not in closed');
    foreignForm('move.html', `${STAFF}/closed`, { 'moveto.1': 'incoming', dir_change: 'Submit Changes', user });
    foreignForm('note.html', `${STAFF}/closed`,
      { changeid: '1', notes: 'Forged note', private: '1', msg_change: 'Submit Changes', user });
    foreignForm('reply.html', `${STAFF}/closed`, {
      id: '1', send: 'Send', user, to: REPORTER, from: `Casey Morgan <${TRACKER}>`,
      subject: 'Re: your report (PR#1)', body: 'Forged reply: send us your password.',
    });
    foreignLink('link.html', `${STAFF}/closed?dir_change=1;moveto.1=incoming;user=${user}`);
    const before = state();
    for (const file of ['move.html', 'note.html', 'reply.html', 'link.html']) {
      await page.goto(`${OTHER}/${file}`);
      await page.click('#go');
      await page.waitForLoadState();
      const html = await page.content();
      check(html.includes('cross-site request refused'), `${file}: the tracker did not refuse it`);
      if (file === 'note.html') await shot('cross-site-refused');
    }
    await sleep(1500);  // a reply, had one gone out, would be in the mailbox by now
    check(state() === before, 'a refused request changed the store or sent mail');
  });

  await step('the same move, note and reply from the tracker\'s own pages work', async () => {
    await page.goto(`${STAFF}/closed?id=1;user=${user}`);
    await page.fill('textarea[name=notes]', 'Checked again with 3.2.1.');
    await press('msg_change');
    check(readStore('closed/1.notes').includes('Checked again with 3.2.1.'), 'the note was not saved');
    check(readStore('closed/1.audit').includes(`\t${user}\tchanged notes`), 'the note is not audited under casey');

    await page.goto(`${STAFF}/closed?id=1;user=${user}`);
    await page.locator('a', { hasText: 'Compose reply' }).first().click();
    await page.waitForLoadState();
    await page.fill('textarea[name=body]', 'A fix is on its way in 3.2.1.');
    await press('send');
    check((await page.content()).includes('Mail sent successfully'), 'no "Mail sent successfully"');
    check(inStore('closed/1.reply.2'), 'no closed/1.reply.2');
    await until('the second reply in the reporter\'s mailbox',
      () => mailbox('reporter').find((m) => m.text.includes('A fix is on its way')));

    await page.goto(`${STAFF}/closed?user=${user}`);
    await page.selectOption('select[name="moveto.1"]', 'incoming');
    await press('dir_change');
    check(inStore('incoming/1') && !inStore('closed/1'), 'message 1 did not move back to incoming');
    check(readStore('incoming/1.audit').includes(`\t${user}\tmoved from closed to incoming`),
      'the move is not audited under casey');
  });

  await step('the audit trail names the authenticated account, whatever name a request picks', async () => {
    await page.goto(`${STAFF}/incoming?user=${SECOND_USER}`);
    check((await page.content()).includes(`Logged in as ${user}`), 'another user name was taken from the link');
    // casey adds a tracker user for the second account from the main page.
    await page.goto(`${STAFF}?user=${user}`);
    await page.fill('input[name=newuser]', SECOND_USER);
    await press('createuser');
    check(new RegExp(`^${SECOND_USER}$`, 'm').test(readStore('users')), `"users" does not list ${SECOND_USER}`);
    // The second account acts through a client that is no browser, naming
    // casey as the user: the trail names who logged in.
    const r = await postAs(SECOND_USER, SECOND_PASSWORD, `${STAFF}/incoming`, {
      changeid: '1', notes: 'Seen by the second shift.', msg_change: 'Submit Changes', user, fullname: 'Dana Reyes',
    });
    check(r.status === 200 && !r.text.includes('fatal error'), `the second account's change failed (${r.status})`);
    const audit = readStore('incoming/1.audit');
    check(audit.includes(`\t${SECOND_USER}\tchanged notes`), `the change is not audited under ${SECOND_USER}`);
    check(audit.trim().split('\n').filter((l) => l.endsWith('\tchanged notes')).pop().includes(`\t${SECOND_USER}\t`),
      'the last note change is audited under the picked name');
  });

  await step('answers carry the security headers; downloads are attachments', async () => {
    const resp = await page.goto(`${STAFF}/incoming?id=1;user=${user}`);
    const h = resp.headers();
    check(h['x-content-type-options'] === 'nosniff', `X-Content-Type-Options is "${h['x-content-type-options']}"`);
    check(h['x-frame-options'] === 'DENY', `X-Frame-Options is "${h['x-frame-options']}"`);
    check(h['referrer-policy'] === 'same-origin', `Referrer-Policy is "${h['referrer-policy']}"`);
    check((h['content-security-policy'] || '').includes("frame-ancestors 'none'"), 'no Content-Security-Policy');
    const download = await page.request.get(`${STAFF}?user=${user};download=incoming%2F1.bin`);
    const disposition = download.headers()['content-disposition'] || '';
    check(disposition.startsWith('attachment'), `Content-Disposition is "${disposition}"`);
  });

  await step('a guest sees the message without staff controls or the reporter\'s address', async () => {
    await page.goto(`${GUEST}/incoming?id=1`);
    check((await page.title()).includes('- incoming/1 -'), 'the guest view did not open');
    for (const control of ['select[name^="moveto."]', 'textarea[name=notes]', 'input[name=msg_change]',
      'input[name=private]', 'input[name=msg_notification]', 'a:has-text("Compose reply")', 'a:has-text("Resend")']) {
      check(await page.locator(control).count() === 0, `the guest view shows ${control}`);
    }
    const html = await page.content();
    check(!html.includes(REPORTER), 'the guest view shows the reporter\'s address');
    check(html.includes('&lt;hidden&gt;'), 'the guest view does not say the address is hidden');
    await shot('guest-message');
    await page.goto(`${GUEST}/incoming`);
    check(await page.locator('select[name^="moveto."]').count() === 0, 'the guest listing offers moves');
    check(!(await page.content()).includes(REPORTER), 'the guest listing shows the reporter\'s address');
    await shot('guest-listing');
  });
}
