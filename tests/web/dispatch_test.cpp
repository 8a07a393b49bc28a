// The real quillfen run as a web server runs it: who the request runs as,
// which row of the dispatch answers (seen through the page title), the page
// frame, the fatal page before and after the page has begun, the request
// path and directory checks, the request-wide actions and the identity
// switch.  The pages themselves belong to other tests: only the spine's part
// of each answer is asserted here.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/security_headers.h"
#include "tests/support/tracker.h"

namespace qf::test {
namespace {

const std::string kFoot = "\n</BODY>\n</HTML>\n";

std::string head(const std::string& title, const std::string& body = "<BODY background=\"/images/back.gif\">\n\n") {
    return kSecurityHeaders +
           "Content-type: text/html; charset=UTF-8\n\n"
           "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 3.2//EN\">\n"
           "<HTML>\n<HEAD>\n<META http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\n<TITLE>\n" +
           title + "</TITLE>\n</HEAD>\n" + body;
}

// The status line of an answer that is not a plain 200.
std::string status(const char* line) { return std::string("Status: ") + line + "\n"; }

// The answer without its status line, for tests of what the page is.
std::string after_status(const std::string& out) {
    return out.compare(0, 8, "Status: ") == 0 ? out.substr(out.find('\n') + 1) : out;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The report part of a fatal page, up to the footer.
std::string fatal_report(const std::string& message, const Tracker& t, bool guest = false) {
    std::string ids = guest ? "" : "uid/gid=" + std::to_string(t.owner_uid) + "/" + std::to_string(t.owner_gid) + "\n<p>";
    return "The system encountered a fatal error<p><b>\n<pre>\n" + message +
           "</pre>\n</b><p>\nThe last error code was: ERRNO\n<p>" + ids;
}

// The page with the system's error text replaced by ERRNO.
std::string masked(const std::string& out) {
    static const std::regex errno_line("The last error code was: [^\n]*\n");
    return std::regex_replace(out, errno_line, "The last error code was: ERRNO\n");
}

// A logged-in user who has set a full name, so no preferences page intervenes.
const std::string kBob = "user=bob;fullname=Bob";

TEST(Spine, LoginPageForNoUserAndConnectionAudit) {
    Tracker t;
    RunResult r = t.web({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(head("Quillfen - login"), 0), 0u) << r.out;
    EXPECT_TRUE(ends_with(r.out, kFoot)) << r.out;
    EXPECT_EQ(count(r.out, "Content-type"), 1u);
    std::string audit = t.get("system.audit");
    EXPECT_TRUE(std::regex_match(audit, std::regex("[^\t\n]+\t\tconnected from localhost \\(127\\.0\\.0\\.1\\)\n")))
        << audit;
    EXPECT_FALSE(t.has(".lock"));
}

TEST(Spine, WhoIsAskingDecidesThePage) {
    struct Case {
        const char* name;
        bool guest;
        const char* auth_user;  // "auth user" option, "" for none
        const char* remote_user;
        std::string query;
        const char* title;  // null: the fatal page "invalid username"
        const char* audit_user;  // expected user of the "connected from" line, null: no line
    } cases[] = {
        {"guest whatever user says", true, "", "", "user=x%21;enter=1", "Quillfen - main page", "guest"},
        {"guest ignores a valid user", true, "", "", "user=bob", "Quillfen - main page", nullptr},
        {"auth user mismatch is a guest", false, "alice", "bob", "user=x%21", "Quillfen - main page", nullptr},
        {"auth user without REMOTE_USER", false, "alice", "", "user=x%21", "Quillfen - main page", nullptr},
        {"auth user match", false, "alice", "alice", "user=x%21", nullptr, nullptr},
        {"invalid user", false, "", "", "user=x", nullptr, nullptr},
        {"no full name: preferences", false, "", "", "user=bob;id=1", "Quillfen - user preferences", nullptr},
        {"system audit before preferences", false, "", "", "user=bob;sysaudit=1", "Quillfen - system audit trail",
         nullptr},
        {"entering logs the user", false, "", "", kBob + ";enter=1", "Quillfen - main page", "bob"},
        {"preferences button", false, "", "", kBob + ";preferences=1", "Quillfen - user preferences", nullptr},
        {"bug submission", false, "", "", kBob + ";newbug=1", "Quillfen - bug submission", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tracker t;
        if (*c.auth_user) t.add_config(std::string("auth user = ") + c.auth_user);
        CgiRequest req;
        req.guest = c.guest;
        req.remote_user = c.remote_user;
        req.query = c.query;
        RunResult r = t.web(req);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(count(r.out, "Content-type"), 1u);
        EXPECT_TRUE(ends_with(r.out, kFoot)) << r.out;
        if (c.title) {
            EXPECT_EQ(r.out.rfind(head(c.title), 0), 0u) << r.out;
        } else {
            EXPECT_EQ(r.out.rfind(status("400 Bad Request") + head("Quillfen - fatal error"), 0), 0u) << r.out;
            EXPECT_NE(r.out.find("<pre>\ninvalid username</pre>"), std::string::npos) << r.out;
        }
        std::string audit = t.get("system.audit");
        if (c.audit_user)
            EXPECT_NE(audit.find(std::string("\t") + c.audit_user + "\tconnected from localhost (127.0.0.1)\n"),
                      std::string::npos)
                << audit;
        else
            EXPECT_EQ(audit, "");
    }
}

TEST(Spine, GroupAuthenticationTakesTheServersUser) {
    struct Case {
        const char* remote_user;
        const char* query;
        const char* title;
        const char* audit_user;
    } cases[] = {
        {"Alice", "enter=1;fullname=A", "Quillfen - main page", "Alice"},    // listed, any case
        {"carol", "enter=1;fullname=A", "Quillfen - login", ""},             // not listed
        {"Alice", "user=bob;enter=1;fullname=A", "Quillfen - main page", "Alice"},  // replaces "user"
        {"carol", "user=bob;enter=1;fullname=A", "Quillfen - login", ""},  // never a picked name
    };
    for (const Case& c : cases) {
        Tracker t({"group authentication = yes"});
        t.put("users", "alice\nbob\nx\n");
        CgiRequest req;
        req.remote_user = c.remote_user;
        req.query = c.query;
        RunResult r = t.web(req);
        EXPECT_EQ(r.out.rfind(head(c.title), 0), 0u) << c.remote_user << "\n" << r.out;
        EXPECT_NE(t.get("system.audit").find(std::string("\t") + c.audit_user + "\tconnected from"),
                  std::string::npos)
            << c.remote_user;
    }
}

TEST(Spine, FatalPageBeforeAnyOutputIsComplete) {
    Tracker t;
    CgiRequest req;
    req.query = "user=a";
    RunResult r = t.web(req);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(masked(r.out),
              status("400 Bad Request") + head("Quillfen - fatal error") + fatal_report("invalid username", t) + kFoot);
}

TEST(Spine, FatalAfterThePageHasBegunContinuesIt) {
    Tracker t({"title = Bugs & Co"});
    CgiRequest req;
    req.query = kBob;
    req.path_info = "/<b>missing";
    RunResult r = t.web(req);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(masked(r.out),
              status("404 Not Found") + head("Bugs &amp; Co - &lt;b&gt;missing") +
                  fatal_report("can't change directory", t) + kFoot);
}

TEST(Spine, RequestPathOutsideTheStoreIsRefused) {
    Tracker t;
    for (const char* path : {"/../store/incoming", "//etc", "/incoming/../incoming", "/./../store/incoming"}) {
        CgiRequest req;
        req.query = kBob;
        req.path_info = path;
        RunResult r = t.web(req);
        EXPECT_EQ(masked(r.out), status("404 Not Found") + head("Quillfen - fatal error") +
                                     fatal_report("can't change directory", t) + kFoot)
            << path;
    }
    // A plain directory is entered; "/" alone names none.
    CgiRequest req;
    req.query = kBob;
    req.path_info = "/incoming";
    EXPECT_EQ(t.web(req).out.rfind(head("Quillfen - incoming"), 0), 0u);
    req.path_info = "/";
    EXPECT_EQ(t.web(req).out.rfind(head("Quillfen - main page"), 0), 0u);
    // Empty and "." parts are no directories: one spelling for each directory.
    req.path_info = "/./incoming//";
    std::string page = t.web(req).out;
    EXPECT_EQ(page.rfind(head("Quillfen - incoming"), 0), 0u);
    EXPECT_NE(page.find("action=\"/cgi-bin/quillfen/incoming\""), std::string::npos) << page;
    req.path_info = "/./";
    EXPECT_EQ(t.web(req).out.rfind(head("Quillfen - main page"), 0), 0u);
}

TEST(Spine, DirectoryRowsFollowTheTable) {
    Tracker t({"autopatch = /bin/true"});
    struct Case {
        std::string query;
        const char* title;
    } cases[] = {
        {"send=1;compose=5;" + kBob, "Quillfen - reply incoming/5"},
        {"send=1;id=5;compose=5;" + kBob, "Quillfen - incoming/5"},
        {"msg_change=1;" + kBob, "Quillfen - incoming"},
        {"dir_change=1;" + kBob, "Quillfen - incoming"},
        {"audit=1;auditid=5;" + kBob, "Quillfen - audit trail incoming/5"},
        {"autopatch=1;auditid=5;id=5;" + kBob, "Quillfen - autopatch incoming/5"},
        // no "decoder" configured: the message view, of a message that is nowhere
        {"decodeview=5;id=6;" + kBob, "Quillfen - no such report"},
        {"resend=5;" + kBob, "Quillfen - incoming"},
        {kBob, "Quillfen - incoming"},
    };
    for (const Case& c : cases) {
        CgiRequest req;
        req.query = c.query;
        req.path_info = "/incoming";
        RunResult r = t.web(req);
        EXPECT_EQ(after_status(r.out).rfind(head(c.title), 0), 0u) << c.query << "\n" << r.out;
    }
}

// The navigation block that the pages print carries the view state; the
// preferences page is one that prints it.
TEST(Spine, LinksCarryTheViewState) {
    Tracker t;
    std::string e99(99, 'e'), e100(100, 'e');
    struct Case {
        std::string query;
        std::string state;  // expected query of every link
    } cases[] = {
        {"page=3;expression=abc;page=1;user=bob", "expression=abc;page=3;user=bob"},
        {"user=bob;expression=" + e99, "expression=" + e99 + ";user=bob"},
        {"user=bob;expression=" + e100, "user=bob"},
        {"user=bob;expression=a%20b%26c;messagetype=2", "expression=a%20b%26c;user=bob;messagetype=2"},
    };
    for (const Case& c : cases) {
        CgiRequest req;
        req.query = c.query + ";preferences=1";
        RunResult r = t.web(req);
        EXPECT_EQ(r.out.rfind(head("Quillfen - user preferences"), 0), 0u) << r.out;
        EXPECT_NE(r.out.find("<A HREF=\"/cgi-bin/quillfen?" + c.state + "\">Up to top level</A><br>\n"),
                  std::string::npos)
            << c.query << "\n" << r.out;
        EXPECT_NE(r.out.find("<A HREF=\"/cgi-bin/quillfen/incoming?" + c.state + "\">incoming</A>&nbsp;&nbsp;\n"),
                  std::string::npos)
            << c.query;
    }
}

// "fullmessage" lifts the size limit for the one request; the message view
// shows the mail through the shared renderer.
TEST(Spine, FullMessageShowsTheWholeMail) {
    Tracker t;
    std::string body;
    for (int i = 0; i < 75; ++i) body += std::string(79, 'x') + "\n";  // 6000 bytes
    t.put("incoming/17", "From: ann@example.org\nSubject: long\n\n" + body);
    CgiRequest req;
    req.path_info = "/incoming";
    req.query = "id=17;" + kBob;
    RunResult cut = t.web(req);
    EXPECT_NE(cut.out.find("<pre>" + body.substr(0, 5000) + "</pre>\n<br><b>Message of length 6000 truncated</b>"),
              std::string::npos)
        << cut.out;
    req.query = "fullmessage=Full+Message;id=17;" + kBob;
    RunResult full = t.web(req);
    EXPECT_NE(full.out.find("<pre>" + body + "</pre>\n"), std::string::npos) << full.out;
    EXPECT_EQ(full.out.find("truncated"), std::string::npos);
}

TEST(Spine, CreateDirectory) {
    struct Case {
        const char* newdir;
        bool guest;
        const char* created;  // relative to the store's parent; null: nothing
        bool fatal;
    } cases[] = {
        {"+new+dir++", false, "store/new dir", false},
        {"+++", false, nullptr, true},
        {"..%2Foutside", false, nullptr, true},
        {"%2Ftmp%2Foutside", false, nullptr, true},
        {"guestdir", true, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.newdir);
        Tracker t;
        CgiRequest req;
        req.guest = c.guest;
        req.query = kBob + ";createdir=1;newdir=" + c.newdir;
        RunResult r = t.web(req);
        if (c.fatal)
            EXPECT_EQ(masked(r.out), status("400 Bad Request") + head("Quillfen - fatal error") +
                                         fatal_report("error creating directory", t) + kFoot);
        else
            EXPECT_EQ(r.out.rfind(head("Quillfen - main page"), 0), 0u) << r.out;
        EXPECT_FALSE(exists(t.root / "outside"));
        EXPECT_FALSE(t.has("guestdir"));
        if (c.created) {
            EXPECT_TRUE(exists(t.root / c.created));
            EXPECT_NE(t.get("system.audit").find("\tbob\tcreated directory new dir\n"), std::string::npos);
        }
    }
}

// An audit file that cannot be opened (here: a directory in its place) ends
// a user's request, before or after the page has begun, and releases the
// lock; a guest's request goes on without its line.
TEST(Spine, UnwritableAuditTrail) {
    struct Case {
        const char* name;
        bool guest;
        std::string query;
        const char* path_info;
        const char* blocked;  // made a directory
        const char* title;
        const char* fatal;  // null: the page goes on
        std::string begun;  // what the page showed before the error
    } cases[] = {
        {"system, user", false, "enter=1;" + kBob, "", "system.audit", "Quillfen - fatal error",
         "failed to open audit file /system.audit", ""},
        {"system, guest", true, "enter=1", "", "system.audit", "Quillfen - main page", nullptr, ""},
        {"message, user", false, "msg_change=1;changeid=17;private=1;" + kBob, "/incoming", "incoming/17.audit",
         "Quillfen - incoming/17", "failed to open audit file 17.audit",
         "<form method=GET action=\"/cgi-bin/quillfen\" class=\"qf-searchbox\"><input type=text size=40 "
         "name=search value=\"\"> <input type=submit value=\"Search\"><input type=hidden name=user "
         "value=\"bob\"></form>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tracker t;
        t.put("incoming/17", "From: ann@example.org\nSubject: s\n\nbody\n");
        t.mkdir(c.blocked);
        CgiRequest req;
        req.guest = c.guest;
        req.query = c.query;
        req.path_info = c.path_info;
        RunResult r = t.web(req);
        EXPECT_EQ(r.status, 0);
        if (c.fatal)
            EXPECT_EQ(masked(r.out), status("500 Internal Server Error") + head(c.title) + c.begun + fatal_report(c.fatal, t) + kFoot);
        else
            EXPECT_EQ(r.out.rfind(head(c.title), 0), 0u) << r.out;
        EXPECT_FALSE(t.has(".lock"));
    }
}

TEST(Spine, BodyColoursCannotBreakOutOfTheirAttributes) {
    Tracker t;
    CgiRequest req;
    req.query = kBob + ";textcolour=%22+onload%3D%22alert(1)";
    RunResult r = t.web(req);
    EXPECT_EQ(r.out.rfind(head("Quillfen - main page",
                               "<BODY bgcolor=\"\" text=\"&quot; onload=&quot;alert(1)\" link=\"\" vlink=\"\" "
                               "alink=\"\">"),
                          0),
              0u)
        << r.out;
}

TEST(Spine, SiteHeaderAndFooterFrameThePage) {
    Tracker t;
    t.put("header.html", "<BODY class=site>");
    t.put("footer.html", "<p>site footer");
    CgiRequest req;
    req.query = kBob + ";bgcolour=red";
    RunResult r = t.web(req);
    EXPECT_EQ(r.out.rfind(head("Quillfen - main page", "<BODY class=site>\n"), 0), 0u) << r.out;
    EXPECT_TRUE(ends_with(r.out, "<p>site footer\n" + kFoot)) << r.out;
}

TEST(Spine, FilesAreCreatedAsTheTrackersOwner) {
    for (bool guest : {false, true}) {
        Tracker t;
        CgiRequest req;
        req.guest = guest;
        req.query = "enter=1";
        t.web(req);
        struct stat st;
        ASSERT_EQ(stat((t.base + "/system.audit").c_str(), &st), 0) << guest;
        EXPECT_EQ(static_cast<int>(st.st_uid), t.owner_uid);
        EXPECT_EQ(static_cast<int>(st.st_gid), t.owner_gid);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
}

// Started as root with a supplementary group, the program must drop it: a
// site header readable only by that group stays out of the page.
TEST(Spine, RootsSupplementaryGroupsAreDropped) {
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    const gid_t kGroup = 4242;
    std::vector<gid_t> saved(static_cast<size_t>(getgroups(0, nullptr)));
    saved.resize(static_cast<size_t>(getgroups(static_cast<int>(saved.size()), saved.data())));
    if (setgroups(1, &kGroup) != 0) GTEST_SKIP() << "cannot set groups";
    struct Restore {
        std::vector<gid_t>& groups;
        ~Restore() { setgroups(groups.size(), groups.data()); }
    } restore{saved};

    Tracker t;
    std::string secret = t.root / "secret.html";
    write_file(secret, "<BODY class=secret>");
    ASSERT_EQ(chown(secret.c_str(), 0, kGroup), 0);
    ASSERT_EQ(symlink(secret.c_str(), (t.base + "/header.html").c_str()), 0);
    CgiRequest req;
    req.query = kBob;
    for (mode_t mode : {0040, 0044}) {
        ASSERT_EQ(chmod(secret.c_str(), mode), 0);
        RunResult r = t.web(req);
        bool shown = r.out.find("class=secret") != std::string::npos;
        EXPECT_EQ(shown, mode == 0044) << std::oct << mode << "\n" << r.out;
    }
}

}  // namespace
}  // namespace qf::test
