// Tests of notifications: the exact mail text of message and directory
// notifications as the fake SMTP server receives it, who is notified (the
// acting user left out, nobody when the list is empty), the URL line and the
// truncation of long messages.
#include "core/mail/notify.h"

#include <unistd.h>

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
using test::TempDir;

// The subject's '+' and %25 appear in the summary as a space and '%'. The date's "+0000" is shown
// as written.
const char kMessage[] =
    "From: Ann Smith <ann@example.org>\n"
    "Subject: a+b at 100%25 <fails>\n"
    "Date: Mon, 1 Jan 2024 10:00:00 +0000\n"
    "\n"
    "It crashes.\n";

// What the server received between DATA and the end-of-data marker, with
// line ends as the program wrote them.
std::string mail_text(const std::string& wire) {
    // start + 6 skips the six bytes of "DATA\r\n". The text ends just before the end-of-data dot
    // and QUIT.
    size_t start = wire.find("DATA\r\n");
    size_t end = wire.find("\r\n.\r\nQUIT\r\n");
    // On a malformed exchange, the whole wire text is returned so the failing expectation prints
    // it.
    if (start == std::string::npos || end == std::string::npos) return "(no mail) " + wire;
    std::string data = wire.substr(start + 6, end - start - 6);
    std::string text;
    for (size_t i = 0; i < data.size(); ++i)
        if (!(data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n')) text += data[i];
    return test::without_generated_headers(text);
}

// A store with message 17 in "incoming" (one reply, notes), which is also
// the working directory, and a fake SMTP server.
class NotifyTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string store = dir / "store";
    std::string incoming = store + "/incoming";
    std::string old_cwd;
    FakeSmtp server;

    void SetUp() override {
        test::install_throwing_fatal();
        test::make_dir(dir / "etc");
        test::make_dir(incoming);
        test::write_file(incoming + "/17", kMessage);
        test::write_file(incoming + "/17.reply.1", "From: x\n\nthanks\n");
        test::write_file(incoming + "/17.notes", "check+this &amp; that");
        char cwd[4096];
        // If getcwd fails, TearDown returns to / instead.
        old_cwd = ::getcwd(cwd, sizeof cwd) ? cwd : "/";
        // Tests name list files relatively, such as "17.notify", so they land in incoming.
        ASSERT_EQ(::chdir(incoming.c_str()), 0);
        server = test::start_fake_smtp({}, dir / "smtp.rec");
    }
    void TearDown() override {
        test::stop_fake_smtp(server);
        set_notify_user("");
        reset_config();
        if (::chdir(old_cwd.c_str()) != 0) ADD_FAILURE() << "cannot return to " << old_cwd;
    }

    // Writes notify.cfg into etc and points QUILLFEN_CONFIG_DIR at it. It then clears
    // configuration, CGI variables and store caches before loading, so nothing from an earlier
    // configure survives.
    void configure(const std::vector<std::string>& extra) {
        std::string text = "from address = bugs@example.org\nbase directory = " + store +
                           "\nguest gid = 1\nguest uid = 1\nuid = 1\ngid = 1\n" + test::smtp_config_line(server) +
                           "\n";
        for (const std::string& line : extra) text += line + "\n";
        test::write_file(dir / "etc/notify.cfg", text);
        ::setenv("QUILLFEN_CONFIG_DIR", (dir / "etc").c_str(), 1);
        reset_config();
        reset_cgi_vars();
        reset_store_caches();
        load_config("notify.cfg");
    }

    // No record file means the server received nothing.
    std::string received() { return test::read_file(dir / "smtp.rec").value_or(""); }
};

// "1 replies" comes from 17.reply.1.
const char kSummary[] =
    "\n"
    "Message summary for PR#17\n"
    "\tFrom: Ann Smith <ann@example.org>\n"
    "\tSubject: a b at 100% <fails>\n"
    "\tDate: Mon, 1 Jan 2024 10:00:00 +0000\n"  // as written: '+' is no encoded space here
    "\t1 replies \t0 followups\n";

// The stored notes "check+this &amp; that" appear decoded as "check this & that".
const char kNotesAndText[] =
    "\tNotes: check this & that\n"
    "\n"
    "\n"
    "====> ORIGINAL MESSAGE FOLLOWS <====\n"
    "\n";

TEST_F(NotifyTest, MessageNotificationText) {
    configure({"base url = https://bugs.example.org/cgi-bin/quillfen"});
    // Space and comma separators are mixed, and Bob is in a different case from the acting user.
    // Both must be handled for bob to be left out.
    test::write_file("17.notify", "ann@example.org Bob,carol@example.org");
    set_notify_user("bob");
    EXPECT_EQ(notify_message("17", "new followup %d\n", 1), 0);
    std::string wire = received();
    EXPECT_NE(wire.find("RCPT TO: <ann@example.org>\r\nRCPT TO: <carol@example.org>\r\nDATA\r\n"), std::string::npos)
        << wire;
    // The URL line is the configured base url followed by ?findid=17.
    EXPECT_EQ(mail_text(wire), std::string("From: bugs@example.org\n"
                                           "To: ann@example.org,carol@example.org\n"
                                           "Subject: Notification: PR#17\n"
                                           "Auto-Submitted: auto-generated\n"
                                           "X-Notification: bugs@example.org\n"
                                           "\n"
                                           "Quillfen notification\n"
                                           "\n"
                                           "new followup 1\n") +
                                   kSummary + "\tURL: https://bugs.example.org/cgi-bin/quillfen?findid=17\n" +
                                   kNotesAndText + kMessage);
}

// The title replaces "Quillfen" and the identifier replaces "PR#". With no base url there is no
// URL line. This mail also carries no X-Notification header.
TEST_F(NotifyTest, DirectoryNotificationText) {
    configure({"title = Widget bugs", "pr identifier = BUG#"});
    // A hand-edited list with a line end still reaches its subscriber.
    test::write_file(incoming + "/.notify", "dave@example.org\n");
    EXPECT_EQ(notify_directory("incoming", "17", "new message %s\n", "incoming/17"), 0);
    std::string summary = kSummary;
    summary.replace(summary.find("PR#"), 3, "BUG#");
    EXPECT_EQ(mail_text(received()), std::string("From: bugs@example.org\n"
                                                 "To: dave@example.org\n"
                                                 "Subject: Notification: incoming/17\n"
                                                 "Auto-Submitted: auto-generated\n"
                                                 "\n"
                                                 "Widget bugs notification\n"
                                                 "\n"
                                                 "new message incoming/17\n") +
                                         summary + kNotesAndText + kMessage);
}

TEST_F(NotifyTest, NobodyToNotifySendsNothing) {
    struct {
        const char* name;
        const char* list;  // nullptr: no list file
        const char* user;
    } cases[] = {
        {"no file", nullptr, ""},
        {"empty file", "", ""},
        {"separators only", " ,\t,", ""},
        {"only the acting user", "BoB", "bob"},
        {"acting user twice", "bob,Bob", "bob"},
    };
    configure({});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink("17.notify");
        ::unlink(".notify");
        if (c.list) {
            test::write_file("17.notify", c.list);
            test::write_file(".notify", c.list);
        }
        set_notify_user(c.user);
        EXPECT_EQ(notify_message("17", "%s changed notes\n", "bob"), 0);
        EXPECT_EQ(notify_directory("incoming", "17", "%s changed notes\n", "bob"), 0);
    }
    // Checked once after all cases: no case may have sent anything.
    EXPECT_EQ(received(), "");
}

