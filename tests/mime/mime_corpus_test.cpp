// The corpus of real-shaped mails through the real programs: each mail is
// filed by fenpost byte for byte, then read through quillfen in the view,
// the listing, find_id and the quote of a reply, found by a word of its
// decoded text, and each attachment downloads byte-identical.  Mail that
// arrives with CR LF line ends or an encoded or folded Subject finds its
// report like any other.
#include <gtest/gtest.h>

#include <cctype>

#include <string>
#include <vector>

#include "core/base/escape.h"
#include "tests/mime/corpus.h"
#include "tests/support/security_headers.h"
#include "tests/support/tracker.h"

namespace qf::test {
namespace {

// What the page shows of UTF-8 text: & < > as entities; and, while the
// display escape still turns bytes from 0x80 up into dots, those dots.
std::string on_page(const std::string& text) {
    static const bool utf8_passes = html_escape("\xC3\xBC") == "\xC3\xBC";
    std::string out;
    for (unsigned char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c >= 0x80 && !utf8_passes) out += '.';
        else out += static_cast<char>(c);
    }
    return out;
}

struct CorpusStore {
    Tracker t;
    CorpusStore() {
        t.put("users", "bob\n");
        t.put("bob.prefs", "fullname=Bob&");
        t.put("autoreply.txt", "Your report is %PRNUM% - thanks\n");
    }
    RunResult get(const std::string& query, const std::string& dir = "/incoming") {
        CgiRequest r;
        r.query = "user=bob;" + query;
        r.path_info = dir;
        return t.web(r);
    }
    std::string page(const std::string& query, const std::string& dir = "/incoming") {
        return page_body(get(query, dir).out);
    }
    std::string post(const std::string& fields) {
        CgiRequest r;
        r.body = "user=bob&" + fields;
        r.path_info = "/incoming";
        return page_body(t.web(r).out);
    }
};

std::string quoted_form(const std::string& text) {
    std::string out;
    for (char c : on_page(text)) out += c == '\n' ? std::string("\n&gt; ") : std::string(1, c);
    return out;
}

TEST(MimeCorpus, EveryMailReadableInViewListingQuoteAndSearch) {
    CorpusStore s;
    const std::vector<CorpusMail> corpus = mime_corpus(true);
    for (size_t i = 0; i < corpus.size(); ++i) {
        RunResult filed = s.t.fenpost(corpus[i].mail);
        ASSERT_EQ(filed.status, 0) << corpus[i].name << filed.err;
    }
    const std::string listing = s.page("messagespscreen=100");
    for (size_t i = 0; i < corpus.size(); ++i) {
        const CorpusMail& m = corpus[i];
        const std::string id = std::to_string(i + 1);
        SCOPED_TRACE(m.name);

        // Stored byte for byte.
        EXPECT_TRUE(s.t.get("incoming/" + id) == m.mail);

        // The listing row and the view's summary show the decoded header.
        EXPECT_NE(listing.find("\">" + on_page(m.subject) + "</A></b><br>" + on_page(m.from) + "<br>"),
                  std::string::npos);
        const std::string view = s.page("id=" + id);
        EXPECT_NE(view.find("<b>From: " + on_page(m.from) + "<br>Subject: " + on_page(m.subject) + "<br></b>"),
                  std::string::npos)
            << view;
        EXPECT_NE(view.find("Subject: " + on_page(m.subject) + "\n"), std::string::npos) << view;
        for (const auto& text : m.text) EXPECT_NE(view.find(on_page(text)), std::string::npos) << text << view;
        for (const auto& raw : m.never) EXPECT_EQ(view.find(raw), std::string::npos) << raw;
        EXPECT_NE(s.page("findid=" + id, "").find(on_page(m.subject)), std::string::npos);

        // The quote takes the decoded text, every line quoted.
        const std::string compose = s.post("compose=" + id + "&doquote=1");
        size_t open = compose.find("<textarea name=body");
        ASSERT_NE(open, std::string::npos);
        const std::string quote = compose.substr(open, compose.find("</textarea>", open) - open);
        for (const auto& text : m.text) EXPECT_NE(quote.find(quoted_form(text)), std::string::npos) << text << quote;
        // Every quoted line fits the width with its "> ", so no later wrap
        // splits it ("&gt; " stands for the two characters "> ").
        for (size_t start = quote.find("\n&gt;"), nl; start != std::string::npos; start = nl) {
            nl = quote.find("\n&gt;", start + 1);
            std::string line = quote.substr(start + 1, (nl == std::string::npos ? quote.size() : nl) - start - 1);
            size_t entities = 0;
            for (size_t p = line.find('&'); p != std::string::npos; p = line.find('&', p + 1)) {
                if (line.compare(p, 4, "&gt;") == 0 || line.compare(p, 4, "&lt;") == 0) entities += 3;
                else if (line.compare(p, 5, "&amp;") == 0) entities += 4;
            }
            // The width counts characters, not the bytes of their UTF-8 form.
            size_t continuation = 0;
            for (unsigned char c : line) continuation += (c & 0xC0) == 0x80;
            EXPECT_LE(line.size() - entities - continuation, 80u) << line;
        }
        for (const auto& raw : m.never) EXPECT_EQ(quote.find(raw), std::string::npos) << raw;
        EXPECT_NE(compose.find("value=\"Re: " + on_page(m.subject)), std::string::npos);

        // Each attachment is listed and downloads as it was.
        for (size_t k = 0; k < m.attachments.size(); ++k) {
            const CorpusAttachment& a = m.attachments[k];
            std::string part = "download=incoming/" + id + ".bin;part=" + std::to_string(k + 1);
            EXPECT_NE(view.find(part + "\">" + a.filename + "</A> (" + a.type + ", " + std::to_string(a.bytes.size()) +
                                " bytes)"),
                      std::string::npos)
                << view;
            RunResult download = s.get(part);
            std::string expected = kSecurityHeaders + "Content-Security-Policy: sandbox; default-src 'none'\n" +
                                   "Content-Type: " + a.type + "\nContent-Disposition: attachment; filename=\"" +
                                   a.filename + "\"\n\n";
            EXPECT_TRUE(download.out.compare(0, expected.size(), expected) == 0) << download.out.substr(0, 200);
            EXPECT_TRUE(download.out.size() == expected.size() + a.bytes.size() &&
                        download.out.compare(expected.size(), std::string::npos, a.bytes) == 0)
                << a.filename << " differs";
        }
        if (m.attachments.empty()) {
            EXPECT_EQ(view.find(";part="), std::string::npos);
        }
    }

    // Words written in quoted-printable, base64 and Latin-1 match like ASCII.
    struct Search {
        const char* expression;
        const char* id;
    } searches[] = {
        {"iphone gesendet", "1"},
        {"caf\xC3\xA9 cr\xC3\xA8me est", "3"},
        {"h\xC3\xA4ngt beim speichern", "7"},
        {"na\xC3\xAFve caf\xC3\xA9", "8"},
    };
    for (const auto& search : searches) {
        std::string page = s.page("expression=" + url_encode(search.expression));
        EXPECT_NE(page.find("<b>1 messages match search criterion</b>"), std::string::npos) << search.expression;
        EXPECT_NE(page.find("?id=" + std::string(search.id) + ";"), std::string::npos) << search.expression;
    }
}

// Where the display escape lets bytes through, the decoded text reaches the
// page exactly: no dots, no encoding.
TEST(MimeCorpus, DecodedTextReachesThePageAsUtf8) {
    CorpusStore s;
    s.t.add_config("display binary = YES");
    const CorpusMail phone = mime_corpus(false)[0];
    ASSERT_EQ(s.t.fenpost(phone.mail).status, 0);
    const std::string view = s.page("id=1");
    EXPECT_NE(view.find("<b>From: \xC5\x81ukasz W\xC3\xB3jcik &lt;lukasz@example.org&gt;<br>Subject: Absturz beim "
                        "\xC3\x96" "ffnen der Datei<br></b>"),
              std::string::npos)
        << view;
    EXPECT_NE(view.find("<pre>Gr\xC3\xBC\xC3\x9F" "e aus \xC5\x81\xC3\xB3" "d\xC5\xBA \xE2\x80\x94 die App"),
              std::string::npos);
    EXPECT_NE(s.page("").find("\">Absturz beim \xC3\x96" "ffnen der Datei</A></b>"), std::string::npos);
}

TEST(MimeCorpus, AttachmentRequestsThatNameNoPart) {
    CorpusStore s;
    const CorpusMail patch = mime_corpus(false)[1];
    ASSERT_EQ(s.t.fenpost(patch.mail).status, 0);
    s.t.put("incoming/2", "From: a@b\nSubject: plain\n\nno parts\n");
    for (const char* query : {"download=incoming/1.bin;part=3", "download=incoming/1.bin;part=0",
                              "download=incoming/1.bin;part=x1", "download=incoming/1.bin;part=",
                              "download=incoming/2.bin;part=1"}) {
        RunResult r = s.get(query);
        EXPECT_NE(r.out.find("The system encountered a fatal error<p><b>\n<pre>\nillegal filename"), std::string::npos)
            << query << r.out;
        EXPECT_EQ(r.out.find("Content-Disposition"), std::string::npos);
    }
    // A private message's attachments are as closed to guests as the message.
    s.t.put("incoming/1.private", "");
    CgiRequest guest;
    guest.query = "download=incoming/1.bin;part=1";
    guest.guest = true;
    guest.path_info = "/incoming";
    s.t.add_config("guest download = 1");
    EXPECT_NE(s.t.web(guest).out.find("unable to open file"), std::string::npos);
}

// The mailbox as text: quoted-printable bodies read back, so the check holds
// whichever transfer encoding the notification went out in.
std::string readable_mailbox(const Tracker& t) {
    std::string box = read_file(t.root / "mailbox").value_or("");
    std::string out;
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    for (size_t i = 0; i < box.size(); ++i) {
        if (box[i] == '=' && i + 1 < box.size() && box[i + 1] == '\n') {
            ++i;
        } else if (box[i] == '=' && i + 2 < box.size() && hex(box[i + 1]) && hex(box[i + 2])) {
            out += static_cast<char>(std::stoi(box.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += box[i];
        }
    }
    return out;
}

TEST(MimeCorpus, NotificationSummaryShowsDecodedHeaders) {
    CorpusStore s;
    s.t.put("incoming/.notify", "watcher@example.com");
    ASSERT_EQ(s.t.fenpost(mime_corpus(false)[0].mail).status, 0);
    std::string box = readable_mailbox(s.t);
    EXPECT_NE(box.find("\tFrom: \xC5\x81ukasz W\xC3\xB3jcik <lukasz@example.org>\n"), std::string::npos) << box;
    EXPECT_NE(box.find("\tSubject: Absturz beim \xC3\x96" "ffnen der Datei\n"), std::string::npos) << box;
}

TEST(MimeCorpus, IntakeReadsCrlfAndEncodedOrFoldedSubjects) {
    CorpusStore s;
    const std::string crlf =
        "From: Carol <carol@example.org>\r\nSubject: Crash on save\r\n\r\nIt crashes.\r\n";
    ASSERT_EQ(s.t.fenpost(crlf).status, 0);
    EXPECT_TRUE(s.t.get("incoming/1") == crlf);
    const std::string box = read_file(s.t.root / "mailbox").value_or("");
    EXPECT_NE(box.find("Re: Crash on save (PR#1)"), std::string::npos) << box;
    EXPECT_NE(box.find("carol@example.org"), std::string::npos);
    EXPECT_EQ(box.find("\r"), std::string::npos);

    struct Answer {
        const char* subject;
        const char* file;
    } answers[] = {
        {"=?UTF-8?B?UmU6IENyYXNoIG9uIHNhdmUgKFBSIzEp?=", "incoming/1.followup.1"},
        {"=?UTF-8?Q?Re:_Absturz_beim_Speichern?=\n =?UTF-8?Q?_=28PR#1=29?=", "incoming/1.followup.2"},
        {"Re: a subject long enough that the client\n\tfolded it (PR#1)", "incoming/1.followup.3"},
        {"Re: Crash on save (PR#1)\r", "incoming/1.followup.4"},
        // A charset this side does not convert still carries the tag in ASCII.
        {"=?ISO-8859-2?Q?Re:_B=B3=B1d_(PR#1)?=", "incoming/1.followup.5"},
        {"=?KOI8-R?B?8M/Xz8Q6IFBSIzE=?=", "incoming/1.followup.6"},
    };
    for (const auto& a : answers) {
        std::string mail = std::string("From: Carol <carol@example.org>\nSubject: ") + a.subject + "\n\nMore.\n";
        ASSERT_EQ(s.t.fenpost(mail).status, 0) << a.subject;
        EXPECT_TRUE(s.t.has(a.file)) << a.subject;
    }
    EXPECT_FALSE(s.t.has("incoming/2"));
}

}  // namespace
}  // namespace qf::test
