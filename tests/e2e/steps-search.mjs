// The search box in Chromium: three mails come in through the mail system,
// each hard to find by a scan of the first bytes; staff search for them
// from the box at the top of a page and find each report, its matched
// words marked.  Called by road.mjs with its helpers.

function base64Lines(text) {
  return Buffer.from(text, 'utf8').toString('base64').replace(/.{1,76}/g, '$&\n');
}

export async function searchSteps({ page, step, shot, check, until, smtpSend, readStore, inStore, STAFF, STAFF_NAME, TRACKER }) {
  // The number the intake gave the mail whose Subject is subject.
  const filedAs = (subject) => {
    for (let n = 1; n < 200; n += 1) {
      if (inStore(`incoming/${n}`) && readStore(`incoming/${n}`).includes(`Subject: ${subject}`)) return n;
    }
    return 0;
  };
  const mails = [
    {
      name: 'a word only in a base64 text part',
      subject: 'Search e2e: attached log',
      query: 'quasarflux',
      mail: 'From: Logger <logger@example.org>\nTo: ' + TRACKER + '\nSubject: Search e2e: attached log\n'
        + 'MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary="b1"\n\n--b1\nContent-Type: text/plain\n\n'
        + 'The log is attached.\n--b1\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n'
        + 'Content-Disposition: inline; filename="build.log"\n\n'
        + base64Lines('step 3: the quasarflux module failed to load\n') + '--b1--\n',
    },
    {
      name: 'a phrase near the end of a long mail',
      subject: 'Search e2e: long report',
      query: '"marmalade sprocket overflow"',
      mail: 'From: Writer <writer@example.org>\nTo: ' + TRACKER + '\nSubject: Search e2e: long report\n\n'
        + 'A line of filler text that goes on and on for the test.\n'.repeat(400)
        + 'At the very end: marmalade sprocket overflow.\n',
    },
    {
      name: 'from: a sender with an accented name',
      subject: 'Search e2e: from Zoë',
      query: 'from:Zoë',
      mail: 'From: =?UTF-8?Q?Zo=C3=AB_Br=C3=BCggemann?= <zoe@example.org>\nTo: ' + TRACKER
        + '\nSubject: Search e2e: from Zoë\nMIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n'
        + 'Content-Transfer-Encoding: 8bit\n\nHello from the mountains.\n',
    },
  ];
  for (const m of mails) {
    await step(`search finds ${m.name}`, async () => {
      await smtpSend('sender@example.org', TRACKER, m.mail);
      const n = await until(`"${m.subject}" filed`, () => filedAs(m.subject));
      await page.goto(`${STAFF}/incoming?user=${STAFF_NAME}`);
      await page.fill('form.qf-searchbox input[name=search]', m.query);
      await Promise.all([page.waitForNavigation(), page.locator('form.qf-searchbox input[type=submit]').click()]);
      const html = await page.content();
      check(!html.includes('The search index cannot answer'), 'the search fell back to the scan');
      check(html.includes(`?id=${n};`), `the results do not link report ${n}`);
      check(html.includes('<b>'), 'no matched word is marked');
      await shot(`search-${m.query.replace(/[^a-z]+/gi, '-')}`);
    });
  }
}
