// Smaller faults of the web program: an account the users list does not
// hold changes nothing, attachment names cannot reorder what is shown, and
// no page or feed shows "(NULL)" when the server leaves a variable unset.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/base/text.h"
#include "tests/support/tracker.h"

namespace qf::test {
namespace {

// Plain substring test; every caller passes a non-empty needle, since an empty one would match any
// text.
bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// In each case carol, who is not in the users file (it holds only alice), posts a form while
// naming user alice; only the case where she adds her own name may change anything.
TEST(SmallFaults, AnAccountTheUsersListDoesNotHoldChangesNothing) {
    struct Case {
        const char* name;
        std::string body;
        bool added;       // the account's own name is added
    } cases[] = {
        {"create a directory", "createdir=1&newdir=evil", false},
        {"create another user", "createuser=1&newuser=mallory", false},
        {"save preferences", "commit=1&fullname=X", false},
        {"change notes", "msg_change=1&changeid=1&notes=defaced", false},
        {"add itself", "createuser=1&newuser=carol", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh tracker for each case, so files written by one case cannot satisfy or spoil the
        // checks of the next.
        Tracker t({"group authentication = yes"});
        t.put("users", "alice\n");
        t.put("incoming/1", "From: ann@example.org\nSubject: s\n\nbody\n");
        CgiRequest r;
        r.remote_user = "carol";
        r.body = "user=alice&" + c.body;
        // Only the notes change is aimed at a message, so only it is sent with the incoming
        // directory as its path; the other forms go to the top level.
        r.path_info = c.name == std::string("change notes") ? "/incoming" : "";
        std::string page = t.web(r).out;
        EXPECT_FALSE(contains(page, "fatal error")) << page;
        EXPECT_FALSE(t.has("evil"));
        EXPECT_FALSE(t.has("incoming/1.notes"));
        EXPECT_FALSE(t.has("carol.prefs"));
        EXPECT_FALSE(t.has("alice.prefs"));
        // For "add itself" the users file becomes "alice\ncarol\n"; every other case must leave it
        // exactly "alice\n".
        EXPECT_EQ(t.get("users"), c.added ? "alice\ncarol\n" : "alice\n");
        std::string audit = t.get("system.audit");
        // Nothing is audited under an empty name but the connection.
        EXPECT_FALSE(contains(audit, "\t\tcreated")) << audit;
        // A permitted add is audited with carol in the user column between tabs, not under alice
        // or an empty name.
        EXPECT_EQ(contains(audit, "\tcarol\tcreated user carol\n"), c.added) << audit;
        if (std::string(c.name) == "create another user") {
            EXPECT_TRUE(contains(page, "this account may add only its own name")) << page;
        }
    }
}

// U+202E (right-to-left override) would make the shown name read in reverse from that point;
// stripping it gives "photognp.exe". The third check keeps ordinary non-ASCII text (accented
// letter, dash, euro sign, Hebrew letter) unchanged.
TEST(SmallFaults, BidiControlsLeaveAttachmentNames) {
    EXPECT_EQ(without_bidi_controls("photo\u202Egnp.exe"), "photognp.exe");
    EXPECT_EQ(without_bidi_controls("\u2066a\u2069\u200E\u200Fb\u061C\u202A\u202Bc"), "abc");
    EXPECT_EQ(without_bidi_controls("caf\u00E9 \u2014 \u20AC \u05D0"), "caf\u00E9 \u2014 \u20AC \u05D0");

    Tracker t({"guest download = yes"});
    // The filename is given in RFC 2231 form, so the override arrives percent-encoded and must be
    // removed after decoding, not only in raw text.
    t.put("incoming/1",
          "From: ann@example.org\nSubject: s\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n"
          "--b\nContent-Type: text/plain\n\nSee attached.\n--b\nContent-Type: application/octet-stream\n"
          "Content-Disposition: attachment; filename*=UTF-8''photo%E2%80%AEgnp.exe\n"
          "Content-Transfer-Encoding: base64\n\naGVsbG8K\n--b--\n");
    CgiRequest view;
    view.query = "id=1";
    view.path_info = "/incoming";
    view.guest = true;
    std::string page = t.web(view).out;
    EXPECT_TRUE(contains(page, "photognp.exe")) << page;
    CgiRequest part;
    part.query = "download=incoming%2F1.bin;part=1";
    part.guest = true;
    std::string download = t.web(part).out;
    EXPECT_TRUE(contains(download, "photognp.exe")) << download;
    // Both the raw character and its percent-encoded bytes are checked, so the name cannot slip
    // through in either form.
    for (const std::string& out : {page, download}) {
        EXPECT_FALSE(contains(out, "\u202E"));
        EXPECT_FALSE(contains(out, "%E2%80%AE"));
    }
}

// Runs the built program with a hand-made environment rather than in process, so the variables a
// server may omit are truly unset.
TEST(SmallFaults, NoPageOrFeedShowsNull) {
    Tracker t;
    t.put("users", "bob\n");
    t.put("bob.prefs", "fullname=Bob&");
    t.put("incoming/1", "From: ann@example.org\nSubject: s\n\nbody\n");
    t.fix_ownership();
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"", ""},  // the login page logs the connection, shown by the system trail below
        {"feed=atom", "/incoming"}, {"user=bob", ""},          {"user=bob", "/incoming"},
        {"user=bob;id=1", "/incoming"}, {"user=bob;sysaudit=1", ""},
    };
    for (const auto& [query, path] : requests) {
        SCOPED_TRACE(query + " " + path);
        // A server that sets none of the optional variables: no SCRIPT_NAME,
        // host or address of either side.
        std::map<std::string, std::string> env = {{"QUILLFEN_CONFIG_DIR", t.config_dir}, {"AUTH_TYPE", "Basic"},
                                                  {"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}};
        // PATH_INFO is set only when a path is given, so top-level requests lack the variable
        // rather than holding an empty string.
        if (!path.empty()) env["PATH_INFO"] = path;
        RunResult got = run_program({bin_dir() + "/quillfen"}, env);
        EXPECT_FALSE(contains(got.out, "(NULL)")) << got.out;
        EXPECT_FALSE(contains(got.out, "fatal error")) << got.out;
        if (query == "feed=atom") {
            // With no host variable set, the feed's id must fall back to localhost instead of
            // printing an unset value.
            EXPECT_TRUE(contains(got.out, "<id>http://localhost")) << got.out;
        }
    }
}

}  // namespace
}  // namespace qf::test
