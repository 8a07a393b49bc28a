// The header-word decoder, the UTF-8 and Windows-1252 helpers and the test
// that decides whether a mail needs the MIME reader.
#include <gtest/gtest.h>

#include <unistd.h>

#include "core/config.h"
#include "core/mime.h"
#include "core/store.h"
#include "tests/support/support.h"

namespace qf {
namespace {

TEST(MimeWords, DecodesHeaderWords) {
    struct Case {
        const char* raw;
        const char* shown;
    } cases[] = {
        {"plain ascii subject", "plain ascii subject"},
        {"=?UTF-8?B?w5xiZXIgZGVuIEZlaGxlcg==?=", "\xC3\x9C" "ber den Fehler"},
        {"=?utf-8?q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?=", "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln"},
        {"=?ISO-8859-1?Q?J=FCrgen?= <j@example.org>", "J\xC3\xBCrgen <j@example.org>"},
        {"=?windows-1252?Q?=93quoted=94?=", "\xE2\x80\x9Cquoted\xE2\x80\x9D"},
        {"=?iso-8859-15?q?=A4?=", "\xE2\x82\xAC"},
        // White space between two encoded words goes; around text it stays.
        {"=?UTF-8?Q?a?= =?UTF-8?Q?b?=", "ab"},
        {"=?UTF-8?Q?a?=\t =?UTF-8?Q?b?= c", "ab c"},
        {"Re: =?UTF-8?Q?Fu=C3=9F?= (PR#17)", "Re: Fu\xC3\x9F (PR#17)"},
        // RFC 2231 language tag.
        {"=?UTF-8*de?Q?Stra=C3=9Fe?=", "Stra\xC3\x9F" "e"},
        // Unknown charset and broken words stay as written.
        {"=?koi8-x?Q?abc?=", "=?koi8-x?Q?abc?="},
        {"=?UTF-8?Q?bad=ZZ?=", "=?UTF-8?Q?bad=ZZ?="},
        {"=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},
        {"a =? b", "a =? b"},
        // Raw 8-bit: UTF-8 stays, anything else is Windows-1252.
        {"M\xC3\xBCller", "M\xC3\xBCller"},
        {"M\xFCller \x80", "M\xC3\xBCller \xE2\x82\xAC"},
        // A line break inside a word cannot start a new header line.
        {"=?UTF-8?Q?a=0D=0ABcc:_x@y?=", "a  Bcc: x@y"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_header_words(c.raw), c.shown) << c.raw;
    // A header of many unfinished words (a listing row, the intake's tag
    // search) stays as written, read once: each word ends at its first '?'.
    std::string unfinished;
    for (int i = 0; i < 40000; ++i) unfinished += "=?utf-8?q?x";
    EXPECT_EQ(decode_header_words(unfinished + "=?utf-8?q?y?="), unfinished + "y");
}

TEST(MimeWords, DisplayHeaderUnfoldsOnlyWhatNeedsDecoding) {
    std::string mail =
        "From: =?UTF-8?Q?=C5=81ukasz?= <l@example.org>\n"
        "Subject: =?UTF-8?Q?Absturz_beim?=\n =?UTF-8?Q?_=C3=96ffnen?= (PR#5)\n"
        "To: plain folded\n continuation\n"
        "\nbody\n";
    EXPECT_EQ(*get_display_header(mail, "From:"), "\xC5\x81ukasz <l@example.org>");
    EXPECT_EQ(*get_display_header(mail, "Subject:"), "Absturz beim \xC3\x96" "ffnen (PR#5)");
    // ASCII without encoded words: the first line only, as always.
    EXPECT_EQ(*get_display_header(mail, "To:"), "plain folded");
    EXPECT_FALSE(get_display_header(mail, "Cc:"));
    EXPECT_EQ(*decoded_subject(mail), "Absturz beim \xC3\x96" "ffnen (PR#5)");
    EXPECT_EQ(*decoded_subject("Subject: a\r\n b\r\n\r\nx"), "a b");
}

TEST(MimeWords, Utf8AndWindows1252) {
    EXPECT_TRUE(valid_utf8("abc \xC3\xBC \xE2\x9C\x93 \xF0\x9F\x98\x80"));
    for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFC", "\xE2\x9C"})
        EXPECT_FALSE(valid_utf8(bad)) << bad;
    EXPECT_EQ(windows1252_to_utf8("\x80\x81\x9F\xE9"), "\xE2\x82\xAC\xC2\x81\xC5\xB8\xC3\xA9");
    EXPECT_EQ(as_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(as_utf8("caf\xE9"), "caf\xC3\xA9");
    EXPECT_EQ(without_crlf("a\r\nb\rc\r\n"), "a\nb\rc\n");
}

TEST(MimeWords, WhichMailNeedsTheReader) {
    struct Case {
        const char* mail;
        bool needs;
    } cases[] = {
        {"From: a@b\nSubject: hi\n\nplain text\n", false},
        {"From: a@b\nMIME-Version: 1.0\nContent-Type: text/plain; charset=us-ascii\n"
         "Content-Transfer-Encoding: 7bit\n\nplain\n", false},
        {"From: a@b\nContent-Type: text/plain;\n charset=\"UTF-8\"\n\nGr\xC3\xBC\xC3\x9F" "e\n", false},
        {"From: a@b\nSubject: x\n\nUTF-8 body \xC3\xBC\n", false},
        {"From: a@b\r\nSubject: x\r\n\r\nbody\r\n", true},
        {"From: a@b\nSubject: =?UTF-8?Q?x?=\n\nbody\n", true},
        {"From: a@b\nContent-Type: multipart/mixed; boundary=x\n\n--x\n", true},
        {"From: a@b\nContent-Type: text/plain;\n charset=iso-8859-1\n\nbody\n", true},
        {"From: a@b\nContent-Transfer-Encoding: quoted-printable\n\nbody=\n", true},
        {"From: a@b\nContent-Type: text/html\n\n<p>x</p>\n", true},
        {"From: a@b\nSubject: x\n\nLatin-1 \xE9t\xE9\n", true},
        // A body line that looks like a header is not a header.
        {"From: a@b\n\nContent-Type: multipart/mixed\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(needs_mime_decoding(c.mail), c.needs) << c.mail;
}

TEST(MimeWords, SafeAttachmentNames) {
    EXPECT_EQ(safe_attachment_name("fix.patch", 1), "fix.patch");
    EXPECT_EQ(safe_attachment_name("../../etc/passwd", 2), "passwd");
    EXPECT_EQ(safe_attachment_name("C:\\x\\evil\".png", 3), "evil.png");
    EXPECT_EQ(safe_attachment_name("a;b\r\nContent-Type: x", 4), "abContent-Type: x");
    EXPECT_EQ(safe_attachment_name("..", 5), "part5");
    EXPECT_EQ(safe_attachment_name("", 6), "part6");
    EXPECT_EQ(safe_attachment_name("Gr\xC3\xBC\xC3\x9F" "e.txt", 7), "Gr\xC3\xBC\xC3\x9F" "e.txt");
}

}  // namespace
}  // namespace qf

namespace qf {
namespace {

// get_info decodes From and Subject for every page and summary, but never
// so that the address a reply goes to changes.
TEST(MimeWords, MessageInfoShowsDecodedHeaders) {
    test::install_throwing_fatal();
    // Passing bytes through: this checks the decoding, not the escape.
    reset_config();
    set_config_option("display binary", "1", false);
    test::TempDir dir;
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    struct Case {
        const char* mail;
        const char* from;
        const char* subject;
    } cases[] = {
        {"From: =?UTF-8?Q?J=C3=BCrgen?= <j@example.de>\nSubject: =?UTF-8?Q?=C3=9Cber_<b>?=\n\nx\n",
         "J\xC3\xBCrgen &lt;j@example.de&gt;", "\xC3\x9C" "ber &lt;b&gt;"},
        {"From: =?UTF-8?Q?Bob_=3Cevil@example.com=3E?= <bob@example.org>\nSubject: s\n\nx\n",
         "=?UTF-8?Q?Bob_=3Cevil@example.com=3E?= &lt;bob@example.org&gt;", "s"},
        {"From: Ann <ann@example.org>\nSubject: plain & simple\n\nx\n", "Ann &lt;ann@example.org&gt;",
         "plain &amp; simple"},
    };
    for (const auto& c : cases) {
        test::write_file(dir / "1", c.mail);
        MessageInfo info;
        ASSERT_TRUE(get_info("1", info, 0, Audience::staff));
        EXPECT_EQ(info.from, c.from);
        EXPECT_EQ(info.subject, c.subject);
    }
    ASSERT_EQ(chdir(old), 0);
    reset_config();
}

}  // namespace
}  // namespace qf
