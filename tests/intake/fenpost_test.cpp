// The real fenpost run as the mail system runs it, on fixture mails: what
// lands in the store and in ".nextid", what it says on standard error, its
// exit status, and the mails it sends (the fixture's mailer appends them to
// a mailbox; one case goes through the fake SMTP server).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/intake/intake_support.h"
#include "tests/support/fake_smtp.h"
#include "tests/support/tracker.h"

namespace qf::test {
namespace {

// The number replaces "%PRNUM%" padded with spaces to the placeholder's seven characters, never
// cut. "17" becomes "17" plus five spaces, then the template's own space. "123456789" is already
// longer, so it is followed only by that space.
const std::string kAutoreply = "Your report is %PRNUM% - thanks\n";

// Substring test used on bodies, header blocks and SMTP records, where the exact surrounding text
// may differ.
bool has_text(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

TEST(Fenpost, NewReportGetsNumberAndAutoReply) {
    // number is the file name the report should get, body the expected auto-reply text, next the
    // counter left in ".nextid" afterwards.
    struct Case {
        const char* nextid;  // nullptr: no ".nextid"
        std::string number;
        std::string body;
        std::string next;
    } cases[] = {
        {"17", "17", "Your report is 17      - thanks\n", "18"},
        {nullptr, "1", "Your report is 1       - thanks\n", "2"},
        {"", "1", "Your report is 1       - thanks\n", "2"},
        {" +42", "42", "Your report is 42      - thanks\n", "43"},
        {"123456789", "123456789", "Your report is 123456789 - thanks\n", "123456790"},
        // A counter that reads as no number starts at 1, never at 0.
        {"junk", "1", "Your report is 1       - thanks\n", "2"},
        // Nor does one beyond ten digits, which no message could carry.
        {"9223372036854775807", "1", "Your report is 1       - thanks\n", "2"},
    };
    for (const auto& c : cases) {
        // Labels any failure with the ".nextid" content tried; a missing file shows as "(none)".
        SCOPED_TRACE(c.nextid ? c.nextid : "(none)");
        Tracker t;
        t.put("autoreply.txt", kAutoreply);
        if (c.nextid) t.put(".nextid", c.nextid);
        std::string mail = make_mail("alice@example.com", "Crash on start");
        RunResult r = t.fenpost(mail);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // The mail is stored byte for byte under its number, so the comparison is with the whole
        // input.
        EXPECT_EQ(t.get("incoming/" + c.number), mail);
        EXPECT_EQ(t.get(".nextid"), c.next);
        // ".newmsg" is the staging copy that is renamed into place, so a finished run leaves none
        // behind.
        EXPECT_FALSE(t.has(".newmsg"));
        auto sent = sent_mails(t);
        ASSERT_EQ(sent.size(), 1u);
        const SentMail& reply = sent[0];
        // A new report's auto-reply takes the original Subject with "Re: " before it and "(PR#n)"
        // after it.
        EXPECT_EQ(header_of(reply, "Subject"), "Re: Crash on start (PR#" + c.number + ")");
        EXPECT_EQ(header_of(reply, "To"), "alice@example.com");
        EXPECT_EQ(header_of(reply, "From"), "tracker@example.org");
        EXPECT_EQ(header_of(reply, "X-Loop"), "tracker@example.org");
        EXPECT_EQ(header_of(reply, "Auto-Submitted"), "auto-replied");
        EXPECT_EQ(reply.body, c.body);
        struct stat st;
        // stat goes through the real base directory, because the mode cannot be read through the
        // tracker helper.
        ASSERT_EQ(stat((t.base + "/incoming/" + c.number).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
}

// The new number is taken beyond the highest one found anywhere in the store, nested or moved, not
// just in ".nextid". Here 12 beats the counter's 5, so the mail becomes 13 and ".nextid" 14. The
// twelve-digit name counts as no message number.
TEST(Fenpost, CounterBehindTheStoreSkipsToAFreeNumber) {
    Tracker t;
    t.put(".nextid", "5");
    t.put("incoming/5", "old five\n");
    t.put("archive/deep/12", "old twelve\n");  // moved away and nested
    t.put("archive/123456789012", "too long for a message number\n");
    std::string mail = make_mail("alice@example.com", "After a restore");
    RunResult r = t.fenpost(mail);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(t.get("incoming/5"), "old five\n");
    EXPECT_EQ(t.get("incoming/13"), mail);
    EXPECT_EQ(t.get(".nextid"), "14");
}

// Message 17 lives in "other" with two replies; the Subject names it.
TEST(Fenpost, ReplyOrFollowupByReplyStrings) {
    // sequence is the number the subscriber notice must report for the new reply or followup.
    struct Case {
        std::string sender;
        std::string subject;
        std::string filed_as;
        int sequence;
    } cases[] = {
        {"staff@example.org", "Re: Crash (PR#17)", "other/17.reply.3", 3},
        {"alice@example.com", "Re: Crash (PR#17)", "other/17.followup.1", 1},
        {"admin@example.org", "PR# 0017 again", "other/17.reply.3", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sender + " " + c.subject);
        Tracker t({"reply strings = staff, admin@"});
        // An answer to an existing report uses no new number, so ".nextid" must still read 30
        // afterwards.
        t.put(".nextid", "30");
        t.put("autoreply.txt", kAutoreply);
        t.put("other/17", make_mail("bob@example.com", "Crash"));
        t.put("other/17.reply.1", "r1\n");
        t.put("other/17.reply.2", "r2\n");
        // Two subscriber lists: one for message 17 alone and one for everything in "other". Both
        // must hear of the answer.
        t.put("other/17.notify", "watcher@example.com");
        t.put("other/.notify", "dirwatch@example.com");
        std::string mail = make_mail(c.sender, c.subject);
        // The directory argument plays no part for an existing report.
        RunResult r = t.fenpost(mail, "elsewhere");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(t.get(c.filed_as), mail);
        EXPECT_EQ(t.get(".nextid"), "30");
        // The original, its two earlier replies and the newly filed answer; the ".notify" files do
        // not count as messages.
        EXPECT_EQ(stored_messages(t).size(), 4u);
        auto sent = sent_mails(t);
        ASSERT_EQ(sent.size(), 2u);  // no auto-reply: directory, then message subscribers
        // The message is found by a search from the base directory, which
        // may name it "./other/17"; the notifications use that name.
        EXPECT_EQ(header_of(sent[0], "To"), "dirwatch@example.com");
        std::string subject = header_of(sent[0], "Subject").value_or("");
        // Either spelling of the path is accepted, because the search result is reported as found.
        EXPECT_TRUE(subject == "Notification: other/17" || subject == "Notification: ./other/17") << subject;
        EXPECT_TRUE(has_text(sent[0].body, "new message other/" + c.filed_as.substr(6) + "\n") ||
                    has_text(sent[0].body, "new message ./" + c.filed_as + "\n"))
            << sent[0].body;
        // The second mail goes to the message's own subscribers. It carries X-Notification with
        // the tracker address, which the notification check elsewhere treats as the tracker's own.
        EXPECT_EQ(header_of(sent[1], "To"), "watcher@example.com");
        EXPECT_EQ(header_of(sent[1], "X-Notification"), "tracker@example.org");
        // The per-message notice gives only the sequence number of the new reply or followup.
        EXPECT_TRUE(has_text(sent[1].body, "new followup " + std::to_string(c.sequence) + "\n")) << sent[1].body;
    }
}

// A Subject naming a report that is not stored gets the next free number but no auto-reply. Its
// forward keeps the Subject unchanged, since it already holds "PR#".
TEST(Fenpost, UnknownReportNumberIsFiledAsNewWithoutReply) {
    Tracker t({"forward all = list@example.org"});
    t.put(".nextid", "5");
    t.put("autoreply.txt", kAutoreply);
    std::string mail = make_mail("alice@example.com", "About PR#99");
    RunResult r = t.fenpost(mail);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(t.get("incoming/5"), mail);
    EXPECT_EQ(t.get(".nextid"), "6");
    auto sent = sent_mails(t);
    ASSERT_EQ(sent.size(), 1u);  // the forward only
    EXPECT_EQ(header_of(sent[0], "Subject"), "About PR#99");
    EXPECT_EQ(header_of(sent[0], "To"), "list@example.org");
}

// Each refusal exits with 1, unlike the 75 of repairable faults. The mail stays in ".newmsg", the
// counter and store are untouched, nothing is sent and the lock is released.
TEST(Fenpost, RefusalsFileNothing) {
    struct Case {
        const char* name;
        std::string mail;
        std::string err;
    } cases[] = {
        {"empty", "", "Can't read .newmsg\n"},
        {"no sender", "To: tracker@example.org\nSubject: hello\n\nbody\n", "Corrupt mail headers\n"},
        {"own From", make_mail("tracker@example.org", "Notification"), "Mail loop - discarding mail\n"},
        {"own Reply-To", make_mail("alice@example.com", "x (PR#1)", "b\n", "Reply-To: tracker@example.org\n"),
         "Mail loop - discarding mail\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tracker t({"forward all = list@example.org"});
        t.put("autoreply.txt", kAutoreply);
        t.put("incoming/.notify", "sub@example.com");
        t.put("incoming/1", make_mail("bob@example.com", "first"));
        t.put(".nextid", "2");
        RunResult r = t.fenpost(c.mail);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        // Only the message planted before the run may exist, so a refused mail was not filed under
        // number 2.
        EXPECT_EQ(stored_messages(t), std::vector<std::string>{"incoming/1"});
        EXPECT_EQ(t.get(".nextid"), "2");
        // The refused mail stays in ".newmsg" for the operator. This holds even for the empty
        // mail, where the check is on empty content.
        EXPECT_EQ(t.get(".newmsg"), c.mail);  // kept for the operator
        EXPECT_TRUE(sent_mails(t).empty());
        EXPECT_FALSE(t.has(".lock"));
    }
}

// Faults the operator can repair keep the mail queued (75).
TEST(Fenpost, ConfigurationFaultsEndWithTheLoadersMessage) {
    // missing means the configuration file is deleted instead of written. The loader then names
    // the path it tried, so the expected text is built in the loop.
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        bool missing;  // no configuration file at all
        std::string err;
    } cases[] = {
        {"missing file", {}, true, ""},
        {"malformed", {"from address = a@b", "no equals sign"}, false, "malformed config line \"no equals sign\"\n"},
        {"unknown", {"frm address = a@b"}, false, "unknown config option \"frm address\"\n"},
        {"incomplete", {"base directory = /tmp"}, false, "mandatory option \"from address\" not set\n"},
        {"no base directory",
         {"from address = a@b", "base directory = /nonexistent/quillfen-store", "guest gid = 1", "guest uid = 1",
          "uid = 1", "gid = 1"},
         false,
         "Failed to chdir to /nonexistent/quillfen-store : No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tracker t;
        std::string path = t.config_dir + "/tracker.cfg";
        if (c.missing) {
            // The Tracker has already written a configuration, so it is removed to test the
            // missing-file case.
            unlink(path.c_str());
        } else {
            std::string text;
            for (const auto& l : c.lines) text += l + "\n";
            write_file(path, text);
        }
        // No input: the run ends before it reads any, and a pipe it never
        // reads would only hand this test a SIGPIPE.
        RunResult r = t.fenpost("");
        // Every configuration fault gives 75, so the mail system keeps the mail and retries once
        // the operator repairs it.
        EXPECT_EQ(r.status, 75);
        if (c.missing)
            EXPECT_EQ(r.err, "cannot open config file " + path + " : No such file or directory\n");
        else
            EXPECT_EQ(r.err, c.err);
        // The run stops before filing anything, so the store stays empty in every case.
        EXPECT_TRUE(stored_messages(t).empty());
    }
    // Run with no argument at all, only the configuration directory in the environment. Lacking a
    // configuration name is also a temporary failure.
    Tracker t;
    RunResult r = run_program({bin_dir() + "/fenpost"}, {{"QUILLFEN_CONFIG_DIR", t.config_dir}});
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(r.err, "You must specify a configuration to use\n");
}

// Only "PRIVATE" in capitals keeps a report off the public list; "private" in lower case does not.
// Staff answers starting "Re:" or "re:" are not forwarded, while a reporter's are. New reports get
// "(PR#7)" added to the forwarded Subject.
TEST(Fenpost, ForwardingToAllAndPublicLists) {
    struct Case {
        std::string subject;
        std::string sender;
        std::vector<std::string> forwarded_to;
        std::string forwarded_subject;
    } cases[] = {
        {"Crash on start", "alice@example.com", {"all@example.org", "pub@example.org"}, "Crash on start (PR#7)"},
        {"PRIVATE crash", "alice@example.com", {"all@example.org"}, "PRIVATE crash (PR#7)"},
        {"Crash private", "alice@example.com", {"all@example.org", "pub@example.org"}, "Crash private (PR#7)"},
        // Answers from staff are not sent on; a reporter's "Re:" is.
        {"Re: Crash (PR#3)", "staff@example.org", {}, ""},
        {"re: Crash (PR#3)", "staff@example.org", {}, ""},
        {"Re: Crash (PR#3)", "alice@example.com", {"all@example.org", "pub@example.org"}, "Re: Crash (PR#3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject + " from " + c.sender);
        Tracker t({"forward all = all@example.org", "forward public = pub@example.org", "reply strings = staff"});
        t.put("incoming/3", make_mail("bob@example.com", "Crash"));
        t.put(".nextid", "7");
        // The extra header checks that forwards carry no header beyond those the tracker writes.
        // The body has a blank line inside to show it is copied whole.
        std::string mail = make_mail(c.sender, c.subject, "line one\n\nline three\n", "X-Original: kept out\n");
        RunResult r = t.fenpost(mail);
        EXPECT_EQ(r.status, 0);
        auto sent = sent_mails(t);
        // The lists are sent in configuration order, all first, then public, so index i matches
        // forwarded_to[i].
        ASSERT_EQ(sent.size(), c.forwarded_to.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(header_of(sent[i], "To"), c.forwarded_to[i]);
            // A forward keeps the reporter as sender, so answers from the list go to them.
            EXPECT_EQ(header_of(sent[i], "From"), c.sender);
            EXPECT_EQ(header_of(sent[i], "Subject"), c.forwarded_subject);
            // The mailer takes its recipients from the header: naming the
            // tracker there would send the forward straight back.
            EXPECT_EQ(header_of(sent[i], "CC"), std::nullopt);
            EXPECT_EQ(header_of(sent[i], "X-Loop"), "tracker@example.org");
            // Forwards are not marked as automatic; only auto-replies and notifications carry
            // Auto-Submitted.
            EXPECT_EQ(header_of(sent[i], "Auto-Submitted"), std::nullopt);
            EXPECT_FALSE(has_text(sent[i].headers, "X-Original"));
            EXPECT_EQ(sent[i].body, "line one\n\nline three\n");
        }
    }
}

// Only an X-Notification naming this tracker silences subscriber notices. Another address changes
// nothing, and the forward goes out in every case.
TEST(Fenpost, XNotificationFromTheTrackerNotifiesNobody) {
    struct Case {
        std::string header;
        bool notified;
    } cases[] = {
        {"", true},
        {"X-Notification: tracker@example.org\n", false},
        {"X-Notification: other@example.org\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        Tracker t({"forward all = all@example.org"});
        t.put("incoming/.notify", "sub@example.com");
        std::string mail = make_mail("alice@example.com", "Crash", "b\n", c.header);
        RunResult r = t.fenpost(mail);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(t.get("incoming/1"), mail);
        auto sent = sent_mails(t);
        EXPECT_NE(find_sent(sent, "Crash (PR#1)"), nullptr);  // forwarded either way
        const SentMail* note = find_sent(sent, "Notification: incoming/1");
        EXPECT_EQ(note != nullptr, c.notified);
        if (note) {
            EXPECT_EQ(header_of(*note, "To"), "sub@example.com");
            EXPECT_TRUE(has_text(note->body, "new message incoming/1\n")) << note->body;
            EXPECT_EQ(header_of(*note, "Auto-Submitted"), "auto-generated");
        }
    }
}

// A directory that does not exist yet is created with mode 0755, and numbering starts at 1 without
// a ".nextid". An auto-reply is sent only when filing into "incoming".
TEST(Fenpost, TargetDirectoryArgument) {
    struct Case {
        std::string directory;
        bool auto_reply;
    } cases[] = {
        {"newdir", false},
        {"incoming", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directory);
        Tracker t;
        t.put("autoreply.txt", kAutoreply);
        std::string mail = make_mail("alice@example.com", "Crash");
        RunResult r = t.fenpost(mail, c.directory);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(t.get(c.directory + "/1"), mail);
        struct stat st;
        ASSERT_EQ(stat((t.base + "/" + c.directory).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        EXPECT_EQ(sent_mails(t).size(), c.auto_reply ? 1u : 0u);
    }
}

// Mails that are themselves automatic get no automatic reply but are still
// filed, forwarded and notified; the tracker's own traffic come back (its
// X-Loop) is filed and passed on to nobody.
TEST(Fenpost, NoAutoReplyToAutomaticMail) {
    // passed_on is false for the tracker's own traffic, which is filed but neither forwarded nor
    // notified. list marks mail that subscribers hear of but the forward lists do not.
    struct Case {
        std::string from;
        std::string subject;
        std::string headers;
        std::string body;
        bool auto_reply;
        bool passed_on = true;
        bool list = false;  // list traffic: subscribers hear of it, the forward lists do not
    } cases[] = {
        {"alice@example.com", "Crash", "", "b\n", true},
        {"alice@example.com", "Crash", "Auto-Submitted: no\n", "b\n", true},
        {"alice@example.com", "Crash", "Auto-Submitted: auto-replied\n", "b\n", false},
        {"alice@example.com", "Crash", "Auto-Submitted: auto-generated\n", "b\n", false},
        {"alice@example.com", "Crash", "Precedence: bulk\n", "b\n", false},
        {"alice@example.com", "Crash", "Precedence: list\n", "b\n", false, true, true},
        {"alice@example.com", "Crash", "Precedence: junk\n", "b\n", false},
        {"alice@example.com", "Crash", "Return-Path: <>\n", "b\n", false},
        {"MAILER-DAEMON@example.com", "Crash", "", "b\n", false},
        {"postmaster@example.com", "Crash", "", "b\n", false},
        {"alice@example.com", "Crash", "X-Loop: tracker@example.org\n", "b\n", false, false},
        {"alice@example.com", "Crash", "X-Loop: other@example.org\nx-loop: <Tracker@example.org>\n", "b\n", false, false},
        {"alice@example.com", "Crash", "Content-Type: multipart/report; report-type=delivery-status\n", "b\n", false},
        {"alice@example.com", "Re: something", "", "b\n", false},
        {"alice@example.com", "Crash", "", "Quoted:\nPrecedence: bulk\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from + " / " + c.headers + c.subject);
        Tracker t({"forward all = all@example.org"});
        t.put("autoreply.txt", kAutoreply);
        t.put("incoming/.notify", "sub@example.com");
        std::string mail = make_mail(c.from, c.subject, c.body, c.headers);
        RunResult r = t.fenpost(mail);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(t.get("incoming/1"), mail);
        auto sent = sent_mails(t);
        // The auto-reply is recognised by its Subject. The "Re: something" case shows a reporter's
        // "Re:" also suppresses it, and the last case shows header-like body lines are ignored.
        EXPECT_EQ(find_sent(sent, "Re: " + c.subject + " (PR#1)") != nullptr, c.auto_reply);
        EXPECT_EQ(find_sent(sent, "Notification: incoming/1") != nullptr, c.passed_on);
        bool forwarded = false;
        for (const auto& m : sent) forwarded |= header_of(m, "To") == "all@example.org";
        // Forwards are spotted by their To address, since they keep the sender's own Subject.
        EXPECT_EQ(forwarded, c.passed_on && !c.list);
    }
}

// Each temporary failure: status 75, nothing filed, nothing sent, and an
// older ".newmsg" is never filed in the new mail's place.
TEST(Fenpost, TemporaryFailuresKeepTheMailWithTheMailSystem) {
    // setup changes the tracker or the way the run is started, so each case creates its own
    // failure. err_prefix is compared only at the start, because messages end in system error
    // text.
    struct Case {
        const char* name;
        std::function<void(Tracker&, Spawn&)> setup;
        std::string err_prefix;
    } cases[] = {
        {"standard input unreadable",
         [](Tracker& t, Spawn& s) { s.stdin_path = t.base + "/incoming"; }, "Can't read standard input : "},
        {"lock held by a live process",
         [](Tracker& t, Spawn& s) {
             pid_t me = getpid();
             // The lock holds the raw pid bytes of this test process, which is alive, so the run
             // must wait. Its timeout is set to 1 so the case ends quickly.
             t.put(".lock", std::string(reinterpret_cast<const char*>(&me), sizeof me));
             s.env["QUILLFEN_LOCK_TIMEOUT"] = "1";
         },
         "timed out waiting for lockfile "},
        {"target directory cannot be made",
         [](Tracker& t, Spawn& s) {
             t.put("notadir", "a plain file\n");
             // A plain file where the target directory should be makes the final rename fail,
             // after the mail has been staged.
             s.args = {"notadir"};
         },
         "rename .newmsg notadir/1 failed\n"},
        {".nextid cannot be replaced", [](Tracker& t, Spawn&) { t.mkdir(".nextid/x"); }, "Can't write .nextid : "},
        {"base directory not writable",
         [](Tracker& t, Spawn& s) {
             // The base directory is made read-only, and the run goes as the store owner so the
             // permission check applies. Creating the staging file then fails.
             chmod(t.base.c_str(), 0555);
             s.as_store_owner = true;
             s.env["QUILLFEN_LOCK_TIMEOUT"] = "1";
         },
         "Can't create .newmsg : "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tracker t({"forward all = all@example.org"});
        t.put("autoreply.txt", kAutoreply);
        t.put("incoming/.notify", "sub@example.com");
        std::string stale = make_mail("old@example.com", "An older mail");
        // An older ".newmsg" is planted so a run that gives up cannot file it in place of the new
        // mail.
        t.put(".newmsg", stale);
        std::string mail_path = t.root / "mail";
        write_file(mail_path, make_mail("alice@example.com", "Crash on start"));
        Spawn how;
        how.stdin_path = mail_path;
        c.setup(t, how);
        t.fix_ownership();
        RunResult r = run_fenpost(t, how);
        // Write permission is restored before checking, so the helpers below can read the store
        // and the temporary tree can be removed.
        chmod(t.base.c_str(), 0755);
        EXPECT_EQ(r.status, 75) << r.err;
        EXPECT_EQ(r.err.compare(0, c.err_prefix.size(), c.err_prefix), 0) << r.err;
        EXPECT_FALSE(r.err.empty());
        EXPECT_TRUE(stored_messages(t).empty());
        EXPECT_TRUE(sent_mails(t).empty());
        EXPECT_FALSE(t.has("notadir/1"));
        bool private_copy_left = false;
        // No private staging copy, a name containing "/.newmsg.", may remain anywhere under the
        // base after a failure.
        walk_tree(t.base, [&](const std::string& path) { private_copy_left |= has_text(path, "/.newmsg."); });
        EXPECT_FALSE(private_copy_left);
    }
}

// Over SMTP the tracker stays in the forward's CC line, so answers come
// back, but is no recipient of it, nor is a list that names it.
TEST(Fenpost, ForwardOverSmtpNamesTheTrackerWithoutSendingItACopy) {
    TempDir scratch;
    FakeSmtp server = start_fake_smtp(SmtpScript{}, scratch / "record");
    Tracker t({"forward all = list@example.org tracker@example.org"});
    // Removing the mailer line makes the tracker send over SMTP to the fake server instead.
    t.config_lines.erase(std::find_if(t.config_lines.begin(), t.config_lines.end(),
                                      [](const std::string& l) { return l.rfind("mailer", 0) == 0; }));
    t.add_config(smtp_config_line(server));
    RunResult r = t.fenpost(make_mail("alice@example.com", "Crash on start"));
    std::string record = stop_fake_smtp(server);
    EXPECT_EQ(r.status, 0) << r.err;
    // The record is the raw SMTP dialogue, so lines end in CR LF. The list is a recipient while
    // the tracker, though named by the list entry, is not.
    EXPECT_TRUE(has_text(record, "RCPT TO: <list@example.org>\r\n")) << record;
    EXPECT_FALSE(has_text(record, "RCPT TO: <tracker@example.org>")) << record;
    // The tracker stays in the CC header so answers come back, even though it received no copy.
    EXPECT_TRUE(has_text(record, "CC: tracker@example.org\r\n")) << record;
    EXPECT_TRUE(has_text(record, "X-Loop: tracker@example.org\r\n")) << record;
}

TEST(Fenpost, AutoReplyOverSmtp) {
    TempDir scratch;
    FakeSmtp server = start_fake_smtp(SmtpScript{}, scratch / "record");
    Tracker t;
    t.config_lines.pop_back();  // no mailer: SMTP
    t.add_config(smtp_config_line(server));
    t.put("autoreply.txt", kAutoreply);
    t.put(".nextid", "17");
    RunResult r = t.fenpost(make_mail("alice@example.com", "Crash on start"));
    std::string record = stop_fake_smtp(server);
    EXPECT_EQ(r.status, 0) << r.err;
    // The last recipient line before DATA names the reporter the auto-reply goes to.
    EXPECT_TRUE(has_text(record, "<alice@example.com>\r\nDATA")) << record;
    EXPECT_TRUE(has_text(record, "Subject: Re: Crash on start (PR#17)\r\n")) << record;
    EXPECT_TRUE(has_text(record, "Auto-Submitted: auto-replied\r\n")) << record;
    // The SMTP body keeps the padded number from the template, with line ends turned into CR LF.
    EXPECT_TRUE(has_text(record, "Your report is 17      - thanks\r\n")) << record;
}

}  // namespace
}  // namespace qf::test
