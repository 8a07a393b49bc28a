// Tests of outgoing mail: the SMTP dialogue byte for byte against the fake
// server (replies, fallbacks, recipients, dot-stuffing, refusals, the
// bounded wait) and the local-mailer path with a command that writes its
// input to a file.
#include "core/mail/transport.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/config.h"
#include "core/base/request.h"
#include "core/store/store.h"
#include "tests/support/fake_smtp.h"
#include "tests/support/mail_check.h"
#include "tests/support/support.h"

namespace qf {
namespace {

using test::FakeSmtp;
using test::SmtpScript;
using test::TempDir;

const char kSender[] = "Quillfen Tracker <bugs@example.org>";

// A configuration in a temporary directory with a store holding the user
// bob, whose preferences name his address.
class MailTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string store = dir / "store";

    // ann is listed without a prefs file, while bob's prefs hold a percent-encoded email. The
    // timeout variable is cleared so each test starts at the default.
    void SetUp() override {
        test::install_throwing_fatal();
        test::make_dir(dir / "etc");
        test::make_dir(store);
        test::write_file(store + "/users", "ann\nbob\n");
        test::write_file(store + "/bob.prefs", "signature=&email=bob%40example.org&fullname=Bob&");
        ::unsetenv("QUILLFEN_SMTP_TIMEOUT");
    }
    void TearDown() override {
        ::unsetenv("QUILLFEN_SMTP_TIMEOUT");
        reset_config();
    }

