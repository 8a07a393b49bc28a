// The web program on the open web, run as a web server runs it: requests
// that change anything are refused when a browser says they come from
// another site, and then nothing changes; every answer carries the security
// headers and every download is an attachment; guests are shown no control
// they cannot use and, with "guest addresses = no", no mail address.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/security_headers.h"
#include "tests/support/tracker.h"
#include "web/guard.h"

namespace qf::test {
namespace {

constexpr const char* kHost = "tracker.example:8080";
// The refusal page carries this text, so a test can spot a refusal in the body as well as in the
// 403 status line.
constexpr const char* kRefused = "cross-site request refused";

// Plain substring test. An empty piece always counts as found, so each check passes a non-empty
// piece.
bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Message 1 in incoming from a reporter, with a reply, a followup and
// notes; the logged-in user bob; a second directory "closed".
struct SecurityStore {
    // Each SecurityStore builds its own Tracker, so every case starts from the same files and no
    // earlier request can leak into it.
    Tracker t;
    // The config lines go to the Tracker before any file is written. bob gets a full name so his
    // requests reach the asked-for page rather than the preferences page.
    explicit SecurityStore(const std::vector<std::string>& config = {}) : t(config) {
        t.put("users", "bob\n");
        t.put("bob.prefs", "fullname=Bob&email=bob@example.org&");
        t.mkdir("closed");
        // The report spreads addresses over From, Cc, the subject and the body, including a
        // mailto: link and a plus-tagged address, so the address-hiding tests cover each place an
        // address can appear.
        t.put("incoming/1",
              "From: Ada Lindqvist <ada@example.org>\nTo: tracker@example.org\nCc: Bo <bo@example.net>\n"
              "Subject: crash when saving, ask ada@example.org\n\n"
              "It crashes. Write to mailto:ada@example.org or ada.l+bugs@mail.example.org.\n");
        // The reply comes from the tracker's own address, which hide_addresses leaves visible; the
        // followup comes from a bare address, which is hidden whole.
        t.put("incoming/1.reply.1",
              "From: Bob <tracker@example.org>\nTo: ada@example.org\nSubject: Re: crash (PR#1)\n\nThanks.\n");
        t.put("incoming/1.followup.1", "From: ada@example.org\nSubject: Re: crash (PR#1)\n\nStill there.\n");
        // The notes hold an address too. Guests are shown notes, so they are another place hiding
        // must reach.
        t.put("incoming/1.notes", "Reporter is ada@example.org\n");
    }

    // Fields go in query for a GET-style request or in body for a form post; the tests build both
    // from the same fields. guest false takes the staff path, and env adds CGI variables such as
    // HTTP_HOST.
    RunResult run(const std::string& query, const std::string& path = "/incoming", bool guest = false,
                  const std::map<std::string, std::string>& env = {}, const std::string& body = "") {
        CgiRequest r;
        r.query = query;
        r.body = body;
        r.path_info = path;
        r.guest = guest;
        r.extra_env = env;
        return t.web(r);
    }

