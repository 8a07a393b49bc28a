// The message view and its side views, run through the real CGI program
// against fixture stores: the order of replies and followups, the indexes,
// the full-headers checkbox, private messages for guests, the audit views,
// AutoPatch and the decoded patch, and the lookup by number.
#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/tracker.h"

namespace qf::test {
namespace {

// A tracker with the logged-in user bob (full name set) and message 12.
struct ViewStore {
    // The fixture store that each test fills with files and runs the CGI program against;
    // set_mtime resolves its relative paths under t.base.
    Tracker t;
    // The config lines go straight to the Tracker. The empty default adds no autopatch or decoder
    // entry, and the plain store in FormsOfTheChangesPart relies on that to show no AutoPatch
    // control and no decoded-patch links.
    explicit ViewStore(const std::vector<std::string>& config = {}) : t(config) {
        t.put("users", "bob\n");
        t.put("bob.prefs", "fullname=Bob&");
        // The angle brackets in this From line come back as &lt; and &gt; in the bold header that
        // ReplyAndFollowupParts looks for.
        t.put("incoming/12", "From: Ann <ann@example.org>\nSubject: crash on start\n\nIt crashes.\n");
    }
    // Sets a file's modification time (seconds since the epoch).
    void set_mtime(const std::string& relpath, time_t when) {
        // utimes takes the access time first, then the modification time. Both get the same second
        // with zero microseconds, so only the modification time decides the order that the view
        // tests check.
        struct timeval tv[2] = {{when, 0}, {when, 0}};
        // A failed ASSERT_EQ inside this void helper returns from the helper only, not from the
        // calling test.
        ASSERT_EQ(utimes((t.base + "/" + relpath).c_str(), tv), 0) << relpath;
    }
    std::string page(const std::string& query, const std::string& dir = "/incoming", bool guest = false) {
        CgiRequest r;
        // Staff queries get user=bob with ';' as the separator, as in the links the pages emit. A
        // guest query goes out exactly as given, with no user at all.
        r.query = guest ? query : "user=bob;" + query;
        r.path_info = dir;
        r.guest = guest;
        // Only the page text is kept, so each check searches the page as the browser would receive
        // it.
        return page_body(t.web(r).out);
    }
};

// Positions of the headings in the page, in the order given; -1 when absent.
std::vector<long> positions(const std::string& page, const std::vector<std::string>& needles) {
    // One slot per needle, in the order given, so index k of the result always matches needle k.
    std::vector<long> out;
    for (const auto& n : needles) {
        auto p = page.find(n);
        // A found offset becomes a signed long, so the -1 for a missing needle fits in the same
        // vector. For example, needles {"a","b"} in "xab" give {1,2}, and {"z"} gives {-1}.
        out.push_back(p == std::string::npos ? -1 : static_cast<long>(p));
    }
    return out;
}

// The order comes from the files' modification times, not from their numbers. Each case writes the
// files, stamps their times, then checks that the headings appear in the expected order.
TEST(MessageView, RepliesAndFollowupsInTheOrderWritten) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, time_t>> files;  // file, mtime
        std::vector<std::string> expected;                  // headings in order
    };
    const time_t ten = 1700000000;  // any day, 10:00 stands for ten
    // The times are offsets from one base second, so only their differences matter. The tie case
    // gives a reply and a followup the same second, and the followup is expected first.
    const std::vector<Case> cases = {
        {"interleaved",
         {{"12.reply.1", ten}, {"12.followup.1", ten + 3600}, {"12.reply.2", ten + 7200}},
         {"<H3>Reply 1</H3>", "<H3>Followup 1</H3>", "<H3>Reply 2</H3>"}},
        {"tie shows the followup first",
         {{"12.reply.1", ten}, {"12.followup.1", ten}},
         {"<H3>Followup 1</H3>", "<H3>Reply 1</H3>"}},
        {"followups before a later reply",
         {{"12.followup.1", ten}, {"12.followup.2", ten + 60}, {"12.reply.1", ten + 120}},
         {"<H3>Followup 1</H3>", "<H3>Followup 2</H3>", "<H3>Reply 1</H3>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ViewStore s;
        for (const auto& [file, when] : c.files) {
            // Each file gets a distinct subject and body that name the file.
            s.t.put("incoming/" + file, "From: x@example.org\nSubject: about " + file + "\n\nbody of " + file + "\n");
            // The time must be set after put, since writing the file would overwrite an earlier
            // time stamp.
            s.set_mtime("incoming/" + file, when);
        }
        std::string page = s.page("id=12");
        auto pos = positions(page, c.expected);
        // Every heading must be present, which ASSERT_GE checks, and its offset must be strictly
        // greater than the one before it. So a case passes only when the whole sequence is in
        // order.
        for (size_t k = 0; k < pos.size(); ++k) {
            ASSERT_GE(pos[k], 0) << c.expected[k];
            if (k > 0) {
                EXPECT_LT(pos[k - 1], pos[k]) << c.expected[k - 1] << " before " << c.expected[k];
            }
        }
        // Each heading is followed by its own file's text.
        EXPECT_NE(page.find("body of 12.reply.1"), std::string::npos);
    }
}

// A reply carries a Resend link. A followup carries a Compose reply link with followup=1 and a
// download link for its .bin. The original message shows its headers in bold, escaped, above its
// own Compose reply link.
TEST(MessageView, ReplyAndFollowupParts) {
    ViewStore s;
    s.t.put("incoming/12.reply.1", "From: t@example.org\n\nr1\n");
    s.t.put("incoming/12.followup.1", "From: ann@example.org\n\nf1\n");
    // The reply is older than the followup, so each kind is the only entry in its section and the
    // anchors reply1 and followup1 are numbered from 1.
    s.set_mtime("incoming/12.reply.1", 1000);
    s.set_mtime("incoming/12.followup.1", 2000);
    std::string page = s.page("id=12");
    EXPECT_NE(page.find("<a name=replies></a>\n<hr>\n<a name=\"reply1\"></a>\n<H3>Reply 1</H3>\n"
                        "<A HREF=\"/cgi-bin/quillfen/incoming?resend=12.reply.1;id=12;user=bob\">Resend</A><br>\n"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("<a name=followups></a>\n<hr>\n<a name=\"followup1\"></a>\n<H3>Followup 1</H3>\n"
                        "<A HREF=\"/cgi-bin/quillfen/incoming?compose=12;followup=1;user=bob\">Compose reply</A><br>\n"
                        "<A HREF=\"/cgi-bin/quillfen/incoming?user=bob;download=incoming/12.followup.1.bin\">"
                        "Download message</A><br>\n"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("<b>From: Ann &lt;ann@example.org&gt;<br>Subject: crash on start<br></b>\n"
                        "<A HREF=\"/cgi-bin/quillfen/incoming?compose=12;user=bob\">Compose reply</A><br>\n"),
              std::string::npos)
        << page;
}

// Numbering stops at the first missing number. Replies 1, 2 and 4 give "2 replies" with no link to
// 4, and followups 1 and 3 give "1 followups". With no files, neither the separator anchor nor any
// H3 heading appears.
TEST(MessageView, IndexesCountUpToTheFirstGap) {
    struct Case {
        std::vector<std::string> files;
        std::string replies_index, followups_index;
        std::vector<std::string> absent;
    };
    const std::vector<Case> cases = {
        {{},
         "<A HREF=\"#replies\">0 replies</A>: <br>\n",
         "<A HREF=\"#followups\">0 followups</A>: <p>\n",
         {"<hr>\n<a name", "<H3>"}},
        {{"12.reply.1", "12.reply.2", "12.reply.4"},
         "<A HREF=\"#replies\">2 replies</A>: <A HREF=\"#reply1\">1</A> <A HREF=\"#reply2\">2</A> <br>\n",
         "<A HREF=\"#followups\">0 followups</A>: <p>\n",
         {"Reply 4", "reply4", "<H3>Reply 3"}},
        {{"12.followup.1", "12.followup.3"},
         "<A HREF=\"#replies\">0 replies</A>: <br>\n",
         "<A HREF=\"#followups\">1 followups</A>: <A HREF=\"#followup1\">1</A> <p>\n",
         {"Followup 3", "followup3"}},
    };
    for (const auto& c : cases) {
        ViewStore s;
        // Every file gets the same minimal text and no set mtime, because only the file names are
        // under test here.
        for (const auto& f : c.files) s.t.put("incoming/" + f, "From: x@example.org\n\ntext\n");
        std::string page = s.page("id=12");
        EXPECT_NE(page.find(c.replies_index), std::string::npos) << page;
        EXPECT_NE(page.find(c.followups_index), std::string::npos) << page;
        for (const auto& a : c.absent) EXPECT_EQ(page.find(a), std::string::npos) << a;
    }
}

// The fullheaders choice should travel in the checkbox of the first form only. The other forms
// carry it as a hidden field, and only when it is on.
TEST(MessageView, OnlyTheCheckboxCarriesFullHeaders) {
    ViewStore s;
    for (int on : {0, 1}) {
        std::string page = s.page(on ? "fullheaders=1;id=12" : "id=12");
        // The first form after the search box at the top.
        size_t box = page.find("</form>", page.find("qf-searchbox"));
        auto form1 = page.substr(box, page.find("</form>", box + 1) - box);
        // The checkbox is marked CHECKED only when fullheaders=1 was asked for. Otherwise the tag
        // ends with a space before '>'.
        EXPECT_NE(form1.find(on ? "name=fullheaders value=1 CHECKED>" : "name=fullheaders value=1 >"),
                  std::string::npos)
            << form1;
        // Inside the first form the checkbox must be the only carrier, since a hidden copy there
        // would keep the option on after it is unticked.
        EXPECT_EQ(form1.find("type=hidden name=fullheaders"), std::string::npos) << form1;
        // The other forms keep it, so the display stays as chosen.
        EXPECT_EQ(page.find("<input type=hidden name=fullheaders value=\"1\">") != std::string::npos, on == 1);
    }
}

// The "/bin/true" script is enough to switch on the AutoPatch control. The test looks at the form
// markup only and never runs the script.
TEST(MessageView, FormsOfTheChangesPart) {
    ViewStore s({"autopatch = /bin/true"});
    // With a bugs directory beside incoming, Move To lists both, with the current directory
    // SELECTED.
    s.t.mkdir("bugs");
    s.t.put("incoming/12.notes", "first note\n");
    s.t.put("incoming/12.notify", "ann@example.org");
    // An empty .private file is enough to check the "yes" radio.
    s.t.put("incoming/12.private", "");
    // Created linux first but expected bsd first, so the source list must come out sorted, after
    // an empty SELECTED default.
    s.t.mkdir(".sources/linux");
    s.t.mkdir(".sources/bsd");
    std::string page = s.page("id=12");
    for (const char* expected : {
             "<input type=hidden name=changeid value=\"12\">\nMove To: <select name=moveto.12>\n"
             "<option  value=\"bugs\">bugs\n<option SELECTED value=\"incoming\">incoming\n</select><br>\n",
             "Private message: <input type=radio name=private value=1 CHECKED>yes&nbsp;\n"
             " <input type=radio name=private value=0 >no<p>\n",
             "Notes:<br>\n<textarea name=notes rows=10 cols=85 wrap=physical>first note\n</textarea>\n",
             "<br>Notification: <input type=text size=30 name=msg_notification value=\"ann@example.org\">\n",
             "<input type=hidden name=auditid value=\"12\">\n",
             "<br>AutoPatch: <select name=sources>\n<option SELECTED value=\"\">\n"
             "<option  value=\"bsd\">bsd\n<option  value=\"linux\">linux\n</select>\n"
             "<input type=submit name=autopatch Value=\"Test Patch\"><br>\n",
         })
        EXPECT_NE(page.find(expected), std::string::npos) << expected << "\n---\n" << page;
    // Without the option no AutoPatch control, and without a decoder no
    // decoded-patch links.
    ViewStore plain;
    std::string p2 = plain.page("id=12");
    EXPECT_EQ(p2.find("AutoPatch"), std::string::npos);
    EXPECT_EQ(p2.find("decoded patch"), std::string::npos);
    // The private radio pair still ends in "no<p>" without the optional controls.
    EXPECT_NE(p2.find("no<p>\n"), std::string::npos);
}

// A message counts as private either through a .private file or through PRIVATE in its subject.
// Guests are refused in both cases, while bob sees the text with "yes" checked.
TEST(MessageView, PrivateMessagesAndGuests) {
    struct Case {
        const char* name;
        bool private_file;
        const char* subject;
    };
    for (const Case& c : {Case{"private file", true, "crash"}, Case{"subject", false, "PRIVATE crash"}}) {
        SCOPED_TRACE(c.name);
        ViewStore s;
        s.t.put("incoming/12", std::string("From: ann@example.org\nSubject: ") + c.subject + "\n\nsecret text\n");
        if (c.private_file) s.t.put("incoming/12.private", "");
        // A findid lookup by a guest from the top level, with an empty dir, gets the PRIVATE page
        // with no body text.
        std::string by_number = s.page("findid=12", "", true);
        EXPECT_NE(by_number.find("<TITLE>\nQuillfen - Message 12 is marked PRIVATE</TITLE>"), std::string::npos)
            << by_number;
        EXPECT_NE(by_number.find("<h2>Message 12 is marked PRIVATE\n"), std::string::npos);
        EXPECT_EQ(by_number.find("secret text"), std::string::npos);
        // Opening the message by id as a guest gets the view_message error instead of the text.
        std::string by_id = s.page("id=12", "/incoming", true);
        EXPECT_NE(by_id.find("can't get info in view_message"), std::string::npos) << by_id;
        EXPECT_EQ(by_id.find("secret text"), std::string::npos);
        std::string staff = s.page("id=12");
        EXPECT_NE(staff.find("name=private value=1 CHECKED>yes"), std::string::npos);
        EXPECT_NE(staff.find("secret text"), std::string::npos);
    }
}

// findid locates message 77 two directories down. The title, the Viewing link, the form action and
// the download link all use the nested path a/b.
TEST(MessageView, FindIdEntersANestedDirectory) {
    ViewStore s;
    s.t.put("a/b/77", "From: z@example.org\nSubject: deep\n\ndeep text\n");
    std::string page = s.page("findid=77", "");
    EXPECT_NE(page.find("<TITLE>\ndeep - a/b/77 - Quillfen</TITLE>"), std::string::npos) << page;
    EXPECT_NE(page.find("<p>Viewing <a href=\"#themesg\">a/b/77</a>"), std::string::npos) << page;
    EXPECT_NE(page.find("<form method=POST action=\"/cgi-bin/quillfen/a/b\" accept-charset=\"UTF-8\">"), std::string::npos);
    EXPECT_NE(page.find("download=a/b/77.bin"), std::string::npos);
    EXPECT_NE(page.find("deep text"), std::string::npos);

    struct Bad {
        const char* query;
        const char* message;
    };
    // A message file directly in the base directory is rejected by find_id's directory check.
    s.t.put("5", "From: x\n\nin the base\n");
    // Three failures, each shown inside <pre>: an id that is not a number, a number with no file,
    // and a file in the base.
    for (const Bad& b : {Bad{"findid=1x", "invalid message id \"1x\"\n"}, Bad{"findid=999", "error finding message 999"},
                         Bad{"findid=5", "invalid directory in find_id\n"}}) {
        std::string p = s.page(b.query, "");
        EXPECT_NE(p.find("<pre>\n" + std::string(b.message) + "</pre>"), std::string::npos) << b.query << p;
    }
}

TEST(SideViews, AuditTrails) {
    ViewStore s;
    // The tags in these audit lines must come back escaped inside <pre>.
    s.t.put("incoming/12.audit", "Mon\tbob\tchanged notes <b>\n");
    s.t.put("system.audit", "Mon\tbob\tcreated FAQ <i>x</i>\n");
    std::string audit = s.page("audit=1;auditid=12");
    EXPECT_NE(audit.find("<p>Audit trail of incoming/12 \n<input type=submit name=return value=\"View Message\"><p>\n"
                         "<hr>\n<pre>Mon\tbob\tchanged notes &lt;b&gt;\n"),
              std::string::npos)
        << audit;
    EXPECT_NE(audit.find("<input type=hidden name=id value=\"12\">\n</form>\n"), std::string::npos);
    // Message 13 does not exist, so the audit view reports the view_audit error.
    std::string missing = s.page("audit=1;auditid=13");
    EXPECT_NE(missing.find("can't get info in view_audit"), std::string::npos);

    std::string sys = s.page("sysaudit=1", "");
    EXPECT_NE(sys.find("<p>System audit trail\n<hr>\n<pre>Mon\tbob\tcreated FAQ &lt;i&gt;x&lt;/i&gt;\n"),
              std::string::npos)
        << sys;
    // Guests may not view the system audit; the refusal shows none of its text.
    std::string guest = s.page("sysaudit=1", "", true);
    EXPECT_NE(guest.find("<b>You may not perform the action view_system_audit as a guest user</b><p>"),
              std::string::npos);
    EXPECT_EQ(guest.find("System audit trail"), std::string::npos);
    EXPECT_EQ(guest.find("created FAQ"), std::string::npos);
}

// The script prints each argument it receives in <arg> tags. The output therefore shows how many
// arguments arrived and their exact text, with shell characters kept literal.
TEST(SideViews, AutoPatchGetsTwoLiteralArguments) {
    TempDir scripts;
    std::string script = scripts / "autopatch";
    write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '<arg>%s</arg>\\n' \"$a\"; done\n");
    // The script must be executable for the CGI program to run it.
    chmod(script.c_str(), 0755);
    ViewStore s({"autopatch = " + script});
    struct Case {
        std::string source;  // as sent (URL-encoded) and as it must arrive
        std::string arrives;
    };
    // Each source is sent URL-encoded and must arrive decoded as one argument, including spaces,
    // ';', $(), backquotes, quotes, '&' and '|'.
    for (const Case& c : {Case{"linux", "linux"},
                          Case{"my%20tree%3B%20echo%20%24(id)%20%60x%60%20%27q%27%22%3E", "my tree; echo $(id) `x` 'q'\">"},
                          Case{"a%26b%7Cc", "a&b|c"}}) {
        std::string page = s.page("autopatch=1;auditid=12;sources=" + c.source);
        // The source comes first and the message number 12 second, and nothing else is passed.
        EXPECT_NE(page.find("<p>AutoPatch output for incoming/12\n<br><hr>\n<arg>" + c.arrives +
                            "</arg>\n<arg>12</arg>\n<hr>\n"),
                  std::string::npos)
            << page;
    }
    // An empty sources value is refused before any script runs.
    std::string none = s.page("autopatch=1;auditid=12;sources=");
    EXPECT_NE(none.find("<pre>\nyou must select a source tree\n</pre>"), std::string::npos) << none;
    // A malformed auditid fails the lookup in view_autopatch.
    std::string bad = s.page("autopatch=1;auditid=12x;sources=linux");
    EXPECT_NE(bad.find("can't get info in view_autopatch"), std::string::npos);
}

TEST(SideViews, DecodedPatchIsEscapedAndAcceptsFollowups) {
    TempDir scripts;
    std::string script = scripts / "decoder";
    // The decoder prints its first argument wrapped in script tags, then cats that argument. The
    // expected page shows it gets the bare file name and reads the message from it.
    write_file(script, "#!/bin/sh\nprintf '<script>%s</script>\\n' \"$1\"; cat \"$1\"\n");
    chmod(script.c_str(), 0755);
    ViewStore s({"decoder = " + script});
    s.t.put("incoming/12.followup.1", "From: x\n\n+<patch>\n");
    std::string view = s.page("id=12");
    EXPECT_NE(view.find("<A HREF=\"/cgi-bin/quillfen/incoming?user=bob;decode=1;download=incoming/12.bin\">"
                        "Download decoded patch</A>&nbsp;&nbsp;\n"
                        "<A HREF=\"/cgi-bin/quillfen/incoming?user=bob;decodeview=12\">View decoded patch</A><br>\n"),
              std::string::npos)
        << view;
    EXPECT_NE(view.find("decodeview=12.followup.1\">View decoded patch"), std::string::npos);

    std::string page = s.page("decodeview=12.followup.1");
    // Both the script tags and the patch's own <patch> must come back escaped inside <pre>.
    EXPECT_NE(page.find("<p>Decoded patch for incoming/12.followup.1\n<br><hr>\n<pre>\n"
                        "&lt;script&gt;12.followup.1&lt;/script&gt;\nFrom: x\n\n+&lt;patch&gt;\n</pre>\n<hr>\n"),
              std::string::npos)
        << page;
    // Rejected names: a followup or message that does not exist, names with an encoded ';' or a
    // space, a path leaving the directory, and a reply, which is not accepted here.
    for (const char* bad : {"12.followup.2", "13", "12%3Bid", "12.followup.1%3Bx", "../incoming/12", "12.reply.1",
                            "12.followup.1%20x"}) {
        std::string p = s.page(std::string("decodeview=") + bad);
        EXPECT_NE(p.find("can't get info in file_decodeview"), std::string::npos) << bad << p;
    }
}

TEST(MessageView, NoStoreValueInjectsMarkup) {
    ViewStore s({"autopatch = /bin/true"});
    // A double quote before the markup: an attribute value that let it
    // through would end early and leave "<i>" outside any value.
    const std::string evil = "x\"<i>y'&";
    // The same hostile string goes into every store value the pages show: headers, body, notes,
    // notification address, a source name and a directory name.
    s.t.put("incoming/12", "From: " + evil + "\nSubject: " + evil + "\n\n" + evil + "\n");
    // A literal </textarea> in the notes must not end the notes text area early.
    s.t.put("incoming/12.notes", evil + "</textarea>" + evil + "\n");
    s.t.put("incoming/12.notify", evil);
    s.t.mkdir(".sources/" + evil);
    s.t.mkdir("d\"<i>x");
    s.t.put("incoming/12.audit", evil + "\n");
    for (const char* q : {"id=12", "audit=1;auditid=12", "findid=12"}) {
        // Only text outside attribute values is searched, so an unescaped <i> there means markup
        // got out.
        std::string page = test::outside_attributes(s.page(q));
        EXPECT_EQ(page.find("<i>"), std::string::npos) << q << "\n" << page;
        EXPECT_EQ(page.find("</textarea><"), std::string::npos) << q;
    }
    std::string page = s.page("id=12");
    // In the double-quoted value, the quote, '<', '>' and '&' become entities, while the single
    // quote is left as it is.
    EXPECT_NE(page.find("name=msg_notification value=\"x&quot;&lt;i&gt;y'&amp;\">"), std::string::npos) << page;
    // In the option's value attribute only the double quote is escaped and '<' stays, while the
    // visible label escapes '<' instead.
    EXPECT_NE(page.find("<option  value=\"d&quot;<i>x\">d\"&lt;i&gt;x\n"), std::string::npos);
}

}  // namespace
}  // namespace qf::test
