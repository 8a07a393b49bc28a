// Bug submission and download, run through the real program: the mail a
// submitted report becomes (the fixture's mailer appends it to
// <root>/mailbox), its refusals, and downloads of stored files with every
// refused name, the guest rules and a decoder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/mail_check.h"
#include "tests/support/security_headers.h"
#include "tests/support/tracker.h"

namespace qf::test {
namespace {

// The header of a download, which names the file as its link does.
std::string octet(const std::string& download) { return download_headers(download.substr(download.rfind('/') + 1)); }

// Reports whether piece occurs anywhere in text; the empty piece always counts as found.
bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Lists bob as the only user and gives him a preferences file with a full name; the requests below
// that name user=bob run against these two files.
void add_bob(Tracker& t) {
    t.put("users", "bob\n");
    t.put("bob.prefs", "fullname=Bob&");
}

// Returns the empty string when the fixture's mailer never created the mailbox, so a test
// expecting no mail can simply compare with "".
std::string mailbox(Tracker& t) {
    auto box = read_file(t.root / "mailbox");
    return box ? *box : "";
}

// Every run must exit with status 0, refusals included, because a refusal is written as an HTML
// page rather than as a failing exit.
RunResult request(Tracker& t, const std::string& query, bool guest = false, const std::string& body = "") {
    CgiRequest r;
    r.query = query;
    r.body = body;
    r.guest = guest;
    RunResult result = t.web(r);
    EXPECT_EQ(result.status, 0);
    return result;
}

// A refusal is an HTML page whose fatal-error block begins with message, and it never carries the
// octet-stream header, so no stored bytes go out with it.
void expect_fatal(const RunResult& r, const std::string& message) {
    EXPECT_TRUE(contains(r.out, "Content-type: text/html; charset=UTF-8\n\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "The system encountered a fatal error<p><b>\n<pre>\n" + message)) << r.out;
    EXPECT_FALSE(contains(r.out, "application/octet-stream"));
}

// The site's reportform.html goes into the page verbatim, between the form's opening tag and the
// hidden user field that the program appends.
TEST(Submission, FormWrapsTheSiteFile) {
    Tracker t;
    add_bob(t);
    t.put("reportform.html", "<input name=subject>");
    std::string body = page_body(request(t, "user=bob;newbug=1").out);
    EXPECT_TRUE(contains(body, "<form method=POST action=\"/cgi-bin/quillfen\" accept-charset=\"UTF-8\">\n<input name=subject>\n"
                               "<input type=hidden name=user value=\"bob\">\n</form>\n"))
        << body;
}

// The private field is checked case by case: "0" and "abc" leave the subject plain, "1" and "7"
// prefix it with PRIVATE; a guest's mail has no Submitted by line.
TEST(Submission, MailText) {
    struct Case {
        std::string priv;
        bool guest;
        std::string subject_line;
        std::string submitted_by;
    } cases[] = {
        {"1", false, "Subject: PRIVATE: crash\n", "Submitted by: bob\n"},
        {"0", false, "Subject: crash\n", "Submitted by: bob\n"},
        {"abc", true, "Subject: crash\n", ""},
        {"7", true, "Subject: PRIVATE: crash\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.priv + (c.guest ? " guest" : " bob"));
        Tracker t;
        add_bob(t);
        // opt_Version comes before opt_OS in the form, and the expected mail keeps that order with
        // the opt_ prefix dropped; only the staff case sends user=bob.
        std::string form = "sendbugreport=Send&from=ann%40example.org&subject=crash&private=" + c.priv +
                           "&opt_Version=2.1&body=it+broke&opt_OS=Warp" + (c.guest ? "" : "&user=bob");
        RunResult r = request(t, "", c.guest, form);
        EXPECT_TRUE(contains(r.out, "<b>Submission successful</b><p>\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "To view messages select a directory"));  // the main page follows
        // Header lines, then a blank line, the extra fields, the submitting host and the
        // submitter, and after one more blank line the body.
        std::string expected = "From: ann@example.org\nTo: tracker@example.org\n" + c.subject_line +
                               "\nVersion: 2.1\nOS: Warp\nSubmission from: localhost (127.0.0.1)\n" + c.submitted_by +
                               "\n\nit broke";
        std::string box = without_generated_headers(mailbox(t));
        EXPECT_TRUE(contains(box, expected)) << box;
        // A submitted report carries no X-Loop header.
        EXPECT_FALSE(contains(box, "X-Loop"));
    }
}

TEST(Submission, WrapsTheBodyAtEightyColumns) {
    Tracker t;
    std::string words;
    // Thirty five-byte words make 150 bytes on a single line, so the body must be broken to fit.
    for (int i = 0; i < 30; ++i) words += "word ";
    request(t, "", true, "sendbugreport=1&from=a%40b&subject=s&body=" + test::url_encode(words));
    std::string box = mailbox(t);
    auto start = box.find("word");
    ASSERT_NE(start, std::string::npos);
    // The first line of the body, measured from the first word to its newline, is at most 80
    // bytes; if no newline follows, npos minus start is huge and the check fails.
    EXPECT_LE(box.find('\n', start) - start, 80u) << box;
}

TEST(Submission, Refusals) {
    const std::string full = "you must fill in all fields";
    struct Case {
        std::string form;
        std::string message;
    } cases[] = {
        {"from=a%40b&subject=s", full},
        {"from=a%40b&subject=s&body=", full},
        {"from=&subject=s&body=b", full},
        {"from=a%40b&body=b", full},
        {"from=a%40b&subject=" + std::string(501, 'x') + "&body=b", "internal overflow sending bug report"},
        {"from=" + std::string(501, 'x') + "&subject=s&body=b", "internal overflow sending bug report"},
        // A line break in a header field would add header lines (recipients).
        {"from=a%40b&subject=crash%0D%0ABcc%3A+evil%40example.org&body=b", "line breaks are not allowed"},
        {"from=a%40b%0ABcc%3A+evil%40example.org&subject=s&body=b", "line breaks are not allowed"},
    };
    // Each refused form leaves the mailbox empty and shows its message at the start of the error
    // block; a 501-byte subject or from is an overflow, CR LF or a bare LF in a header field is
    // refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        Tracker t;
        RunResult r = request(t, "", true, "sendbugreport=1&" + c.form);
        EXPECT_TRUE(contains(r.out, "<pre>\n" + c.message)) << r.out;
        EXPECT_FALSE(contains(r.out, "Submission successful"));
        EXPECT_EQ(mailbox(t), "");
    }
    // Exactly 500 bytes is still accepted.
    Tracker t;
    // The limit is inclusive: a 500-byte subject still goes through.
    RunResult r = request(t, "", true, "sendbugreport=1&from=a%40b&body=b&subject=" + std::string(500, 'x'));
    EXPECT_TRUE(contains(r.out, "Submission successful"));
}

// A store with messages to download: bugs/12 with a reply and followups,
// private ones, and files of the base directory that are no downloads.
struct DownloadTracker : Tracker {
    // Sidecar files (notes, audit, notify, private) and base-directory files are there to be
    // refused; 13 is private through its .private marker, sub/14 through its PRIVATE subject.
    explicit DownloadTracker(const std::vector<std::string>& config = {}) : Tracker(config) {
        add_bob(*this);
        put("bugs/12", "From: a\nSubject: patch\n\nbinary\x01\xff data\n");
        put("bugs/12.reply.1", "the reply");
        put("bugs/12.followup.1", "first followup");
        put("bugs/12.followup.3", "third followup");
        put("bugs/12.notes", "notes");
        put("bugs/12.audit", "audit");
        put("bugs/12.notify", "x@y");
        put("bugs/.notify", "x@y");
        put("bugs/notes.html", "<p>");
        put("bugs/13", "From: a\nSubject: secret\n\nhidden\n");
        put("bugs/13.private", "");
        put("bugs/13.followup.1", "hidden followup");
        put("bugs/sub/14", "From: a\nSubject: PRIVATE: x\n\nhidden\n");
        put("bugs/sub/15", "nested");
        put("system.audit", "audit");
        put(".faq/answer", "faq");
        put("bugs.bin", "x");
    }
};

TEST(Download, SendsStoredFiles) {
    DownloadTracker t;
    struct Case {
        std::string name;
        std::string file;
    } cases[] = {
        {"bugs/12.bin", "bugs/12"},
        {"bugs/12.followup.3.bin", "bugs/12.followup.3"},
        {"bugs/12.reply.1.bin", "bugs/12.reply.1"},
        {"bugs/13.bin", "bugs/13"},  // private, but bob is no guest
        {"bugs/sub/15.bin", "bugs/sub/15"},
    };
    // The download name is the stored path plus ".bin"; the reply is the headers, which name only
    // the last path part, followed by the file's exact bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = request(t, "user=bob;download=" + test::url_encode(c.name));
        EXPECT_EQ(r.out, octet(c.name) + t.get(c.file));
    }
    // "decode" without a decoder sends the stored bytes.
    EXPECT_EQ(request(t, "user=bob;decode=1;download=bugs%2F12.bin").out, octet("12.bin") + t.get("bugs/12"));
}

// Refused: a wrong or wrongly cased suffix, ".." or "." or empty path parts, absolute paths,
// base-directory files, sidecars, reply or followup numbers of 0 or with a leading zero, and names
// without a directory.
TEST(Download, RefusesEveryOtherName) {
    DownloadTracker t;
    for (const std::string name :
         {"bugs/12.bin.gz", "bugs/12", "bugs/12.BIN", "bin", ".bin", "bugs/../users.bin", "/etc/passwd.bin",
          "users.bin", "bob.prefs.bin", "system.audit.bin", ".faq/answer.bin", "bugs/12.notes.bin",
          "bugs/12.audit.bin", "bugs/12.notify.bin", "bugs/12.private.bin", "bugs/.notify.bin",
          "bugs/notes.html.bin", "bugs/12.reply.0.bin", "bugs/12.followup.x.bin", "bugs/12.followup.01.bin",
          "bugs/12..bin", "./bugs/12.bin", "bugs//12.bin", "bugs/./12.bin", "nodir/12.bin", "bugs/sub.bin",
          "bugs.bin", "bugs.bin.bin", "12.bin"}) {
        SCOPED_TRACE(name);
        expect_fatal(request(t, "user=bob;download=" + test::url_encode(name)), "illegal filename");
    }
    // A well-formed name of a missing file.
    expect_fatal(request(t, "user=bob;download=bugs%2F99.bin"), "unable to open file");
}

// With gzipencoding set, only the .bin.gz suffix is accepted, and the body is still the stored
// bytes unchanged; "gzip download = yes" in the site config does the same without the preference.
TEST(Download, SuffixFollowsGzipEncoding) {
    DownloadTracker t;
    EXPECT_EQ(request(t, "user=bob;gzipencoding=1;download=bugs%2F12.bin.gz").out,
              octet("12.bin.gz") + t.get("bugs/12"));
    expect_fatal(request(t, "user=bob;gzipencoding=1;download=bugs%2F12.bin"), "illegal filename");

    DownloadTracker gz({"gzip download = yes"});
    EXPECT_EQ(request(gz, "user=bob;download=bugs%2F12.bin.gz").out, octet("12.bin.gz") + gz.get("bugs/12"));
}

TEST(Download, GuestRules) {
    DownloadTracker off;
    // Guests may download nothing unless the config allows it.
    expect_fatal(request(off, "download=bugs%2F12.bin", true), "guest download has been disabled\n");

    DownloadTracker t({"guest download = yes"});
    EXPECT_EQ(request(t, "download=bugs%2F12.bin", true).out, octet("12.bin") + t.get("bugs/12"));
    EXPECT_EQ(request(t, "download=bugs%2F12.followup.1.bin", true).out,
              octet("12.followup.1.bin") + t.get("bugs/12.followup.1"));
    // For a guest, every private message and its followups gets the same message as a missing
    // file.
    for (const std::string name : {"bugs/13.bin", "bugs/13.followup.1.bin", "bugs/sub/14.bin"}) {
        SCOPED_TRACE(name);
        expect_fatal(request(t, "download=" + test::url_encode(name), true), "unable to open file");
    }
    expect_fatal(request(t, "download=users.bin", true), "illegal filename");
}

TEST(Download, DecoderGetsTheNameAsOneWord) {
    DownloadTracker t;
    std::string script = t.root / "decode.sh";
    // The script prints its first argument and its argument count, so "bugs/12|1" shows that the
    // stored path, without ".bin", arrives as exactly one argument.
    write_file(script, "#!/bin/sh\nprintf 'decoded:%s|%s\\n' \"$1\" \"$#\"\n");
    chmod(script.c_str(), 0755);
    t.add_config("decoder = " + script);
    EXPECT_EQ(request(t, "user=bob;decode=1;download=bugs%2F12.bin").out, octet("12.bin") + "decoded:bugs/12|1\n");
    // Without decode=1 the configured decoder is not run, and the stored bytes go out.
    EXPECT_EQ(request(t, "user=bob;download=bugs%2F12.bin").out, octet("12.bin") + t.get("bugs/12"));

    // A directory whose name holds shell syntax reaches the decoder literally.
    const std::string odd = "it's $(touch pwned) `touch pwned2`; x";
    t.put(odd + "/16", "odd");
    RunResult r = request(t, "user=bob;decode=1;download=" + test::url_encode(odd + "/16.bin"));
    EXPECT_EQ(r.out, octet("16.bin") + "decoded:" + odd + "/16|1\n");
    EXPECT_FALSE(t.has("pwned"));
    EXPECT_FALSE(t.has("pwned2"));
}

}  // namespace
}  // namespace qf::test