    // Every file of the store and the mailbox with its content.
    std::map<std::string, std::string> snapshot() const {
        // Maps each path that walk_tree visits under base to its content, with "<dir>" for any
        // path read_file yields nothing for. Two snapshots compared with == catch any file that
        // was added, removed or changed.
        std::map<std::string, std::string> files;
        walk_tree(t.base, [&](const std::string& p) { files[p] = read_file(p).value_or("<dir>"); });
        // The mailbox sits under root, outside base, so it is read separately. A missing mailbox
        // counts as empty, so the first mail sent still shows up as a difference.
        files["mailbox"] = read_file(t.root / "mailbox").value_or("");
        return files;
    }
};

// Returns everything up to and including the newline that ends the header block. With no blank
// line, find gives npos, npos + 1 wraps to 0, and the result is "".
std::string header_of(const std::string& out) { return out.substr(0, out.find("\n\n") + 1); }

// ---- cross-site requests

TEST(CrossSite, HeaderTable) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;  // on top of HTTP_HOST kHost
        bool refused;
    } cases[] = {
        {"Sec-Fetch-Site cross-site", {{"HTTP_SEC_FETCH_SITE", "cross-site"}}, true},
        {"Sec-Fetch-Site same-site (another port)", {{"HTTP_SEC_FETCH_SITE", "same-site"}}, true},
        {"Sec-Fetch-Site same-origin", {{"HTTP_SEC_FETCH_SITE", "same-origin"}}, false},
        {"Sec-Fetch-Site none (typed or bookmarked)", {{"HTTP_SEC_FETCH_SITE", "none"}}, false},
        {"Sec-Fetch-Site decides over Origin",
         {{"HTTP_SEC_FETCH_SITE", "same-origin"}, {"HTTP_ORIGIN", "http://evil.example"}}, false},
        {"Sec-Fetch-Site decides over a matching Origin",
         {{"HTTP_SEC_FETCH_SITE", "cross-site"}, {"HTTP_ORIGIN", "http://tracker.example:8080"}}, true},
        {"Origin matching", {{"HTTP_ORIGIN", "http://tracker.example:8080"}}, false},
        {"Origin matching in other letter case", {{"HTTP_ORIGIN", "HTTP://Tracker.Example:8080"}}, false},
        {"Origin on another port", {{"HTTP_ORIGIN", "http://tracker.example:9090"}}, true},
        {"Origin on another host", {{"HTTP_ORIGIN", "http://evil.example"}}, true},
        {"Origin with another scheme", {{"HTTP_ORIGIN", "https://tracker.example:8080"}}, true},
        {"Origin null (a sandboxed page)", {{"HTTP_ORIGIN", "null"}}, true},
        {"Origin over HTTPS", {{"HTTPS", "on"}, {"HTTP_HOST", "tracker.example"},
                               {"HTTP_ORIGIN", "https://tracker.example"}}, false},
        {"Origin over HTTPS, default port in Host", {{"HTTPS", "on"}, {"HTTP_HOST", "tracker.example:443"},
                                                     {"HTTP_ORIGIN", "https://tracker.example"}}, false},
        {"Origin http while the request came over HTTPS",
         {{"HTTPS", "on"}, {"HTTP_HOST", "tracker.example"}, {"HTTP_ORIGIN", "http://tracker.example"}}, true},
        {"REQUEST_SCHEME https", {{"REQUEST_SCHEME", "https"}, {"HTTP_HOST", "tracker.example"},
                                  {"HTTP_ORIGIN", "https://tracker.example"}}, false},
        {"Origin with no Host to compare", {{"HTTP_HOST", ""}, {"HTTP_ORIGIN", "http://tracker.example:8080"}},
         true},
        {"Origin absent", {}, false},
        {"empty headers count as absent", {{"HTTP_SEC_FETCH_SITE", ""}, {"HTTP_ORIGIN", ""}}, false},
    };
    // Each case gets a fresh store, because an accepted move changes the files the next case would
    // start from.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SecurityStore s;
        std::map<std::string, std::string> env = {{"HTTP_HOST", kHost}};
        // The case's variables override the base HTTP_HOST. An empty HTTP_HOST then removes the
        // header altogether, so the "no Host to compare" case runs with no Host at all.
        for (const auto& [k, v] : c.env) env[k] = v;
        if (env["HTTP_HOST"].empty()) env.erase("HTTP_HOST");
        // The audit log is taken before the request so a refused request can be shown to have
        // written nothing to it.
        std::string audit_before = s.t.get("system.audit");
        // A move from the directory page, as its form posts it.
        RunResult r = s.run("", "/incoming", false, env, "moveto.1=closed&dir_change=Submit&user=bob");
        // A refusal still exits with status 0; it shows only in the 403 status header and the
        // refusal text.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(contains(r.out, kRefused), c.refused) << r.out;
        EXPECT_EQ(contains(header_of(r.out), "Status: 403 Forbidden\n"), c.refused) << header_of(r.out);
        EXPECT_EQ(s.t.has("closed/1"), !c.refused);
        EXPECT_EQ(s.t.has("incoming/1"), c.refused);
        // Only refused cases compare the audit log, since an accepted move may add to it.
        if (c.refused) {
            EXPECT_EQ(s.t.get("system.audit"), audit_before);
        }
    }
}

