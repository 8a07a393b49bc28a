// The intake's loop check through the real mail system: the tracker sends
// through a local mailer that takes its recipients from the header (as
// "sendmail -t" does) and forwards every mail to a list.  The forward must
// not name the tracker, and when the list sends the forwarded copy back (it
// carries the tracker's X-Loop) it is filed once and passed on to nobody.
// Called from road.mjs at the end of the road with its helpers.
import fs from 'node:fs';
import path from 'node:path';

// A mailer for the test: reads one mail, takes its recipients from the
// To, CC and BCC lines, drops BCC and submits it to Postfix over SMTP.
const MAILER = `
import net from 'node:net';
const chunks = [];
for await (const c of process.stdin) chunks.push(c);
let text = Buffer.concat(chunks).toString('latin1');
const split = text.indexOf('\\n\\n');
const head = split < 0 ? text : text.slice(0, split);
const rcpt = [];
let from = '';
const kept = [];
for (const line of head.split('\\n')) {
  const m = /^(To|CC|BCC|From):\\s*(.*)$/i.exec(line);
  if (m && m[1].toLowerCase() === 'from') from = (/<([^>]*)>/.exec(m[2]) || [null, m[2].trim()])[1];
  else if (m) for (const a of m[2].split(',')) { const x = (/<([^>]*)>/.exec(a) || [null, a.trim()])[1]; if (x) rcpt.push(x); }
  if (!m || m[1].toLowerCase() !== 'bcc') kept.push(line);
}
text = kept.join('\\n') + (split < 0 ? '' : text.slice(split));
const script = [[null, '220'], ['HELO localhost', '250'], ['MAIL FROM:<' + from + '>', '250'],
  ...rcpt.map((r) => ['RCPT TO:<' + r + '>', '250']), ['DATA', '354'],
  [text.replace(/\\r?\\n/g, '\\r\\n').replace(/^\\./gm, '..') + '\\r\\n.', '250'], ['QUIT', '221']];
const sock = net.connect(Number(process.argv[2]), '127.0.0.1');
let i = 0, buf = '';
sock.on('data', (d) => {
  buf += d.toString('latin1');
  let nl;
  while ((nl = buf.indexOf('\\n')) >= 0) {
    const line = buf.slice(0, nl); buf = buf.slice(nl + 1);
    if (/^\\d{3}-/.test(line)) continue;
    if (!line.startsWith(script[i][1])) { process.exit(1); }
    if (++i === script.length) { sock.end(); return; }
    sock.write(script[i][0] + '\\r\\n');
  }
});
sock.on('error', () => process.exit(1));
`;

export async function intakeLoopSteps({ step, check, until, smtpSend, mailbox, readStore, inStore, sleep }) {
  const run = process.env.E2E_RUN;
  const tracker = process.env.E2E_TRACKER_ADDRESS;
  const port = process.env.E2E_SMTP_PORT;
  const config = path.join(run, 'etc', 'quillfen');
  const saved = fs.readFileSync(config, 'utf8');
  const mailer = path.join(run, 'bin', 'sendmail-t.mjs');
  const subject = 'Loop check for the forward';
  let number = 0;
  try {
    await step('intake: a forward through the local mailer does not name the tracker', async () => {
      fs.writeFileSync(mailer, MAILER, { mode: 0o644 });
      fs.writeFileSync(config, saved +
        `mailer = ${process.execPath} ${mailer} ${port}\nforward all = subscriber@localhost\n`);
      await smtpSend('reporter@localhost', tracker,
        `From: reporter@localhost\nTo: ${tracker}\nSubject: ${subject}\nMessage-ID: <loop-check@localhost>\n\nDoes it loop?\n`);
      const forwarded = await until('the forward in the subscriber\'s mailbox',
        () => mailbox('subscriber').find((m) => m.subject.startsWith(subject)));
      number = Number(/\(PR#(\d+)\)/.exec(forwarded.subject)[1]);
      check(readStore(`incoming/${number}`).includes('Does it loop?'), `incoming/${number} is not the mail`);
      const head = forwarded.text.split(/\r?\n\r?\n/)[0];
      check(!/^CC:.*/im.test(head) || !head.match(/^CC:.*$/im)[0].includes(tracker), 'the forward names the tracker in CC');
      check(head.includes(`X-Loop: ${tracker}`), 'the forward lacks the X-Loop header');
      // The list sends the copy back to the tracker.
      await smtpSend('subscriber@localhost', tracker, forwarded.text.replace(/^(Return-Path|Delivered-To):.*\r?\n/gim, ''));
    });

    await step('intake: the copy that comes back is filed once and not forwarded again', async () => {
      await until(`incoming/${number}.followup.1`, () => inStore(`incoming/${number}.followup.1`));
      await sleep(3000);
      check(!inStore(`incoming/${number}.followup.2`), 'the copy was filed twice');
      const copies = mailbox('subscriber').filter((m) => m.subject.startsWith(subject));
      check(copies.length === 1, `the subscriber got ${copies.length} forwards`);
    });
  } finally {
    fs.writeFileSync(config, saved);
  }
}
