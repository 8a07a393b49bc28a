// The ways that lead people to a report, run through the real programs: the
// reporter's link in the automatic reply ("%PRURL%", option "public url")
// and the report page it opens, lookups kept through the login, the
// message view shown again after "Submit Changes", the listing's "newest
// first", and the directory's Atom feed checked with xmllint against the
// RELAX NG schema beside this file and with python3-feedparser.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <string>
#include <vector>

#include "tests/intake/intake_support.h"
#include "tests/support/tracker.h"

namespace qf::test {
namespace {

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

std::string report_mail(const std::string& subject, const std::string& from = "ann@example.org") {
    return "From: " + from + "\nSubject: " + subject + "\nDate: Mon, 1 Jan 2024 10:00:00 +0000\n\nIt broke.\n";
}

void add_bob(Tracker& t, const std::string& prefs = "fullname=Bob&") {
    t.put("users", "bob\n");
    t.put("bob.prefs", prefs);
}

RunResult get(Tracker& t, const std::string& path_info, const std::string& query, bool guest) {
    CgiRequest r;
    r.path_info = path_info;
    r.query = query;
    r.guest = guest;
    RunResult result = t.web(r);
    EXPECT_EQ(result.status, 0);
    return result;
}

RunResult post(Tracker& t, const std::string& path_info, const std::string& body) {
    CgiRequest r;
    r.path_info = path_info;
    r.body = body;
    RunResult result = t.web(r);
    EXPECT_EQ(result.status, 0);
    return result;
}

std::string title_of(const std::string& out) {
    size_t begin = out.find("<TITLE>\n");
    size_t end = out.find("</TITLE>");
    return begin == std::string::npos || end == std::string::npos ? "" : out.substr(begin + 8, end - begin - 8);
}

void set_mtime(Tracker& t, const std::string& relpath, time_t when) {
    struct utimbuf times {when, when};
    ASSERT_EQ(utime((t.base + "/" + relpath).c_str(), &times), 0) << relpath;
}

// ---- the reporter's link

TEST(ReportLink, AutoReplyCarriesThePublicLinkWhenConfigured) {
    struct Case {
        const char* option;  // null: no "public url"
        std::string body;
    } cases[] = {
        {"public url = https://bugs.example.org/cgi-bin/bugs.cgi",
         "Filed as 1      .\nFollow it at https://bugs.example.org/cgi-bin/bugs.cgi?report=1\n"
         "(https://bugs.example.org/cgi-bin/bugs.cgi?report=1)\n"},
        // Without a public address there is no link to give: the placeholder goes.
        {nullptr, "Filed as 1      .\nFollow it at \n()\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option ? c.option : "no public url");
        Tracker t;
        if (c.option) t.add_config(c.option);
        t.put("autoreply.txt", "Filed as %PRNUM%.\nFollow it at %PRURL%\n(%PRURL%)\n");
        ASSERT_EQ(t.fenpost(report_mail("Crash on start")).status, 0);
        auto sent = sent_mails(t);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].body, c.body);
    }
}

// The link names only the number: the report opens from whatever directory
// it lies in, and a guest gets no private report, nor a missing one.
TEST(ReportLink, OpensTheReportAnywhereAndRefusesPrivateOnesToGuests) {
    Tracker t;
    add_bob(t);
    t.mkdir("closed/old");
    t.put("closed/old/7", report_mail("Paper jam"));
    t.put("incoming/8", report_mail("Secret thing"));
    t.put("incoming/8.private", "");
    t.put("incoming/9", report_mail("PRIVATE: by subject"));
    t.put("10", report_mail("Lying in the base directory"));
    struct Case {
        std::string report;
        bool guest;
        std::string title;
        std::string shows;  // in the page
        bool message_shown;
    } cases[] = {
        {"7", true, "Paper jam - closed/old/7 - Quillfen", "Viewing <a href=\"#themesg\">closed/old/7</a>", true},
        {"7", false, "Paper jam - closed/old/7 - Quillfen", "Viewing <a href=\"#themesg\">closed/old/7</a>", true},
        {"8", true, "Quillfen - report 8 is private", "<h2>Report 8 is private</h2>", false},
        {"9", true, "Quillfen - report 9 is private", "<h2>Report 9 is private</h2>", false},
        {"8", false, "Secret thing - incoming/8 - Quillfen", "Secret thing", true},
        {"11", true, "Quillfen - no such report", "<h2>There is no report 11</h2>", false},
        {"10", true, "Quillfen - no such report", "<h2>There is no report 10</h2>", false},
        {"x%3Cb%3E", true, "Quillfen - no such report", "<h2>There is no report x&lt;b&gt;</h2>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report + (c.guest ? " guest" : " staff"));
        RunResult r = get(t, "", "report=" + c.report + (c.guest ? "" : ";user=bob"), c.guest);
        EXPECT_EQ(title_of(r.out), c.title);
        EXPECT_TRUE(contains(r.out, c.shows)) << r.out;
        EXPECT_EQ(contains(r.out, "It broke."), c.message_shown);
        EXPECT_FALSE(contains(r.out, "fatal error"));
    }
}

// A link followed before the user is chosen (a notification's findid, or a
// report link on the staff path) still opens its report afterwards, also
// through a new user's first preferences page.
TEST(ReportLink, LookupsSurviveTheLoginAndThePreferencesPage) {
    Tracker t;
    t.put("users", "bob\ncarol\n");
    t.put("bob.prefs", "fullname=Bob&");
    t.mkdir("closed");
    t.put("closed/3", report_mail("Toner smear"));
    for (const std::string lookup : {"findid", "report"}) {
        SCOPED_TRACE(lookup);
        RunResult login = get(t, "", lookup + "=3", false);
        EXPECT_EQ(title_of(login.out), "Quillfen - login");
        EXPECT_TRUE(contains(login.out, "<input type=hidden name=" + lookup + " value=\"3\">\n")) << login.out;

        RunResult entered = post(t, "", "user=bob&enter=Enter+System&newuser=&" + lookup + "=3");
        EXPECT_EQ(title_of(entered.out), "Toner smear - closed/3 - Quillfen");
        EXPECT_TRUE(contains(entered.out, "Toner smear"));

        // carol has no full name yet: her preferences come first, then the report.
        RunResult prefs = post(t, "", "user=carol&enter=Enter+System&newuser=&" + lookup + "=3");
        EXPECT_EQ(title_of(prefs.out), "Quillfen - user preferences");
        EXPECT_TRUE(contains(prefs.out, "<input type=hidden name=" + lookup + " value=\"3\">\n"));
        RunResult committed = post(t, "", "user=carol&commit=Commit&fullname=Carol&" + lookup + "=3");
        EXPECT_EQ(title_of(committed.out), "Toner smear - closed/3 - Quillfen");
        t.put("carol.prefs", "");
    }
    // Only numbers travel.
    EXPECT_FALSE(contains(get(t, "", "findid=3%22%3E", false).out, "name=findid"));
}

// ---- after "Submit Changes" on the message view

TEST(ReportChanges, SubmitChangesShowsTheMessageAgainWithWhatChanged) {
    struct Case {
        std::string name;
        std::string form;  // besides user, msg_change and changeid=1
        std::string title;
        std::string said;
        std::string viewing;
    } cases[] = {
        {"notes", "notes=Seen+it", "Crash on start - incoming/1 - Quillfen", "<b>Saved: notes changed.</b>", "incoming/1"},
        {"private and list", "private=1&msg_notification=ann%40example.org", "Crash on start - incoming/1 - Quillfen",
         "<b>Saved: marked private, notification list changed.</b>", "incoming/1"},
        {"move", "moveto.1=closed&notes=Done", "Crash on start - closed/1 - Quillfen", "<b>Saved: notes changed, moved to closed.</b>",
         "closed/1"},
        {"nothing", "private=0&moveto.1=incoming", "Crash on start - incoming/1 - Quillfen", "<b>No changes to save.</b>",
         "incoming/1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tracker t;
        add_bob(t);
        t.mkdir("closed");
        t.put("incoming/1", report_mail("Crash on start"));
        RunResult r = post(t, "/incoming", "user=bob&msg_change=Submit+Changes&changeid=1&" + c.form);
        EXPECT_EQ(title_of(r.out), c.title);
        EXPECT_TRUE(contains(r.out, "<p class=\"qf-changes\">" + c.said + "</p>\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "<p>Viewing <a href=\"#themesg\">" + c.viewing + "</a>")) << r.out;
        EXPECT_TRUE(t.has(c.viewing));
    }
    // A message that is not there: refused with the way to find it, not
    // the directory page as if saved.
    Tracker t;
    add_bob(t);
    RunResult r = post(t, "/incoming", "user=bob&msg_change=Submit+Changes&changeid=5");
    EXPECT_EQ(title_of(r.out), "Quillfen - incoming");
    EXPECT_TRUE(contains(r.out, "<b>message 5 is no longer in incoming</b>")) << r.out;
    EXPECT_FALSE(contains(r.out, "incoming has 0 messages"));
}

// ---- the listing

std::vector<int> listed_ids(const std::string& body) {
    std::vector<int> ids;
    const std::string row = "<tr valign=top><td><A HREF=\"";
    for (size_t at = body.find(row); at != std::string::npos; at = body.find(row, at + 1))
        ids.push_back(std::stoi(body.substr(body.find("?id=", at) + 4)));
    return ids;
}

TEST(ReportListing, NewestFirstIsAPreferenceAndOffByDefault) {
    Tracker t;
    for (int i = 1; i <= 25; ++i) t.put("incoming/" + std::to_string(i), report_mail("r" + std::to_string(i)));
    struct Case {
        std::string prefs;
        std::string query;
        std::vector<int> ids;
    } cases[] = {
        {"fullname=Bob&", "", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"fullname=Bob&newestfirst=0&", "page=2", {21, 22, 23, 24, 25}},
        {"fullname=Bob&newestfirst=1&", "", {25, 24, 23, 22, 21, 20, 19, 18, 17, 16}},
        {"fullname=Bob&newestfirst=1&", "page=2", {5, 4, 3, 2, 1}},
        // A selection pages the same way: the newest matches first.
        {"fullname=Bob&newestfirst=1&", "expression=r1", {19, 18, 17, 16, 15, 14, 13, 12, 11, 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefs + " " + c.query);
        add_bob(t, c.prefs);
        RunResult r = get(t, "/incoming", "user=bob" + (c.query.empty() ? "" : ";" + c.query), false);
        EXPECT_EQ(listed_ids(r.out), c.ids);
    }
}

// ---- the feed

struct FeedCheck {
    bool schema_ok = false;
    std::string schema_report;
    std::string parsed;  // feedparser's view: "atom10" then one line per entry
};

FeedCheck check_feed(const std::string& xml) {
    TempDir dir;
    write_file(dir / "feed.xml", xml);
    FeedCheck c;
    RunResult lint = run_program({"/usr/bin/xmllint", "--noout", "--relaxng",
                                  source_dir() + "/tests/web/atom.rng", dir / "feed.xml"},
                                 {});
    c.schema_ok = lint.status == 0;
    c.schema_report = lint.err;
    const char* script =
        "import sys, feedparser\n"
        "d = feedparser.parse(open(sys.argv[1], 'rb').read())\n"
        "if d.bozo: sys.exit('not well-formed: %s' % d.bozo_exception)\n"
        "print(d.version)\n"
        "for e in d.entries: print('%s | %s | %s | %s | %s' % (e.id, e.title, e.author, e.link, e.updated))\n";
    RunResult parsed = run_program({"/usr/bin/python3", "-c", script, dir / "feed.xml"}, {});
    c.parsed = parsed.status == 0 ? parsed.out : "failed: " + parsed.err;
    return c;
}

TEST(ReportFeed, ValidAtomNewestFirstAndGuestsSeePublicReportsOnly) {
    // "display binary" lets stored bytes through to the page as they are;
    // the feed must still be well-formed XML.
    Tracker t({"public url = http://bugs.example.org/bugs.cgi", "base url = https://staff.example.org/bugs.cgi",
               "display binary = yes"});
    add_bob(t);
    t.mkdir("bugs");
    t.put("bugs/1", report_mail("Printer & <scanner>", "=?ISO-8859-1?Q?J=F6rg?= <joerg@example.org>"));
    t.put("bugs/2", report_mail("Secret", "bob@example.org"));
    t.put("bugs/2.private", "");
    // Header words are decoded as on the pages (8-bit text read as
    // Windows-1252); a control character still makes a valid feed.
    t.put("bugs/3", report_mail("Caf\xe9 \x01 crash", "zed@example.org"));
    t.put("bugs/3.followup.1", "From: zed@example.org\nSubject: more\n\nagain\n");
    set_mtime(t, "bugs/1", 1700000000);
    set_mtime(t, "bugs/2", 1700000100);
    set_mtime(t, "bugs/3", 1700000200);
    set_mtime(t, "bugs/3.followup.1", 1700086400);

    RunResult guest = get(t, "/bugs", "feed=atom", true);
    std::string header = guest.out.substr(0, guest.out.find("\n\n") + 1);
    EXPECT_TRUE(contains(header, "\nContent-Type: application/atom+xml; charset=utf-8\n")) << header;
    EXPECT_TRUE(contains(header, "X-Content-Type-Options: nosniff\n")) << header;
    FeedCheck g = check_feed(page_body(guest.out));
    EXPECT_TRUE(g.schema_ok) << g.schema_report << guest.out;
    // Newest first; the updated time is the last followup's.
    EXPECT_EQ(g.parsed,
              "atom10\n"
              "http://bugs.example.org/bugs.cgi?report=3 | Caf\xc3\xa9 \xef\xbf\xbd crash | zed@example.org | "
              "http://bugs.example.org/bugs.cgi/bugs?id=3 | 2023-11-15T22:13:20Z\n"
              "http://bugs.example.org/bugs.cgi?report=1 | Printer & <scanner> | J\xc3\xb6rg <joerg@example.org> | "
              "http://bugs.example.org/bugs.cgi/bugs?id=1 | 2023-11-14T22:13:20Z\n");

    // Staff see every report, under the staff address and as their user.
    RunResult staff = get(t, "/bugs", "feed=atom;user=bob", false);
    FeedCheck s = check_feed(page_body(staff.out));
    EXPECT_TRUE(s.schema_ok) << s.schema_report;
    EXPECT_TRUE(contains(s.parsed, "atom10\nhttp://bugs.example.org/bugs.cgi?report=3 |")) << s.parsed;
    EXPECT_TRUE(contains(s.parsed, "\nhttp://bugs.example.org/bugs.cgi?report=2 | Secret | bob@example.org | "
                                   "https://staff.example.org/bugs.cgi/bugs?id=2;user=bob | 2023-11-14T22:15:00Z\n"))
        << s.parsed;
    // A feed reader polling is no connection to log.
    EXPECT_FALSE(contains(t.get("system.audit"), "connected from"));
}

// With "guest addresses" off a guest's feed shows no address; it stays
// valid Atom, and staff still see the addresses.
TEST(ReportFeed, GuestAddressesOffHidesAddressesFromGuests) {
    Tracker t({"guest addresses = no"});
    add_bob(t);
    t.put("incoming/1", report_mail("Paper jam", "Ann Lee <ann@example.org>"));
    FeedCheck guest = check_feed(page_body(get(t, "/incoming", "feed=atom", true).out));
    EXPECT_TRUE(guest.schema_ok) << guest.schema_report;
    EXPECT_TRUE(contains(guest.parsed, " | Paper jam | Ann Lee <hidden> | ")) << guest.parsed;
    EXPECT_FALSE(contains(guest.parsed, "ann@example.org"));
    FeedCheck staff = check_feed(page_body(get(t, "/incoming", "feed=atom;user=bob", false).out));
    EXPECT_TRUE(contains(staff.parsed, " | Paper jam | Ann Lee <ann@example.org> | ")) << staff.parsed;
}

TEST(ReportFeed, HoldsTheNewestFiftyAndAnEmptyDirectoryIsValidToo) {
    Tracker t;
    t.mkdir("big");
    t.mkdir("empty");
    for (int i = 1; i <= 55; ++i) t.put("big/" + std::to_string(i), report_mail("r" + std::to_string(i)));
    CgiRequest asked;
    asked.path_info = "/big";
    asked.query = "feed=atom";
    asked.guest = true;
    asked.extra_env = {{"HTTP_HOST", "tracker.example:8080"}};
    FeedCheck big = check_feed(page_body(t.web(asked).out));
    EXPECT_TRUE(big.schema_ok) << big.schema_report;
    std::vector<std::string> ids;
    for (size_t at = big.parsed.find("?report="); at != std::string::npos; at = big.parsed.find("?report=", at + 1))
        ids.push_back(big.parsed.substr(at + 8, big.parsed.find(' ', at) - at - 8));
    ASSERT_EQ(ids.size(), 50u) << big.parsed;
    EXPECT_EQ(ids.front(), "55");
    EXPECT_EQ(ids.back(), "6");
    // Without configured addresses the links use the address asked for.
    EXPECT_TRUE(contains(big.parsed, "http://tracker.example:8080/cgi-bin/quillfen/big?id=55")) << big.parsed;

    FeedCheck empty = check_feed(page_body(get(t, "/empty", "feed=atom", true).out));
    EXPECT_TRUE(empty.schema_ok) << empty.schema_report;
    EXPECT_EQ(empty.parsed, "atom10\n");

    // The directory page links to its feed.
    EXPECT_TRUE(contains(get(t, "/big", "", true).out, "<A HREF=\"/cgi-bin/quillfen/big?feed=atom\">Atom feed</A>"));
}

}  // namespace
}  // namespace qf::test
