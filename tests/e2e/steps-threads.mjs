// Threads through the real mail system: an answer that lost the report's
// tag finds the report by the staff reply it answers (In-Reply-To), a mail
// to the report's own address (tracker+N@) finds it by the envelope
// recipient Postfix hands to fenpost, and a list digest is filed without an
// automatic reply.  Called from road.mjs once report 1 has a staff reply
// and has been moved about, with the road's helpers.
import fs from 'node:fs';
import path from 'node:path';

export async function threadSteps({ step, check, until, sleep, smtpSend, mailbox, readStore, inStore, STORE, REPORTER, TRACKER }) {
  const [local, domain] = TRACKER.split('@');
  // Report 1 wherever it is now, and its number of followups.
  const home = () => fs.readdirSync(STORE).find((d) => !d.startsWith('.') && fs.existsSync(path.join(STORE, d, '1')));
  const followups = () => fs.readdirSync(path.join(STORE, home())).filter((f) => /^1\.followup\.\d+$/.test(f)).length;
  const header = (text, name) => {
    const m = new RegExp(`^${name}:[ \\t]*(.*)$`, 'im').exec(text.split(/\r?\n\r?\n/)[0]);
    return m ? m[1].trim() : '';
  };

  await step('threads: an answer to the staff reply with a new Subject files under the report', async () => {
    const reply = mailbox('reporter').find((m) => /\(PR#1\)/.test(m.subject) && inStore(`${home()}/1.reply.1`) &&
      header(m.text, 'Message-ID') && readStore(`${home()}/1.reply.1`).includes(header(m.text, 'Message-ID')));
    check(reply, 'no staff reply in the reporter\'s mailbox');
    check(header(reply.text, 'Reply-To') === `${local}+1@${domain}`, `the reply's Reply-To is "${header(reply.text, 'Reply-To')}"`);
    const before = followups();
    await smtpSend(REPORTER, TRACKER,
      `From: ${REPORTER}\nTo: ${TRACKER}\nSubject: AW: your answer\nIn-Reply-To: ${header(reply.text, 'Message-ID')}\n` +
      `Message-ID: <threads-answer@localhost>\nDate: ${new Date().toUTCString()}\n\nThe new driver fixed it.\n`);
    const name = `${home()}/1.followup.${before + 1}`;
    await until(name, () => inStore(name));
    check(readStore(name).includes('The new driver fixed it.'), `${name} is not the answer`);
  });

  await step('threads: a mail to tracker+1@ files under report 1', async () => {
    const before = followups();
    await smtpSend(REPORTER, `${local}+1@${domain}`,
      `From: ${REPORTER}\nTo: ${local}+1@${domain}\nSubject: one more thing\n` +
      `Date: ${new Date().toUTCString()}\n\nIt also prints blank pages.\n`);
    const name = `${home()}/1.followup.${before + 1}`;
    await until(name, () => inStore(name));
    check(readStore(name).includes('blank pages'), `${name} is not the mail`);
  });

  await step('threads: a list digest is filed and gets no automatic reply', async () => {
    const digest = [
      'From: ppp-request@localhost', 'To: ppp@localhost', `Cc: ${TRACKER}`, 'Reply-To: ppp@localhost',
      'Subject: ppp Digest, Vol 42, Issue 7', `Date: ${new Date().toUTCString()}`,
      'Message-ID: <digest-42-7@localhost>', 'Precedence: list', 'List-Id: Point-to-point talk <ppp.localhost>',
      'List-Unsubscribe: <mailto:ppp-request@localhost?subject=unsubscribe>', 'List-Post: <mailto:ppp@localhost>',
      'MIME-Version: 1.0', 'Content-Type: text/plain; charset=us-ascii', '',
      'Today\'s Topics:', '', '   1. Re: link drops after an hour (Ann Lee)', '',
    ].join('\n');
    await smtpSend('ppp-bounces@localhost', TRACKER, digest);
    const incoming = path.join(STORE, 'incoming');
    const filed = await until('the digest in incoming', () => fs.readdirSync(incoming)
      .find((f) => /^\d+$/.test(f) && readStore(`incoming/${f}`).includes('ppp Digest, Vol 42')));
    await sleep(3000);
    const answered = ['ppp', 'reporter'].flatMap((box) => mailbox(box)).filter((m) => m.subject.includes('ppp Digest'));
    check(answered.length === 0, `the digest (incoming/${filed}) was answered: ${answered.map((m) => m.subject).join('; ')}`);
  });
}