// Every kind of change, from another site, as a link or image (GET) and as
// a form (POST): refused, and the store and the mailbox stay as they were.
TEST(CrossSite, EveryChangeIsRefusedAndNothingChanges) {
    struct Case {
        const char* query;  // fields; ';' between them
        const char* path;
    } cases[] = {
        {"send=Send;id=1;to=x@example.net;from=Bob;subject=Re;body=forged", "/incoming"},
        {"resend=1.reply.1;id=1", "/incoming"},
        {"msg_change=1;changeid=1;notes=forged;private=1", "/incoming"},
        {"dir_change=1;dir_notification=evil@example.net", "/incoming"},
        {"moveto.1=closed", "/incoming"},
        {"createdir=Create;newdir=.lock", ""},
        {"createuser=1;newuser=mallory", ""},
        {"commit=Commit;fullname=Forged", ""},
        {"sendbugreport=1;from=evil@example.net;subject=spam;body=spam", ""},
        {"compose=1;savefaq=Save;faq=answer;body=forged", "/incoming"},
        {"compose=1;createfaq=Create;newfaq=answer;body=forged", "/incoming"},
    };
    // A Sec-Fetch-Site of cross-site is refused whatever Origin says (see HeaderTable), so it is
    // the only header these cases need.
    const std::map<std::string, std::string> env = {{"HTTP_HOST", kHost}, {"HTTP_SEC_FETCH_SITE", "cross-site"}};
    for (const Case& c : cases) {
        SecurityStore s;
        auto before = s.snapshot();
        // The GET form joins fields with ';' and the POST body uses '&' as a form encodes them.
        // For example, "user=bob;moveto.1=closed" becomes "user=bob&moveto.1=closed".
        std::string fields = std::string("user=bob;") + c.query;
        std::string body = fields;
        for (char& ch : body)
            if (ch == ';') ch = '&';
        // GET and POST run on the same store against the one snapshot taken before both. A change
        // let through by the GET would therefore also fail the POST comparison.
        for (bool post : {false, true}) {
            SCOPED_TRACE(std::string(c.query) + (post ? " (POST)" : " (GET)"));
            RunResult r = post ? s.run("", c.path, false, env, body) : s.run(fields, c.path, false, env);
            EXPECT_TRUE(contains(r.out, kRefused)) << r.out;
            EXPECT_EQ(s.snapshot(), before);
        }
    }

    // A link from another site that only looks is followed.
    SecurityStore s;
    // A request that only views a message is not refused even from another site; the title shows
    // the message page was served.
    RunResult r = s.run("user=bob;id=1", "/incoming", false, env);
    EXPECT_FALSE(contains(r.out, kRefused));
    EXPECT_TRUE(contains(r.out, " - incoming/1 - Quillfen</TITLE>")) << r.out;
}

// ---- who acts

TEST(GroupAuthentication, TheAccountActsAndIsTheOnlyNameOffered) {
    struct Case {
        const char* account;
        const char* query;
        const char* title;
        std::vector<std::string> offered;  // option values of the login list
    } cases[] = {
        {"alice", "user=bob;fullname=A", "Quillfen - main page", {"", "alice"}},
        {"Alice", "fullname=A", "Quillfen - main page", {"", "Alice"}},
        {"carol", "user=bob;fullname=A", "Quillfen - login", {""}},
    };
    // Each case gets its own Tracker with group authentication on. The web server's account in
    // remote_user decides who acts, and a user field in the query does not override it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.account);
        Tracker t({"group authentication = yes"});
        t.put("users", "alice\nbob\n");
        CgiRequest r;
        r.remote_user = c.account;
        r.query = c.query;
        std::string page = t.web(r).out;
        EXPECT_TRUE(contains(page, std::string("<TITLE>\n") + c.title + "</TITLE>")) << page;
        std::vector<std::string> offered;
        // Collects the value attribute of each <option> in page order; the + 7 skips the seven
        // characters of `value="`. alice yields {"", "alice"}, and carol, who is not in users,
        // yields only the empty choice.
        for (size_t p = page.find("<option "); p != std::string::npos; p = page.find("<option ", p + 1)) {
            size_t v = page.find("value=\"", p) + 7;
            offered.push_back(page.substr(v, page.find('"', v) - v));
        }
        EXPECT_EQ(offered, c.offered);
    }

    // A change names the account in the trail, whatever "user" says.
    SecurityStore s({"group authentication = yes"});
    // Replaces the store's users list so alice is a known account alongside bob.
    s.t.put("users", "alice\nbob\n");
    CgiRequest r;
    r.remote_user = "alice";
    r.query = "user=bob;fullname=A;msg_change=1;changeid=1;notes=checked";
    r.path_info = "/incoming";
    s.t.web(r);
    // Audit lines are tab-separated, so "\talice\t" pins the actor field to the account rather
    // than to the user=bob in the query.
    EXPECT_TRUE(contains(s.t.get("incoming/1.audit"), "\talice\tchanged notes\n")) << s.t.get("incoming/1.audit");
    EXPECT_FALSE(contains(s.t.get("incoming/1.audit"), "\tbob\t"));
}

