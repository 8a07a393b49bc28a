// Steps of the road that follow a staff member's daily loop: the mail first
// on a report's page (looked at on a wide and a phone-sized screen, with a
// picture in place and the quoted history folded), the way to the next
// report, a reply whose typed text survives Quote, "Send and move", a link
// that outlives the move, and a report that does not exist.  road.mjs calls
// dailySteps once, after the friendly steps.
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

// ---- a picture to attach: a PNG drawn here, stripes and a frame

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}
function picture(width, height) {
  const rows = [];
  for (let y = 0; y < height; y += 1) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width; x += 1) {
      const frame = x < 4 || y < 4 || x >= width - 4 || y >= height - 4;
      const stripe = Math.floor(x / 40) % 2 === 0;
      const [r, g, b] = frame ? [28, 43, 69] : stripe ? [36, 87, 197] : [238, 242, 248];
      row[1 + x * 3] = r; row[2 + x * 3] = g; row[3 + x * 3] = b;
    }
    rows.push(row);
  }
  const head = Buffer.alloc(13);
  head.writeUInt32BE(width, 0);
  head.writeUInt32BE(height, 4);
  head[8] = 8; head[9] = 2; // 8 bits, RGB
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', head),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0))]);
}

const wrap76 = (s) => s.replace(/.{1,76}/g, '$&\n');

