// Steps of the road that follow links the way people do: the reporter's
// link from the automatic reply opened as a guest, a notification's link
// opened through the login, the message view again after "Submit Changes",
// the listing on a phone-sized screen, the labelled preferences page, and
// the directory's Atom feed (parsed with python3-feedparser and checked
// with xmllint against tests/web/atom.rng).  road.mjs calls friendlySteps
// once, after message 1 has been moved to "closed" and the subscriber has
// been notified.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SCHEMA = path.join(HERE, '..', 'web', 'atom.rng');

// The first "http…" link of a mail's text that matches re.
function linkIn(text, re) {
  const unfolded = text.replace(/=\r?\n/g, '');
  const m = re.exec(unfolded);
  return m ? m[1] : '';
}

export async function friendlySteps(t) {
  const { page, step, shot, check, until, mailbox, smtpSend, title, press, readStore } = t;
  const { GUEST, STAFF, STAFF_NAME, TRACKER, REPORTER, SUBJECT, ARTIFACTS } = t;

  await step('the reporter\'s link in the automatic reply opens the report as a guest', async () => {
    const reply = mailbox('reporter').find((x) => x.subject === `Re: ${SUBJECT} (PR#1)`);
    check(reply, 'no automatic reply for PR#1');
    const link = linkIn(reply.text, /(http:\/\/\S+\?report=1)\b/);
    check(link.startsWith(GUEST + '?'), `the automatic reply's link is "${link}"`);
    await page.goto(link);
    check(/ - [a-z]+\/1 - /.test(await title()), `the link opened "${await title()}"`);
    const html = await page.content();
    check(html.includes(SUBJECT), 'the report page lacks the subject');
    check(html.includes('Logged in as guest'), 'the report was not opened as a guest');
    await shot('report-link-guest');
  });

  await step('a notification\'s link opens the report after login', async () => {
    const note = mailbox('subscriber').find((x) => x.text.includes('moved'));
    check(note, 'no notification in the subscriber\'s mailbox');
    const link = linkIn(note.text, /URL: (\S+findid=1)\b/);
    check(link.startsWith(STAFF + '?'), `the notification's link is "${link}"`);
    await page.goto(link);
    if (/- login$/.test(await title())) {
      await page.selectOption('select[name=user]', STAFF_NAME);
      await press('enter');
    }
    check(/ - [a-z]+\/1 - /.test(await title()), `after login, title is "${await title()}"`);
    check((await page.content()).includes(SUBJECT), 'the report page lacks the subject');
    await shot('notification-link');
  });

  // Message 1 is back in incoming by now: the cross-site steps move it there.
  await step('Submit Changes on the message returns to the message', async () => {
    await page.goto(`${STAFF}/incoming?id=1;user=${STAFF_NAME}`);
    await page.fill('textarea[name=notes]', 'Fixed in 3.2.1; closing.');
    await press('msg_change');
    check((await title()).includes('- incoming/1 -'), `after Submit Changes, title is "${await title()}"`);
    const html = await page.content();
    check(html.includes('Saved: notes changed.'), 'the page does not say what changed');
    check(html.includes('Fixed in 3.2.1; closing.'), 'the message view lacks the new notes');
    check(readStore('incoming/1.notes').includes('Fixed in 3.2.1'), 'the notes were not saved');
    await shot('message-after-changes');
  });

  await step('the feed of incoming parses and lists the newest report first', async () => {
    // Two new reports; their numbers come from their automatic replies.
    const numbers = [];
    for (const subject of ['Scanner light stays on', 'Tray two is not detected']) {
      await smtpSend(REPORTER, TRACKER,
        `From: ${REPORTER}\nTo: ${TRACKER}\nSubject: ${subject}\nDate: ${new Date().toUTCString()}\n\nSee subject.\n`);
      const reply = await until(`the automatic reply for "${subject}"`,
        () => mailbox('reporter').find((x) => x.subject.startsWith(`Re: ${subject} (PR#`)));
      const n = /\(PR#(\d+)\)/.exec(reply.subject)[1];
      await until(`incoming/${n}`, () => readStore(`incoming/${n}`).includes(subject));
      numbers.push(n);
    }
    const response = await page.request.get(`${GUEST}/incoming?feed=atom`);
    check(response.ok(), `the feed answered ${response.status()}`);
    check(/^application\/atom\+xml/.test(response.headers()['content-type'] || ''),
      `the feed's type is "${response.headers()['content-type']}"`);
    const xml = await response.text();
    const file = path.join(ARTIFACTS, 'incoming-feed.xml');
    fs.writeFileSync(file, xml);
    const lint = (() => {
      try {
        execFileSync('xmllint', ['--noout', '--relaxng', SCHEMA, file], { stdio: 'pipe' });
        return '';
      } catch (err) {
        return String(err.stderr || err.message);
      }
    })();
    check(lint === '', `the feed is not valid Atom: ${lint.split('\n')[0]}`);
    // Debian's own Python, where python3-feedparser lives (a python3 earlier
    // on PATH may be another one).
    const parsed = execFileSync('/usr/bin/python3', ['-c',
      'import sys, json, feedparser\n' +
      'd = feedparser.parse(open(sys.argv[1], "rb").read())\n' +
      'print(json.dumps({"bozo": bool(d.bozo), "version": d.version,\n' +
      '  "entries": [{"id": e.id, "title": e.title, "link": e.link} for e in d.entries]}))\n', file]).toString();
    const feed = JSON.parse(parsed);
    check(!feed.bozo && feed.version === 'atom10', `feedparser: bozo ${feed.bozo}, version ${feed.version}`);
    const ids = feed.entries.map((e) => e.id.replace(/.*\?report=/, ''));
    const want = [numbers[1], numbers[0]].join(',');
    check(ids.slice(0, 2).join(',') === want, `the feed lists ${ids.join(',')}, not ${want} first`);
    check(ids.every((id, i) => i === 0 || Number(ids[i - 1]) > Number(id)), `the feed lists ${ids.join(',')}`);
    check(feed.entries[0].title === 'Tray two is not detected', `first entry is "${feed.entries[0].title}"`);
    await page.goto(feed.entries[0].link);
    check((await title()).includes(`- incoming/${numbers[1]} -`), `the entry's link opened "${await title()}"`);
  });

  await step('the listing fits a 390 px screen with Move To in reach', async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    try {
      await page.goto(`${STAFF}/incoming?user=${STAFF_NAME}`);
      const wide = await page.evaluate(() => document.documentElement.scrollWidth);
      check(wide <= 390, `the listing is ${wide} px wide`);
      const move = await page.locator('select[name^="moveto."]').first().boundingBox();
      check(move && move.x >= 0 && move.x + move.width <= 390, `Move To lies at ${JSON.stringify(move)}`);
      await shot('listing-390px');
    } finally {
      await page.setViewportSize({ width: 1280, height: 860 });
    }
  });

  await step('the preferences page labels its fields and picks colours', async () => {
    await page.goto(`${STAFF}?user=${STAFF_NAME};preferences=1`);
    check(/- user preferences$/.test(await title()), `title is "${await title()}"`);
    check(await page.locator('label[for="pref-newestfirst"]').count() === 1, 'no "Newest first" label');
    check(await page.locator('input[type=color]').count() === 5, 'the colours have no pickers');
    await shot('preferences-labelled');
  });
}
