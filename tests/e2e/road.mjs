// The road of one report, driven through a real browser: a guest submits the
// report form, the mail system files it, staff answer it from the web pages,
// the reporter answers by mail, and staff annotate, subscribe and move it.
// Each step is checked in the browser and on disk (the store, the Maildir
// folders of the reporter and the subscriber); every page visited is saved
// as a screenshot.  Run by scripts/e2e.sh, which sets the environment below;
// the last line printed is "e2e: N passed, M failed".
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { chromium } from 'playwright-core';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`missing ${name}`);
  return v;
};
const BASE = env('E2E_BASE_URL');           // http://127.0.0.1:PORT
const GUEST = BASE + env('E2E_GUEST_PATH');
const STAFF = BASE + env('E2E_STAFF_PATH');
const STORE = env('E2E_STORE');
const MAIL = env('E2E_MAIL');               // Maildir folders: MAIL/<name>/new
const ARTIFACTS = env('E2E_ARTIFACTS');
const SMTP_PORT = Number(env('E2E_SMTP_PORT'));
const TRACKER = env('E2E_TRACKER_ADDRESS');
const DOCS_SHOT = process.env.E2E_DOCS_SCREENSHOT || '';
const STEP_TIMEOUT = 20000;

const REPORTER = 'reporter@localhost';
const SUBSCRIBER = 'subscriber@localhost';
const SUBJECT = 'Printer driver stops after the first page';
const STAFF_NAME = 'casey';
const FULL_NAME = 'Casey Morgan';
const ANSWER = 'Thank you, we can reproduce this with the test printer.';

// ---- small helpers

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, fn, ms = STEP_TIMEOUT) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(250);
  }
}

const storePath = (rel) => path.join(STORE, rel);
const inStore = (rel) => fs.existsSync(storePath(rel));
const readStore = (rel) => (inStore(rel) ? fs.readFileSync(storePath(rel), 'utf8') : '');

function check(cond, message) {
  if (!cond) throw new Error(message);
}

// The mails in a Maildir folder, oldest first, as {file, text, subject}.
function mailbox(name) {
  const dir = path.join(MAIL, name, 'new');
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir).sort().map((f) => {
    const text = fs.readFileSync(path.join(dir, f), 'utf8');
    const m = /^Subject:[ \t]*(.*)$/im.exec(text.split(/\r?\n\r?\n/)[0]);
    return { file: f, text, subject: m ? m[1].trim() : '' };
  });
}

// Sends one mail to the local mail system over SMTP, as a mail client would.
function smtpSend(from, to, data) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(SMTP_PORT, '127.0.0.1');
    const script = [
      [null, '220'], ['EHLO localhost', '250'], [`MAIL FROM:<${from}>`, '250'],
      [`RCPT TO:<${to}>`, '250'], ['DATA', '354'],
      [data.replace(/\r?\n/g, '\r\n').replace(/^\./gm, '..') + '\r\n.', '250'], ['QUIT', '221'],
    ];
    let i = 0;
    let buf = '';
    sock.setTimeout(15000, () => sock.destroy(new Error('SMTP time-out')));
    sock.on('error', reject);
    sock.on('data', (chunk) => {
      buf += chunk.toString('latin1');
      let nl;
      while ((nl = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, nl).replace(/\r$/, '');
        buf = buf.slice(nl + 1);
        if (/^\d{3}-/.test(line)) continue;
        if (!line.startsWith(script[i][1])) {
          sock.destroy();
          reject(new Error(`SMTP: expected ${script[i][1]}, got "${line}"`));
          return;
        }
        i += 1;
        if (i === script.length) { sock.end(); resolve(); return; }
        sock.write(script[i][0] + '\r\n');
      }
    });
  });
}

// ---- the steps

const results = [];
let shotNo = 0;
let page;

