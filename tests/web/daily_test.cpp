// The staff's daily loop, run through the real program (and its MIME
// reader): how a mail reads on its page (the rendering table), attachments
// in place, the page's way through the listing, links that outlive a move,
// the status of every kind of answer, "Send and move", and what guests are
// kept from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/security_headers.h"
#include "tests/support/tracker.h"

namespace qf::test {
namespace {

// True when piece occurs anywhere in text.
bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Each preference is written as "name=value&", so extra prefs passed in must end with '&' as well.
void add_bob(Tracker& t, const std::string& prefs = "") {
    t.put("users", "bob\n");
    t.put("bob.prefs", "fullname=Bob&" + prefs);
}

// Every run must exit with 0, error pages included; the answer's HTTP code comes from its
// "Status:" header, which status_of reads.
RunResult get(Tracker& t, const std::string& path, const std::string& query, bool guest = false) {
    CgiRequest r;
    r.path_info = path;
    r.query = query;
    r.guest = guest;
    RunResult result = t.web(r);
    EXPECT_EQ(result.status, 0);
    return result;
}

// Like get, but the fields go in the request body, and env adds or blanks CGI variables for one
// run.
RunResult post(Tracker& t, const std::string& path, const std::string& body, bool guest = false,
               const std::map<std::string, std::string>& env = {}) {
    CgiRequest r;
    r.path_info = path;
    r.body = body;
    r.guest = guest;
    r.extra_env = env;
    RunResult result = t.web(r);
    EXPECT_EQ(result.status, 0);
    return result;
}

// The "Status:" line's code, 200 when the answer has none.
int status_of(const std::string& out) {
    // "Status: 303 See Other" gives substr(8, 3) = "303", so 303. Output that does not start with
    // "Status: " counts as 200.
    return out.compare(0, 8, "Status: ") == 0 ? std::stoi(out.substr(8, 3)) : 200;
}

// Searches only the header block, up to the first blank line. A "\n" is put in front so the first
// header matches the same "\n" + name + ": " pattern as the rest; +3 skips that "\n" and ": ".
// Example: "Status: 303\nLocation: /x\n\n" with Location gives "/x". A missing header gives "".
std::string header_line(const std::string& out, const std::string& name) {
    size_t end = out.find("\n\n");
    std::string head = "\n" + out.substr(0, end);
    size_t at = head.find("\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 3;
    return head.substr(at, head.find('\n', at) - at);
}

// 8 is the length of "<TITLE>\n". The result is the text up to "</TITLE>", or "" when either
// marker is missing.
std::string title_of(const std::string& out) {
    size_t begin = out.find("<TITLE>\n");
    size_t end = out.find("</TITLE>");
    return begin == std::string::npos || end == std::string::npos ? "" : out.substr(begin + 8, end - begin - 8);
}

// A multipart/report with three parts, each opened by "--B": a text note, a delivery-status part
// and the original message as message/rfc822.
const std::string kBounce =
    "From: MAILER-DAEMON@example.org\nTo: tracker@example.org\nSubject: Undelivered Mail\n"
    "MIME-Version: 1.0\nContent-Type: multipart/report; report-type=delivery-status; boundary=\"B\"\n\n"
    "--B\nContent-Type: text/plain\n\nYour message could not be delivered.\n"
    "--B\nContent-Type: message/delivery-status\n\nReporting-MTA: dns; example.org\n\n"
    "Final-Recipient: rfc822; gone@example.org\nAction: failed\nStatus: 5.1.1\n"
    "--B\nContent-Type: message/rfc822\n\nFrom: ann@example.org\nSubject: original\n\nthe original text\n"
    "--B--\n";

// One row per rendering rule: a mail, what its page must show, and what
// it must not.
TEST(RenderingTable, MailReadsAsWritten) {
    // 74 characters as written, but 107 once its ten '<', '&' and '>' are escaped. Its row expects
    // the line unbroken, so the wrap width is measured on the characters shown.
    const std::string a_lt_b = "a < b & c > d, x < y & z > w, p < q & r > s, u < v and the line ends here.";
    struct Row {
        const char* name;
        std::string mail;
        std::vector<std::string> shown;
        std::vector<std::string> not_shown;
    } rows[] = {
        {"wrap counts characters as shown",
         "Subject: w\n\n" + a_lt_b + "\n",
         {"a &lt; b &amp; c &gt; d, x &lt; y &amp; z &gt; w, p &lt; q &amp; r &gt; s, u &lt; v and the line ends "
          "here.\n"},
         {}},
        {"wrap still breaks a long line", "Subject: w\n\n" + std::string(60, 'a') + " " + std::string(30, 'b') + "\n",
         {std::string(60, 'a') + "\n" + std::string(30, 'b')}, {}},
        {"a link ends before '>'", "Subject: l\n\nsee <http://example.org/x> now\n",
         {"&lt;<A HREF=\"http://example.org/x\">http://example.org/x</A>&gt; now"}, {"&gt;\">"}},
        {"a link ends before the writer's ')'",
         "Subject: l\n\n(see http://example.org/y), and http://example.org/wiki/A_(b) too\n",
         {"(see <A HREF=\"http://example.org/y\">http://example.org/y</A>),",
          "<A HREF=\"http://example.org/wiki/A_(b)\">http://example.org/wiki/A_(b)</A> too"},
         {}},
        {"a link ends before trailing punctuation",
         "Subject: l\n\nat http://example.org/z! or mailto:ann@example.org. Or http://example.org/q?a=1&b=2...\n",
         {"<A HREF=\"http://example.org/z\">http://example.org/z</A>! or",
          "<A HREF=\"mailto:ann@example.org\">mailto:ann@example.org</A>. Or",
          "<A HREF=\"http://example.org/q?a=1&amp;b=2\">http://example.org/q?a=1&amp;b=2</A>...\n"},
         {}},
        {"multipart without a boundary shows its text",
         "From: a@example.org\nSubject: nb\nMIME-Version: 1.0\nContent-Type: multipart/mixed\n\n"
         "--xyz\nContent-Type: text/plain\n\nhello there\n--xyz--\n",
         {"hello there"}, {"no body text"}},
        {"multipart whose boundary is cut off shows its text",
         "From: a@example.org\nSubject: cut\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"abc\n\n"
         "--abcdef\nContent-Type: text/plain\n\nhello cut\n--abcdef--\n",
         {"hello cut"}, {"no body text"}},
        {"a bounce shows each part under a rule with its type", kBounce,
         {"Your message could not be delivered.\n\n---------- message/delivery-status ----------\n",
          "Action: failed", "---------- message/rfc822 ----------\n", "the original text"},
         {"Forwarded message"}},
        {"quoted history folds under its attribution",
         "Subject: q\n\nThanks, fixed.\n\nOn Mon, 1 Jan 2024, Ann wrote:\n> it breaks\n> every time\n",
         {"<pre>Thanks, fixed.\n</pre>\n",
          "<details class=\"qf-fold\"><summary>On Mon, 1 Jan 2024, Ann wrote:</summary><pre>&gt; it breaks\n&gt; "
          "every time\n</pre></details>\n"},
         {}},
        {"a short quote inside an answer stays",
         "Subject: q\n\n> does it print?\nYes, it does.\n> and twice?\nNo.\n",
         {"<pre>&gt; does it print?\nYes, it does.\n&gt; and twice?\nNo.\n</pre>\n"}, {"<details"}},
        {"a signature folds", "Subject: s\n\nSee you.\n-- \nAnn Lee\nPrinters Inc.\n",
         {"<pre>See you.\n</pre>\n", "<details class=\"qf-fold\"><summary>Signature</summary><pre>Ann Lee\nPrinters "
                                     "Inc.\n</pre></details>\n"},
         {}},
    };
    // Each row runs against a fresh tracker with its mail as incoming/1, viewed by bob.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Tracker t;
        add_bob(t);
        t.put("incoming/1", row.mail);
        std::string page = get(t, "/incoming", "id=1;user=bob").out;
        for (const auto& s : row.shown) EXPECT_TRUE(contains(page, s)) << s << "\n---\n" << page;
        for (const auto& s : row.not_shown) EXPECT_FALSE(contains(page, s)) << s;
    }
}

// The web form's mail names where it came from, never "(NULL)".
TEST(RenderingTable, SubmissionLineNamesTheRealOrigin) {
    struct Row {
        std::map<std::string, std::string> env;
        std::string line;
    } rows[] = {
        {{}, "Submission from: localhost (127.0.0.1)\n"},
        {{{"REMOTE_HOST", ""}}, "Submission from: 127.0.0.1\n"},
        {{{"REMOTE_HOST", "127.0.0.1"}}, "Submission from: 127.0.0.1\n"},
        {{{"REMOTE_HOST", ""}, {"REMOTE_ADDR", ""}}, "Submission from: unknown\n"},
    };
    for (const Row& row : rows) {
        Tracker t;
        // A guest submits the web form; the mailbox must then hold the mail with its submission
        // line.
        post(t, "", "sendbugreport=1&from=a%40example.org&subject=s&body=b", true, row.env);
        auto box = read_file(t.root / "mailbox");
        ASSERT_TRUE(box);
        EXPECT_TRUE(contains(*box, row.line)) << *box;
        EXPECT_FALSE(contains(*box, "(NULL)"));
    }
}

// The base64 body of the image/png part in mail_with_attachments.
const std::string kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";

// The text part is not numbered. The three attachments are reached as part=1 (shot.png), part=2
// (cups.log) and part=3 (page.html) in the checks below.
std::string mail_with_attachments() {
    return "From: Ann <ann@example.org>\nSubject: Printer log\nMIME-Version: 1.0\n"
           "Content-Type: multipart/mixed; boundary=\"P\"\n\n"
           "--P\nContent-Type: text/plain\n\nSee the attached.\n"
           "--P\nContent-Type: image/png; name=\"shot.png\"\nContent-Disposition: attachment; filename=\"shot.png\"\n"
           "Content-Transfer-Encoding: base64\n\n" + kPng + "\n"
           "--P\nContent-Type: text/x-log; name=\"cups.log\"\nContent-Disposition: attachment; filename=\"cups.log\"\n\n"
           "E [01/Jan/2024] <job 7> stopped\n"
           "--P\nContent-Type: text/html; name=\"page.html\"\nContent-Disposition: attachment; filename=\"page.html\"\n\n"
           "<b>hi</b>\n"
           "--P--\n";
}

// Pictures show in place, text reads in place without script, documents
// stay downloads; a picture part is served as its exact type, sandboxed.
TEST(Attachments, InPlaceAndSafely) {
    // Guest download is on in this configuration; the guest half of the test uses a second tracker
    // with the default configuration.
    Tracker t({"guest download = yes"});
    add_bob(t);
    t.put("incoming/1", mail_with_attachments());
    std::string page = get(t, "/incoming", "id=1;user=bob").out;
    const std::string part = "/cgi-bin/quillfen/incoming?user=bob;download=incoming/1.bin;part=";
    EXPECT_TRUE(contains(page, "<div class=\"qf-image\"><img src=\"" + part + "1\" alt=\"shot.png\"><br>")) << page;
    EXPECT_TRUE(contains(page, "<details class=\"qf-text\"><summary><A HREF=\"" + part + "2\">cups.log</A>"));
    // The log's "<job 7>" must show escaped inside the folded text.
    EXPECT_TRUE(contains(page, "<pre>E [01/Jan/2024] &lt;job 7&gt; stopped</pre></details>")) << page;
    EXPECT_TRUE(contains(page, "<A HREF=\"" + part + "3\">page.html</A> (text/html, "));
    // The HTML part is neither shown as an image nor rendered: its "<b>hi</b>" must not appear
    // raw.
    EXPECT_FALSE(contains(page, "<img src=\"" + part + "3"));
    EXPECT_FALSE(contains(page, "<b>hi</b>"));

    std::string image = get(t, "", "user=bob;download=incoming/1.bin;part=1").out;
    EXPECT_EQ(header_line(image, "Content-Type"), "image/png");
    EXPECT_EQ(header_line(image, "X-Content-Type-Options"), "nosniff");
    // Only the header block, up to the first blank line, is searched for the sandboxing policy.
    EXPECT_TRUE(contains(image.substr(0, image.find("\n\n")), "Content-Security-Policy: sandbox; default-src 'none'"));
    std::string html = get(t, "", "user=bob;download=incoming/1.bin;part=3").out;
    // The HTML part comes back as an attachment download under its own file name.
    EXPECT_EQ(header_line(html, "Content-Disposition"), "attachment; filename=\"page.html\"");

    // A guest who may not download sees what is attached, and nothing of it.
    Tracker closed;
    closed.put("incoming/1", mail_with_attachments());
    // The tracker "closed" keeps the default configuration; this guest view must name the
    // attachment with its type, but give no image and no log text.
    std::string guest = get(closed, "/incoming", "id=1", true).out;
    EXPECT_TRUE(contains(guest, "shot.png (image/png, "));
    EXPECT_FALSE(contains(guest, "<img"));
    EXPECT_FALSE(contains(guest, "job 7"));
}

// The mail first: a preference, off by default; on, the subject heads the
// page and the controls follow the mail.  The title names the report.
TEST(MessagePage, MailFirstIsAPreferenceAndTheTitleCarriesTheSubject) {
    for (bool mail_first : {false, true}) {
        SCOPED_TRACE(mail_first);
        Tracker t;
        add_bob(t, mail_first ? "mailfirst=1&" : "");
        t.put("incoming/4", "From: ann@example.org\nSubject: Paper <jam>\n\nIt jams.\n");
        std::string page = get(t, "/incoming", "id=4;user=bob").out;
        // The subject's '<' and '>' are escaped in the title as well.
        EXPECT_EQ(title_of(page), "Paper &lt;jam&gt; - incoming/4 - Quillfen");
        size_t text = page.find("It jams.");
        size_t controls = page.find("Move To: ");
        ASSERT_NE(text, std::string::npos);
        ASSERT_NE(controls, std::string::npos);
        // The mail text comes before "Move To: " only when mailfirst is set, and only then does
        // the subject heading open the qf-mail block.
        EXPECT_EQ(mail_first, text < controls);
        EXPECT_EQ(mail_first, contains(page, "<div class=\"qf-mail\">\n<h2 class=\"qf-subject\">Paper &lt;jam&gt;</h2>"));
    }
}

// Previous and next follow the listing the page came from: its order and
// its selection, across its pages; a guest skips what a guest cannot open.
TEST(MessagePage, PreviousAndNextFollowTheListing) {
    Tracker t;
    // Two messages per listing page, so the six messages fill pages 0 to 2. Message n sits on page
    // (n-1)/2: 3 on page 1, 5 on page 2.
    add_bob(t, "messagespscreen=2&");
    for (int i = 1; i <= 6; ++i)
        t.put("incoming/" + std::to_string(i),
              "From: a@example.org\nSubject: " + std::string(i % 2 ? "odd" : "even") + "\n\nbody\n");
    // Private 3 is skipped for guests, so a guest's previous from 4 is 2 on page 0.
    t.put("incoming/3.private", "");
    struct Case {
        std::string query;
        bool guest;
        std::string shown;
    } cases[] = {
        {"id=4;user=bob", false,
         "<A HREF=\"/cgi-bin/quillfen/incoming?page=1;id=3;user=bob\">&larr; previous</A> &middot; 4 of 6 in "
         "<A HREF=\"/cgi-bin/quillfen/incoming?user=bob\">incoming</A> &middot; "
         "<A HREF=\"/cgi-bin/quillfen/incoming?page=2;id=5;user=bob\">next &rarr;</A>"},
        {"id=1;user=bob", false, "<span class=\"qf-off\">&larr; previous</span> &middot; 1 of 6"},
        {"id=4;user=bob;messagetype=3", false, "&middot; 4 of 6 in"},
        // under an expression the page searches nothing: the step is found when taken
        {"id=5;user=bob;expression=odd", false,
         "<A HREF=\"/cgi-bin/quillfen/incoming?go=previous;id=5;expression=odd;user=bob\">&larr; previous</A> "
         "&middot; in <A HREF=\"/cgi-bin/quillfen/incoming?expression=odd;user=bob\">incoming</A> &middot; "
         "<A HREF=\"/cgi-bin/quillfen/incoming?go=next;id=5;expression=odd;user=bob\">next &rarr;</A>"},
        {"id=2;user=bob;newestfirst=1", false,
         "<A HREF=\"/cgi-bin/quillfen/incoming?page=1;id=3;user=bob\">&larr; previous</A> &middot; 5 of 6"},
        {"id=4", true, "<A HREF=\"/cgi-bin/quillfen/incoming?page=0;id=2;user=guest\">&larr; previous</A>"},
    };
    for (const Case& c : cases) {
        std::string page = get(t, "/incoming", c.query, c.guest).out;
        EXPECT_TRUE(contains(page, c.shown)) << c.query << "\n" << page;
    }

    // Taking a step under an expression: one search, then 303 to the
    // neighbour, or past an end to the listing's page.  A message that no
    // longer passes the selection (2 is even) still has neighbours.
    struct Step {
        std::string query;
        bool guest;
        std::string location;
    } steps[] = {
        {"go=previous;id=5;expression=odd;user=bob", false, "?page=0;id=3;expression=odd;user=bob"},
        {"go=next;id=5;expression=odd;user=bob", false, "?page=1;expression=odd;user=bob"},
        {"go=previous;id=1;expression=odd;user=bob", false, "?page=0;expression=odd;user=bob"},
        {"go=next;id=2;expression=odd;user=bob", false, "?page=0;id=3;expression=odd;user=bob"},
        {"go=previous;id=2;expression=odd;user=bob", false, "?page=0;id=1;expression=odd;user=bob"},
        {"go=next;id=3;expression=odd;user=bob;newestfirst=1", false, "?page=1;id=1;expression=odd;user=bob"},
        {"go=previous;id=5;expression=odd", true, "?page=0;id=1;expression=odd;user=guest"},
    };
    for (const Step& s : steps) {
        std::string out = get(t, "/incoming", s.query, s.guest).out;
        EXPECT_EQ(status_of(out), 303) << s.query;
        EXPECT_EQ(header_line(out, "Location"), "/cgi-bin/quillfen/incoming" + s.location) << s.query;
    }
}

// A link made before a move still leads to the report; one to a report
// that is nowhere says so with 404; every fatal page carries a status that
// fits its cause, with the fatal page's text as it was.
TEST(Links, OutliveMovesAndAnswerWithFittingStatus) {
    Tracker t;
    add_bob(t);
    t.mkdir("closed");
    t.put("closed/2", "From: a@example.org\nSubject: moved on\n\nbody\n");
    t.put("incoming/3", "From: a@example.org\nSubject: here\n\nbody\n");
    t.put("incoming/5", "From: a@example.org\nSubject: secret\n\nbody\n");
    t.put("incoming/5.private", "");

    // Message 2 lies in closed, not incoming, so asking incoming for it redirects with 303 to the
    // same id under closed.
    RunResult moved = get(t, "/incoming", "id=2;user=bob");
    EXPECT_EQ(status_of(moved.out), 303);
    EXPECT_EQ(header_line(moved.out, "Location"), "/cgi-bin/quillfen/closed?id=2;user=bob");

    struct Case {
        std::string path, query;
        bool guest;
        int status;
        std::string shown;
    } cases[] = {
        {"/incoming", "id=3;user=bob", false, 200, "here - incoming/3 - Quillfen"},
        {"/incoming", "id=99;user=bob", false, 404, "<h2>There is no report 99 in incoming</h2>"},
        // a guest learns nothing of a private report, moved or not
        {"/closed", "id=5", true, 404, "<h2>There is no report 5 in closed</h2>"},
        {"", "report=99", true, 404, "<h2>There is no report 99</h2>"},
        {"", "findid=99;user=bob", false, 404, "error finding message 99"},
        {"", "findid=x;user=bob", false, 400, "invalid message id"},
        {"/incoming", "audit=1;auditid=98;user=bob", false, 404, "can't get info in view_audit"},
        {"/nowhere", "user=bob", false, 404, "can't change directory"},
        {"", "user=a", false, 400, "invalid username"},
        {"", "download=incoming/3.bin", true, 403, "guest download has been disabled"},
        {"", "user=bob;download=incoming/77.bin", false, 404, "unable to open file"},
        {"/incoming", "compose=3;user=bob;doquote=1;followup=4", false, 404, "can't load file in get_quote"},
    };
    for (const Case& c : cases) {
        RunResult r = get(t, c.path, c.query, c.guest);
        EXPECT_EQ(status_of(r.out), c.status) << c.query << "\n" << r.out;
        EXPECT_TRUE(contains(r.out, c.shown)) << c.query << "\n" << r.out;
    }
}

// "Send and move": the reply is filed and sent, the report moves, the trail
// has both, and the page shows the report where it now lies.
TEST(SendAndMove, FilesTheReplyAndMovesTheReport) {
    Tracker t;
    add_bob(t);
    t.mkdir("closed");
    t.put("incoming/12", "From: Ann <ann@example.org>\nSubject: crash\n\nit crashes\n");
    // The compose page offers a send-and-move choice; closed is the only directory listed.
    std::string compose = get(t, "/incoming", "compose=12;user=bob").out;
    EXPECT_TRUE(contains(compose, "<input type=submit name=sendmove Value=\"Send and move to\"><select "
                                  "name=sendmoveto>\n<option SELECTED value=\"closed\">closed\n</select>"))
        << compose;

    // Form fields: the "sendmove" button with "sendmoveto=closed" asks for the send and the move
    // in one post.
    RunResult r = post(t, "/incoming",
                       "id=12&from=Bob+%3Ctracker%40example.org%3E&to=ann%40example.org&subject=Re%3A+crash+(PR%2312)"
                       "&body=Fixed.&sendmove=Send+and+move+to&sendmoveto=closed&user=bob");
    EXPECT_TRUE(contains(r.out, "<b>Moved to closed.</b>")) << r.out;
    // The answer page already names the report under closed/12.
    EXPECT_EQ(title_of(r.out), "crash - closed/12 - Quillfen");
    EXPECT_TRUE(t.has("closed/12.reply.1"));
    EXPECT_FALSE(t.has("incoming/12"));
    std::string audit = t.get("closed/12.audit");
    EXPECT_TRUE(contains(audit, "sent reply 1")) << audit;
    EXPECT_TRUE(contains(audit, "moved from incoming to closed")) << audit;
    auto box = read_file(t.root / "mailbox");
    EXPECT_TRUE(box && contains(*box, "Fixed.")) << (box ? *box : "");
}

// The listing: the Subject leads to the report, and each row tells how
// long ago its conversation last moved.
TEST(Listing, SubjectLinksAndAgesShow) {
    Tracker t;
    add_bob(t);
    t.put("incoming/1", "From: a@example.org\nSubject: Paper jam\n\nbody\n");
    std::string page = get(t, "/incoming", "user=bob").out;
    // The subject cell links to the report with bob's user kept in the query.
    EXPECT_TRUE(contains(page, "<td><b><A HREF=\"/cgi-bin/quillfen/incoming?id=1;user=bob\">Paper jam</A></b>"));
    // A mail stored just now shows its age as "now".
    EXPECT_TRUE(contains(page, "<span class=\"qf-age\">now</span>"));
}

// Guests: with "guest notes = no" neither notes nor excerpts reach them;
// the directory of mail from machines is not theirs to see at all.
TEST(Guests, NotesAndMachineMailAreKeptFromThem) {
    for (bool notes : {true, false}) {
        SCOPED_TRACE(notes);
        // "automatic directory" names the directory of machine mail. Guest downloads are on, so
        // the refused download below is refused for that directory alone.
        Tracker t({"automatic directory = automatic", "guest download = yes",
                   std::string("guest notes = ") + (notes ? "yes" : "no")});
        t.mkdir("automatic");
        t.put("incoming/1", "From: a@example.org\nSubject: s\n\nbody\n");
        t.put("incoming/1.notes", "call Ada at +33 1 23\n");
        t.put("automatic/2", "From: MAILER-DAEMON@example.org\nSubject: out of office\n\naway\n");
        std::string listing = get(t, "/incoming", "", true).out;
        std::string view = get(t, "/incoming", "id=1", true).out;
        // With guest notes off, the notes text is gone from both the listing and the view, and so
        // is the Notes column heading.
        EXPECT_EQ(notes, contains(listing, "call Ada"));
        EXPECT_EQ(notes, contains(view, "call Ada"));
        EXPECT_EQ(notes, contains(listing, "<th><font color=\"#FFFF00\">Notes</font></th>"));

        std::string main = get(t, "", "", true).out;
        // The main page does not name the automatic directory for a guest. Each way to reach
        // message 2 gives 404, and a download gives none of its text.
        EXPECT_FALSE(contains(main, "automatic")) << main;
        EXPECT_EQ(status_of(get(t, "/automatic", "", true).out), 404);
        EXPECT_EQ(status_of(get(t, "", "report=2", true).out), 404);
        EXPECT_EQ(status_of(get(t, "", "findid=2", true).out), 404);
        EXPECT_EQ(status_of(get(t, "/incoming", "id=2", true).out), 404);
        EXPECT_FALSE(contains(get(t, "", "download=automatic/2.bin", true).out, "away"));
    }
    // Staff see both.
    Tracker t({"automatic directory = automatic", "guest notes = no"});
    add_bob(t);
    t.mkdir("automatic");
    t.put("automatic/2", "From: MAILER-DAEMON@example.org\nSubject: out of office\n\naway\n");
    EXPECT_TRUE(contains(get(t, "/automatic", "id=2;user=bob").out, "away"));
}

}  // namespace
}  // namespace qf::test
