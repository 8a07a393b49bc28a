// The intake's own mail as MIME: the auto-reply to a report written in
// UTF-8 and the forward of a multipart report with an attachment, both read
// back by Python's email package.  The forward keeps the original's MIME
// headers, so its parts survive it.
#include <gtest/gtest.h>

#include <string>

#include "tests/intake/intake_support.h"
#include "tests/support/mail_check.h"

namespace qf::test {
namespace {

// Łódź — Grüße ✓
const std::string kWord = "\xC5\x81\xC3\xB3\x64\xC5\xBA \xE2\x80\x94 Gr\xC3\xBC\xC3\x9F\x65 \xE2\x9C\x93";

std::string whole(const SentMail& m) { return m.headers + "\n" + m.body; }

TEST(IntakeMime, AutoReplyAndForwardParse) {
    Tracker t({"forward all = list@example.org"});
    t.put("autoreply.txt", "Danke! " + kWord + "\nYour report is %PRNUM% - thanks\n");
    const std::string mail =
        "From: =?UTF-8?B?SsO8cmdlbg==?= <jm@example.com>\nTo: tracker@example.org\n"
        "Subject: =?UTF-8?B?xYHDs2TFug==?= crashes\nDate: Mon, 1 Jan 2024 10:00:00 +0000\n"
        "Message-ID: <orig1@example.com>\nMIME-Version: 1.0\n"
        "Content-Type: multipart/mixed;\n boundary=\"xyz\"\n\n"
        "--xyz\nContent-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: 8bit\n\n" + kWord + "\n"
        "--xyz\nContent-Type: application/octet-stream; name=\"a.bin\"\nContent-Transfer-Encoding: base64\n\n"
        "AAECAwQ=\n--xyz--\n";
    RunResult r = t.fenpost(mail);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(t.get("incoming/1"), mail);  // stored byte for byte

    auto sent = sent_mails(t);
    ASSERT_EQ(sent.size(), 2u) << read_file(t.root / "mailbox").value_or("");
    for (const SentMail& m : sent) {
        ParsedMail p = parse_mail(whole(m));
        EXPECT_TRUE(p.ok) << p.error << "\n" << whole(m);
        EXPECT_NE(p.message_id.find("@example.org>"), std::string::npos) << whole(m);
        if (header_of(m, "To") == "list@example.org") {
            // The forward: the original's structure, its parts untouched.
            EXPECT_EQ(p.subject, "\xC5\x81\xC3\xB3\x64\xC5\xBA crashes (PR#1)");
            EXPECT_EQ(p.content_type, "multipart/mixed");
            EXPECT_NE(m.headers.find("Content-Type: multipart/mixed;\n boundary=\"xyz\"\n"), std::string::npos)
                << m.headers;
            EXPECT_NE(m.body.find("AAECAwQ=\n--xyz--\n"), std::string::npos) << m.body;
        } else {
            EXPECT_EQ(p.subject, "Re: \xC5\x81\xC3\xB3\x64\xC5\xBA crashes (PR#1)");
            EXPECT_EQ(p.charset, "utf-8");
            EXPECT_EQ(p.body, "Danke! " + kWord + "\nYour report is 1       - thanks\n");
        }
    }
}

}  // namespace
}  // namespace qf::test