export async function dailySteps(t) {
  const { page, step, shot, check, until, smtpSend, press, readStore, inStore, mailbox } = t;
  const { STAFF, STAFF_NAME, TRACKER, REPORTER, ARTIFACTS } = t;
  const SUBJECT = 'Duplex printing leaves every second page blank';
  const FIRST_LINE = 'Since this morning every second page of a duplex job comes out blank.';
  let id = '';

  // Only what the first screen shows: a screenshot of the viewport.
  async function firstScreen(name) {
    const file = path.join(ARTIFACTS, `daily-${name}.png`);
    await page.screenshot({ path: file });
    return file;
  }
  async function onFirstScreen(locator, what) {
    const box = await locator.first().boundingBox();
    const height = page.viewportSize().height;
    check(box, `${what} is not shown`);
    check(box.y >= 0 && box.y + box.height <= height, `${what} is not on the first screen (at ${Math.round(box.y)} px)`);
  }

  await step('staff choose the mail first, 50 a page, newest first', async () => {
    await page.goto(`${STAFF}?preferences=1;user=${STAFF_NAME}`);
    await page.check('input[type=checkbox][name=mailfirst]');
    await page.check('input[type=checkbox][name=newestfirst]');
    await page.fill('input[name=messagespscreen]', '50');
    await press('commit');
    const prefs = readStore(`${STAFF_NAME}.prefs`);
    check(/mailfirst=1&/.test(prefs) && /newestfirst=1&/.test(prefs) && /messagespscreen=50&/.test(prefs),
      `the preferences file reads "${prefs.trim()}"`);
  });

  await step('a report with a screenshot, a log and quoted history arrives', async () => {
    const next = readStore('.nextid').trim();
    const png = picture(480, 200).toString('base64');
    const log = 'E [17/Dec/2026:09:12:01] [Job 41] Duplex unit reports paper jam\n' +
      'W [17/Dec/2026:09:12:02] [Job 41] Continuing with simplex\n';
    await smtpSend(REPORTER, TRACKER,
      `From: Rita Reporter <${REPORTER}>\nTo: ${TRACKER}\nSubject: ${SUBJECT}\n` +
      `Date: ${new Date().toUTCString()}\nMIME-Version: 1.0\n` +
      'Content-Type: multipart/mixed; boundary="daily-b"\n\n' +
      '--daily-b\nContent-Type: text/plain; charset=utf-8\n\n' +
      `${FIRST_LINE}\nThe screenshot shows the print queue; the log is attached.\n\n` +
      'On Mon, 14 Dec 2026 08:00:00 +0000, Helpdesk wrote:\n' +
      '> Please send us a screenshot of the queue\n> and the printer\'s log.\n>\n> Thanks!\n\n' +
      '-- \nRita Reporter\nAccounts, 3rd floor\n' +
      '--daily-b\nContent-Type: image/png; name="queue.png"\nContent-Disposition: attachment; filename="queue.png"\n' +
      `Content-Transfer-Encoding: base64\n\n${wrap76(png)}` +
      '--daily-b\nContent-Type: text/plain; name="printer.log"\nContent-Disposition: attachment; filename="printer.log"\n\n' +
      `${log}--daily-b--\n`);
    await until(`incoming/${next}`, () => inStore(`incoming/${next}`));
    id = next;
  });

  for (const [w, h] of [[1280, 900], [390, 844]]) {
    await step(`the mail comes first at ${w} px: subject, sender, date and text without scrolling`, async () => {
      check(id, 'no report arrived');
      await page.setViewportSize({ width: w, height: h });
      await page.goto(`${STAFF}/incoming?id=${id};user=${STAFF_NAME}`);
      check((await page.title()).startsWith(`${SUBJECT} - incoming/${id}`), `title is "${await page.title()}"`);
      const img = page.locator('.qf-image img');
      await until('the picture to load', () => img.evaluate((e) => e.complete && e.naturalWidth === 480));
      await onFirstScreen(page.locator('h2.qf-subject', { hasText: SUBJECT }), 'the subject');
      await onFirstScreen(page.locator('pre', { hasText: 'From: Rita Reporter' }), 'the From line');
      await onFirstScreen(page.locator('pre', { hasText: 'Date: ' }), 'the Date line');
      await onFirstScreen(page.locator('pre', { hasText: FIRST_LINE }), 'the first lines of the text');
      const fold = page.locator('details.qf-fold', { hasText: 'Helpdesk wrote:' });
      check(await fold.count() === 1, 'the quoted history is not folded');
      check(!(await fold.evaluate((e) => e.open)), 'the quoted history is open');
      await onFirstScreen(fold.locator('summary'), 'the folded quote');
      const box = await img.boundingBox();
      const column = await page.locator('.qf-mail').boundingBox();
      check(box.width <= column.width + 1, 'the picture is wider than the column');
      if (w >= 1000) {
        const side = await page.locator('.qf-side').boundingBox();
        check(side.x >= column.x + column.width, 'the controls are not beside the mail');
        await onFirstScreen(img, 'the picture');
      } else {
        const side = await page.locator('.qf-side').boundingBox();
        check(side.y >= column.y + column.height - 1, 'the controls do not follow the mail');
      }
      await firstScreen(`message-${w}`);
      await shot(`daily-message-${w}-whole`);
    });
  }
  await page.setViewportSize({ width: 1280, height: 860 });

  await step('the log reads in place; the stylesheet is one cached file', async () => {
    await page.goto(`${STAFF}/incoming?id=${id};user=${STAFF_NAME}`);
    const log = page.locator('details.qf-text', { hasText: 'printer.log' });
    check(await log.count() === 1, 'the log is not offered in place');
    await log.locator('summary').click();
    check((await log.locator('pre').innerText()).includes('Duplex unit reports paper jam'), 'the log text is not shown');
    check(await page.locator('style').count() === 0, 'the page still carries its stylesheet inline');
    const css = await page.request.get(new URL('/css/quillfen.css', STAFF).href);
    check(css.ok() && /max-age=\d+/.test(css.headers()['cache-control'] || ''),
      `the stylesheet answers ${css.status()} with Cache-Control "${css.headers()['cache-control']}"`);
  });

  await step('next and previous follow the listing', async () => {
    await page.goto(`${STAFF}/incoming?user=${STAFF_NAME}`);
    await page.locator('a', { hasText: SUBJECT }).first().click();
    await page.waitForLoadState();
    check((await page.title()).includes(`incoming/${id}`), 'the Subject does not lead to the report');
    check(await page.locator('.qf-steps .qf-off', { hasText: 'previous' }).count() === 1,
      'the newest report has a previous one');
    await page.locator('.qf-steps a', { hasText: 'next' }).click();
    await page.waitForLoadState();
    const other = await page.title();
    check(!other.includes(`incoming/${id} `) && /incoming\/\d+/.test(other), `next led to "${other}"`);
    await page.locator('.qf-steps a', { hasText: 'previous' }).click();
    await page.waitForLoadState();
    check((await page.title()).includes(`incoming/${id}`), 'previous did not lead back');
  });

  const TYPED = 'We found the cause: the duplex unit needs new rollers.';
  await step('Quote keeps what was typed and adds "On ..., NAME wrote:"', async () => {
    await page.locator('a', { hasText: 'Compose reply' }).first().click();
    await page.waitForLoadState();
    await page.fill('textarea[name=body]', TYPED);
    await press('doquote');
    const body = await page.inputValue('textarea[name=body]');
    check(body.startsWith(TYPED), `the typed text is gone: "${body.slice(0, 80)}"`);
    check(/\nOn .+, Rita Reporter wrote:\n> Since this morning/.test(body), `no attribution line: "${body.slice(0, 200)}"`);
    await shot('daily-compose-quoted');
  });

  await step('"Send and move" files the reply and moves the report', async () => {
    await page.selectOption('select[name=sendmoveto]', 'closed');
    await press('sendmove');
    const html = await page.content();
    check(html.includes('Mail sent successfully') && html.includes('Moved to closed.'), 'the page does not say both');
    check((await page.title()).includes(`closed/${id}`), `title is "${await page.title()}"`);
    check(inStore(`closed/${id}.reply.1`) && !inStore(`incoming/${id}`), 'the reply is not filed with the moved report');
    const audit = readStore(`closed/${id}.audit`);
    check(audit.includes('sent reply 1') && audit.includes('moved from incoming to closed'), 'the trail lacks one of both');
    await until('the reply in the reporter\'s mailbox', () => mailbox('reporter').find((m) => m.text.includes(TYPED)));
    await shot('daily-sent-and-moved');
  });

  await step('an old link after the move lands on the report', async () => {
    const response = await page.goto(`${STAFF}/incoming?id=${id};user=${STAFF_NAME}`);
    const first = response.request().redirectedFrom();
    check(first && (await first.response()).status() === 303, 'the old link was not redirected with 303');
    check(page.url().includes(`/closed?id=${id}`), `landed on ${page.url()}`);
    check((await page.title()).includes(`closed/${id}`), `title is "${await page.title()}"`);
  });

  await step('a report that does not exist answers 404 with a clear page', async () => {
    const response = await page.goto(`${STAFF}/incoming?id=99999;user=${STAFF_NAME}`);
    check(response.status() === 404, `status ${response.status()}`);
    check((await page.content()).includes('There is no report 99999 in incoming'), 'the page does not say so');
    fs.mkdirSync(ARTIFACTS, { recursive: true });
  });
}
