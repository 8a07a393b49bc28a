// Changes submitted from the message view and the directory page, run
// through the real CGI program: notes, privacy, notification lists, moves of
// a message with all its files, the mails they send, and guest refusals.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/tracker.h"

namespace qf::test {
namespace {

// Each test case builds a fresh ChangeStore, so files, audits and mail from one case never reach
// the next: a Tracker with the one staff user bob, message 12 from ann in incoming, and an empty
// bugs directory to move into.
struct ChangeStore {
    Tracker t;
    ChangeStore() {
        t.put("users", "bob\n");
        t.put("bob.prefs", "fullname=Bob&");
        t.put("incoming/12", "From: ann@example.org\nSubject: crash\n\nIt crashes.\n");
        t.mkdir("bugs");
    }
    // Posts the form fields (already URL-encoded) as bob, or as a guest.
    std::string post(const std::string& fields, bool guest = false, const std::string& dir = "/incoming") {
        CgiRequest r;
        // Staff posts get "user=bob&" put in front so the program acts as bob; guest posts send
        // the fields unchanged and set r.guest instead.
        r.body = guest ? fields : "user=bob&" + fields;
        r.path_info = dir;
        r.guest = guest;
        // Returns page_body of the run's output; callers search this text for markup such as
        // "</HTML>" or a refusal line.
        return page_body(t.web(r).out);
    }
    // A missing mailbox reads as the empty string, so "no mail was sent" is checked by comparing
    // with "".
    std::string mailbox() const { return read_file(t.root / "mailbox").value_or(""); }
    int count(const std::string& text, const std::string& needle) const {
        int n = 0;
        // Each search restarts one character past the last match, so overlapping matches also
        // count: count("aaa", "aa") is 2.
        for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
        return n;
    }
};

TEST(MessageChanges, Notes) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        std::string submitted;  // URL-encoded
        std::optional<std::string> after;
        bool audited;
    };
    // 40 copies of "word " give 200 characters, and indexes 79 and 159 are both the space at the
    // end of a word (15 words end at index 79, 31 at 159).
    std::string words;  // 200 characters of words, stored wrapped near 80 columns
    for (int k = 0; k < 40; ++k) words += "word ";
    // Form encoding writes a space as '+', so this is how a browser would submit the same 200
    // characters.
    std::string encoded_words = words;
    for (auto& c : encoded_words)
        if (c == ' ') c = '+';
    std::string wrapped = words;
    wrapped[79] = '\n';
    wrapped[159] = '\n';
    // The browser row sends CRLF line ends where the stored notes have LF; it expects no audit, so
    // a submission that differs only in line ends is not a change.
    const std::vector<Case> cases = {
        {"new notes", std::nullopt, "first%0D%0Asecond%0D%0A", "first\nsecond\n", true},
        {"unchanged from a browser", "line one\nline two\n", "line+one%0D%0Aline+two%0D%0A", "line one\nline two\n",
         false},
        {"changed", "old\n", "new%0D%0A", "new\n", true},
        {"cleared", "old\n", "", std::nullopt, true},
        {"never existing cleared", std::nullopt, "", std::nullopt, false},
        {"long line wrapped", std::nullopt, encoded_words, wrapped, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChangeStore s;
        // Both a message list and a directory list are filled, so each real change must reach two
        // addresses.
        s.t.put("incoming/12.notify", "carol@example.org");
        s.t.put("incoming/.notify", "dave@example.org");
        if (c.stored) s.t.put("incoming/12.notes", *c.stored);
        // The move field names the message's own directory; the checks below expect the notes
        // still under incoming, so the message stays put.
        std::string page = s.post("msg_change=1&changeid=12&notes=" + c.submitted + "&moveto.12=incoming");
        EXPECT_EQ(s.t.has("incoming/12.notes"), c.after.has_value());
        if (c.after) {
            EXPECT_EQ(s.t.get("incoming/12.notes"), *c.after);
        }
        std::string audit = s.t.get("incoming/12.audit");
        // Exactly one audit line per real change, and none when the notes are unchanged or were
        // never there.
        EXPECT_EQ(s.count(audit, "\tbob\tchanged notes\n"), c.audited ? 1 : 0) << audit;
        // Both the message's and the directory's subscribers hear of it.
        std::string mail = s.mailbox();
        EXPECT_EQ(s.count(mail, "bob changed notes\n"), c.audited ? 2 : 0) << mail;
        if (c.audited) {
            EXPECT_NE(mail.find("To: carol@example.org\n"), std::string::npos);
            EXPECT_NE(mail.find("To: dave@example.org\n"), std::string::npos);
        }
        // The directory page follows.
        EXPECT_NE(page.find("</HTML>"), std::string::npos);
    }
}

// Each case submits the same value twice. An audits count of 1 shows that the second identical
// submission logs nothing.
TEST(MessageChanges, Privacy) {
    struct Case {
        const char* name;
        bool file;
        const char* subject;
        const char* submitted;
        bool file_after;
        int audits;  // "marked ..." lines after submitting twice
        const char* event;
    };
    const std::vector<Case> cases = {
        {"public made private", false, "crash", "1", true, 1, "marked private"},
        {"private made public", true, "crash", "0", false, 1, "marked public"},
        {"private stays private", true, "crash", "1", true, 0, ""},
        {"public stays public", false, "crash", "0", false, 0, ""},
        {"private by subject", false, "PRIVATE crash", "0", false, 2, "marked public"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChangeStore s;
        s.t.put("incoming/12", std::string("From: ann@example.org\nSubject: ") + c.subject + "\n\ntext\n");
        if (c.file) s.t.put("incoming/12.private", "");
        for (int round = 0; round < 2; ++round)
            s.post(std::string("msg_change=1&changeid=12&private=") + c.submitted);
        EXPECT_EQ(s.t.has("incoming/12.private"), c.file_after);
        // A private marker made by the program is an empty file with mode 0444.
        if (c.file_after && !c.file) {
            struct stat st;
            ASSERT_EQ(stat((s.t.base + "/incoming/12.private").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0444u);
            EXPECT_EQ(st.st_size, 0);
        }
        std::string audit = s.t.get("incoming/12.audit");
        EXPECT_EQ(s.count(audit, "\tmarked "), c.audits) << audit;
        if (c.audits) {
            EXPECT_NE(audit.find(std::string("\tbob\t") + c.event + "\n"), std::string::npos);
        }
    }
}

TEST(MessageChanges, NotificationLists) {
    ChangeStore s;
    s.t.put("incoming/12.notify", "ann@example.org");
    s.t.put("incoming/.notify", "ops@example.org");
    // These first two posts resubmit the lists already stored, so nothing may be audited.
    s.post("msg_change=1&changeid=12&msg_notification=ann%40example.org");
    s.post("dir_change=1&dir_notification=ops%40example.org");
    EXPECT_FALSE(s.t.has("incoming/12.audit"));
    EXPECT_EQ(s.t.get("system.audit").find("changed notification"), std::string::npos);

    s.post("msg_change=1&changeid=12&msg_notification=ann%40example.org+bob");
    EXPECT_EQ(s.t.get("incoming/12.notify"), "ann@example.org bob");
    EXPECT_NE(s.t.get("incoming/12.audit").find("\tbob\tchanged notification\n"), std::string::npos);
    // Clearing the directory list leaves an empty .notify file rather than removing it. The change
    // is audited in system.audit with the directory named.
    s.post("dir_change=1&dir_notification=");
    EXPECT_TRUE(s.t.has("incoming/.notify"));
    EXPECT_EQ(s.t.get("incoming/.notify"), "");
    EXPECT_NE(s.t.get("system.audit").find("\tbob\tchanged notification on incoming\n"), std::string::npos);
    EXPECT_EQ(s.mailbox(), "");  // list changes send no mail

    // A missing or unknown changeid changes nothing.
    s.post("msg_change=1&changeid=99&notes=x&private=1");
    s.post("msg_change=1&changeid=..%2F12&notes=x&private=1");
    EXPECT_FALSE(s.t.has("incoming/99.notes"));
    EXPECT_FALSE(s.t.has("incoming/12.notes"));
    EXPECT_FALSE(s.t.has("incoming/12.private"));
}

TEST(DirectoryChanges, MoveCarriesEveryFileAndNotifies) {
    ChangeStore s;
    for (const char* f : {"12.notes", "12.audit", "12.private", "12.notify", "12.reply.1", "12.reply.2", "12.reply.4",
                          "12.followup.1"})
        s.t.put(std::string("incoming/") + f, std::string("content of ") + f + "\n");
    s.t.put("incoming/12.notify", "nm@example.org");
    s.t.put("incoming/.notify", "ni@example.org");
    s.t.put("bugs/.notify", "nb@example.org");
    s.t.put("incoming/13", "From: x\n\nstays\n");
    // Of these fields only moveto.12=bugs may act. 13 already lies in incoming, 14 does not exist,
    // the repeated moveto.13 names no directory, and "x" is no number.
    std::string page = s.post(
        "dir_change=1&moveto.13=incoming&moveto.12=bugs&moveto.14=bugs&moveto.13=nowhere&moveto.x=bugs");
    for (const char* f : {"12", "12.notes", "12.audit", "12.private", "12.notify", "12.reply.1", "12.reply.2",
                          "12.followup.1"}) {
        EXPECT_TRUE(s.t.has(std::string("bugs/") + f)) << f;
        EXPECT_FALSE(s.t.has(std::string("incoming/") + f)) << f;
    }
    EXPECT_EQ(s.t.get("bugs/12.reply.2"), "content of 12.reply.2\n");
    // The checks show reply.4 staying in incoming, where no reply.3 exists, while reply.1 and
    // reply.2 move.
    EXPECT_TRUE(s.t.has("incoming/12.reply.4"));
    EXPECT_FALSE(s.t.has("bugs/12.reply.4"));
    EXPECT_TRUE(s.t.has("incoming/13"));
    std::string audit = s.t.get("bugs/12.audit");
    // rfind at 0 is a starts-with test: the moved audit keeps its old content first, and new lines
    // are added after it.
    EXPECT_EQ(audit.rfind("content of 12.audit\n", 0), 0u);
    // The move, then what became of each notification it owed.
    size_t moved = audit.find("\tbob\tmoved from incoming to bugs\n");
    ASSERT_NE(moved, std::string::npos) << audit;
    for (const char* to : {"nb@example.org", "ni@example.org", "nm@example.org"}) {
        // Each address must appear twice after the move line, once when queued and once when sent;
        // the second search starts one past the first match.
        size_t queued = audit.find(std::string("> to ") + to + "\n", moved);
        size_t sent = audit.find(std::string("> to ") + to + "\n", queued + 1);
        EXPECT_NE(sent, std::string::npos) << to << "\n" << audit;
    }
    EXPECT_EQ(s.count(audit, "\tbob\tqueued notification"), 3) << audit;
    EXPECT_EQ(s.count(audit, "\tbob\tsent notification"), 3) << audit;

    // Three mails: the new directory's, the old directory's, the message's;
    // only the last one is marked as a message notification.
    std::string mail = s.mailbox();
    // The expected mail order is the new directory's list, then the old directory's list, then the
    // message's own list.
    auto to_new = mail.find("To: nb@example.org\n");
    auto to_old = mail.find("To: ni@example.org\n");
    auto to_msg = mail.find("To: nm@example.org\n");
    ASSERT_NE(to_new, std::string::npos) << mail;
    ASSERT_NE(to_old, std::string::npos) << mail;
    ASSERT_NE(to_msg, std::string::npos) << mail;
    EXPECT_LT(to_new, to_old);
    EXPECT_LT(to_old, to_msg);
    EXPECT_EQ(s.count(mail, "bob moved PR#12 from incoming to bugs"), 3) << mail;
    // A single X-Notification header, placed after the message list's mail, marks only that last
    // mail.
    EXPECT_EQ(s.count(mail, "X-Notification: tracker@example.org\n"), 1);
    EXPECT_GT(mail.find("X-Notification:"), to_msg);
    EXPECT_NE(mail.find("Subject: Notification: bugs/12\n"), std::string::npos);
    EXPECT_NE(mail.find("Subject: Notification: incoming/12\n"), std::string::npos);
    EXPECT_NE(mail.find("Subject: Notification: PR#12\n"), std::string::npos);
    EXPECT_NE(page.find("</HTML>"), std::string::npos);
}

TEST(DirectoryChanges, MoveNeverReplacesAFile) {
    ChangeStore s;
    s.t.put("incoming/12.notes", "mine\n");
    s.t.put("incoming/12.reply.1", "reply\n");
    s.t.put("bugs/12.notes", "theirs\n");
    // bugs/12.notes already exists, so the whole move is refused. The message and its replies
    // stay, and neither notes file changes.
    std::string page = s.post("msg_change=1&changeid=12&moveto.12=bugs");
    // One taken name keeps the whole report where it is.
    EXPECT_FALSE(s.t.has("bugs/12"));
    EXPECT_TRUE(s.t.has("incoming/12"));
    EXPECT_TRUE(s.t.has("incoming/12.reply.1"));
    EXPECT_EQ(s.t.get("bugs/12.notes"), "theirs\n");
    EXPECT_EQ(s.t.get("incoming/12.notes"), "mine\n");
    EXPECT_NE(page.find("<b>Not moved: bugs/12.notes already exists</b><br>\n"), std::string::npos) << page;
    // Companions that do not exist are not created in the target.
    EXPECT_FALSE(s.t.has("bugs/12.private"));
    EXPECT_FALSE(s.t.has("bugs/12.notify"));

    // A message of the same number in the target: nothing of this one moves.
    ChangeStore t2;
    t2.t.put("bugs/12", "From: other\n\nother message\n");
    t2.t.put("incoming/12.reply.1", "reply\n");
    std::string p2 = t2.post("dir_change=1&moveto.12=bugs");
    EXPECT_EQ(t2.t.get("bugs/12"), "From: other\n\nother message\n");
    EXPECT_TRUE(t2.t.has("incoming/12"));
    EXPECT_TRUE(t2.t.has("incoming/12.reply.1"));
    EXPECT_FALSE(t2.t.has("bugs/12.reply.1"));
    EXPECT_NE(p2.find("<b>Not moved: bugs/12 already exists</b><br>\n"), std::string::npos) << p2;
    EXPECT_EQ(t2.t.get("incoming/12.audit").find("moved"), std::string::npos);
}

TEST(DirectoryChanges, MoveFromANestedDirectoryReachesTheTopLevelTarget) {
    // The request path may spell the same directory with empty or "." parts;
    // they are no levels, and the move must still land in the store's own
    // target, never in a directory of that name beside the store.
    struct Case {
        std::string path_info;  // the current directory as requested
        std::string from;       // as the audit line names it: one spelling
    };
    for (const Case& c : {Case{"/a/b", "a/b"}, Case{"/a/b/", "a/b"}, Case{"/a//b", "a/b"}, Case{"/./a/b", "a/b"},
                          Case{"/incoming/", "incoming"}}) {
        SCOPED_TRACE(c.path_info);
        ChangeStore s;
        std::string dir = c.from;
        s.t.put(dir + "/40", "From: x\n\nnested\n");
        s.t.put(dir + "/40.notes", "n\n");
        // A world-writable bugs directory at the tracker root, apart from the store's own bugs,
        // catches a move resolved against the wrong base.
        make_dir(s.t.root / "bugs");  // a "bugs" beside the store, open to all
        chmod((s.t.root / "bugs").c_str(), 0777);
        s.post("dir_change=1&moveto.40=bugs", false, c.path_info);
        EXPECT_TRUE(s.t.has("bugs/40"));
        EXPECT_TRUE(s.t.has("bugs/40.notes"));
        EXPECT_FALSE(s.t.has(dir + "/40"));
        EXPECT_FALSE(exists(s.t.root / "bugs/40"));
        // The audit names the source in one spelling: "/a//b", "/./a/b" and "/a/b/" all log "a/b".
        EXPECT_NE(s.t.get("bugs/40.audit").find("\tmoved from " + c.from + " to bugs\n"), std::string::npos);
    }
}

TEST(Changes, GuestsAreRefused) {
    ChangeStore s;
    std::string page =
        s.post("msg_change=1&changeid=12&notes=x&private=1&msg_notification=a&moveto.12=bugs&dir_notification=b", true);
    auto first = page.find("<b>You may not perform the action do_msg_changes as a guest user</b><p>");
    auto second = page.find("<b>You may not perform the action do_dir_changes as a guest user</b><p>");
    ASSERT_NE(first, std::string::npos) << page;
    ASSERT_NE(second, std::string::npos) << page;
    // Both refusals appear, and the message refusal comes before the directory refusal.
    EXPECT_LT(first, second);
    std::string dir_page = s.post("dir_change=1&moveto.12=bugs&dir_notification=b", true);
    EXPECT_NE(dir_page.find("do_dir_changes as a guest user"), std::string::npos);
    // None of the fields may leave a trace: no notes, marker, lists, audit or moved copy.
    for (const char* f : {"incoming/12.notes", "incoming/12.private", "incoming/12.notify", "incoming/.notify",
                          "incoming/12.audit", "bugs/12"})
        EXPECT_FALSE(s.t.has(f)) << f;
    EXPECT_TRUE(s.t.has("incoming/12"));
}

}  // namespace
}  // namespace qf::test
