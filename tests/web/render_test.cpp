// The shared text renderers: a stored mail shown as HTML (header block,
// links, the size cut), quoting for replies, text areas and notes excerpts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/support/support.h"
#include "web/web.h"

namespace qf {
namespace {

using test::capture_stdout;

// Each test gets a fresh temporary directory, a fatal handler that throws instead of exiting, and
// freshly reset global prefs and view settings. Tests below change fields of those globals, and
// the globals outlive a single test.
class RenderTest : public ::testing::Test {
protected:
    test::TempDir dir;
    void SetUp() override {
        test::install_throwing_fatal();
        prefs = Preferences{};
        view = ViewState{};
    }
    // Writes the mail to the file "17" in the temporary directory and returns what display_email
    // printed. Each call overwrites that same file, so one test can show several mails in turn.
    std::string show(const std::string& mail) {
        test::write_file(dir / "17", mail);
        return capture_stdout([&] { display_email(dir / "17"); });
    }
};

TEST_F(RenderTest, ShowsChosenHeadersInMailOrderThenTheBody) {
    std::string mail =
        "Subject: Crash on start\n"
        "X-Mailer: Foo\n"
        "FROM: ann@example.org\n"
        "To : not shown\n"
        "Cc: bob@example.org,\n"
        " folded@example.org\n"
        "Date: today\n"
        "\n"
        "It crashes <always>.\n";
    // Only Subject, FROM (the name matched without regard to case), Cc and Date reach the bold
    // block, in the mail's own order. "To :" with a space before the colon is left out, and so is
    // the folded continuation of Cc. The body is HTML-escaped.
    EXPECT_EQ(show(mail),
              "<b><pre>Subject: Crash on start\n"
              "FROM: ann@example.org\n"
              "Cc: bob@example.org,\n"
              "Date: today\n"
              "</pre></b>\n"
              "<pre>It crashes &lt;always&gt;.\n</pre>\n");
}

TEST_F(RenderTest, FullHeadersShowTheWholeMailAsBody) {
    // With fullheaders set there is no bold header block: the whole file, headers included, is one
    // escaped pre block with link detection applied.
    view.fullheaders = 1;
    EXPECT_EQ(show("X-Mailer: Foo\nSubject: s\n\nsee http://a.org\n"),
              "<pre>X-Mailer: Foo\nSubject: s\n\nsee <A HREF=\"http://a.org\">http://a.org</A>\n</pre>\n");
}

TEST_F(RenderTest, MailWithoutEmptyLine) {
    // Ending with a line feed: everything is header, the body is empty.
    EXPECT_EQ(show("Subject: s\nfree text\n"),
              "<b><pre>Subject: s\n</pre></b>\n<pre>\nWarning: no body text for this message\n</pre>\n");
    // Without the final line feed the last line is the body.
    EXPECT_EQ(show("Subject: s\nfree text"), "<b><pre>Subject: s\n</pre></b>\n<pre>free text</pre>\n");
}

TEST_F(RenderTest, LinkDetection) {
    struct Case {
        const char* body;
        const char* shown;
    } cases[] = {
        {"see http://a.org/x.", "see <A HREF=\"http://a.org/x\">http://a.org/x</A>."},
        // Trailing punctuation is the sentence's, however much of it.
        {"see ftp://a.org..", "see <A HREF=\"ftp://a.org\">ftp://a.org</A>.."},
        {"<mailto:ann@b.org>", "&lt;<A HREF=\"mailto:ann@b.org\">mailto:ann@b.org</A>&gt;"},
        {"HTTP://a.org", "HTTP://a.org"},
        {"https:// x", "<A HREF=\"https://\">https://</A> x"},
        // A quote ends a link, so it can never leave its attribute.
        {"http://q.org/a\"onclick=x", "<A HREF=\"http://q.org/a\">http://q.org/a</A>\"onclick=x"},
        {"http://q.org/?a=1&b=<c>", "<A HREF=\"http://q.org/?a=1&amp;b=\">http://q.org/?a=1&amp;b=</A>&lt;c&gt;"},
    };
    // fullheaders makes the output just the body string inside pre tags, with no header parsing to
    // account for.
    view.fullheaders = 1;
    for (const Case& c : cases) {
        EXPECT_EQ(show(c.body), std::string("<pre>") + c.shown + "</pre>\n") << c.body;
    }
}

TEST_F(RenderTest, LongBodyIsCutWithFullMessageButton) {
    std::string body(6000, 'x');
    // 6000 characters with a line feed at positions 79, 159, … 5999: 75 lines of 79 'x' each.
    for (size_t i = 79; i < body.size(); i += 80) body[i] = '\n';
    std::string out = show("Subject: s\n\n" + body);
    // The default size limit cuts the text to its first 5000 characters. The notice reports 6000,
    // the body's length, not the length of the whole file.
    EXPECT_NE(out.find("<pre>" + body.substr(0, 5000) + "</pre>\n"), std::string::npos);
    EXPECT_NE(out.find("<br><b>Message of length 6000 truncated</b> <input type=submit name=fullmessage "
                       "value=\"Full Message\"><br>\n"),
              std::string::npos);

    // A limit of 0 turns the cut off, so the full 6000 characters appear and no notice is printed.
    prefs.maxmessagesize = 0;  // what "fullmessage" sets
    out = show("Subject: s\n\n" + body);
    EXPECT_NE(out.find("<pre>" + body + "</pre>\n"), std::string::npos);
    EXPECT_EQ(out.find("truncated"), std::string::npos);

    // Escaping lengthens the text: under the limit raw, over it escaped.
    prefs.maxmessagesize = 5000;
    std::string angles;
    // 60 lines of 79 '<' plus a line feed is 4800 raw characters. Escaped, each '<' becomes
    // "&lt;": 60 × (79 × 4 + 1) = 19020. The reported 19020 shows that the limit is checked
    // against the escaped text.
    for (int i = 0; i < 60; ++i) angles += std::string(79, '<') + "\n";
    out = show("Subject: s\n\n" + angles);
    EXPECT_NE(out.find("Message of length 19020 truncated"), std::string::npos);
}

TEST_F(RenderTest, TextFontWrapsBothBlocksOnlyWhenSafe) {
    // An accepted textfont value goes inside a font tag in both the header block and the body
    // block.
    prefs.textfont = "face=\"Courier New\" size=2";
    EXPECT_EQ(show("Subject: s\n\nbody\n"),
              "<b><pre><font face=\"Courier New\" size=2>Subject: s\n</font></pre></b>\n"
              "<pre><font face=\"Courier New\" size=2>body\n</font></pre>\n");
    // This value is refused, and both blocks come out bare, with no font tags at all.
    prefs.textfont = "onmouseover=alert(1)";
    EXPECT_EQ(show("Subject: s\n\nbody\n"), "<b><pre>Subject: s\n</pre></b>\n<pre>body\n</pre>\n");
}

TEST_F(RenderTest, MissingOrEmptyFilePrintsNothing) {
    // A missing file and an empty file both print nothing, not even empty pre blocks.
    EXPECT_EQ(capture_stdout([&] { display_email(dir / "missing"); }), "");
    EXPECT_EQ(show(""), "");
}

TEST(QuoteEmail, QuotesTheBody) {
    // The result starts with "\n> ". A later line already starting with '>' gets only one more
    // '>', other lines get "> ", and the empty line gets "> ". The trailing line feed leaves a
    // final "> ".
    EXPECT_EQ(quote_email("Subject: s\n\nline1\n>old\n\nline2\n"), "\n> line1\n>>old\n> \n> line2\n> ");
    // The first line always gets "> ", even when already quoted.
    EXPECT_EQ(quote_email("Subject: s\n\n>first\nnext"), "\n> >first\n> next");
    // No empty line: all of it is quoted, headers included.
    EXPECT_EQ(quote_email("Subject: s\nbody"), "\n> Subject: s\n> body");
}

TEST(QuoteEmail, WrapsLongLinesBeforeQuoting) {
    std::string words;
    // The 20 words take 10 × 6 + 10 × 7 = 130 characters on one line. The leading "\n\n" makes the
    // header part empty, so this line is the whole body.
    for (int i = 0; i < 20; ++i) words += "word" + std::to_string(i) + " ";
    std::string quoted = quote_email("\n\n" + words);
    EXPECT_EQ(quoted.rfind("\n> ", 0), 0u);
    // At least two line feeds: the leading one plus at least one from wrapping.
    EXPECT_GE(std::count(quoted.begin(), quoted.end(), '\n'), 2);
    // Checks every line, including the last one, which has no line feed, against the 83-character
    // bound.
    for (size_t start = 0, nl; start < quoted.size(); start = nl + 1) {
        nl = quoted.find('\n', start);
        if (nl == std::string::npos) nl = quoted.size();
        EXPECT_LE(nl - start, 83u);
    }
}

TEST(PrintTextarea, EditFontOnlyWhenSafe) {
    prefs = Preferences{};
    // The content is printed exactly as given, "&" included, so escaping is left to the caller.
    EXPECT_EQ(capture_stdout([] { print_textarea("notes", 10, 85, "a & b"); }),
              "<textarea name=notes rows=10 cols=85 wrap=physical>a & b</textarea>\n");
    prefs.editfont = "color=#ff0000";
    // An accepted editfont wraps the text area in a font tag, which closes after the text area's
    // line feed.
    EXPECT_EQ(capture_stdout([] { print_textarea("body", 2, 3, ""); }),
              "<font color=#ff0000><textarea name=body rows=2 cols=3 wrap=physical></textarea>\n</font>");
    // A value the function refuses prints the bare text area, with no font tag.
    prefs.editfont = "color=red><script>";
    EXPECT_EQ(capture_stdout([] { print_textarea("body", 2, 3, ""); }),
              "<textarea name=body rows=2 cols=3 wrap=physical></textarea>\n");
}

// By default the excerpt shows three lines, each followed by "<br>". A bold "..." line is added
// whenever more text follows, even a fourth line with no line feed. A last line without a line
// feed ends in a plain "\n". Empty text and a null pointer both print "none".
TEST(NotesExcerpt, ShowsTheFirstLines) {
    prefs = Preferences{};
    struct Case {
        const char* notes;  // null: no notes file
        const char* shown;
    } cases[] = {
        {"a\nb\nc\nd\ne\n", "a<br>\nb<br>\nc<br>\n<b>...</b><br>\n"},
        {"a\nb", "a<br>\nb\n"},
        {"a\nb\nc\n", "a<br>\nb<br>\nc<br>\n"},
        {"a\nb\nc\nd", "a<br>\nb<br>\nc<br>\n<b>...</b><br>\n"},
        {"", "none\n"},
        {nullptr, "none\n"},
    };
    for (const Case& c : cases) {
        // The text is kept in a local so that its address stays valid inside the lambda. The null
        // case passes nullptr instead.
        std::string text = c.notes ? c.notes : "";
        std::string out = capture_stdout([&] { print_notes_excerpt(c.notes ? &text : nullptr); });
        EXPECT_EQ(out, c.shown) << (c.notes ? c.notes : "(null)");
    }
    // noteslines sets how many lines the excerpt shows. Here one line, then "..." because "b"
    // follows.
    prefs.noteslines = 1;
    std::string text = "a\nb\n";
    EXPECT_EQ(capture_stdout([&] { print_notes_excerpt(&text); }), "a<br>\n<b>...</b><br>\n");
}

}  // namespace
}  // namespace qf
