// Which report an untagged mail belongs to, and which mail and addresses
// the tracker never answers, with the real fenpost: answers that lost the
// Subject's tag find their report by In-Reply-To and References (followed
// where the report moved), by the report's own reply address as the
// envelope names it, in the order tag, address, headers; list traffic, spam
// and robot addresses get no automatic reply and no forward; and a real
// list digest is filed and left alone.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "tests/intake/intake_support.h"
#include "tests/support/tracker.h"

namespace qf::test {
namespace {

// Every tracker below uses this template. fenpost puts the report's number where %PRNUM% stands,
// so replies can be told apart by number.
const std::string kAutoreply = "Your report is %PRNUM% - thanks\n";

// Finds a substring in headers, bodies or audit logs. An empty needle always matches, because find
// returns 0 for it.
bool has_text(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// A mail without a Message-ID yields the literal "(none)". An In-Reply-To built from it then names
// no report, so the fault shows up as a misfiled answer.
std::string message_id_of(const SentMail& mail) { return header_of(mail, "Message-ID").value_or("(none)"); }

// Runs fenpost with extra arguments (after the configuration name).
RunResult fenpost_with(Tracker& t, const std::string& mail, std::vector<std::string> args,
                       std::map<std::string, std::string> env = {}) {
    // The mail goes through a file because Spawn takes standard input as a path. The rebuild run
    // below passes an empty mail, so the file is then empty.
    write_file(t.root / "in.eml", mail);
    Spawn how;
    how.args = std::move(args);
    how.env = std::move(env);
    how.stdin_path = t.root / "in.eml";
    // Unlike t.fenpost, this hands args and env to the spawned process. That lets the recipient
    // cases pass --recipient or set the variables a mail server would.
    RunResult r = run_fenpost(t, how);
    // Ownership is fixed whatever the exit status, because the result is returned unchecked.
    t.fix_ownership();
    return r;
}

// The cases and the later steps share one tracker and run in order. Follow-up numbers therefore
// count up across them, and each step depends on the mails filed before it.
TEST(Threads, AnswersWithoutTheTagFindTheirReport) {
    Tracker t({"reply strings = staff"});
    t.put("autoreply.txt", kAutoreply);
    // Report 1, answered automatically; report 2, filed with its own id.
    ASSERT_EQ(t.fenpost(make_mail("alice@example.com", "Crash on start", "b\n", "Message-ID: <one@example.com>\n")).status, 0);
    ASSERT_EQ(t.fenpost(make_mail("bob@example.com", "Slow list", "b\n", "Message-ID: <two@example.com>\n")).status, 0);
    auto sent = sent_mails(t);
    // The automatic reply for report 1 carries a Message-ID that fenpost made itself. auto_id is
    // that id, which no stored mail contains.
    const SentMail* reply = find_sent(sent, "Re: Crash on start (PR#1)");
    ASSERT_NE(reply, nullptr);
    // auto_id is reused in three places: the first and fourth cases, the two-report chain and the
    // rebuild check.
    const std::string auto_id = message_id_of(*reply);

    // what labels the trace, subject and headers shape the answer, and filed is the path where the
    // answer must appear byte for byte.
    struct Case {
        const char* what;
        std::string subject;
        std::string headers;
        std::string filed;  // where the answer lands
    } cases[] = {
        {"answer to the automatic reply, Subject rewritten", "AW: your mail", "In-Reply-To: " + auto_id + "\n",
         "incoming/1.followup.1"},
        {"reply-all naming the report's own mail", "Something else",
         "References: <unknown@x>\n <one@example.com>\n", "incoming/1.followup.2"},
        {"an answer to that answer", "more", "In-Reply-To: <answer-2@example.com>\n", "incoming/1.followup.3"},
        {"the Subject's tag wins", "Re: Slow list (PR#2)", "In-Reply-To: " + auto_id + "\n", "incoming/2.followup.1"},
        {"ids of no report", "New thing", "In-Reply-To: <nobody@x>\nReferences: <nobody@x> <none@y>\n", "incoming/3"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the fourth case carries a "(PR#n)" tag. It shows that the tag beats an In-Reply-To
        // pointing at report 1.
        std::string mail = make_mail("carol@example.com", c.subject, "answer\n",
                                     "Message-ID: <answer-" + std::to_string(++n) + "@example.com>\n" + c.headers);
        RunResult r = t.fenpost(mail);
        EXPECT_EQ(r.status, 0);
        // No warning is expected on stderr, not even for the fifth case, whose ids name no report
        // and which therefore opens report 3.
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(t.get(c.filed), mail);
    }

    // A staff member's answer is a reply; a report moved since is followed.
    t.mkdir("closed");
    // Moves report 1 and its three follow-ups by hand, without fenpost. The thread lookup must
    // then find them under closed/.
    for (const char* name : {"1", "1.followup.1", "1.followup.2", "1.followup.3"})
        ASSERT_EQ(rename((t.base + "/incoming/" + name).c_str(), (t.base + "/closed/" + name).c_str()), 0);
    std::string staff = make_mail("staff@example.org", "thoughts", "b\n", "In-Reply-To: <answer-1@example.com>\n");
    EXPECT_EQ(t.fenpost(staff).status, 0);
    EXPECT_EQ(t.get("closed/1.reply.1"), staff);

    // A chain through two reports files under the newest, and says so.
    std::string both = make_mail("dave@example.com", "both", "b\n",
                                 "References: <two@example.com> " + auto_id + " <answer-2@example.com>\n");
    EXPECT_EQ(t.fenpost(both).status, 0);
    EXPECT_EQ(t.get("incoming/2.followup.2"), both);
    EXPECT_TRUE(has_text(t.get("incoming/2.audit"), "name reports 1 and 2: incoming/2.followup.2 filed under 2"))
        << t.get("incoming/2.audit");

    // The map is derived: rebuilt from the store, the stored mail's ids are
    // found again, and the tracker's own ids name their report anyway.
    ASSERT_EQ(system(("rm -rf " + t.base + "/.message-ids").c_str()), 0);
    RunResult rebuilt = fenpost_with(t, "", {"--rebuild-message-ids"});
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
    std::string again = make_mail("erin@example.com", "again", "b\n",
                                  "In-Reply-To: <two@example.com>\n");
    EXPECT_EQ(t.fenpost(again).status, 0);
    EXPECT_EQ(t.get("incoming/2.followup.3"), again);
    // auto_id was never stored, yet it still leads to report 1 in closed/. This becomes
    // followup.4, after the three moved follow-ups.
    std::string to_auto = make_mail("erin@example.com", "again", "b\n", "In-Reply-To: " + auto_id + "\n");
    EXPECT_EQ(t.fenpost(to_auto).status, 0);
    EXPECT_EQ(t.get("closed/1.followup.4"), to_auto);
}

// %d in "reply address" is replaced by the report number. Each outgoing mail about a report
// carries that address as Reply-To, including the reply, the forward and the notification to the
// .notify list.
TEST(Threads, ReplyAddressPerReport) {
    Tracker t({"reply address = tracker+%d@example.org", "forward all = all@example.org"});
    t.put("autoreply.txt", kAutoreply);
    t.put("incoming/.notify", "sub@example.com");
    ASSERT_EQ(t.fenpost(make_mail("alice@example.com", "Crash")).status, 0);
    ASSERT_EQ(t.fenpost(make_mail("bob@example.com", "Other")).status, 0);
    // Every mail about a report carries its address.
    auto sent = sent_mails(t);
    ASSERT_FALSE(sent.empty());
    for (const SentMail& m : sent) {
        // A mail is taken to be about report 2 when its headers name PR#2 or incoming/2. Every
        // other mail must carry report 1's address.
        bool about_2 = has_text(m.headers, "PR#2") || has_text(m.headers, "incoming/2");
        EXPECT_EQ(header_of(m, "Reply-To"), about_2 ? "tracker+2@example.org" : "tracker+1@example.org") << m.headers;
    }

    // args go on the command line and env into the spawned process, so each case names the
    // envelope recipient in a different way.
    struct Case {
        const char* what;
        std::string subject;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string headers;
        std::string filed;
    } cases[] = {
        {"argument", "untagged", {"--recipient", "tracker+1@example.org"}, {}, "", "incoming/1.followup.1"},
        {"Postfix's environment", "untagged", {}, {{"ORIGINAL_RECIPIENT", "Tracker+2@Example.org"}}, "",
         "incoming/2.followup.1"},
        {"Exim's environment", "untagged", {}, {{"RECIPIENT", "tracker+1@example.org"}}, "", "incoming/1.followup.2"},
        {"the tag wins over the address", "Re: x (PR#2)", {"--recipient=tracker+1@example.org"}, {}, "",
         "incoming/2.followup.2"},
        {"the address wins over the headers", "untagged", {}, {{"RECIPIENT", "tracker+2@example.org"}},
         "In-Reply-To: <one@x>\n", "incoming/2.followup.3"},
        {"no such report", "untagged", {"--recipient", "tracker+77@example.org"}, {}, "", "incoming/3"},
        {"the plain address", "untagged", {}, {{"RECIPIENT", "tracker@example.org"}}, "", "incoming/4"},
    };
    // All cases share one tracker. The two cases naming no known report therefore open reports 3
    // and 4, in that order.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The body repeats the case label. Each filed mail differs from the others, so a mail
        // filed under the wrong name fails the byte comparison.
        std::string mail = make_mail("carol@example.com", c.subject, std::string(c.what) + "\n", c.headers);
        RunResult r = fenpost_with(t, mail, c.args, c.env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(t.get(c.filed), mail);
    }

    // A pattern that could be a format never loads.
    Tracker bad({"reply address = tracker+%s@example.org"});
    RunResult r = bad.fenpost(make_mail("alice@example.com", "Crash"));
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(r.err, "\"reply address\" must hold one %d and no other %: \"tracker+%s@example.org\"\n");
    EXPECT_TRUE(stored_messages(bad).empty());
}

// One digest as a list server sends it.
const std::string kDigest =
    "Return-Path: <ppp-bounces@lists.example.net>\n"
    "Received: from lists.example.net (lists.example.net [192.0.2.7])\n"
    "\tby mx.example.org (Postfix) with ESMTP id 4F1A2B3C4D\n"
    "\tfor <tracker@example.org>; Mon, 1 Jan 2024 12:00:03 +0000 (UTC)\n"
    "From: ppp-request@lists.example.net\n"
    "Subject: ppp Digest, Vol 42, Issue 7\n"
    "To: ppp@lists.example.net\n"
    "Reply-To: ppp@lists.example.net\n"
    "Date: Mon, 01 Jan 2024 12:00:02 +0000\n"
    "Message-ID: <mailman.1234.1704110402.ppp@lists.example.net>\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"===============0421==\"\n"
    "X-BeenThere: ppp@lists.example.net\n"
    "X-Mailman-Version: 2.1.29\n"
    "Precedence: list\n"
    "List-Id: Point-to-point talk <ppp.lists.example.net>\n"
    "List-Unsubscribe: <https://lists.example.net/mailman/options/ppp>,\n"
    "\t<mailto:ppp-request@lists.example.net?subject=unsubscribe>\n"
    "List-Archive: <https://lists.example.net/pipermail/ppp/>\n"
    "List-Post: <mailto:ppp@lists.example.net>\n"
    "List-Help: <mailto:ppp-request@lists.example.net?subject=help>\n"
    "List-Subscribe: <https://lists.example.net/mailman/listinfo/ppp>,\n"
    "\t<mailto:ppp-request@lists.example.net?subject=subscribe>\n"
    "Errors-To: ppp-bounces@lists.example.net\n"
    "Sender: \"ppp\" <ppp-bounces@lists.example.net>\n"
    "\n"
    "--===============0421==\n"
    "Content-Type: text/plain; charset=\"us-ascii\"\n"
    "Content-Description: ppp Digest, Vol 42, Issue 7\n"
    "\n"
    "Send ppp mailing list submissions to\n"
    "\tppp@lists.example.net\n"
    "\n"
    "Today's Topics:\n"
    "\n"
    "   1. Re: link drops after an hour (Ann Lee)\n"
    "\n"
    "--===============0421==\n"
    "Content-Type: multipart/digest; boundary=\"===============0422==\"\n"
    "\n"
    "--===============0422==\n"
    "Content-Type: message/rfc822\n"
    "\n"
    "From: Ann Lee <ann@example.com>\n"
    "Subject: Re: link drops after an hour\n"
    "Message-ID: <e1@example.com>\n"
    "\n"
    "Same here since the update.\n"
    "\n"
    "--===============0422==--\n"
    "\n"
    "--===============0421==--\n";

TEST(Robots, NeitherAnsweredNorForwarded) {
    struct Case {
        std::string what;
        std::string mail;
        bool auto_reply;
        bool forwarded;
        std::string filed;
    } cases[] = {
        {"a person", make_mail("alice@example.com", "Crash"), true, true, "incoming/1"},
        {"List-Id", make_mail("alice@example.com", "Crash", "b\n", "List-Id: <talk.example.net>\n"), false, false,
         "incoming/1"},
        {"List-Unsubscribe", make_mail("alice@example.com", "Crash", "b\n", "List-Unsubscribe: <mailto:u@x>\n"), false,
         false, "incoming/1"},
        {"List-Post", make_mail("alice@example.com", "Crash", "b\n", "List-Post: <mailto:talk@x>\n"), false, false,
         "incoming/1"},
        {"Precedence: list", make_mail("alice@example.com", "Crash", "b\n", "Precedence: list\n"), false, false,
         "incoming/1"},
        {"X-Spam-Flag", make_mail("alice@example.com", "Crash", "b\n", "X-Spam-Flag: YES\n"), false, false,
         "automatic/1"},
        {"X-Spam-Status", make_mail("alice@example.com", "Crash", "b\n", "X-Spam-Status: Yes, score=9.1\n"), false,
         false, "automatic/1"},
        {"X-Spam-Status: No", make_mail("alice@example.com", "Crash", "b\n", "X-Spam-Status: No, score=0.2\n"), true,
         true, "incoming/1"},
        {"-request", make_mail("ppp-request@lists.example.net", "Crash"), false, true, "incoming/1"},
        {"-owner", make_mail("ppp-owner@lists.example.net", "Crash"), false, true, "incoming/1"},
        {"owner-", make_mail("owner-ppp@lists.example.net", "Crash"), false, true, "incoming/1"},
        {"mailer-daemon", make_mail("Mailer-Daemon@example.net", "Crash"), false, false, "automatic/1"},
        {"postmaster", make_mail("postmaster@example.net", "Crash"), false, false, "automatic/1"},
        {"no-reply", make_mail("no-reply@example.net", "Crash"), false, true, "incoming/1"},
        {"noreply", make_mail("noreply@example.net", "Crash"), false, true, "incoming/1"},
        {"-bounces", make_mail("ppp-bounces@lists.example.net", "Crash"), false, true, "incoming/1"},
        {"-bounces+", make_mail("ppp-bounces+alice=example.com@lists.example.net", "Crash"), false, true,
         "incoming/1"},
        {"a digest", kDigest, false, false, "incoming/1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The lists hold a robot too: it never gets a forward or a notification.
        Tracker t({"forward all = all@example.org, ppp-request@lists.example.net", "automatic directory = automatic"});
        t.put("autoreply.txt", kAutoreply);
        t.put("incoming/.notify", "sub@example.com talk-bounces@lists.example.net");
        RunResult r = t.fenpost(c.mail);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(t.get(c.filed), c.mail);
        auto sent = sent_mails(t);
        bool replied = false, forwarded = false;
        for (const SentMail& m : sent) {
            replied |= header_of(m, "Auto-Submitted") == "auto-replied";
            forwarded |= header_of(m, "To") == "all@example.org";
            EXPECT_FALSE(has_text(m.headers, "ppp-request@") && !has_text(m.headers, "From: ")) << m.headers;
            auto to = header_of(m, "To").value_or("");
            // No recipient line may name a -request@ or -bounces@ address. This covers both the
            // forward list and the notify list.
            EXPECT_FALSE(has_text(to, "-request@") || has_text(to, "-bounces@")) << to;
        }
        EXPECT_EQ(replied, c.auto_reply);
        EXPECT_EQ(forwarded, c.forwarded);
    }
}

// With both directories configured, a mail flagged as spam goes to spam/, not to automatic/.
TEST(Robots, SpamDirectory) {
    Tracker t({"automatic directory = automatic", "spam directory = spam"});
    t.put("autoreply.txt", kAutoreply);
    std::string spam = make_mail("alice@example.com", "Cheap", "b\n", "X-Spam-Flag: YES\n");
    EXPECT_EQ(t.fenpost(spam).status, 0);
    EXPECT_EQ(t.get("spam/1"), spam);
    // Without either directory spam is filed like other mail, unanswered.
    Tracker plain;
    plain.put("autoreply.txt", kAutoreply);
    EXPECT_EQ(plain.fenpost(spam).status, 0);
    EXPECT_EQ(plain.get("incoming/1"), spam);
    EXPECT_TRUE(sent_mails(plain).empty());
}

// The demo's reply text: the padded number ends its line, so the padding
// never shows mid-sentence; the Subject keeps a folded second line.
TEST(Threads, DemoAutoReply) {
    Tracker t;
    // "(missing)" stands in when the shipped template can't be read. The test then fails on the
    // checks below rather than crashing.
    t.put("autoreply.txt", read_file(source_dir() + "/scripts/demo/autoreply.txt").value_or("(missing)"));
    // The Subject is folded onto a second line. The reply's Subject must join it back with a
    // single space.
    std::string mail = make_mail("alice@example.com", "Crash when saving a file\n to a full disk");
    ASSERT_EQ(t.fenpost(mail).status, 0);
    auto sent = sent_mails(t);
    const SentMail* reply = find_sent(sent, "Re: Crash when saving a file to a full disk (PR#1)");
    ASSERT_NE(reply, nullptr) << (sent.empty() ? "" : sent[0].headers);
    // The padded number ends its line, so the spaces fill the width before the newline instead of
    // splitting a sentence.
    EXPECT_TRUE(has_text(reply->body, "Report number: 1      \n")) << reply->body;
    EXPECT_FALSE(has_text(reply->body, "%PRNUM%"));
}

}  // namespace
}  // namespace qf::test