// ---- security headers

TEST(SecurityHeaders, OnEveryPageOfTheDispatchTable) {
    struct Case {
        const char* name;
        std::string query;
        const char* path;
        bool guest;
        const char* disposition;  // a download's file name, or null for a page
    } cases[] = {
        {"login", "", "", false, nullptr},
        {"download", "user=bob;download=incoming%2F1.bin", "", false, "1.bin"},
        {"download of a followup", "download=incoming%2F1.followup.1.bin", "", true, "1.followup.1.bin"},
        {"decoded download", "user=bob;decode=1;download=incoming%2F1.bin", "", false, "1.bin"},
        {"system audit", "user=bob;sysaudit=1", "", false, nullptr},
        {"preferences before the full name", "user=dan", "", false, nullptr},
        {"preferences", "user=bob;preferences=1", "", false, nullptr},
        {"find by number", "user=bob;findid=1", "", false, nullptr},
        {"send", "user=bob;send=Send;id=1;to=x@example.net;from=Bob;subject=Re;body=hi", "/incoming", false,
         nullptr},
        {"compose", "user=bob;compose=1", "/incoming", false, nullptr},
        {"message changes", "user=bob;msg_change=1;changeid=1;notes=n", "/incoming", false, nullptr},
        {"directory changes", "user=bob;dir_change=1", "/incoming", false, nullptr},
        {"audit trail", "user=bob;audit=1;auditid=1", "/incoming", false, nullptr},
        {"autopatch", "user=bob;autopatch=1;auditid=1;sources=src", "/incoming", false, nullptr},
        {"decoded view", "user=bob;decodeview=1", "/incoming", false, nullptr},
        {"resend", "user=bob;resend=1.reply.1;id=1", "/incoming", false, nullptr},
        {"message view", "user=bob;id=1", "/incoming", false, nullptr},
        {"directory page", "user=bob", "/incoming", false, nullptr},
        {"bug submission", "user=bob;newbug=1", "", false, nullptr},
        {"main page", "user=bob", "", false, nullptr},
        {"main page after a report", "sendbugreport=1;from=a@example.net;subject=s;body=b", "", true, nullptr},
        {"guest main page without addresses", "", "", true, nullptr},
        {"fatal page", "user=a", "", false, nullptr},
        {"cross-site refusal", "user=bob;dir_change=1", "/incoming", false, nullptr},
    };
    // One store serves every case. autopatch and decoder point at real programs so those pages run
    // them, and guest download is on so a guest can reach the followup download.
    SecurityStore s({"autopatch = /bin/echo", "decoder = /bin/cat", "guest download = yes"});
    // dan has no prefs file, so "user=dan" gets the preferences page that comes before a full name
    // is set.
    s.t.put("users", "bob\ndan\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // add_config changes the shared store from this case on, so the cases listed after it also
        // run with guest addresses off. The order of the table matters.
        if (std::string(c.name) == "guest main page without addresses") s.t.add_config("guest addresses = no");
        std::map<std::string, std::string> env;
        // Only the refusal case sends a cross-site Sec-Fetch-Site, so every other case is served
        // normally.
        if (std::string(c.name) == "cross-site refusal") env["HTTP_SEC_FETCH_SITE"] = "cross-site";
        RunResult r = s.run(c.query, c.path, c.guest, env);
        std::string header = header_of(r.out);
        // kSecurityHeaders is matched as one contiguous piece, so its lines must appear together
        // and in that order.
        EXPECT_TRUE(contains(header, kSecurityHeaders)) << header;
        // The attachment's file name is the part of the download path after the directory; for
        // example, "incoming%2F1.bin" gives "1.bin".
        if (c.disposition) {
            EXPECT_TRUE(contains(header, std::string("Content-Disposition: attachment; filename=\"") +
                                             c.disposition + "\"\n"))
                << header;
            EXPECT_TRUE(contains(header, "Content-Type: application/octet-stream\n")) << header;
        } else {
            // Pages send "Content-type" with a lowercase t, and the check matches that spelling
            // exactly.
            EXPECT_TRUE(contains(header, "Content-type: text/html")) << header;
            EXPECT_FALSE(contains(header, "Content-Disposition")) << header;
        }
    }
}

