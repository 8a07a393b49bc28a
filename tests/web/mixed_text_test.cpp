// One text policy everywhere: the same bytes in a mail's Subject and body
// give the same text in the listing row, the message page, the Atom feed,
// a search, the quote and the reply mail sent from it.  Well-formed UTF-8
// stays, every other byte is read as Windows-1252; ASCII is unchanged.
// Also: a staff page says in one line when the MIME reader cannot run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/mail_check.h"
#include "tests/support/tracker.h"

namespace qf::test {
namespace {

std::string entity_decoded(std::string s) {
    const std::pair<std::string, char> entities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&amp;", '&'}};
    std::string out;
    for (size_t i = 0; i < s.size();) {
        bool done = false;
        for (const auto& [name, c] : entities) {
            if (s.compare(i, name.size(), name) == 0) {
                out += c;
                i += name.size();
                done = true;
                break;
            }
        }
        if (!done) out += s[i++];
    }
    return out;
}

std::string between(const std::string& page, const std::string& open, const std::string& close) {
    size_t p = page.find(open);
    if (p == std::string::npos) return "(absent)";
    p += open.size();
    return page.substr(p, page.find(close, p) - p);
}

struct Site {
    Tracker t;
    Site() {
        t.put("users", "bob\n");
        t.put("bob.prefs", "fullname=Bob&");
    }
    RunResult run(const std::string& query, bool post = false, bool guest = false) {
        CgiRequest r;
        r.path_info = "/incoming";
        r.guest = guest;
        if (post) r.body = "user=bob&" + query;
        else r.query = guest ? query : "user=bob;" + query;
        return t.web(r);
    }
    std::string page(const std::string& query, bool post = false, bool guest = false) {
        return page_body(run(query, post, guest).out);
    }
};

TEST(MixedText, SameTextInEveryOutput) {
    struct Row {
        const char* name;
        std::string bytes;
        std::string shown;
    } rows[] = {
        {"UTF-8 then Latin-1", "caf\xC3\xA9 na\xEFve", "caf\xC3\xA9 na\xC3\xAFve"},
        {"Windows-1252 quotes beside UTF-8", "\x93quoted\x94 \xE2\x9C\x93", "\xE2\x80\x9Cquoted\xE2\x80\x9D \xE2\x9C\x93"},
        {"a lone lead byte", "cut \xC3 here", "cut \xC3\x83 here"},
        {"Latin-1 only", "M\xFCller \x80", "M\xC3\xBCller \xE2\x82\xAC"},
        {"plain ASCII", "plain words", "plain words"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Site s;
        s.t.put("incoming/1", "From: Ann <ann@example.org>\nSubject: " + row.bytes + "\n\n" + row.bytes + "\n");

        std::string listing = s.page("");
        EXPECT_NE(listing.find("\">" + row.shown + "</A></b>"), std::string::npos) << listing;

        std::string view = s.page("id=1");
        EXPECT_NE(view.find("Subject: " + row.shown + "<br>"), std::string::npos) << view;  // the summary
        EXPECT_NE(view.find("Subject: " + row.shown + "\n"), std::string::npos) << view;    // the mail's header
        EXPECT_NE(view.find(">" + row.shown + "\n"), std::string::npos) << view;            // its body

        std::string feed = s.page("feed=atom", false, true);
        EXPECT_NE(feed.find("<title>" + row.shown + "</title>"), std::string::npos) << feed;

        std::string found = s.page("expression=" + url_encode(row.shown));
        EXPECT_NE(found.find("<p><b>1 messages match search criterion</b>"), std::string::npos) << found;

        std::string compose = s.page("compose=1&doquote=1", true);
        std::string quote = entity_decoded(between(compose, "wrap=physical>", "</textarea>"));
        EXPECT_NE(quote.find("> " + row.shown + "\n"), std::string::npos) << quote;
        std::string subject = entity_decoded(between(compose, "name=subject value=\"", "\""));
        EXPECT_EQ(subject.compare(0, 4 + row.shown.size(), "Re: " + row.shown), 0) << subject;

        // The reply as the browser sends the compose page back.
        std::string sent = s.page("send=1&id=1&from=Bob+%3Ctracker%40example.org%3E&to=ann%40example.org&subject=" +
                                      url_encode(subject) + "&body=" + url_encode(quote),
                                  true);
        ASSERT_NE(sent.find("Mail sent successfully"), std::string::npos) << sent;
        ParsedMail mail = parse_mail(read_file(s.t.root / "mailbox").value_or(""));
        EXPECT_TRUE(mail.ok) << mail.error;
        EXPECT_EQ(mail.subject, subject);
        EXPECT_NE(mail.body.find("> " + row.shown + "\n"), std::string::npos) << mail.body;
    }
}

// A MIME mail whose reader cannot be run shows as stored; staff are told
// why in one line, guests see nothing different.
TEST(MixedText, StaffAreToldWhenTheReaderCannotRun) {
    Site s;
    s.t.put("incoming/1", "From: a@example.org\nSubject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\nMIME-Version: 1.0\n"
                          "Content-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: quoted-printable\n\n"
                          "Gr=C3=BC=C3=9Fe\n");
    const std::string notice = "The MIME reader could not be started";
    // The web program finds the reader beside itself: a copy of it in a
    // directory without the reader.
    TempDir alone;
    ASSERT_EQ(std::system(("cp " + bin_dir() + "/quillfen " + alone.path + "/quillfen").c_str()), 0);
    ASSERT_EQ(chmod(alone.path.c_str(), 0755), 0);
    s.t.web_program = alone / "quillfen";
    std::string staff = s.page("id=1");
    EXPECT_NE(staff.find("<p><i>" + notice + " ("), std::string::npos) << staff;
    EXPECT_NE(staff.find("Gr=C3=BC=C3=9Fe"), std::string::npos);  // as stored
    std::string guest = s.page("id=1", false, true);
    EXPECT_EQ(guest.find(notice), std::string::npos);
    EXPECT_NE(guest.find("Gr=C3=BC=C3=9Fe"), std::string::npos);

    // With the reader in place, neither sees the line and the mail is read.
    s.t.web_program.clear();
    staff = s.page("id=1");
    EXPECT_EQ(staff.find(notice), std::string::npos);
    EXPECT_NE(staff.find("Gr\xC3\xBC\xC3\x9F" "e"), std::string::npos);
}

}  // namespace
}  // namespace qf::test
