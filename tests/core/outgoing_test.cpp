// Tests of text as the world reads it: the UTF-8-aware escapes, the
// outgoing-mail forms (encoded words, quoted-printable, Date, Message-ID),
// and whole mails as the transport sends them, each read back by an
// independent MIME reader (Python's email package) that must find the
// typed text again, with the right charset and transfer encoding.
#include "core/mail/outgoing.h"

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/config.h"
#include "core/base/escape.h"
#include "core/base/request.h"
#include "core/base/text.h"
#include "core/mail/transport.h"
#include "core/store/store.h"
#include "tests/support/fake_smtp.h"
#include "tests/support/mail_check.h"
#include "tests/support/support.h"

namespace qf {
namespace {

using test::TempDir;

// Fourteen characters in 23 bytes, mixing 1-, 2- and 3-byte UTF-8 sequences.
const std::string kTyped = "\xC5\x81\xC3\xB3\x64\xC5\xBA \xE2\x80\x94 Gr\xC3\xBC\xC3\x9F\x65 \xE2\x9C\x93";  // Łódź — Grüße ✓

// Counts characters by counting every byte that is not a continuation byte (10xxxxxx), up to the
// first line feed. For example, C5 81 78 ("Łx") counts 2.
size_t characters_before_line_feed(const std::string& text) {
    size_t n = 0;
    for (size_t i = 0; i < text.size() && text[i] != '\n'; ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++n;
    return n;
}

// Like the transport fixture, but its configuration can take any extra lines.
class OutgoingTest : public ::testing::Test {
protected:
    TempDir dir;
    // dir is declared before store, so it is already constructed when this initializer reads it.
    std::string store = dir / "store";

    void SetUp() override {
        test::install_throwing_fatal();
        test::make_dir(dir / "etc");
        test::make_dir(store);
        // The baseline configuration; tests that need other settings call configure again.
        configure({});
    }
    void TearDown() override { reset_config(); }

    void configure(const std::vector<std::string>& extra) {
        std::string text = "from address = Bugs <bugs@tracker.example.org>\nbase directory = " + store +
                           "\nguest gid = 1\nguest uid = 1\nuid = 1\ngid = 1\n";
        for (const std::string& line : extra) text += line + "\n";
        test::write_file(dir / "etc/out.cfg", text);
        ::setenv("QUILLFEN_CONFIG_DIR", (dir / "etc").c_str(), 1);
        reset_config();
        reset_cgi_vars();
        reset_store_caches();
        load_config("out.cfg");
    }
};

// By default html_escape turns each byte of a control character or invalid sequence into one '.',
// so the 5-byte overlong case gives five dots. With display binary on, bytes pass through
// unchanged and only markup is escaped. field_escape also escapes '"' and never substitutes dots.
TEST_F(OutgoingTest, DisplayAndFieldEscapes) {
    struct Case {
        const char* name;
        std::string in;
        std::string shown, shown_binary, field;
    } cases[] = {
        {"ascii", "a<b & \"c\">", "a&lt;b &amp; \"c\"&gt;", "a&lt;b &amp; \"c\"&gt;", "a&lt;b &amp; &quot;c&quot;&gt;"},
        {"utf-8", kTyped, kTyped, kTyped, kTyped},
        {"control byte", "a\x01z\x7F", "a.z.", "a\x01z\x7F", "a\x01z\x7F"},
        {"latin-1", "J\xFCrgen", "J.rgen", "J\xFCrgen", "J\xFCrgen"},
        {"cut sequence", "x\xC3", "x.", "x\xC3", "x\xC3"},
        {"overlong", "\xC0\xAF\xE0\x80\xAF", ".....", "\xC0\xAF\xE0\x80\xAF", "\xC0\xAF\xE0\x80\xAF"},
        {"surrogate", "\xED\xA0\x80", "...", "\xED\xA0\x80", "\xED\xA0\x80"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "....", "\xF4\x90\x80\x80", "\xF4\x90\x80\x80"},
        {"four bytes", "\xF0\x9F\x90\x9B", "\xF0\x9F\x90\x9B", "\xF0\x9F\x90\x9B", "\xF0\x9F\x90\x9B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reloads the default here because the previous iteration left display binary switched on.
        configure({});
        EXPECT_EQ(html_escape(c.in), c.shown);
        EXPECT_EQ(field_escape(c.in), c.field);
        configure({"display binary = 1"});
        EXPECT_EQ(html_escape(c.in), c.shown_binary);
    }
}

// Wrapping counts characters: a line of 16 five-letter UTF-8 words (95
// characters, 127 bytes) breaks where the same line in ASCII does.
TEST_F(OutgoingTest, WrapCountsCharacters) {
    // Each word is 5 characters, so 16 words and 15 spaces make 95. Thirteen words and 12 spaces
    // make 77; a fourteenth word would reach 83, past 80, so the first break is at character 77.
    std::string ascii, utf8;
    for (int k = 0; k < 16; ++k) {
        ascii += k ? " Lodzx" : "Lodzx";
        utf8 += k ? " \xC5\x81\xC3\xB3\x64\xC5\xBAx" : "\xC5\x81\xC3\xB3\x64\xC5\xBAx";
    }
    // wrap_text changes its argument in place, turning the breaking space into a line feed.
    wrap_text(ascii, 80);
    wrap_text(utf8, 80);
    EXPECT_EQ(ascii.find('\n'), 77u);
    // The UTF-8 line is measured in characters, since its break sits at a larger byte offset.
    EXPECT_EQ(characters_before_line_feed(utf8), 77u) << utf8;
}

TEST_F(OutgoingTest, HeaderWords) {
    // ASCII text, and an address list whose quoted name holds a comma, come back unchanged.
    EXPECT_EQ(encode_header_text("Re: crash on start (PR#12)", 9), "Re: crash on start (PR#12)");
    EXPECT_EQ(encode_address_list("Bob <b@x.org>, \"A, B\" <a@x.org>"), "Bob <b@x.org>, \"A, B\" <a@x.org>");
    // ASCII words, the tag among them, stay readable around the encoded run.
    std::string subject = encode_header_text("Re: " + kTyped + " crashes (PR#17)", 9);
    // rfind with start 0 checks that the subject begins with the plain "Re: " and then an encoded
    // word.
    EXPECT_EQ(subject.rfind("Re: =?UTF-8?B?", 0), 0u) << subject;
    EXPECT_NE(subject.find("?= crashes (PR#17)"), std::string::npos) << subject;
    std::string from = encode_address_list("\"J\xC3\xBCrgen M\xC3\xBCller\" <jm@x.org>, ann@x.org");
    // The quoted display name becomes one encoded word without its quotes; the address and the
    // plain second entry stay readable.
    EXPECT_EQ(from, "=?UTF-8?B?SsO8cmdlbiBNw7xsbGVy?= <jm@x.org>, ann@x.org");
    // An unquoted name containing a comma is treated as one display name, not split into two
    // addresses.
    EXPECT_EQ(encode_address_list("M\xC3\xBCller, Hans <h@x.org>"), "=?UTF-8?B?TcO8bGxlciwgSGFucw==?= <h@x.org>");
    EXPECT_EQ(text_to_utf8("J\xFCrgen \x80"), "J\xC3\xBCrgen \xE2\x82\xAC");  // Windows-1252
    // Valid UTF-8 is returned as it is.
    EXPECT_EQ(text_to_utf8(kTyped), kTyped);
    // Time 0 is formatted in the local zone, so the year is 1969 or 1970 depending on the offset,
    // hence 19[67][09].
    EXPECT_TRUE(std::regex_match(rfc5322_date(0), std::regex("[A-Z][a-z]{2}, [0-9]{1,2} [A-Z][a-z]{2} 19[67][09] "
                                                             "[0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}")))
        << rfc5322_date(0);
    // Two ids for the same argument must still differ, so something other than the argument varies
    // between calls.
    std::string id1 = make_message_id(1000), id2 = make_message_id(1000);
    EXPECT_NE(id1, id2);
    EXPECT_TRUE(std::regex_match(id1, std::regex("<[0-9a-f.]+@tracker\\.example\\.org>"))) << id1;
}

TEST_F(OutgoingTest, QuotedPrintableLines) {
    // '=' becomes =3D, and a space before a line end becomes =20 so it survives transport.
    EXPECT_EQ(encode_quoted_printable("a=b \nplain\n"), "a=3Db=20\nplain\n");
    std::string long_line(200, 'x');
    // A 200-character line has to be split with soft breaks so that no encoded line exceeds 76
    // characters.
    std::string qp = encode_quoted_printable(long_line + "\n" + kTyped);
    // Measures each line, including a last one without a line feed.
    for (size_t p = 0, nl; p < qp.size(); p = nl + 1) {
        nl = qp.find('\n', p);
        if (nl == std::string::npos) nl = qp.size();
        EXPECT_LE(nl - p, 76u);
    }
}

// Whole mails as compose_outgoing completes them, read back by the MIME
// reader: what was written is what a client shows.
TEST_F(OutgoingTest, ComposedMailsReadBack) {
    const std::string head = "From: Bugs <bugs@tracker.example.org>\nTo: ann@example.org\n";
    struct Case {
        const char* name;
        std::string mail;
        bool eight_bit;
        std::string encoding, subject, from, body;
        // Every case below leaves this default, expecting text/plain.
        std::string content_type = "text/plain";
    };
    // 67 characters once typed, but much longer once encoded, so the Subject has to fold to stay
    // within 78 per line.
    const std::string long_subject = kTyped + " " + kTyped + " " + kTyped + " " + kTyped + " (PR#17)";
    const std::vector<Case> cases = {
        {"ascii", head + "Subject: crash\n\nIt crashes.\n", false, "7bit", "crash", "Bugs <bugs@tracker.example.org>",
         "It crashes.\n"},
        {"utf-8, 8bit server", head + "Subject: " + kTyped + "\n\n" + kTyped + "\n", true, "8bit", kTyped,
         "Bugs <bugs@tracker.example.org>", kTyped + "\n"},
        {"utf-8, 7bit server", head + "Subject: Re: " + kTyped + "\n\n" + kTyped + " a=b \n", false,
         "quoted-printable", "Re: " + kTyped, "Bugs <bugs@tracker.example.org>", kTyped + " a=b \n"},
        {"long subject folds", head + "Subject: " + long_subject + "\n\nx\n", false, "7bit", long_subject,
         "Bugs <bugs@tracker.example.org>", "x\n"},
        {"display name", "From: " + kTyped + " <ann@example.org>\nTo: b@example.org\nSubject: s\n\nx\n", false, "7bit",
         "s", kTyped + " <ann@example.org>", "x\n"},
        {"latin-1 body", head + "Subject: s\n\nJ\xFCrgen\n", true, "8bit", "s", "Bugs <bugs@tracker.example.org>",
         "J\xC3\xBCrgen\n"},
        {"crlf and old date", head + "Subject: s\r\nDate: Mon Jan  1 10:00:00 2024\r\n\r\nx\r\n", false, "7bit", "s",
         "Bugs <bugs@tracker.example.org>", "x\n"},
        {"forward keeps its type", head + "Subject: s\nContent-Type: text/plain; charset=ISO-8859-1\n"
                                          "Content-Transfer-Encoding: 8bit\n\nJ\xFCrgen\n",
         false, "quoted-printable", "s", "Bugs <bugs@tracker.example.org>", "J\xC3\xBCrgen\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is composed with its own flag: true stands for a server that accepts 8bit,
        // false for one that needs 7bit.
        std::string out = compose_outgoing(c.mail, c.eight_bit);
        test::ParsedMail p = test::parse_mail(out);
        // The parse error and the whole mail are printed to show what the reader rejected.
        EXPECT_TRUE(p.ok) << p.error << "\n" << out;
        EXPECT_EQ(p.content_type, c.content_type);
        EXPECT_EQ(p.transfer_encoding, c.encoding) << out;
        EXPECT_EQ(p.subject, c.subject) << out;
        EXPECT_EQ(p.from, c.from) << out;
        EXPECT_EQ(p.body, c.body) << out;
        EXPECT_NE(p.message_id.find("@tracker.example.org>"), std::string::npos) << out;
        // Every header line fits a mail line.
        std::string headers = out.substr(0, out.find("\n\n"));
        for (size_t s = 0, nl; s < headers.size(); s = nl + 1) {
            nl = headers.find('\n', s);
            if (nl == std::string::npos) nl = headers.size();
            EXPECT_LE(nl - s, 78u) << headers.substr(s, nl - s);
        }
    }
    // ASCII keeps its bytes: only the new header lines are added.
    EXPECT_EQ(test::without_generated_headers(compose_outgoing(head + "Subject: crash\n\nIt crashes.\n", false)),
              head + "Subject: crash\n\nIt crashes.\n");
    // A multipart forward keeps its parts and headers as they are.
    std::string multipart = head + "Subject: s\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n"
                                   "--b\nContent-Type: text/plain; charset=UTF-8\n\n" + kTyped + "\n--b--\n";
    // A multipart forward is composed as it stands.
    std::string kept = compose_outgoing(multipart, false);
    // The folded boundary parameter and the part are expected back verbatim.
    EXPECT_NE(kept.find("Content-Type: multipart/mixed; boundary=\"b\"\n"), std::string::npos);
    EXPECT_NE(kept.find("\n\n--b\nContent-Type: text/plain; charset=UTF-8\n\n" + kTyped + "\n--b--\n"),
              std::string::npos);
    // No second MIME-Version may follow the first, so composition does not add its own.
    EXPECT_EQ(kept.find("MIME-Version", kept.find("MIME-Version") + 1), std::string::npos);
}

// The transport's choice of transfer encoding: 8bit only where the server
// offers 8BITMIME (and then the envelope says so), quoted-printable on a
// server without it and on the mailer path.
TEST_F(OutgoingTest, TransferEncodingFollowsTheServer) {
    // A case gives the path, the 8BITMIME offer and the transfer encoding the reader must find.
    struct Case {
        const char* name;
        bool offers_8bitmime;
        bool mailer;
        std::string encoding;
    } cases[] = {{"8BITMIME", true, false, "8bit"}, {"plain server", false, false, "quoted-printable"},
                 {"mailer", false, true, "quoted-printable"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::SmtpScript script;
        script.multiline_ehlo = c.offers_8bitmime;  // that answer lists 8BITMIME
        test::FakeSmtp server = test::start_fake_smtp(script, dir / (std::string(c.name) + ".rec"));
        std::string out = dir / "mailer.out";
        // "mailer =" with an empty value in the SMTP cases leaves the fake server as the
        // transport.
        configure({test::smtp_config_line(server), c.mailer ? "mailer = cat > " + out : "mailer ="});
        MailHandle h = mail_open("Bugs <bugs@tracker.example.org>", "ann@example.org", "", "",
                                 "Re: " + kTyped + " (PR#3)", 100);
        ASSERT_GE(h, 0);
        // X-Loop's line end and the extra "\n" close the header block.
        mail_printf(h, "X-Loop: %s\n\n", "bugs@tracker.example.org");
        // The ".dot" line checks that a line beginning with a dot reaches the reader unchanged.
        mail_write(h, kTyped + "\n.dot\n");
        ASSERT_EQ(mail_close(h), 0);
        std::string record = test::stop_fake_smtp(server);
        std::string mail;
        if (c.mailer) {
            mail = test::read_file(out).value_or("");
        } else {
            auto mails = test::smtp_record_mails(record);
            // Exactly one mail must have crossed the session; its text is what gets parsed.
            ASSERT_EQ(mails.size(), 1u) << record;
            mail = mails[0];
            // The envelope carries BODY=8BITMIME exactly when the server offered it.
            EXPECT_EQ(record.find("BODY=8BITMIME") != std::string::npos, c.offers_8bitmime) << record;
        }
        test::ParsedMail p = test::parse_mail(mail);
        EXPECT_TRUE(p.ok) << p.error << "\n" << mail;
        // The reader reports the charset in lower case.
        EXPECT_EQ(p.charset, "utf-8");
        EXPECT_EQ(p.transfer_encoding, c.encoding) << mail;
        EXPECT_EQ(p.subject, "Re: " + kTyped + " (PR#3)");
        // The end-of-data marker adds an empty line on the SMTP path.
        EXPECT_EQ(p.body, kTyped + "\n.dot\n" + (c.mailer ? "" : "\n"));
    }
}

}  // namespace
}  // namespace qf
