// The MIME reader program through its bridge: which text a mail shows
// (parts chosen, charsets, HTML as text, nested messages), which parts are
// attachments, and the quote built from the decoded text.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/mail/mime.h"
#include "tests/support/support.h"
#include "web/web.h"

namespace qf {
namespace {

// Each test starts from the same reader setup: a fatal error throws instead of ending the process,
// the reader is the quillfen-mime program built in QF_BIN_DIR, and the shared prefs and view state
// are reset, so a test that points the reader elsewhere or sets fullheaders does not leak into the
// next one.
class MimeReader : public ::testing::Test {
protected:
    void SetUp() override {
        test::install_throwing_fatal();
        set_mime_program(std::string(QF_BIN_DIR) + "/quillfen-mime");
        prefs = Preferences{};
        view = ViewState{};
    }
};

// Wraps each part between lines of the fixed boundary "=b=", so {"A"} gives the headers, then
// "--=b=\nA\n--=b=--\n"; a part must not itself contain the line "--=b=".
std::string multipart(const std::string& type, const std::vector<std::string>& parts) {
    std::string mail = "From: a@example.org\nSubject: s\nMIME-Version: 1.0\nContent-Type: " + type +
                       "; boundary=\"=b=\"\n\n";
    for (const auto& p : parts) mail += "--=b=\n" + p + "\n";
    return mail + "--=b=--\n";
}

TEST_F(MimeReader, ShowsTheReadableText) {
    struct Case {
        const char* name;
        std::string mail;
        std::vector<std::string> shown;
        std::vector<std::string> hidden;
        // Counts the parts the reader lists apart from the text: in the nested case the inline
        // log.txt and the PDF make 2, while the alternative inside them is read as body text.
        size_t attachments;
    } cases[] = {
        {"declared charset converted",
         "From: a@b\nContent-Type: text/plain; charset=koi8-r\nContent-Transfer-Encoding: 8bit\n\n\xF0\xD2\xC9\xD7\xC5\xD4\n",
         {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"}, {}, 0},
        {"undeclared 8-bit", "From: a@b\n\n\xC4rger\n", {"\xC3\x84rger"}, {}, 0},
        {"html rendered as text",
         "From: a@b\nContent-Type: text/html\n\n<HTML><HEAD><TITLE>t</TITLE></HEAD><BODY>a<BR>b<P>c &lt;d&gt; &#252; "
         "&#x2713;<!-- hidden --><SCRIPT>x()</SCRIPT><ul><li>one<li>two</ul><pre>  kept  as is</pre></BODY></HTML>\n",
         {"a\nb\n\nc <d> \xC3\xBC \xE2\x9C\x93", "* one\n* two", "  kept  as is"},
         {"hidden", "x()", "<BR>", "TITLE"}, 0},
        {"many ampersands, entities near them only",
         "From: a@b\nContent-Type: text/html\n\n<p>" + std::string(200000, '&') + " AT&T;&amp x;&amp;y&#33;\n",
         {std::string(200000, '&') + " AT&T;&amp x;&y!"}, {}, 0},
        {"alternative prefers plain text",
         multipart("multipart/alternative", {"Content-Type: text/html\n\n<p>HTML version</p>",
                                             "Content-Type: text/plain\n\nplain version"}),
         {"plain version"}, {"HTML version"}, 0},
        {"alternative nested in mixed, with an inline text attachment",
         multipart("multipart/mixed",
                   {"Content-Type: multipart/alternative; boundary=in\n\n--in\nContent-Type: text/plain\n\nbody "
                    "text\n--in\nContent-Type: text/html\n\n<p>body</p>\n--in--",
                    "Content-Type: text/plain; name=log.txt\nContent-Disposition: inline; filename=log.txt\n\nlog "
                    "line",
                    "Content-Type: application/pdf\nContent-Transfer-Encoding: base64\n\nJVBERi0=\n"}),
         {"body text", "log line"}, {"<p>"}, 2},
        {"encrypted mail is listed, not shown",
         multipart("multipart/encrypted; protocol=\"application/pgp-encrypted\"",
                   {"Content-Type: application/pgp-encrypted\n\nVersion: 1",
                    "Content-Type: application/octet-stream\n\n-----BEGIN PGP MESSAGE-----\nhQ\n-----END PGP "
                    "MESSAGE-----"}),
         {}, {"BEGIN PGP MESSAGE"}, 2},
    };
    // Each case needs render_mime to give a rendering, which it does only when the reader program
    // ran and answered; shown strings are searched in the text, hidden ones must be absent.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<MimeRendering> r = render_mime(c.mail);
        ASSERT_TRUE(r);
        for (const auto& s : c.shown) EXPECT_NE(r->text.find(s), std::string::npos) << s << "\n" << r->text;
        for (const auto& s : c.hidden) EXPECT_EQ(r->text.find(s), std::string::npos) << s << "\n" << r->text;
        EXPECT_EQ(r->attachments.size(), c.attachments);
    }
}

TEST_F(MimeReader, AttachmentNamesAndTypes) {
    std::string mail = multipart(
        "multipart/mixed",
        {"Content-Type: text/plain\n\nsee attached",
         "Content-Type: image/png\nContent-Disposition: attachment;\n filename*=UTF-8''%C3%9Cbersicht%20%E2%9C%93.png\n"
         "Content-Transfer-Encoding: base64\n\niVBORw0KGgo=",
         "Content-Type: application/x-evil\tx\nContent-Disposition: attachment; filename=\"a\tb\"\n\nzz"});
    std::optional<MimeRendering> r = render_mime(mail);
    ASSERT_TRUE(r);
    // The plain-text first part is the body, so only the PNG and the x-evil part are attachments,
    // numbered from 1.
    ASSERT_EQ(r->attachments.size(), 2u);
    EXPECT_EQ(r->attachments[0].number, 1);
    // The RFC 2231 filename* form is percent-decoded from its UTF-8 bytes, so %C3%9C becomes a
    // single character.
    EXPECT_EQ(r->attachments[0].filename, "\xC3\x9C" "bersicht \xE2\x9C\x93.png");
    EXPECT_EQ(r->attachments[0].type, "image/png");
    // The size is that of the decoded bytes: the 12 base64 characters with one '=' of padding give
    // 9 bytes less 1, so 8.
    EXPECT_EQ(r->attachments[0].size, 8);
    EXPECT_EQ(r->attachments[1].number, 2);
    // The tab in the quoted filename must not survive into the name shown or sent in a header.
    EXPECT_EQ(r->attachments[1].filename.find('\t'), std::string::npos);
}

TEST_F(MimeReader, WithoutTheProgramTheMailShowsAsStored) {
    // With a reader path that cannot be run, render_mime gives nothing, and display_email falls
    // back to the file as stored, so the quoted-printable text shows still encoded.
    set_mime_program("/nonexistent/quillfen-mime");
    EXPECT_FALSE(render_mime("From: a@b\nSubject: =?UTF-8?Q?x?=\n\nbody\n"));
    test::TempDir dir;
    test::write_file(dir / "17", "From: a@b\nContent-Transfer-Encoding: quoted-printable\n\nGr=C3=BC=C3=9Fe\n");
    std::string page = test::capture_stdout([&] { display_email(dir / "17"); });
    EXPECT_NE(page.find("Gr=C3=BC=C3=9Fe"), std::string::npos);
}

// A reader stuck in a slow path of the parser is ended by its processor
// limit; it runs with no core file either.  A stand-in reader records the
// limits it was started with and fails, so the mail shows as stored.
TEST_F(MimeReader, ReaderRunsWithABoundedProcessorShare) {
    test::TempDir dir;
    std::string script = dir / "reader";
    test::write_file(script, "#!/bin/sh\nexec /bin/cat /proc/self/limits > " + (dir / "limits") + "\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    set_mime_program(script);
    EXPECT_FALSE(render_mime("From: a@b\nSubject: =?UTF-8?Q?x?=\n\nbody\n"));
    std::string limits = test::read_file(dir / "limits").value_or("");
    // In the Linux /proc limits table the columns are soft then hard limit: 10 and 11 seconds of
    // processor time, and no core file.
    EXPECT_NE(limits.find("Max cpu time              10                   11"), std::string::npos) << limits;
    EXPECT_NE(limits.find("Max core file size        0                    0"), std::string::npos) << limits;
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_NE(limits.find("Max address space         268435456            268435456"), std::string::npos) << limits;
#endif
}

// Hostile structure costs what a thousand parts or 32 levels cost: the
// reader reads up to there, and says the rest is only in the download.
TEST_F(MimeReader, ReadsUpToItsLimitsAndSaysSo) {
    // One text part followed by 300000 bare boundary lines, each an empty part, far more parts
    // than the reader takes.
    std::string many = "From: a@b\nSubject: many\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"
                       "--b\nContent-Type: text/plain\n\nfirst part text\n";
    for (int i = 0; i < 300000; ++i) many += "--b\n";
    // Level i holds a text part "level i" and then opens a multipart with boundary d i, so 39
    // levels nest one inside the next.
    std::string deep = "From: a@b\nSubject: deep\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=d0\n\n";
    for (int i = 1; i < 40; ++i)
        deep += "--d" + std::to_string(i - 1) + "\nContent-Type: text/plain\n\nlevel " + std::to_string(i) +
                "\n--d" + std::to_string(i - 1) + "\nContent-Type: multipart/mixed; boundary=d" + std::to_string(i) + "\n\n";
    std::string fine = multipart("multipart/mixed", {"Content-Type: text/plain\n\nonly text"});
    struct Case {
        std::string mail;
        bool incomplete;
        std::string shown, hidden;
    } cases[] = {
        {many, true, "first part text", ""},
        {deep, true, "level 30", "level 34"},
        {fine, false, "only text", ""},
    };
    for (const Case& c : cases) {
        std::optional<MimeRendering> r = render_mime(c.mail);
        // On failure mime_reader_problem supplies the reader's own account of what went wrong.
        ASSERT_TRUE(r) << mime_reader_problem();
        EXPECT_EQ(r->incomplete, c.incomplete);
        EXPECT_NE(r->text.find(c.shown), std::string::npos) << r->text.substr(0, 2000);
        if (!c.hidden.empty()) {
            EXPECT_EQ(r->text.find(c.hidden), std::string::npos);
        }
        // However many parts the mail has, the listed attachments stop near the thousand-part
        // limit.
        EXPECT_LE(r->attachments.size(), 1001u);
    }
}

// The page of a mail of 1.3 million empty parts (9.1 MB) shows what the
// reader read and says the rest is in the download.
TEST_F(MimeReader, PageOfAMillionPartsSaysTheRestIsInTheDownload) {
    test::TempDir dir;
    // Each empty part is the 7 bytes "--xyz\n\n", so 1.3 million of them make about 9.1 MB; the
    // reserve keeps the appends from reallocating again and again.
    std::string mail = "From: a@b\nSubject: parts\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=xyz\n\n"
                       "--xyz\nContent-Type: text/plain\n\nthe first part\n";
    mail.reserve(9200000);
    for (int i = 0; i < 1300000; ++i) mail += "--xyz\n\n";
    test::write_file(dir / "17", mail);
    // The cache directory is set empty, as BigMailRenderingIsKept leaves it when it ends.
    set_mime_cache_directory("");
    std::string page = test::capture_stdout([&] { display_email(dir / "17"); });
    EXPECT_NE(page.find("the first part"), std::string::npos);
    EXPECT_NE(page.find("<p><b>This mail has more parts than a page shows: the rest is in the download.</b></p>"),
              std::string::npos);
}

// A big mail is read once: its rendering is kept, keyed by the file's
// identity, in a directory private to this user; anything else is read
// afresh.
TEST_F(MimeReader, BigMailRenderingIsKept) {
    test::TempDir dir;
    std::string cache = dir / "cache";
    set_mime_cache_directory(cache);
    // The 300000 x characters make the mail big enough for its rendering to be kept; the decoded
    // text ends in "Grüße\n", which is 8 bytes of UTF-8.
    std::string mail = "From: a@b\nSubject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\nMIME-Version: 1.0\n"
                       "Content-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: quoted-printable\n\n" +
                       std::string(300000, 'x') + "\nGr=C3=BC=C3=9Fe\n";
    test::write_file(dir / "17", mail);
    struct stat st;
    ASSERT_EQ(stat((dir / "17").c_str(), &st), 0);
    // The stat given stands for the file's identity, which keys the kept rendering; "(none)" means
    // neither the cache nor the reader gave a rendering.
    auto shown = [&](const struct stat& s) {
        std::optional<MimeRendering> r = render_mime_file(mail, s);
        return r ? r->text.substr(r->text.size() - 8) : std::string("(none)");
    };
    EXPECT_EQ(shown(st), "Gr\xC3\xBC\xC3\x9F" "e\n");
    struct stat cache_st;
    ASSERT_EQ(stat(cache.c_str(), &cache_st), 0);
    // The cache directory is created readable and writable by its owner only.
    EXPECT_EQ(cache_st.st_mode & 0777, 0700u);

    // Without the reader, the kept rendering still serves the same file...
    set_mime_program("/nonexistent/quillfen-mime");
    EXPECT_EQ(shown(st), "Gr\xC3\xBC\xC3\x9F" "e\n");
    // ...but not a file that changed, nor an entry someone else could write,
    // nor one whose first line names another file.
    struct stat changed = st;
    // One second more of modification time makes it another file, so the kept rendering no longer
    // matches and, with no reader, nothing is shown.
    changed.st_mtim.tv_sec += 1;
    EXPECT_EQ(shown(changed), "(none)");
    // A cache directory anyone may write is not read at all; the mode is restored before the next
    // check.
    ASSERT_EQ(chmod(cache.c_str(), 0777), 0);
    EXPECT_EQ(shown(st), "(none)");
    ASSERT_EQ(chmod(cache.c_str(), 0700), 0);
    std::string entry;
    // The cache holds one entry at this point, so the last path walked is that entry.
    test::walk_tree(cache, [&](const std::string& path) { entry = path; });
    std::string kept = test::read_file(entry).value_or("");
    // The entry keeps its rendering but gets a first line whose fields do not match this file's
    // stat, so it must be refused.
    test::write_file(entry, "quillfen-mime-cache 1 0 0 0 0.0\n" + kept.substr(kept.find('\n') + 1));
    EXPECT_EQ(shown(st), "(none)");
    // Leaves the cache directory empty so later tests render afresh.
    set_mime_cache_directory("");
}

TEST_F(MimeReader, QuoteTakesDecodedTextAndKeepsThePrefixOnWrappedLines) {
    // The "=\n" soft break joins " >not a quote" and " and a soft break" into one decoded line,
    // which is too long and wraps after the x's; the wrapped rest gets the "> " prefix, while the
    // mail's own ">old" line only gains a ">".
    std::string body = "Gr=C3=BC=C3=9Fe, " + std::string(70, 'x') + " >not a quote=\n and a soft break\n>old\n";
    std::string mail = "From: a@b\nSubject: s\nContent-Type: text/plain; charset=utf-8\n"
                       "Content-Transfer-Encoding: quoted-printable\n\n" + body;
    EXPECT_EQ(quote_email(mail), "\n> Gr\xC3\xBC\xC3\x9F" "e, " + std::string(70, 'x') +
                                     "\n> >not a quote and a soft break\n>>old\n> ");
    // The same with plain mail: a wrapped line that begins with '>' is not
    // a quoted line.
    EXPECT_EQ(quote_email("S: s\n\n" + std::string(74, 'y') + " " + std::string(5, 'y') + " >z\n"),
              "\n> " + std::string(74, 'y') + " " + std::string(5, 'y') + "\n> >z\n> ");
}

TEST_F(MimeReader, FullHeadersShowTheStoredMail) {
    test::TempDir dir;
    test::write_file(dir / "17", "From: a@b\nSubject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\n\nbody\n");
    // With full headers the stored header is shown as it came, so the encoded Subject must appear
    // undecoded.
    view.fullheaders = 1;
    std::string page = test::capture_stdout([&] { display_email(dir / "17"); });
    EXPECT_NE(page.find("Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?="), std::string::npos) << page;
}

}  // namespace
}  // namespace qf