    // Writes mail.cfg with the store and the required ids plus the extra lines, and points
    // QUILLFEN_CONFIG_DIR at it. The resets come before load_config so that a previous case's
    // settings and cached users list cannot leak in.
    void configure(const std::vector<std::string>& extra) {
        std::string text = "from address = bugs@example.org\nbase directory = " + store +
                           "\nguest gid = 1\nguest uid = 1\nuid = 1\ngid = 1\n";
        for (const std::string& line : extra) text += line + "\n";
        test::write_file(dir / "etc/mail.cfg", text);
        ::setenv("QUILLFEN_CONFIG_DIR", (dir / "etc").c_str(), 1);
        reset_config();
        reset_cgi_vars();
        reset_store_caches();
        load_config("mail.cfg");
    }
};

// The declared SIZE is 5000 plus the size passed to mail_open: 100 gives 5100 here, and 0 gives
// 5000 in NoSubjectMeansCallerWritesHeaders.
const char kDialogueStart[] = "EHLO localhost\r\nMAIL FROM: <bugs@example.org> SIZE=5100\r\n";

// When opens is false, mail_open must return -1 and wire holds only what the server received
// before the refusal.
struct SmtpCase {
    const char* name;
    SmtpScript script;
    std::string to, cc, bcc;
    std::vector<std::string> body;  // written piece by piece after the empty line
    bool opens;
    std::string wire;               // everything the server receives
};

// Variants reuse the plain dialogue and swap only its opening with substr. Every successful
// dialogue sends an empty line before the closing ".".
std::vector<SmtpCase> smtp_cases() {
    const std::string headers = "DATA\r\nFrom: Quillfen Tracker <bugs@example.org>\r\nTo: ann@example.org\r\n"
                                "Subject: Crash on start\r\n\r\n";
    const std::string plain = std::string(kDialogueStart) + "RCPT TO: <ann@example.org>\r\n" + headers +
                              "It crashes.\r\nEvery time.\r\n\r\n.\r\nQUIT\r\n";
    SmtpScript no_ehlo, no_size, multiline, no_carol, no_data;
    no_ehlo.reject_ehlo = true;
    no_size.reject_size = true;
    multiline.multiline_ehlo = true;
    no_carol.reject_rcpt = "carol@example.org";
    no_data.reject_data = true;
    const std::vector<std::string> body = {"It crashes.\n", "Every time.\n"};
    std::string long_body, long_wire;
    // 6000 lines of ".x\n" make an 18000-byte body; each line must arrive as "..x\r\n".
    for (int i = 0; i < 6000; ++i) {
        long_body += ".x\n";
        long_wire += "..x\r\n";
    }
    return {
        {"plain", {}, "ann@example.org", "", "", body, true, plain},
        // This server offers 8BITMIME, so the envelope declares the body.
        {"multiline_ehlo", multiline, "ann@example.org", "", "", body, true,
         "EHLO localhost\r\nMAIL FROM: <bugs@example.org> SIZE=5100 BODY=8BITMIME\r\n" +
             plain.substr(std::string(kDialogueStart).size())},
        {"ehlo_rejected", no_ehlo, "ann@example.org", "", "", body, true,
         "EHLO localhost\r\nHELO localhost\r\n" + plain.substr(std::string("EHLO localhost\r\n").size())},
        {"size_rejected", no_size, "ann@example.org", "", "", body, true,
         std::string(kDialogueStart) + "MAIL FROM: <bugs@example.org>\r\n" +
             plain.substr(std::string(kDialogueStart).size())},
        // bob is a tracker user: his address comes from his preferences.
        // Recipients go out in to, cc, bcc order; bcc has no header line.
        {"users_and_lists", {}, "bob, carol@example.org", "dave@example.org", "eve@example.org", {"Hi.\n"}, true,
         std::string(kDialogueStart) +
             "RCPT TO: <bob@example.org>\r\nRCPT TO: <carol@example.org>\r\nRCPT TO: <dave@example.org>\r\n"
             "RCPT TO: <eve@example.org>\r\nDATA\r\nFrom: Quillfen Tracker <bugs@example.org>\r\n"
             "To: bob, carol@example.org\r\nSubject: Crash on start\r\nCC: dave@example.org\r\n\r\n"
             "Hi.\r\n\r\n.\r\nQUIT\r\n"},
        {"second_rcpt_rejected", no_carol, "ann@example.org,carol@example.org", "", "", {}, false,
         std::string(kDialogueStart) + "RCPT TO: <ann@example.org>\r\nRCPT TO: <carol@example.org>\r\n"},
        {"data_rejected", no_data, "ann@example.org", "", "", {}, false,
         std::string(kDialogueStart) + "RCPT TO: <ann@example.org>\r\nDATA\r\n"},
        // Leading dots are doubled, also when a piece starts a line; CRs are
        // dropped; only the closing marker is sent undoubled, even when the
        // caller writes the marker's text itself.
        {"dot_stuffing", {}, "ann@example.org", "", "",
         {".\n.hidden\r\nx.y\r\n", "a\n", ".b\n", "\n.\n", "no final line feed"}, true,
         std::string(kDialogueStart) + "RCPT TO: <ann@example.org>\r\n" + headers +
             "..\r\n..hidden\r\nx.y\r\na\r\n..b\r\n\r\n..\r\nno final line feed\r\n.\r\nQUIT\r\n"},
        // Larger than one send: stuffing carries across the chunks.
        {"long_body", {}, "ann@example.org", "", "", {long_body}, true,
         std::string(kDialogueStart) + "RCPT TO: <ann@example.org>\r\n" + headers + long_wire + "\r\n.\r\nQUIT\r\n"},
    };
}

// Each case gets its own server, recording and configuration. The "\n" written first ends the
// generated header block, and success is 1 per write and 0 from mail_close.
TEST_F(MailTest, SmtpDialogueByteForByte) {
    for (const SmtpCase& c : smtp_cases()) {
        SCOPED_TRACE(c.name);
        FakeSmtp server = test::start_fake_smtp(c.script, dir / (std::string(c.name) + ".rec"));
        configure({test::smtp_config_line(server)});
        MailHandle h = mail_open(kSender, c.to, c.cc, c.bcc, std::string("Crash on start"), 100);
        if (c.opens) {
            ASSERT_GE(h, 0);
            EXPECT_EQ(mail_printf(h, "\n"), 1);
            for (const std::string& piece : c.body) EXPECT_EQ(mail_write(h, piece), 1);
            EXPECT_EQ(mail_close(h), 0);
        } else {
            EXPECT_EQ(h, -1);
        }
        EXPECT_EQ(test::without_generated_headers(test::stop_fake_smtp(server)), c.wire);
    }
}

// smtp_error_text holds the failing command and the server's reply, including its CRLF, in the
// form "After command: ...\n\nReceived: ...\n". Recipients may also be separated by spaces.
TEST_F(MailTest, ErrorTextNamesFailingCommandAndReply) {
    SmtpScript script;
    script.reject_rcpt = "carol@example.org";
    FakeSmtp server = test::start_fake_smtp(script, dir / "rec");
    configure({test::smtp_config_line(server)});
    EXPECT_EQ(mail_open(kSender, "ann@example.org carol@example.org", "", "", std::string("s"), 0), -1);
    test::stop_fake_smtp(server);
    EXPECT_EQ(smtp_error_text(),
              "After command: RCPT TO: <carol@example.org>\n\nReceived: 550 5.1.1 no such user here\r\n\n");
}

// When the message is refused after the data, the command reported is the end-of-data marker
// "\n.".
TEST_F(MailTest, RefusedMessageNamesTheEndOfData) {
    SmtpScript script;
    script.reject_message = true;
    FakeSmtp server = test::start_fake_smtp(script, dir / "rec");
    configure({test::smtp_config_line(server)});
    MailHandle h = mail_open(kSender, "ann@example.org", "", "", std::string("s"), 0);
    ASSERT_GE(h, 0);
    mail_write(h, "\nbody\n");
    EXPECT_EQ(mail_close(h), -1);
    test::stop_fake_smtp(server);
    EXPECT_EQ(smtp_error_text(), "After command: \n.\n\nReceived: 552 5.3.4 message refused\r\n\n");
}

// With no subject no headers are generated, so the caller's own header line and blank line begin
// the data.
TEST_F(MailTest, NoSubjectMeansCallerWritesHeaders) {
    FakeSmtp server = test::start_fake_smtp({}, dir / "rec");
    configure({test::smtp_config_line(server)});
    MailHandle h = mail_open(kSender, "ann@example.org", "", "", std::nullopt, 0);
    ASSERT_GE(h, 0);
    mail_printf(h, "X-Own: %d\n\nbody\n", 7);
    EXPECT_EQ(mail_close(h), 0);
    EXPECT_EQ(test::without_generated_headers(test::stop_fake_smtp(server)),
              "EHLO localhost\r\nMAIL FROM: <bugs@example.org> SIZE=5000\r\nRCPT TO: <ann@example.org>\r\n"
              "DATA\r\nX-Own: 7\r\n\r\nbody\r\n\r\n.\r\nQUIT\r\n");
}

// The server accepts the connection but never replies. With a 1-second timeout mail_open must
// fail, and the server records nothing.
TEST_F(MailTest, SilentServerEndsWithinBound) {
    SmtpScript script;
    script.silent = true;
    FakeSmtp server = test::start_fake_smtp(script, dir / "rec");
    configure({test::smtp_config_line(server)});
    ::setenv("QUILLFEN_SMTP_TIMEOUT", "1", 1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(mail_open(kSender, "ann@example.org", "", "", std::string("s"), 0), -1);
    // A hang check, not a speed measurement: the default bound is 120 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(test::stop_fake_smtp(server), "");
}

// Only a positive whole number is taken. Unset, zero, negative, non-numeric or suffixed values
// give the default of 120.
TEST_F(MailTest, TimeoutSetting) {
    struct {
        const char* value;
        int seconds;
    } cases[] = {{nullptr, 120}, {"1", 1}, {"45", 45}, {"0", 120}, {"-3", 120}, {"ten", 120}, {"5s", 120}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) ::setenv("QUILLFEN_SMTP_TIMEOUT", c.value, 1);
        else ::unsetenv("QUILLFEN_SMTP_TIMEOUT");
        EXPECT_EQ(smtp_timeout_seconds(), c.seconds);
    }
}

// Each address lacks a port, has an empty or zero port, has a port above 65535, or is not a
// complete host; each must make mail_open fail.
TEST_F(MailTest, UnusableServerAddressFails) {
    for (const char* address : {"localhost", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:99999", "1.2.3"}) {
        SCOPED_TRACE(address);
        configure({std::string("smtp address = ") + address});
        EXPECT_EQ(mail_open(kSender, "ann@example.org", "", "", std::string("s"), 0), -1);
    }
}

struct Refused {
    const char* name;
    std::string sender, to, cc, bcc, subject;
};

// Each row puts a CR or LF into exactly one header text.
const Refused kRefused[] = {
    {"sender", "bugs@example.org\nRCPT TO: <x@y>", "ann@example.org", "", "", "s"},
    {"to", kSender, "ann@example.org\r", "", "", "s"},
    {"cc", kSender, "ann@example.org", "a@b\nc@d", "", "s"},
    {"bcc", kSender, "ann@example.org", "", "\na@b", "s"},
    {"subject", kSender, "ann@example.org", "", "", "s\nBcc: x@y"},
};

// Both the SMTP path (empty mailer) and a mailer command are tried. Neither may send anything: the
// server records nothing, and the mailer output file is never created.
TEST_F(MailTest, LineBreaksInHeaderTextsRefusedBeforeSending) {
    FakeSmtp server = test::start_fake_smtp({}, dir / "rec");
    std::string out = dir / "mailer.out";
    for (const std::string& mailer : {std::string(), "cat > " + out}) {
        for (const Refused& c : kRefused) {
            SCOPED_TRACE(std::string(c.name) + (mailer.empty() ? " smtp" : " mailer"));
            configure({test::smtp_config_line(server), "mailer = " + mailer});
            EXPECT_EQ(mail_open(c.sender, c.to, c.cc, c.bcc, c.subject, 0), -1);
        }
    }
    EXPECT_EQ(test::stop_fake_smtp(server), "");
    EXPECT_FALSE(test::exists(out));
}

// A user's address from the preferences file goes into the dialogue, so a
// line break in it must not reach the server either.
TEST_F(MailTest, LineBreakInUserAddressRefused) {
    // Percent-decoded, this email holds a CRLF followed by an extra RCPT TO command.
    test::write_file(store + "/bob.prefs", "email=bob%40example.org%0D%0ARCPT+TO%3A+<x@y>&");
    FakeSmtp server = test::start_fake_smtp({}, dir / "rec");
    configure({test::smtp_config_line(server)});
    EXPECT_EQ(mail_open(kSender, "bob", "", "", std::string("s"), 0), -1);
    EXPECT_EQ(test::stop_fake_smtp(server), "");
}

// The mailer receives a header block that includes CC and BCC, and a Date in RFC 5322 form. The
// caller's own header line comes after Date and before Message-ID, whose domain is that of the
// from address.
TEST_F(MailTest, MailerGetsHeaderBlockWithCcBccAndDate) {
    std::string out = dir / "mailer.out";
    configure({"mailer = cat > " + out});
    MailHandle h = mail_open(kSender, "ann@example.org bob", "carol@example.org", "eve@example.org",
                             std::string("Crash on start"), 100);
    ASSERT_GE(h, 0);
    EXPECT_EQ(mail_printf(h, "X-Loop: %s\n\n", "bugs@example.org"), 1);
    EXPECT_EQ(mail_write(h, ".hidden\r\nline\n"), 1);
    EXPECT_EQ(mail_close(h), 0);
    std::string text = test::read_file(out).value_or("(none)");
    // The mailer takes the lists unchanged and does no dot-stuffing; CRs go.
    std::regex expected(
        "From: Quillfen Tracker <bugs@example\\.org>\n"
        "To: ann@example\\.org bob\n"
        "CC: carol@example\\.org\n"
        "BCC: eve@example\\.org\n"
        "Subject: Crash on start\n"
        "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [123]?[0-9] (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
        "[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [+-][0-9]{4}\n"
        "X-Loop: bugs@example\\.org\n"
        "Message-ID: <[^>@]+@example\\.org>\n"
        "MIME-Version: 1\\.0\n"
        "Content-Type: text/plain; charset=UTF-8\n"
        "Content-Transfer-Encoding: 7bit\n"
        "\n"
        "\\.hidden\nline\n");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(MailTest, MailerWithoutSubjectOrListsWritesOnlyTheBody) {
    std::string out = dir / "mailer.out";
    configure({"mailer = cat > " + out});
    MailHandle h = mail_open(kSender, "ann@example.org", "", "", std::nullopt, 0);
    ASSERT_GE(h, 0);
    mail_write(h, "To: ann@example.org\n\nbody\n");
    EXPECT_EQ(mail_close(h), 0);
    EXPECT_EQ(test::without_generated_headers(test::read_file(out).value_or("")), "To: ann@example.org\n\nbody\n");
}

// A mailer that exits without reading must not kill the sender with SIGPIPE.
TEST_F(MailTest, MailerThatExitsEarly) {
    // The 1 MiB write is well past a pipe buffer, yet both the write and mail_close report
    // success.
    configure({"mailer = exit 0"});
    MailHandle h = mail_open(kSender, "ann@example.org", "", "", std::string("s"), 0);
    ASSERT_GE(h, 0);
    // The mail is gathered until mail_close, so the write itself succeeds.
    EXPECT_EQ(mail_write(h, std::string(1 << 20, 'x')), 1);
    EXPECT_EQ(mail_close(h), 0);
}

}  // namespace
}  // namespace qf