// ---- guests

// The controls of the staff pages that change something, by what they send.
const char* const kStaffControls[] = {
    "moveto.", "name=changeid", "name=notes rows", "name=private", "msg_notification", "dir_notification",
    "msg_change", "dir_change", "?compose=", "?resend=", "name=commit", "name=newdir", "name=createuser",
    "name=sysaudit",
};

// A mail with an attachment, whose view lists it.
const char* const kMailWithAttachment =
    "From: Ada Lindqvist <ada@example.org>\nSubject: log attached\nMIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\nSee the log.\n"
    "--b\nContent-Type: application/octet-stream; name=\"run.log\"\nContent-Transfer-Encoding: base64\n\n"
    "aGVsbG8K\n--b--\n";

TEST(Guests, SeeNoControlTheyCannotUse) {
    SecurityStore s;
    // Message 2 carries one base64 attachment, so its view has an attachment list to check for
    // download links.
    s.t.put("incoming/2", kMailWithAttachment);
    const std::vector<std::pair<std::string, std::string>> pages = {
        {"", ""},                        // main page
        {"", "/incoming"},               // directory page
        {"id=1", "/incoming"},           // message view
        {"id=2", "/incoming"},           // a view listing an attachment
        {"id=1;fullheaders=1", "/incoming"},
        {"findid=1", ""},
        {"audit=1;auditid=1", "/incoming"},
        {"preferences=1", ""},
    };
    // Each guest page must show none of the staff controls and no download link while guest
    // downloads are off.
    for (const auto& [query, path] : pages) {
        SCOPED_TRACE(query + " " + path);
        std::string page = page_body(s.run(query, path, true).out);
        for (const char* control : kStaffControls) EXPECT_FALSE(contains(page, control)) << control << "\n" << page;
        // Downloads are off for guests unless the operator turns them on.
        EXPECT_FALSE(contains(page, "download=")) << page;
    }
    // What they may use is still there; staff see every control.
    std::string guest_view = page_body(s.run("id=1", "/incoming", true).out);
    // Hiding controls must not hide what guests may use: the audit trail link and the notes stay
    // visible.
    EXPECT_TRUE(contains(guest_view, "View Audit Trail"));
    EXPECT_TRUE(contains(guest_view, "Notes:<br>\n<pre>Reporter is ada@example.org\n</pre>")) << guest_view;
    // The three staff pages are joined, so each control only has to appear on one of the message
    // view, directory page and main page.
    std::string staff_view = page_body(s.run("user=bob;id=1", "/incoming").out) +
                             page_body(s.run("user=bob", "/incoming").out) + page_body(s.run("user=bob", "").out);
    for (const char* control : kStaffControls) {
        // name=commit is only on the preferences page, which none of the three joined pages is.
        if (std::string(control) == "name=commit") continue;  // the preferences page's own
        EXPECT_TRUE(contains(staff_view, control)) << control;
    }

    // With downloads off, the attachment is still listed by name, type and size; only the link is
    // left out.
    EXPECT_TRUE(contains(page_body(s.run("id=2", "/incoming", true).out), "run.log (application/octet-stream, 6 bytes)"));

    // With guest download on, guests get whole-message links and per-part links such as "part=1"
    // for the attachment.
    SecurityStore downloads({"guest download = yes"});
    downloads.t.put("incoming/2", kMailWithAttachment);
    EXPECT_TRUE(contains(page_body(downloads.run("id=1", "/incoming", true).out), "download=incoming/1.bin"));
    EXPECT_TRUE(contains(page_body(downloads.run("id=2", "/incoming", true).out), "download=incoming/2.bin;part=1"));
}

