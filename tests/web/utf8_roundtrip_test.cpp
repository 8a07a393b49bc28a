// What people type comes back whole: UTF-8 text and text with & < > " typed
// into the signature, the notes, a FAQ, the compose fields and the report
// form is the same on the page, on disk and in the mail sent (read back by
// Python's email package).  A message page submitted as the browser shows
// it changes nothing, audits nothing and notifies no one.  The browser is
// modelled as it behaves: it drops one line feed after <textarea>, decodes
// the entities and sends line ends as CR LF.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/mail_check.h"
#include "tests/support/tracker.h"

namespace qf::test {
namespace {

// Łódź — Grüße ✓
const std::string kWord = "\xC5\x81\xC3\xB3\x64\xC5\xBA \xE2\x80\x94 Gr\xC3\xBC\xC3\x9F\x65 \xE2\x9C\x93";
const std::string kLine = kWord + " & <b> \"q\" 'a'";             // one-line fields
const std::string kText = kWord + "\nJ\xC3\xBCrgen & <i>x</i> \"q\"\n";  // text areas

struct Site {
    Tracker t;
    Site() {
        t.put("users", "bob\n");
        t.put("bob.prefs", "fullname=Bob&email=bob%40example.org&");
        t.put("incoming/12", "From: Ann <ann@example.org>\nSubject: crash\nMessage-ID: <report12@example.org>\n\n"
                             "It crashes.\n");
        t.put("incoming/12.notify", "watcher@example.org");
    }
    std::string post(const std::string& fields, const std::string& dir = "/incoming") {
        CgiRequest r;
        r.body = "user=bob&" + fields;
        r.path_info = dir;
        return page_body(t.web(r).out);
    }
    std::string mailbox_path() const { return t.root / "mailbox"; }
    std::string take_mailbox() {
        std::string box = read_file(mailbox_path()).value_or("");
        std::remove(mailbox_path().c_str());
        return box;
    }
};

std::string entity_decoded(std::string s) {
    const std::pair<const char*, char> entities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&amp;", '&'}};
    std::string out;
    for (size_t i = 0; i < s.size();) {
        bool done = false;
        for (const auto& [name, c] : entities) {
            if (s.compare(i, std::char_traits<char>::length(name), name) == 0) {
                out += c;
                i += std::char_traits<char>::length(name);
                done = true;
                break;
            }
        }
        if (!done) out += s[i++];
    }
    return out;
}

// A text area's text as the browser shows it.
std::string textarea(const std::string& page, const std::string& name) {
    size_t p = page.find("<textarea name=" + name + " ");
    if (p == std::string::npos) return "(absent)";
    p = page.find('>', p) + 1;
    if (page.compare(p, 1, "\n") == 0) ++p;
    return entity_decoded(page.substr(p, page.find("</textarea>", p) - p));
}

// An input's value as the browser shows it.
std::string input_value(const std::string& page, const std::string& name) {
    std::string key = "name=" + name + " value=\"";
    size_t p = page.find(key);
    if (p == std::string::npos) return "(absent)";
    p += key.size();
    return entity_decoded(page.substr(p, page.find('"', p) - p));
}

// A text area's text as the browser sends it.
std::string as_sent(const std::string& text) {
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return url_encode(crlf);
}

std::string without_cr(std::string s) {
    std::string out;
    for (char c : s)
        if (c != '\r') out += c;
    return out;
}

ParsedMail only_mail(const std::string& box) {
    ParsedMail p = parse_mail(box);
    EXPECT_TRUE(p.ok) << p.error << "\n" << box;
    EXPECT_EQ(p.charset, "utf-8") << box;
    return p;
}

TEST(Utf8RoundTrip, Signature) {
    Site s;
    s.post("commit=Commit&fullname=" + url_encode(kLine) + "&signature=" + as_sent(kText));
    std::string page = s.post("preferences=1");
    EXPECT_EQ(without_cr(textarea(page, "signature")), kText);
    EXPECT_EQ(input_value(page, "fullname"), kLine);
    // Sent with a reply, as typed.
    s.post("send=1&id=12&addsignature=1&from=bob%40example.org&to=ann%40example.org&subject=s&body=Hi%0D%0A");
    ParsedMail mail = only_mail(s.take_mailbox());
    EXPECT_EQ(without_cr(mail.body), "Hi\n" + kText);
    EXPECT_EQ(without_cr(s.t.get("incoming/12.reply.1")).find("Hi\n" + kText) != std::string::npos, true);
}

TEST(Utf8RoundTrip, NotesOnPageOnDiskAndInTheNotification) {
    Site s;
    s.post("changeid=12&msg_change=1&notes=" + as_sent(kText));
    EXPECT_EQ(s.t.get("incoming/12.notes"), kText);
    EXPECT_EQ(textarea(s.post("id=12"), "notes"), kText);
    ParsedMail mail = only_mail(s.take_mailbox());
    EXPECT_NE(mail.body.find("bob changed notes"), std::string::npos) << mail.body;
    EXPECT_NE(mail.body.find("\tNotes: " + kWord), std::string::npos) << mail.body;
}

TEST(Utf8RoundTrip, FaqLoadedAndSent) {
    Site s;
    s.post("compose=12&createfaq=1&newfaq=greeting&body=" + as_sent(kText));
    EXPECT_EQ(without_cr(s.t.get(".faq/greeting")), kText);
    std::string page = s.post("compose=12&loadfaq=1&faq=greeting");
    EXPECT_EQ(without_cr(textarea(page, "body")), kText);
    s.post("send=1&id=12&from=bob%40example.org&to=ann%40example.org&subject=s&body=" +
           as_sent(without_cr(textarea(page, "body"))));
    EXPECT_EQ(only_mail(s.take_mailbox()).body, kText);
}

TEST(Utf8RoundTrip, ComposeFieldsAndTheMailTheySend) {
    Site s;
    std::string from = "\"" + kWord + "\" <bob@example.org>";
    std::string subject = "Re: " + kLine + " (PR#12)";
    std::string fields = "from=" + url_encode(from) + "&to=ann%40example.org&cc=" + url_encode(kWord + " <c@example.org>") +
                         "&subject=" + url_encode(subject);
    // The compose page shows what was typed, in every field.
    std::string page = s.post("compose=12&" + fields + "&body=" + as_sent(kText));
    EXPECT_EQ(input_value(page, "from"), from);
    EXPECT_EQ(input_value(page, "subject"), subject);
    EXPECT_EQ(without_cr(textarea(page, "body")), kText);

    s.post("send=1&id=12&" + fields + "&body=" + as_sent(kText));
    ParsedMail mail = only_mail(s.take_mailbox());
    EXPECT_EQ(mail.subject, subject);
    EXPECT_EQ(mail.from, kWord + " <bob@example.org>");
    EXPECT_EQ(mail.cc, kWord + " <c@example.org>");
    EXPECT_EQ(mail.body, kText);
    // The reply threads under the report, and the stored copy is the mail.
    EXPECT_EQ(mail.in_reply_to, "<report12@example.org>");
    EXPECT_EQ(mail.references, "<report12@example.org>");
    EXPECT_NE(mail.message_id.find("@example.org>"), std::string::npos);
    std::string stored = s.t.get("incoming/12.reply.1");
    EXPECT_NE(stored.find("Subject: " + subject + "\n"), std::string::npos) << stored;
    EXPECT_NE(stored.find("Message-ID: " + mail.message_id + "\n"), std::string::npos) << stored;
    EXPECT_NE(stored.find("\n\n" + kText), std::string::npos) << stored;
}

// A reply to the reporter's followup names it as the mail answered, after
// the report.
TEST(Utf8RoundTrip, ReplyToAFollowupThreads) {
    Site s;
    s.t.put("incoming/12.followup.1", "From: ann@example.org\nSubject: Re: crash (PR#12)\n"
                                      "Message-ID: <f1@example.com>\n\nStill.\n");
    s.post("send=1&id=12&followup=1&from=bob%40example.org&to=ann%40example.org&subject=s&body=ok");
    ParsedMail mail = only_mail(s.take_mailbox());
    EXPECT_EQ(mail.in_reply_to, "<f1@example.com>");
    EXPECT_EQ(mail.references, "<report12@example.org> <f1@example.com>");
}

TEST(Utf8RoundTrip, SubmissionForm) {
    Site s;
    CgiRequest r;
    r.body = "sendbugreport=Send&from=" + url_encode("\xC5\x81ukasz <lukasz@example.org>") +
             "&subject=" + url_encode(kLine) + "&opt_Version=" + url_encode(kWord) + "&body=" + as_sent(kText);
    r.guest = true;
    std::string page = page_body(s.t.web(r).out);
    EXPECT_NE(page.find("Submission successful"), std::string::npos) << page;
    ParsedMail mail = only_mail(s.take_mailbox());
    EXPECT_EQ(mail.subject, kLine);
    EXPECT_EQ(mail.from, "\xC5\x81ukasz <lukasz@example.org>");
    EXPECT_NE(mail.body.find("Version: " + kWord + "\n"), std::string::npos) << mail.body;
    EXPECT_NE(mail.body.find("\n\n" + kText), std::string::npos) << mail.body;
}

// The message page's change form, sent back exactly as the browser shows it.
TEST(Utf8RoundTrip, MessagePageSubmittedUnchangedChangesNothing) {
    std::string long_line;  // longer than the wrap width, stored unwrapped
    while (long_line.size() < 120) long_line += "a & b < c > d ";
    struct Case {
        const char* name;
        std::string notes;
    } cases[] = {{"utf-8", kText}, {"& < > and a long line", long_line + "\n" + kWord + "\n"}, {"leading line feed", "\n" + kText},
                  {"latin-1 from older days", "J\xFCrgen M\xFCller\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Site s;
        s.t.put("incoming/12.notes", c.notes);
        for (int toggle_private = 0; toggle_private <= 1; ++toggle_private) {
            std::string page = s.post("id=12");
            std::string shown = textarea(page, "notes");
            std::string fields = "changeid=12&notes=" + as_sent(shown) + "&private=" + std::to_string(toggle_private) +
                                 "&msg_notification=" + url_encode(input_value(page, "msg_notification")) +
                                 "&msg_change=Submit+Changes";
            s.post(fields);
            EXPECT_EQ(s.t.get("incoming/12.notes"), c.notes);
            std::string audit = s.t.get("incoming/12.audit");
            EXPECT_EQ(audit.find("changed notes"), std::string::npos) << audit;
            EXPECT_EQ(audit.find("notification"), std::string::npos) << audit;
            std::string box = s.take_mailbox();
            if (!toggle_private) {
                EXPECT_EQ(audit, "");
                EXPECT_EQ(box, "");
            } else {
                // Only the privacy mark changed, and only it is reported.
                EXPECT_NE(audit.find("marked private"), std::string::npos) << audit;
                EXPECT_EQ(box.find("changed notes"), std::string::npos) << box;
            }
        }
    }
}

}  // namespace
}  // namespace qf::test