async function shot(name) {
  shotNo += 1;
  const file = path.join(ARTIFACTS, `${String(shotNo).padStart(2, '0')}-${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// Presses the form's submit button of that name (hidden fields may share it).
async function press(name) {
  await page.locator(`input[type=submit][name="${name}"]`).first().click();
  await page.waitForLoadState();
}

async function title() {
  return (await page.title()).trim();
}

async function step(name, fn) {
  const started = Date.now();
  try {
    await fn();
    results.push({ name, ok: true });
    console.log(`  ok    ${name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
  } catch (err) {
    results.push({ name, ok: false });
    console.log(`  FAIL  ${name}: ${String(err && err.message ? err.message : err).split('\n')[0]}`);
    if (page) await shot(`failed-${name.replace(/[^a-z0-9]+/gi, '-')}`).catch(() => {});
  }
}

async function openDirectory(name) {
  await page.goto(`${STAFF}/${name}?user=${STAFF_NAME}`);
  check((await title()).endsWith(`- ${name}`), `directory page title is "${await title()}"`);
}

async function main() {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const profile = fs.mkdtempSync(path.join(env('E2E_RUN'), 'chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.E2E_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-quic', '--no-first-run', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1280, height: 860 },
    httpCredentials: { username: env('E2E_STAFF_USER'), password: env('E2E_STAFF_PASSWORD') },
    timeout: 60000,
  });
  context.setDefaultTimeout(STEP_TIMEOUT);
  // Only 127.0.0.1 is ever asked for.
  await context.route(/.*/, (route) => {
    const url = new URL(route.request().url());
    if (url.hostname === '127.0.0.1') route.continue();
    else route.abort();
  });
  page = context.pages()[0] || (await context.newPage());

  try {
    await step('guest opens the main page', async () => {
      await page.goto(GUEST);
      check(/- main page$/.test(await title()), `title is "${await title()}"`);
      await shot('guest-main');
    });

    await step('guest fills in and sends the report form', async () => {
      await page.goto(`${GUEST}?newbug=1`);
      check(/- bug submission$/.test(await title()), `title is "${await title()}"`);
      await page.fill('input[name=from]', REPORTER);
      await page.fill('input[name=subject]', SUBJECT);
      await page.fill('input[name=opt_Version]', '3.2');
      await page.fill('textarea[name=body]',
        'Printing a three-page document stops after the first page.\n' +
        'The queue shows the job as finished.\nIt worked in version 3.1.');
      await shot('report-form');
      await press('sendbugreport');
      check((await page.content()).includes('Submission successful'), 'no "Submission successful"');
      await shot('report-sent');
    });

    await step('the mail system files it as message 1 in incoming', async () => {
      await until('incoming/1', () => inStore('incoming/1'));
      const text = readStore('incoming/1');
      check(text.includes(SUBJECT), 'message 1 does not carry the subject');
      check(text.includes('Version: 3.2'), 'message 1 lacks the "Version: 3.2" field');
      check(readStore('.nextid').trim() === '2', `.nextid holds "${readStore('.nextid')}"`);
    });

    await step('the reporter gets the automatic reply', async () => {
      const want = `Re: ${SUBJECT} (PR#1)`;
      const m = await until(`"${want}" in the reporter's mailbox`,
        () => mailbox('reporter').find((x) => x.subject === want));
      check(m.text.includes(`X-Loop: ${TRACKER}`), 'the automatic reply has no X-Loop line');
      check(/Report number: 1\b/.test(m.text), 'the automatic reply does not give the number');
    });

    await step('staff log in and create a user', async () => {
      await page.goto(STAFF);
      check(/- login$/.test(await title()), `title is "${await title()}"`);
      await shot('staff-login');
      await page.fill('input[name=newuser]', STAFF_NAME);
      await press('createuser');
      check(await page.locator(`select[name=user] option[value=${STAFF_NAME}]`).count() === 1,
        'the new user is not in the list');
      check(/^casey$/m.test(readStore('users')), '"users" does not list casey');
      check(readStore('system.audit').includes(`created user ${STAFF_NAME}`), 'no "created user" audit line');
      await page.selectOption('select[name=user]', STAFF_NAME);
      await press('enter');
      check(/- user preferences$/.test(await title()), `after entering, title is "${await title()}"`);
      await shot('preferences');
    });

    await step('staff set a full name', async () => {
      await page.fill('input[name=fullname]', FULL_NAME);
      await page.fill('input[name=email]', `${STAFF_NAME}@localhost`);
      await press('commit');
      check(/- main page$/.test(await title()), `after commit, title is "${await title()}"`);
      check(readStore(`${STAFF_NAME}.prefs`).includes('Casey'), 'the preferences file lacks the full name');
      await shot('staff-main');
    });

    await step('staff create a directory', async () => {
      await page.fill('input[name=newdir]', 'closed');
      await press('createdir');
      check(fs.statSync(storePath('closed')).isDirectory(), 'no directory "closed"');
      check(await page.locator('a', { hasText: /^closed$/ }).count() > 0, 'the main page does not list "closed"');
    });

    await step('staff open incoming and message 1', async () => {
      await page.locator('a', { hasText: /^incoming$/ }).first().click();
      await page.waitForLoadState();
      check((await title()).endsWith('- incoming'), `title is "${await title()}"`);
      check((await page.content()).includes('incoming has 1 messages'), 'no "incoming has 1 messages"');
      const listing = await shot('listing');
      if (DOCS_SHOT) fs.copyFileSync(listing, DOCS_SHOT);
      await page.locator('a', { hasText: /^1$/ }).first().click();
      await page.waitForLoadState();
      check((await title()).includes('- incoming/1 -'), `title is "${await title()}"`);
      check((await page.content()).includes(SUBJECT), 'the message view lacks the subject');
      await shot('message');
    });

    await step('staff compose a reply with the quote and send it', async () => {
      await page.locator('a', { hasText: 'Compose reply' }).first().click();
      await page.waitForLoadState();
      check((await title()).includes('reply incoming/1'), `title is "${await title()}"`);
      const subject = await page.inputValue('input[name=subject]');
      check(subject.includes('(PR#1)'), `subject field is "${subject}"`);
      check((await page.inputValue('input[name=to]')).includes(REPORTER), 'To is not the reporter');
      await press('doquote');
      const quoted = await page.inputValue('textarea[name=body]');
      check(quoted.includes('stops after the first page'), 'Quote did not put the report into the body');
      await page.fill('textarea[name=body]', `${ANSWER}\n${quoted}`);
      await shot('compose');
      await press('send');
      check((await page.content()).includes('Mail sent successfully'), 'no "Mail sent successfully"');
      await shot('reply-sent');
    });

    await step('the reporter has the reply with X-Loop; 1.reply.1 and its audit line exist', async () => {
      const m = await until('the reply in the reporter\'s mailbox',
        () => mailbox('reporter').find((x) => x.text.includes(ANSWER)));
      check(m.subject.includes('(PR#1)'), `reply subject is "${m.subject}"`);
      check(m.text.includes(`X-Loop: ${TRACKER}`), 'the reply has no X-Loop line');
      check(inStore('incoming/1.reply.1'), 'no incoming/1.reply.1');
      check(readStore('incoming/1.audit').includes('sent reply 1'), 'the audit trail lacks "sent reply 1"');
    });

    await step('the reporter answers by mail; it is filed as 1.followup.1', async () => {
      // The pending test compares modification times in whole seconds.
      await sleep(1200);
      await smtpSend(REPORTER, TRACKER,
        `From: ${REPORTER}\nTo: ${TRACKER}\nSubject: Re: ${SUBJECT} (PR#1)\n` +
        `Date: ${new Date().toUTCString()}\n\nIt also happens with two-page documents.\n`);
      await until('incoming/1.followup.1', () => inStore('incoming/1.followup.1'));
      check(readStore('incoming/1.followup.1').includes('two-page documents'), 'the followup has the wrong text');
    });

    await step('the listing counts message 1 as pending', async () => {
      await openDirectory('incoming');
      await page.check('input[name=messagetype][value="1"]');
      await press('Filter');
      const html = await page.content();
      check(html.includes('1 messages match search criterion'), 'no "1 messages match search criterion"');
      check(/1 followups/.test(html) && /1 replies/.test(html), 'the row lacks its reply and followup counts');
      await shot('pending');
    });

    await step('staff add notes', async () => {
      await page.goto(`${STAFF}/incoming?id=1;user=${STAFF_NAME}`);
      await page.fill('textarea[name=notes]', 'Reproduced on the test printer; fix planned for 3.2.1.');
      await press('msg_change');
      check(readStore('incoming/1.notes').includes('Reproduced on the test printer'), 'no notes file');
      check(readStore('incoming/1.audit').includes('changed notes'), 'the audit trail lacks "changed notes"');
      await shot('notes-saved');
    });

    await (await import('./steps-utf8.mjs')).utf8Steps({ page, step, press, shot, check, until, readStore, mailboxRaw: (n) => mailbox(n).map((m) => m.text), STAFF, STAFF_NAME });

    await step('staff subscribe an address to incoming', async () => {
      await openDirectory('incoming');
      await page.fill('input[name=dir_notification]', SUBSCRIBER);
      await press('dir_change');
      check(readStore('incoming/.notify').includes(SUBSCRIBER), 'incoming/.notify lacks the subscriber');
      check(readStore('system.audit').includes('changed notification on incoming'),
        'the system audit trail lacks "changed notification on incoming"');
    });

    await step('staff move message 1 to closed; all its files move', async () => {
      await openDirectory('incoming');
      await page.selectOption('select[name="moveto.1"]', 'closed');
      await press('dir_change');
      for (const f of ['1', '1.notes', '1.audit', '1.reply.1', '1.followup.1']) {
        check(inStore(`closed/${f}`), `closed/${f} is missing`);
        check(!inStore(`incoming/${f}`), `incoming/${f} is still there`);
      }
      check(readStore('closed/1.audit').includes('moved from incoming to closed'), 'the move is not audited');
      await openDirectory('closed');
      await shot('closed');
    });

    await step('the subscriber gets the notification of the move', async () => {
      const m = await until('a notification in the subscriber\'s mailbox',
        () => mailbox('subscriber').find((x) => x.text.includes('moved')));
      check(m.text.includes(`${STAFF_NAME} moved PR#1 from incoming to closed`),
        'the notification does not name the move');
    });

    await (await import('./steps-crosssite.mjs')).crossSiteSteps({ page, step, shot, check, until, sleep, press, readStore, inStore, mailbox, STORE, STAFF, GUEST, STAFF_NAME, REPORTER, TRACKER });
    await (await import('./steps-threads.mjs')).threadSteps({ step, check, until, sleep, smtpSend, mailbox, readStore, inStore, STORE, REPORTER, TRACKER });
    await (await import('./steps-intake.mjs')).intakeLoopSteps({ step, check, until, smtpSend, mailbox, readStore, inStore, sleep });
    await (await import('./steps-friendly.mjs')).friendlySteps({ page, step, shot, check, until, mailbox, smtpSend, title, press, readStore, GUEST, STAFF, STAFF_NAME, TRACKER, REPORTER, SUBJECT, ARTIFACTS });
    await (await import('./steps-daily.mjs')).dailySteps({ page, step, shot, check, until, smtpSend, press, readStore, inStore, mailbox, STAFF, STAFF_NAME, TRACKER, REPORTER, ARTIFACTS });
    await (await import('./steps-search.mjs')).searchSteps({ page, step, shot, check, until, smtpSend, readStore, inStore, STAFF, STAFF_NAME, TRACKER });
  } finally {
    await context.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().then(() => {
  const passed = results.filter((r) => r.ok).length;
  const failed = results.length - passed;
  console.log(`e2e: ${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}, (err) => {
  console.log(`e2e: could not run: ${err && err.stack ? err.stack : err}`);
  const passed = results.filter((r) => r.ok).length;
  console.log(`e2e: ${passed} passed, ${results.length - passed + 1} failed`);
  process.exit(1);
});