TEST(Guests, SeeNoAddressWhenTheOptionIsOff) {
    // Downloads and the decoder are switched on so the download and decoded-view pages are checked
    // for addresses too.
    SecurityStore s({"guest addresses = no", "guest download = yes", "decoder = /bin/cat"});
    const std::vector<std::pair<std::string, std::string>> pages = {
        {"", ""},
        {"", "/incoming"},
        {"expression=crash", "/incoming"},
        {"id=1", "/incoming"},
        {"id=1;fullheaders=1", "/incoming"},
        {"findid=1", ""},
        {"decodeview=1", "/incoming"},
        {"decodeview=1.followup.1", "/incoming"},
        {"audit=1;auditid=1", "/incoming"},
        {"download=incoming%2F1.bin", ""},
        {"download=incoming%2F1.reply.1.bin", ""},
        {"download=incoming%2F1.followup.1.bin", ""},
        {"decode=1;download=incoming%2F1.bin", ""},
    };
    std::string all;
    for (const auto& [query, path] : pages) {
        SCOPED_TRACE(query + " " + path);
        RunResult r = s.run(query, path, true);
        EXPECT_EQ(r.status, 0);
        EXPECT_FALSE(contains(r.out, "fatal error")) << r.out;
        // "example.net" catches bo's address in any form. The tracker's own address is under
        // example.org and is allowed to appear.
        for (const char* address : {"ada@", "ada.l+bugs@", "bo@example.net", "example.net"})
            EXPECT_FALSE(contains(r.out, address)) << address << "\n" << r.out;
        // Outputs are gathered so the later checks can find each replacement on whichever page
        // shows it.
        all += r.out;
    }
    // The names stay; the tracker's own address is no reporter's.
    EXPECT_TRUE(contains(all, "From: Ada Lindqvist &lt;hidden&gt;")) << all;
    // A download is raw mail text, so the placeholder appears unescaped there and as
    // &lt;hidden&gt; on the HTML pages.
    EXPECT_TRUE(contains(all, "From: Ada Lindqvist <hidden>\n"));   // the download, as mail text
    EXPECT_TRUE(contains(all, "Cc: Bo &lt;hidden&gt;"));
    EXPECT_TRUE(contains(all, "From: &lt;hidden&gt;"));              // a bare address
    // The tracker's own address stays visible even with hiding on.
    EXPECT_TRUE(contains(all, "To: tracker@example.org"));

    // Staff see the addresses, and so do guests where the option is on.
    EXPECT_TRUE(contains(s.run("user=bob;id=1", "/incoming").out, "Ada Lindqvist &lt;ada@example.org&gt;"));
    // A store with default config shows guests the reporter's address.
    SecurityStore shown;
    EXPECT_TRUE(contains(shown.run("id=1", "/incoming", true).out, "Ada Lindqvist &lt;ada@example.org&gt;"));
}

// The third argument is the tracker's own address, which is kept in any letter case. html true
// writes the placeholder escaped. Strings with an @ but no address on both sides of it are left as
// they are.
TEST(Guests, HideAddressesTable) {
    struct Case {
        const char* text;
        bool html;
        const char* shown;
    } cases[] = {
        {"From: Ada <ada@example.org>", false, "From: Ada <hidden>"},
        {"From: Ada &lt;ada@example.org&gt;", true, "From: Ada &lt;hidden&gt;"},
        {"write to ada@example.org.", false, "write to <hidden>."},
        {"write to ada@example.org.", true, "write to &lt;hidden&gt;."},
        {"mailto:first.last+tag@sub.example.org, b@c", false, "mailto:<hidden>, <hidden>"},
        {"\"Ada L\" <ada@localhost>", false, "\"Ada L\" <hidden>"},
        {"j\xC3\xB6rg@b\xC3\xBC" "cher.example", false, "<hidden>"},
        {"tracker@example.org and Tracker@Example.org", false, "tracker@example.org and Tracker@Example.org"},
        {"@media, user@, @home, a @ b, .@x", false, "@media, user@, @home, a @ b, .@x"},
        {"no address here", true, "no address here"},
    };
    // Each row runs hide_addresses directly, and the failure message names the input text.
    for (const Case& c : cases) EXPECT_EQ(hide_addresses(c.text, c.html, "tracker@example.org"), c.shown) << c.text;
}

}  // namespace
}  // namespace qf::test
