// UTF-8 on the road of a report: Chromium types non-ASCII text into a note
// and into a reply; the note is stored and shown as typed, the message page
// sent back unchanged changes nothing, and the reporter's mailbox (through
// Postfix) receives the reply intact as a MIME mail that threads under the
// report.  Called by road.mjs with its helpers, while message 1 is in
// "incoming" and the reporter has had the first reply.

const TYPED = 'Łódź — Grüße ✓';

// RFC 2047 words and quoted-printable, enough to read what the tracker sends.
function decodeWords(text) {
  return text.replace(/\r?\n[ \t]/g, ' ').replace(/\?=\s+=\?/g, '?==?')
    .replace(/=\?UTF-8\?([BQ])\?([^?]*)\?=/gi, (_, kind, data) => (kind.toUpperCase() === 'B'
      ? Buffer.from(data, 'base64')
      : Buffer.from(data.replace(/_/g, ' ').replace(/=([0-9A-F]{2})/gi, (m, h) => String.fromCharCode(parseInt(h, 16))), 'latin1'))
      .toString('utf8'));
}

function mailParts(raw) {
  const split = raw.search(/\r?\n\r?\n/);
  const head = raw.slice(0, split).replace(/\r?\n[ \t]+/g, ' ');
  let body = raw.slice(split).replace(/^\r?\n\r?\n/, '');
  const header = (name) => {
    const m = new RegExp(`^${name}:[ \\t]*(.*)$`, 'im').exec(head);
    return m ? m[1].trim() : '';
  };
  if (/quoted-printable/i.test(header('Content-Transfer-Encoding'))) {
    body = Buffer.from(body.replace(/=\r?\n/g, '').replace(/=([0-9A-F]{2})/gi,
      (m, h) => String.fromCharCode(parseInt(h, 16))), 'latin1').toString('utf8');
  }
  return { header, body };
}

export async function utf8Steps({ page, step, press, shot, check, until, readStore, mailboxRaw, STAFF, STAFF_NAME }) {
  await step('staff type a UTF-8 note; it is stored and shown as typed', async () => {
    await page.goto(`${STAFF}/incoming?id=1;user=${STAFF_NAME}`);
    const notes = page.locator('textarea[name=notes]');
    await notes.fill('');
    await notes.pressSequentially(TYPED);
    await press('msg_change');
    check(readStore('incoming/1.notes') === TYPED, `1.notes holds "${readStore('incoming/1.notes')}"`);
    await page.goto(`${STAFF}/incoming?id=1;user=${STAFF_NAME}`);
    const shown = await page.inputValue('textarea[name=notes]');
    check(shown === TYPED, `the page shows the note as "${shown}"`);
    await shot('utf8-note');
  });

  await step('the message page sent back unchanged changes nothing', async () => {
    const audit = readStore('incoming/1.audit');
    await page.goto(`${STAFF}/incoming?id=1;user=${STAFF_NAME}`);
    await press('msg_change');
    check(readStore('incoming/1.notes') === TYPED, `1.notes became "${readStore('incoming/1.notes')}"`);
    check(readStore('incoming/1.audit') === audit, 'the unchanged page was audited');
  });

  await step('staff send a UTF-8 reply; the reporter receives it intact and threaded', async () => {
    await page.goto(`${STAFF}/incoming?compose=1;user=${STAFF_NAME}`);
    const subject = page.locator('input[name=subject]');
    await subject.fill('');
    await subject.pressSequentially(`Re: ${TYPED} (PR#1)`);
    const body = page.locator('textarea[name=body]');
    await body.fill('');
    await body.pressSequentially(`${TYPED}\n`);
    await shot('utf8-compose');
    await press('send');
    check((await page.content()).includes('Mail sent successfully'), 'no "Mail sent successfully"');
    const raw = await until('the UTF-8 reply in the reporter\'s mailbox',
      () => mailboxRaw('reporter').find((text) => decodeWords(mailParts(text).header('Subject')).includes(TYPED)));
    const mail = mailParts(raw);
    check(mail.header('MIME-Version') === '1.0', 'the reply has no "MIME-Version: 1.0"');
    check(/^text\/plain; charset=UTF-8$/i.test(mail.header('Content-Type')),
      `the reply's Content-Type is "${mail.header('Content-Type')}"`);
    check(decodeWords(mail.header('Subject')) === `Re: ${TYPED} (PR#1)`,
      `the reply's Subject reads "${decodeWords(mail.header('Subject'))}"`);
    check(mail.body.includes(TYPED), `the reply's body reads "${mail.body.slice(0, 80)}"`);
    check(/[+-]\d{4}$/.test(mail.header('Date')), `the reply's Date is "${mail.header('Date')}"`);
    const report = mailParts(readStore('incoming/1')).header('Message-ID');
    check(report && mail.header('In-Reply-To') === report, `In-Reply-To "${mail.header('In-Reply-To')}", report ${report}`);
    check(mail.header('References').includes(report), 'References does not name the report');
  });
}
