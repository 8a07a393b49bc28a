// The directory page and the main page's directory table, run through the
// real program: paging and its links, the selection rules (regular
// expression, message type, message id, private messages and guests), the
// search program and its expression check, and the table's layout.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <string>
#include <vector>

#include "tests/support/tracker.h"

namespace qf::test {
namespace {

// Every link the program prints begins with this path, so the expected rows, link bars and
// main-page cells are built from it.
const std::string kScript = "/cgi-bin/quillfen";

// Percent-encodes every byte but letters and digits, for query strings.
std::string message(const std::string& subject, const std::string& body) {
    // Builds a stored mail whose From and Date are fixed, so a listing row's sender and date cells
    // are known in advance. Only the subject and body vary, and the body follows the blank line
    // and ends with a newline.
    return "From: a@example.org\nSubject: " + subject + "\nDate: Mon, 1 Jan 2024\n\n" + body + "\n";
}

// A tracker with the logged-in user bob (who has a full name).
void add_bob(Tracker& t) {
    // The users file holds one name per line, and the prefs file holds form-encoded pairs, each
    // ending in '&'.
    t.put("users", "bob\n");
    t.put("bob.prefs", "fullname=Bob&");
}

// The message numbers of the listing's rows, in page order.
std::vector<int> listed_ids(const std::string& body) {
    // Each row's first link carries "?id=N;user=bob". stoi reads the digits and stops at the ';',
    // so "bugs?id=7;user=bob" gives 7.
    std::vector<int> ids;
    const std::string row = "<tr valign=top><td><A HREF=\"";
    // The search restarts one byte past the last match, so each row is found once and in page
    // order.
    for (size_t at = body.find(row); at != std::string::npos; at = body.find(row, at + 1)) {
        size_t id = body.find("?id=", at);
        ids.push_back(std::stoi(body.substr(id + 4)));
    }
    return ids;
}

// Both ends are included: range(21, 25) gives the five ids 21 to 25, and a first above last gives
// an empty list.
std::vector<int> range(int first, int last) {
    std::vector<int> v;
    for (int i = first; i <= last; ++i) v.push_back(i);
    return v;
}

// The search restarts one byte past each start, so overlapping pieces are counted: "aa" occurs
// three times in "aaaa".
size_t occurrences(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// A logged-in request puts user=bob first and joins any further pairs with ';'. A guest request
// sends the query as given, with no user. Every listing must exit with status 0.
std::string listing(Tracker& t, const std::string& directory, const std::string& query, bool guest = false) {
    CgiRequest r;
    r.path_info = "/" + directory;
    r.query = guest ? query : "user=bob" + (query.empty() ? "" : ";" + query);
    r.guest = guest;
    RunResult result = t.web(r);
    EXPECT_EQ(result.status, 0);
    return page_body(result.out);
}

void set_mtime(Tracker& t, const std::string& relpath, time_t when) {
    // The access and modification times are both set to `when`; the selection tests compare only
    // modification times.
    struct utimbuf times {when, when};
    // ASSERT in a void helper ends only this helper, so the calling test goes on after a failure.
    ASSERT_EQ(utime((t.base + "/" + relpath).c_str(), &times), 0) << relpath;
}

// The message must follow the opening pre tag directly, so a page that shows the text anywhere
// else does not pass.
void expect_fatal(const std::string& body, const std::string& message) {
    EXPECT_NE(body.find("The system encountered a fatal error"), std::string::npos) << body;
    EXPECT_NE(body.find("<pre>\n" + message), std::string::npos) << body;
}

// 25 messages at 10 a page make three pages: ids 1–10, 11–20 and 21–25.
TEST(DirectoryPage, PagesTwentyFiveMessagesTenAtATime) {
    Tracker t;
    add_bob(t);
    for (int i = 1; i <= 25; ++i) t.put("bugs/" + std::to_string(i), message("msg " + std::to_string(i), "body"));
    const std::string url = kScript + "/bugs";
    // The link target counts pages from 0. The state is the query pairs the page carries on,
    // placed after the new page number.
    auto link = [&](int target, const std::string& state, const std::string& label) {
        return "<A HREF=\"" + url + "?page=" + std::to_string(target) + ";" + state + "\">" + label + "</A> \n";
    };
    // A bar entry with nowhere to go is printed as its bare label.
    auto none = [](const std::string& label) { return label + " \n"; };
    // Pages count from 1 on the page and from 0 in the links.
    auto head = [](int page) {
        return "<span class=\"qf-pages\">page " + std::to_string(page) + " of 3 (10 at a time): \n";
    };
    const std::string end = "</span>\n";
    // On page 0 the carried state has no page pair. A request for page -1 is raised to 0 and so
    // prints the same bar.
    const std::string first_page =
        head(1) + none("first") + none("previous") + link(1, "user=bob", "next") + link(2, "user=bob", "last") + end;
    // A request for page 9 is lowered to 2, and its links carry page=2, exactly as a request for
    // page 2 does.
    const std::string last_page = head(3) + link(0, "page=2;user=bob", "first") +
                                  link(1, "page=2;user=bob", "previous") + none("next") + none("last") + end;
    struct Case {
        std::string page;
        std::vector<int> ids;
        std::string links;
    } cases[] = {
        {"0", range(1, 10), first_page},
        {"1", range(11, 20),
         head(2) + link(0, "page=1;user=bob", "first") + link(0, "page=1;user=bob", "previous") +
             link(2, "page=1;user=bob", "next") + link(2, "page=1;user=bob", "last") + end},
        {"2", range(21, 25), last_page},
        // Beyond the end: lowered to the last page, and the links carry it.
        {"9", range(21, 25), last_page},
        // Before the start: raised to the first page.
        {"-1", range(1, 10), first_page},
    };
    // Each case checks the rows, the bar and the totals.
    for (const auto& c : cases) {
        SCOPED_TRACE("page " + c.page);
        std::string body = listing(t, "bugs", "page=" + c.page);
        EXPECT_EQ(listed_ids(body), c.ids);
        // The bar is printed twice, once above the table and once below it, so the exact bar must
        // occur exactly twice.
        EXPECT_EQ(occurrences(body, c.links), 2u) << body;
        EXPECT_EQ(occurrences(body, "qf-pages"), 2u);
        // The directory total stays 25 on every page. No "match search criterion" line appears
        // without a selection.
        EXPECT_NE(body.find("<p><b>bugs has 25 messages</b><p>\n"), std::string::npos);
        EXPECT_EQ(body.find("match search criterion"), std::string::npos);
    }
    // The lowered page travels in the form as well.
    EXPECT_NE(listing(t, "bugs", "page=9").find("<input type=hidden name=page value=\"2\">\n"), std::string::npos);
}

// 10005 messages at 10 a page make 1001 pages, numbered 0 to 1000. Page 5000 is lowered to 1000,
// which holds ids 10001 to 10005.
TEST(DirectoryPage, ListsMoreThanTenThousandMessages) {
    Tracker t;
    add_bob(t);
    t.mkdir("big");
    // The files are written straight to disk with write_file, and their ownership is fixed in a
    // single call after the loop.
    for (int i = 1; i <= 10005; ++i) write_file(t.base + "/big/" + std::to_string(i), "Subject: s\n\nx\n");
    t.fix_ownership();
    // The second query adds a message type test. None of these messages has a reply, so all of
    // them are still listed, and the paging must hold on that path too.
    for (const std::string query : {"page=5000", "page=5000;messagetype=3"}) {
        SCOPED_TRACE(query);
        std::string body = listing(t, "big", query);
        EXPECT_NE(body.find("<p><b>big has 10005 messages</b><p>\n"), std::string::npos);
        EXPECT_EQ(listed_ids(body), range(10001, 10005));
        // This is the "previous" link: target 999, carrying the lowered page=1000.
        EXPECT_NE(body.find("?page=999;page=1000;"), std::string::npos);  // lowered to the last page
    }
}

// The expected row is built from one reply, two followups and four note lines. The notes cell
// shows three lines and then "...", and the age reads "now" because the files were just written.
// The move list offers bugs, selected, beside incoming, which this test never creates.
TEST(DirectoryPage, PrintsTheRowAndTheFormExactly) {
    Tracker t;
    add_bob(t);
    t.put("bugs/7", message("Parser crash", "body"));
    t.put("bugs/7.reply.1", "r");
    t.put("bugs/7.followup.1", "f");
    t.put("bugs/7.followup.2", "f");
    t.put("bugs/7.notes", "one\ntwo\nthree\nfour\n");
    // The directory's .notify text is shown as the value of the Notification field.
    t.put("bugs/.notify", "ann@example.org");
    std::string body = listing(t, "bugs", "");
    const std::string row =
        "<tr valign=top><td><A HREF=\"/cgi-bin/quillfen/bugs?id=7;user=bob\">7</A>\n"
        "<br>1 replies\n<br>2 followups\n<br><span class=\"qf-age\">now</span>\n</td>\n"
        "<td><b><A HREF=\"/cgi-bin/quillfen/bugs?id=7;user=bob\">Parser crash</A></b><br>a@example.org<br>Mon, 1 Jan "
        "2024</td>\n"
        "<td>one<br>\ntwo<br>\nthree<br>\n<b>...</b><br>\n</td>"
        "<td><select name=moveto.7>\n"
        "<option SELECTED value=\"bugs\">bugs\n<option  value=\"incoming\">incoming\n"
        "</select><br>\n</td></tr>\n";
    EXPECT_NE(body.find(row), std::string::npos) << body;
    EXPECT_NE(body.find("<br>Notification: <input type=text size=30 name=\"dir_notification\" "
                        "value=\"ann@example.org\">\n"),
              std::string::npos);
    EXPECT_NE(body.find("<input type=radio name=casesensitive value=0 CHECKED>no</td>\n"), std::string::npos);
    EXPECT_NE(body.find("<input type=radio name=messagetype value=\"0\" CHECKED>all&nbsp;\n"), std::string::npos);
    EXPECT_NE(body.find("<td>Select message id:<td><input size=5 type=text name=selectid value=\"\"></td></tr>\n"),
              std::string::npos);
    // With one page there is no bar at all.
    EXPECT_EQ(body.find("qf-pages"), std::string::npos);  // one page only
    // The Submit Changes button appears twice on the page.
    EXPECT_EQ(occurrences(body, "<input type=submit name=\"dir_change\" Value=\"Submit Changes\">\n"), 2u);
}

// A page number past an empty directory is lowered to 0. The hidden page field is then left out,
// as page 0 is left out of link state.
TEST(DirectoryPage, EmptyDirectoryHasOnlyTheTableHead) {
    Tracker t;
    add_bob(t);
    t.mkdir("empty");
    std::string body = listing(t, "empty", "page=3");
    EXPECT_NE(body.find("<p><b>empty has 0 messages</b><p>\n"), std::string::npos);
    EXPECT_TRUE(listed_ids(body).empty());
    // The table closes straight after its head row.
    EXPECT_NE(body.find("Move To</font></th></tr>\n</table><p>\n"), std::string::npos) << body;
    EXPECT_EQ(body.find("name=page value"), std::string::npos);  // page lowered to 0
}

// A message matches when its mail, notes, replies or followups match. By default each file is read
// only up to a size limit; fullmessage=1 lifts that limit.
TEST(DirectoryPage, RegularExpressionSelection) {
    Tracker t;
    add_bob(t);
    t.put("rx/1", message("Crash in parser", "The parser crashed badly"));
    t.put("rx/2", message("other", "Segfault here\nand there"));
    t.put("rx/3", message("third", "nothing"));
    t.put("rx/3.notes", "zebra stripes\n");
    t.put("rx/4", message("fourth", "x"));
    t.put("rx/4.reply.1", "From: r\n\nlion roar\n");
    t.put("rx/4.followup.1", "From: q\n\ngiraffe neck\n");
    // followup.2 is missing, so followup.3 is never searched, and the okapi case expects no match.
    t.put("rx/4.followup.3", "From: q\n\nokapi beyond the gap\n");
    // The needle sits after 8000 bytes, so it is found only with fullmessage=1. The same holds for
    // the walrus after 6000 bytes in the reply below.
    t.put("rx/5", message("fifth", std::string(8000, 'z') + "\nneedle"));
    t.put("rx/2.reply.1", std::string(6000, 'y') + "\nwalrus\n");
    struct Case {
        std::string expression;
        std::string extra;
        std::vector<int> ids;
    } cases[] = {
        {"crash", "", {1}},
        {"CRASH", "", {1}},                   // case folded by default
        {"CRASH", "casesensitive=1", {}},     // exact case
        {"Crash", "casesensitive=1", {1}},
        {"^Subject: other$", "", {2}},        // '^' and '$' at every line
        {"here$", "", {2}},
        {"here.and", "", {}},                 // '.' never crosses a line end
        {"zebra", "", {3}},                   // notes
        {"lion", "", {4}},                    // reply
        {"giraffe", "", {4}},                 // followup
        {"okapi", "", {}},                    // after a gap in the numbering
        {"needle", "", {}},                   // beyond the size limit
        {"needle", "fullmessage=1", {5}},
        {"walrus", "", {}},                   // a reply is searched only up to the limit too
        {"walrus", "fullmessage=1", {2}},
        {"cx*rashed", "", {1}},               // a starred letter may be absent
        {"[unclosed", "", {}},                // does not compile: matches nothing
    };
    // Every case, even one that does not compile, prints a match count equal to the number of
    // rows, while the directory total stays 5.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression + " " + c.extra);
        // The expression is percent-encoded because it can hold '^', '$', spaces and '['.
        std::string query = "expression=" + test::url_encode(c.expression) + (c.extra.empty() ? "" : ";" + c.extra);
        std::string body = listing(t, "rx", query);
        EXPECT_EQ(listed_ids(body), c.ids);
        EXPECT_NE(body.find("<p><b>" + std::to_string(c.ids.size()) + " messages match search criterion</b><p>\n"),
                  std::string::npos);
        EXPECT_NE(body.find("<p><b>rx has 5 messages</b><p>\n"), std::string::npos);
    }
}

// Type 1 (pending) needs a followup newer than both the reply and the notes. Type 2 needs a reply.
// Type 3 needs no reply. Worked through the times below: 3 (followup 2000 > reply 1000) and 5
// (followup only) are pending; 4 (notes 4000 > followup 3000) and 6 (reply 2000 > followup 1000)
// are not.
TEST(DirectoryPage, MessageTypeAndMessageId) {
    Tracker t;
    add_bob(t);
    for (int i = 1; i <= 6; ++i) t.put("types/" + std::to_string(i), message("m" + std::to_string(i), "text"));
    t.put("types/2.reply.1", "r");
    t.put("types/3.reply.1", "r");
    t.put("types/3.followup.1", "f");
    t.put("types/4.followup.1", "f");
    t.put("types/4.notes", "noted after the followup");
    t.put("types/5.followup.1", "f");
    t.put("types/6.followup.1", "f");
    t.put("types/6.reply.1", "r");
    // Only the extra files get set times, and only these are compared with each other.
    set_mtime(t, "types/2.reply.1", 1000);
    set_mtime(t, "types/3.reply.1", 1000);
    set_mtime(t, "types/3.followup.1", 2000);  // newer than the reply: pending
    set_mtime(t, "types/4.followup.1", 3000);
    set_mtime(t, "types/4.notes", 4000);       // notes newer: not pending
    set_mtime(t, "types/5.followup.1", 1000);  // followup only: pending
    set_mtime(t, "types/6.followup.1", 1000);
    set_mtime(t, "types/6.reply.1", 2000);     // reply newer: not pending
    struct Case {
        std::string query;
        std::vector<int> ids;
        // counted says whether the "match search criterion" line is printed. Type 0 alone is no
        // selection and prints no such line, while an unknown code prints one but lists
        // everything.
        bool counted;
    } cases[] = {
        {"messagetype=0", {1, 2, 3, 4, 5, 6}, false},
        {"messagetype=1", {3, 5}, true},
        {"messagetype=2", {2, 3, 6}, true},
        {"messagetype=3", {1, 4, 5}, true},
        {"messagetype=7", {1, 2, 3, 4, 5, 6}, true},  // unknown code: no type test
        {"selectid=3;messagetype=3;expression=nomatch", {3}, true},  // the id wins
        {"selectid=99", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        std::string body = listing(t, "types", c.query);
        EXPECT_EQ(listed_ids(body), c.ids);
        std::string count = "<p><b>" + std::to_string(c.ids.size()) + " messages match search criterion</b><p>\n";
        // The count line must be present exactly when `counted` is set.
        EXPECT_EQ(body.find(count) != std::string::npos, c.counted);
    }
    // The form shows the chosen message type checked and the chosen id filled in.
    std::string checked = listing(t, "types", "messagetype=2;selectid=4");
    EXPECT_NE(checked.find("<input type=radio name=messagetype value=\"2\" CHECKED>replied&nbsp;\n"),
              std::string::npos);
    EXPECT_NE(checked.find("name=selectid value=\"4\">"), std::string::npos);
}

// A message is private when it has a .private file (2) or a subject beginning "PRIVATE:" (3).
TEST(DirectoryPage, PrivateMessagesAndGuests) {
    Tracker t;
    add_bob(t);
    t.put("priv/1", message("plain", "word"));
    t.put("priv/2", message("marked", "word"));
    // An empty .private file is enough to mark the message.
    t.put("priv/2.private", "");
    t.put("priv/3", message("PRIVATE: by subject", "word"));

    std::string staff = listing(t, "priv", "");
    EXPECT_EQ(listed_ids(staff), (std::vector<int>{1, 2, 3}));
    // Staff see all three rows, and the two private ones carry a PRIVATE mark.
    EXPECT_EQ(occurrences(staff, "<br><b>PRIVATE</b></td>"), 2u);

    // A guest counts them but sees no row; with an expression they do not match.
    std::string guest = listing(t, "priv", "", true);
    // The directory total still counts the private messages.
    EXPECT_NE(guest.find("<p><b>priv has 3 messages</b><p>\n"), std::string::npos);
    EXPECT_EQ(listed_ids(guest), std::vector<int>{1});
    EXPECT_EQ(guest.find("PRIVATE"), std::string::npos);
    std::string searched = listing(t, "priv", "expression=word", true);
    EXPECT_EQ(listed_ids(searched), std::vector<int>{1});
    // The guest's match count leaves out the private messages as well as their rows.
    EXPECT_NE(searched.find("<p><b>1 messages match search criterion</b><p>\n"), std::string::npos);
}

// A search program that logs each run and names message 2, and message 17
// through its notes file, as found.
struct SearchTracker : Tracker {
    // The script appends its first argument to search.log, then prints the id 2, a path ending in
    // 17.notes, and a line with no number. The listing takes 2 and 17 from this output and skips
    // the last line.
    SearchTracker() {
        std::string script = root / "search.sh";
        write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + base +
                               "/search.log\necho 2\necho /else/where/17.notes\necho unrelated\n");
        chmod(script.c_str(), 0755);
        add_config("search program = " + script);
        add_bob(*this);
        // Message 30 is never named, so it must stay out of every result.
        for (const char* id : {"2", "17", "30"}) put(std::string("sp/") + id, message("s", "text"));
        put("other/17", message("s", "text"));
    }
};

TEST(DirectoryPage, SearchProgramRunsOnceWithTheExpressionAsOneWord) {
    SearchTracker t;
    // "Foo bar" reaches the script as one argument, spaces and case kept.
    std::string body = listing(t, "sp", "expression=" + test::url_encode("Foo bar"));
    EXPECT_EQ(listed_ids(body), (std::vector<int>{2, 17}));
    EXPECT_EQ(t.get("search.log"), "Foo bar\n");  // once, case kept

    // Shell characters the check lets through still reach the program as data.
    const std::string tricky = "x;touch pwned|touch pwned2 & (touch pwned3)";
    listing(t, "sp", "expression=" + test::url_encode(tricky));
    EXPECT_EQ(t.get("search.log"), "Foo bar\n" + tricky + "\n");
    for (const char* f : {"sp/pwned", "sp/pwned2", "sp/pwned3", "pwned"}) EXPECT_FALSE(t.has(f)) << f;

    // The same name in another directory matches there too.
    EXPECT_EQ(listed_ids(listing(t, "other", "expression=abc")), std::vector<int>{17});
}

TEST(DirectoryPage, SearchProgramRefusesCharactersOutsideTheSet) {
    SearchTracker t;
    // Each of these characters — quote, dollar, backslash, backtick, slash and newline — makes the
    // page fatal with no rows.
    for (const std::string expression : {"it's", "a$b", "a\\b", "`id`", "a/b", "$(touch pwned)", "a\nb"}) {
        SCOPED_TRACE(expression);
        std::string body = listing(t, "sp", "expression=" + test::url_encode(expression));
        expect_fatal(body, "invalid character in expression");
        EXPECT_TRUE(listed_ids(body).empty());
    }
    // The check comes before any record is read: a guest facing only a
    // private message (which get_info refuses) is refused all the same.
    t.put("hidden/5", message("s", "text"));
    t.put("hidden/5.private", "");
    expect_fatal(listing(t, "hidden", "expression=" + test::url_encode("it's"), true),
                 "invalid character in expression");
    // search.log never appears in this tracker, so none of the refused expressions started the
    // program.
    EXPECT_FALSE(t.has("search.log"));
    EXPECT_FALSE(t.has("sp/pwned"));
    // Without a search program the same text is an ordinary expression.
    Tracker plain;
    add_bob(plain);
    plain.put("d/1", message("costs a$b", "x"));
    // Without a search program "a\$b" is a regular expression, and its escaped '$' matches a
    // literal "a$b" in the subject.
    EXPECT_EQ(listed_ids(listing(plain, "d", "expression=" + test::url_encode("a\\$b"))), std::vector<int>{1});
}

// The main page's table: four cells a row, the rows closed properly.
TEST(MainPage, DirectoryTableWithFourColumns) {
    // One table cell pair per directory. `open` starts a row and `close` ends one, so four cells
    // make a full row.
    auto cell = [](const std::string& dir, int count, bool open, bool close) {
        return std::string(open ? "<tr>" : "") + "<td>&nbsp;<A HREF=\"" + kScript + "/" + dir + "?user=bob\">" + dir +
               "</A></td><td>" + std::to_string(count) + "</td>" + (close ? "</tr>" : "") + "\n";
    };
    // The five directories, incoming among them, are listed by name. The fifth starts a second
    // row, and since that row is left short the table ends with "</tr></table>".
    Tracker t;
    add_bob(t);
    t.put("alpha/1", message("a", "x"));
    t.put("alpha/2", message("b", "x"));
    t.put("beta/3", message("c", "x"));
    t.mkdir("delta");
    t.mkdir("gamma");
    CgiRequest r;
    r.query = "user=bob";
    // A request with no path info gives the main page.
    std::string five = page_body(t.web(r).out);
    std::string expected_five = "<table border=0>\n" + cell("alpha", 2, true, false) + cell("beta", 1, false, false) +
                                cell("delta", 0, false, false) + cell("gamma", 0, false, true) +
                                cell("incoming", 0, true, false) + "</tr></table><br>\n";
    EXPECT_NE(five.find(expected_five), std::string::npos) << five;

    // With eight directories the second row is full, so its last cell closes it and no extra
    // "</tr>" comes before the table end.
    for (const char* d : {"kappa", "lambda", "mu"}) t.mkdir(d);
    std::string eight = page_body(t.web(r).out);
    std::string expected_eight = cell("incoming", 0, true, false) + cell("kappa", 0, false, false) +
                                 cell("lambda", 0, false, false) + cell("mu", 0, false, true) + "</table><br>\n";
    EXPECT_NE(eight.find(expected_eight), std::string::npos) << eight;

    // The counts follow the selection.
    r.query = "user=bob;expression=" + test::url_encode("^subject: b");
    // Matching ignores case by default, so "^subject: b" matches alpha/2's "Subject: b" line,
    // leaving alpha 1 and beta 0.
    std::string filtered = page_body(t.web(r).out);
    EXPECT_NE(filtered.find(">alpha</A></td><td>1</td>"), std::string::npos);
    EXPECT_NE(filtered.find(">beta</A></td><td>0</td>"), std::string::npos);
}

TEST(MainPage, DirectoryThatCannotBeEnteredCountsZero) {
    Tracker t;
    add_bob(t);
    t.put("alpha/1", message("a", "x"));
    t.put("locked/2", message("b", "x"));
    t.put("zulu/3", message("c", "x"));
    std::string locked = t.base + "/locked";
    // With mode 0 the directory cannot be entered.
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    CgiRequest r;
    r.query = "user=bob";
    std::string body = page_body(t.web(r).out);
    // The mode is restored before any check, so a failing expectation cannot leave the directory
    // unreadable.
    chmod(locked.c_str(), 0755);
    EXPECT_NE(body.find(">locked</A></td><td>0</td>"), std::string::npos) << body;
    EXPECT_NE(body.find(">zulu</A></td><td>1</td>"), std::string::npos);
    EXPECT_NE(body.find("</HTML>"), std::string::npos);
    // The locked directory is counted as 0 and the page still completes, with the directories
    // after it listed.
    EXPECT_EQ(body.find("fatal error"), std::string::npos);
}

}  // namespace
}  // namespace qf::test