TEST_F(NotifyTest, DropCurrentUser) {
    struct {
        const char* list;
        const char* user;
        const char* result;
    } cases[] = {
        {"ann bob,carol", "bob", "ann,carol"},
        {"ann,,\tBOB  carol@example.org", "bob", "ann,carol@example.org"},
        {"ann bob", "", "ann bob"},  // the intake has no current user
        {"", "bob", ""},
        {"bob", "bob", ""},
        {"bobby", "bob", "bobby"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        set_notify_user(c.user);
        EXPECT_EQ(drop_current_user(c.list), c.result);
    }
}

TEST_F(NotifyTest, LongMessageIsTruncated) {
    configure({});
    std::string big = "Subject: big\n\n" + std::string(10000, 'x');
    test::write_file("18", big);
    test::write_file("18.notify", "ann@example.org");
    EXPECT_EQ(notify_message("18", "new followup %d\n", 2), 0);
    // A line longer than SMTP allows goes out quoted-printable: read the
    // mail as a client would.
    test::ParsedMail mail = test::parse_mail(mail_text(received()));
    EXPECT_TRUE(mail.ok) << mail.error;
    EXPECT_EQ(mail.transfer_encoding, "quoted-printable");
    std::string text = mail.body;
    // Only the first 8192 of the 10014 bytes are quoted, followed by the truncation marker.
    std::string tail = "====> ORIGINAL MESSAGE FOLLOWS <====\n\n" + big.substr(0, 8192) +
                       "\n====> MESSAGE TRUNCATED AT 8192 <====\n\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // Message 18 has no notes file and no base url is configured, so neither line appears.
    EXPECT_EQ(text.find("\tURL:"), std::string::npos);
    EXPECT_EQ(text.find("\tNotes:"), std::string::npos);
}

TEST_F(NotifyTest, UnreadableMessageGivesEventLineOnly) {
    configure({});
    test::write_file("19.notify", "ann@example.org");
    // Message 19 does not exist, yet the call still succeeds; the mail carries only the heading
    // and the event line.
    EXPECT_EQ(notify_message("19", "new followup %d\n", 1), 0);
    std::string text = mail_text(received());
    EXPECT_EQ(text.substr(text.find("\n\n")), "\n\nQuillfen notification\n\nnew followup 1\n");
}

TEST_F(NotifyTest, FailedMailGivesMinusOne) {
    test::stop_fake_smtp(server);
    test::SmtpScript script;
    script.reject_data = true;
    // The server is restarted with a script that refuses the mail data. notify_message must report
    // that as -1.
    server = test::start_fake_smtp(script, dir / "smtp.rec");
    configure({});
    test::write_file("17.notify", "ann@example.org");
    EXPECT_EQ(notify_message("17", "new followup %d\n", 1), -1);
}

TEST_F(NotifyTest, OverlongNamesAreFatal) {
    configure({});
    std::string id(995, '1');
    // A 995-byte id pushes the needed length to 1005, past the limit of 1000.
    EXPECT_EQ(test::fatal_message([&] { notify_message(id, "x"); }), "buffer overflow 1005 1000\n");
    std::string directory(990, 'd');
    // The needed length reported grows with both the directory name and the base path.
    EXPECT_EQ(test::fatal_message([&] { directory_notify_list(directory); }),
              "buffer overflow " + std::to_string(directory.size() + base_path().size() + 20) + " 1000\n");
}

}  // namespace
}  // namespace qf
