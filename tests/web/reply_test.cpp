// Composing, sending and re-sending replies, run through the real CGI
// program: the proposed header fields, quoting, FAQs, the stored reply file,
// reply numbering, the field limits, resending, guest refusals and escaping.
// Mail goes to the fixture's mailer (appending to <root>/mailbox) or to the
// fake SMTP server.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/fake_smtp.h"
#include "tests/support/mail_check.h"
#include "tests/support/tracker.h"

namespace qf::test {
namespace {

// Stored as incoming/12 by every ReplyStore. Its four body lines are what the quoting cases count,
// and "Ann" is the display name used in attributions.
const char* const kMessage =
    "From: Ann <ann@example.org>\nSubject: crash on start\n\nline1\nline2\nline3\nline4\n";

// A tracker holding user bob, his prefs (full name Bob and the URL-encoded signature "--
// \nBob\n"), and message 12 in incoming. Extra configuration lines go straight to Tracker.
struct ReplyStore {
    Tracker t;
    explicit ReplyStore(const std::vector<std::string>& config = {}) : t(config) {
        t.put("users", "bob\n");
        t.put("bob.prefs", "fullname=Bob&signature=--+%0ABob%0A&");
        t.put("incoming/12", kMessage);
    }
    // Adds "user=bob&" unless the request is a guest's. The directory goes in path_info. Returns
    // the page body of the CGI output.
    std::string request(const std::string& fields, bool guest = false, const std::string& dir = "/incoming") {
        CgiRequest r;
        r.body = guest ? fields : "user=bob&" + fields;
        r.path_info = dir;
        r.guest = guest;
        return page_body(t.web(r).out);
    }
    // The mail the fixture's mailer appended, or "" when nothing was sent and the file does not
    // exist.
    std::string mailbox() const { return read_file(t.root / "mailbox").value_or(""); }
};

// The value of the compose page's text field of that name.
std::string field_value(const std::string& page, const std::string& name) {
    // The value ends at the next "\">". "(absent)" keeps a missing field apart from an empty one.
    std::string key = "name=" + name + " value=\"";
    auto p = page.find(key);
    if (p == std::string::npos) return "(absent)";
    p += key.size();
    return page.substr(p, page.find("\">", p) - p);
}

// The body text area's content as the browser takes it: one line feed
// right after the tag is not part of it.
std::string body_area(const std::string& page) {
    // The key must match the compose page's exact attributes, so a change in rows, cols or wrap
    // makes every body check see "(absent)".
    std::string key = "<textarea name=body rows=20 cols=85 wrap=physical>";
    auto p = page.find(key);
    if (p == std::string::npos) return "(absent)";
    p += key.size();
    if (page.compare(p, 1, "\n") == 0) ++p;
    return page.substr(p, page.find("</textarea>", p) - p);
}

std::string fatal_text(const std::string& page) {
    auto p = page.find("<pre>\n");
    // A page counts as a fatal only if it mentions "fatal error". Otherwise "(no fatal)" is
    // returned, which the send tests use as the success marker.
    if (p == std::string::npos || page.find("fatal error") == std::string::npos) return "(no fatal)";
    // Skips "<pre>\n", so the result starts at the message text.
    p += 6;
    return page.substr(p, page.find("</pre>", p) - p);
}

// The file with its Date line (RFC 5322 form, with its zone) and its
// Message-ID line checked and removed.
std::string without_date(const std::string& text) {
    static const std::regex date(
        "Date: [A-Z][a-z]{2}, [0-9]{1,2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}\r?\n");
    static const std::regex id("Message-ID: <[^>@\n]+@[^>\n]+>\r?\n");
    std::smatch m;
    // A missing Date or Message-ID line puts a marker in front of the text, so the exact
    // comparison fails and shows the file.
    if (!std::regex_search(text, m, date)) return "(no date) " + text;
    std::string rest = m.prefix().str() + m.suffix().str();
    if (!std::regex_search(rest, m, id)) return "(no message id) " + rest;
    return m.prefix().str() + m.suffix().str();
}

TEST(Compose, ProposedHeaderFields) {
    struct Case {
        std::string header;  // the message's Subject line, or ""
        std::string proposed;
    };
    // The proposed subject gets "Re: " and " (PR#12)". An existing lowercase "re:" is kept as it
    // is rather than doubled. A subject already naming PR#12 gets no tag. A mail without Subject
    // gives "none".
    for (const Case& c : {Case{"Subject: crash on start\n", "Re: crash on start (PR#12)"},
                          Case{"Subject: re: crash on start\n", "re: crash on start (PR#12)"},
                          Case{"Subject: Re: crash PR#12\n", "Re: crash PR#12"}, Case{"", "Re: none (PR#12)"}}) {
        ReplyStore s;
        s.t.put("incoming/12", "From: Ann <ann@example.org>\n" + c.header + "\nbody\n");
        std::string page = s.request("compose=12");
        EXPECT_EQ(field_value(page, "subject"), c.proposed) << c.header;
        // Editable values escape & < > " so that the browser sends back the text.
        EXPECT_EQ(field_value(page, "from"), "Bob &lt;tracker@example.org&gt;");
        EXPECT_EQ(field_value(page, "to"), "ann@example.org");
        EXPECT_EQ(field_value(page, "cc"), "");
        EXPECT_EQ(field_value(page, "bcc"), "");
        EXPECT_NE(page.find("<p>Replying to incoming/12<p>\n<table border=0>\n"), std::string::npos);
    }
}

TEST(Compose, AddressOfTheAnsweredMail) {
    struct Case {
        const char* name;
        std::string followup_file;  // content of 12.followup.2, "" for none
        std::string query;
        std::string to;  // "" when fatal
        std::string fatal;
    };
    // The order these cases show: a followup's Reply-To comes before its From, and From before
    // Return-Path. A "(comment)" after a bare address is dropped. A missing followup file or a
    // non-numeric followup falls back to the message's own Reply-To. A followup with no address at
    // all is fatal. In the 90-character case the display name stays in the field.
    const std::vector<Case> cases = {
        {"message Reply-To", "", "compose=12", "ann@example.org", ""},
        {"followup Reply-To", "From: f@example.org\nReply-To: Back <r@example.org>\n\nx\n", "compose=12&followup=2",
         "r@example.org", ""},
        {"followup From", "From: f@example.org (Fay)\n\nx\n", "compose=12&followup=2", "f@example.org", ""},
        {"followup Return-Path", "Return-Path: <p@example.org>\nSubject: s\n\nx\n", "compose=12&followup=2",
         "p@example.org", ""},
        {"followup missing", "", "compose=12&followup=2", "ann@example.org", ""},
        {"followup not a number", "From: f@example.org\n\nx\n", "compose=12&followup=2x", "ann@example.org", ""},
        {"followup without address", "Subject: s\n\nx\n", "compose=12&followup=2", "", "can't parse from address"},
        // The field shows the header's text escaped once: the browser sends
        // back what the header says.
        {"followup address with &", "From: <a&b@example.org>\n\nx\n", "compose=12&followup=2",
         "a&amp;b@example.org", ""},
        {"followup From of 100 characters and more",
         "From: " + std::string(90, 'N') + " <long@example.org>\n\nx\n", "compose=12&followup=2",
         std::string(90, 'N') + " &lt;long@example.org&gt;", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyStore s;
        s.t.put("incoming/12", "From: Ann <ann@example.org>\nReply-To: ann@example.org\nSubject: s\n\nbody\n");
        if (!c.followup_file.empty()) s.t.put("incoming/12.followup.2", c.followup_file);
        std::string page = s.request(c.query);
        if (c.fatal.empty()) {
            EXPECT_EQ(field_value(page, "to"), c.to) << page;
        } else {
            EXPECT_EQ(fatal_text(page), c.fatal);
        }
    }
    ReplyStore s;
    // A message number with no file, and one with an encoded slash, both stop with the same fatal.
    EXPECT_EQ(fatal_text(s.request("compose=13")), "can't get info");
    EXPECT_EQ(fatal_text(s.request("compose=1%2F2")), "can't get info");
}

// Quote adds the quote, under an attribution line in the answered mail's
// terms, below what is typed, and never discards it.
TEST(Compose, QuotingKeepsTheTypedText) {
    struct Case {
        std::string fields;
        std::string body;
    };
    // The quote is set apart from typed text by one blank line, and none is added when the text
    // already ends with one. CRLF from the form becomes LF. numquotelines caps the quoted lines;
    // without it all four are quoted, plus the trailing "> ". A followup with a Date gets an "On
    // <date>, <name> wrote:" line with the name's quotes removed. One without a display name uses
    // its address.
    const std::vector<Case> cases = {
        {"doquote=1&numquotelines=3&body=typed", "typed\n\nAnn wrote:\n&gt; line1\n&gt; line2\n&gt; line3\n"},
        {"doquote=1&body=typed%0D%0A%0D%0A", "typed\n\nAnn wrote:\n&gt; line1\n&gt; line2\n&gt; line3\n&gt; line4\n&gt; "},
        {"doquote=1&numquotelines=10", "Ann wrote:\n&gt; line1\n&gt; line2\n&gt; line3\n&gt; line4\n&gt; "},
        {"doquote=1&numquotelines=1&followup=1",
         "On Tue, 2 Jan 2024 10:00:00 +0100, Lee, Fay wrote:\n&gt; from the followup\n"},
        {"doquote=1&numquotelines=1&followup=2", "f@example.org wrote:\n&gt; plain\n"},
        // Pressed a second time, Quote adds nothing.
        {"doquote=1&numquotelines=1&body=mine%0AAnn+wrote%3A%0A%3E+line1%0A", "mine\nAnn wrote:\n&gt; line1\n"},
        {"body=typed+%3Cb%3E", "typed &lt;b&gt;"},
    };
    for (const auto& c : cases) {
        ReplyStore s;
        // Both followups are written for every case. Number 1 has a Date and a quoted name
        // containing a comma, and number 2 only a bracketed address.
        s.t.put("incoming/12.followup.1", "From: \"Lee, Fay\" <f@example.org>\nDate: Tue, 2 Jan 2024 10:00:00 +0100\n"
                                          "\nfrom the followup\nsecond\n");
        s.t.put("incoming/12.followup.2", "From: <f@example.org>\n\nplain\n");
        std::string page = s.request("compose=12&" + c.fields);
        EXPECT_EQ(body_area(page), c.body) << c.fields;
    }
    ReplyStore s;
    // Quoting a followup that does not exist is fatal, naming get_quote.
    EXPECT_EQ(fatal_text(s.request("compose=12&doquote=1&followup=7")), "can't load file in get_quote");
    // The form echoes numquotelines and a checked addsignature box, with no hidden duplicate of
    // that field.
    std::string page = s.request("compose=12&numquotelines=3&addsignature=1");
    EXPECT_NE(page.find("name=numquotelines Value=3>\n"), std::string::npos);
    EXPECT_NE(page.find("Add signature<input type=checkbox name=addsignature value=1 CHECKED>\n"), std::string::npos);
    EXPECT_EQ(page.find("type=hidden name=addsignature"), std::string::npos);
    // Without numquotelines the echoed value is an empty quoted string.
    EXPECT_NE(s.request("compose=12").find("name=numquotelines Value=\"\">\n"), std::string::npos);
}

TEST(Compose, FaqCreateLoadSaveAndRefusals) {
    ReplyStore s;
    // createfaq writes the body, CRLF turned into LF, to .faq/<name>. The new FAQ is selected in
    // the list and carried in a hidden field, and the creation goes into system.audit.
    std::string created = s.request("compose=12&createfaq=1&newfaq=thanks&body=Thanks%21%0D%0A");
    EXPECT_EQ(s.t.get(".faq/thanks"), "Thanks!\n");
    EXPECT_NE(created.find("<select name=faq>\n<option  value=\"\">\n<option SELECTED value=\"thanks\">thanks\n"),
              std::string::npos)
        << created;
    EXPECT_NE(created.find("<input type=hidden name=faq value=\"thanks\">\n"), std::string::npos);
    EXPECT_NE(s.t.get("system.audit").find("\tbob\tcreated FAQ thanks\n"), std::string::npos);

    // loadfaq replaces the typed body with the FAQ text.
    EXPECT_EQ(body_area(s.request("compose=12&loadfaq=1&faq=thanks&body=typed")), "Thanks!\n");
    // savefaq overwrites the FAQ file with the current body and keeps that body in the text area.
    std::string saved = s.request("compose=12&savefaq=1&faq=thanks&body=Cheers");
    EXPECT_EQ(body_area(saved), "Cheers");
    EXPECT_EQ(s.t.get(".faq/thanks"), "Cheers");
    EXPECT_NE(s.t.get("system.audit").find("\tbob\tsaved FAQ thanks\n"), std::string::npos);

    // Names that would leave the FAQ directory load, save and create nothing.
    std::string audit_before = s.t.get("system.audit");
    // Each name either climbs out of the directory or contains a slash. Loading leaves the typed
    // body unchanged.
    for (const char* name : {"..", "..%2Fusers", "x%2F..%2F..%2Fusers", "%2Fetc%2Fpasswd", "a%2Fb"}) {
        EXPECT_EQ(body_area(s.request(std::string("compose=12&loadfaq=1&faq=") + name + "&body=typed")), "typed")
            << name;
        s.request(std::string("compose=12&savefaq=1&faq=") + name + "&body=overwritten");
        s.request(std::string("compose=12&createfaq=1&newfaq=") + name + "&body=overwritten");
    }
    EXPECT_EQ(s.t.get("users"), "bob\n");
    // The search starts at the old audit size, so only lines written by these requests are
    // checked.
    EXPECT_EQ(s.t.get("system.audit").find("FAQ", audit_before.size()), std::string::npos)
        << s.t.get("system.audit");
    EXPECT_FALSE(s.t.has("a"));
    EXPECT_FALSE(s.t.has(".faq/a"));
}

TEST(Send, StoredReplyFileAndMail) {
    struct Case {
        const char* name;
        std::string extra;
        std::string file;  // without its Date line
    };
    // The stored reply holds From, To, Subject and, when given, CC, but not Bcc. A Date and a
    // Message-ID line are added, checked and removed by without_date.
    const std::string head = "From: Bob <tracker@example.org>\nTo: ann@example.org\nSubject: Re: crash (PR#12)\n";
    const std::vector<Case> cases = {
        {"plain", "", head + "\nHello\n"},
        {"cc and bcc", "&cc=c%40example.org&bcc=secret%40example.org", head + "CC: c@example.org\n\nHello\n"},
        {"signature", "&addsignature=1", head + "\nHello\n-- \nBob\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyStore s;
        std::string page = s.request(
            "send=1&id=12&from=Bob+%3Ctracker%40example.org%3E&to=ann%40example.org&subject=Re%3A+crash+%28PR%2312%29"
            "&body=Hello%0D%0A" +
            c.extra);
        EXPECT_NE(page.find("<b>Mail sent successfully</b><p>\n"), std::string::npos) << page;
        // A successful send is followed by the message view, which lists the new reply.
        EXPECT_NE(page.find("<H3>Reply 1</H3>"), std::string::npos);  // the message view follows
        EXPECT_EQ(without_date(s.t.get("incoming/12.reply.1")), c.file);
        struct stat st;
        ASSERT_EQ(stat((s.t.base + "/incoming/12.reply.1").c_str(), &st), 0);
        // The stored reply is readable by everyone and writable only by its owner.
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        EXPECT_NE(s.t.get("incoming/12.audit").find("\tbob\tsent reply 1\n"), std::string::npos);
        std::string mail = without_generated_headers(s.mailbox());
        // The mailed copy carries an X-Loop header with the tracker address just before the body.
        EXPECT_NE(mail.find("X-Loop: tracker@example.org\n\nHello\n"), std::string::npos) << mail;
    }
}

TEST(Send, NextFreeReplyNumber) {
    struct Case {
        std::vector<int> present;
        int expected;
    };
    // The new reply takes the lowest unused number, so the gap at 2 is filled. Existing replies
    // stay unchanged.
    for (const Case& c : {Case{{1, 2}, 3}, Case{{1, 3}, 2}, Case{{}, 1}}) {
        ReplyStore s;
        for (int k : c.present) s.t.put("incoming/12.reply." + std::to_string(k), "From: x\n\nold\n");
        s.request("send=1&id=12&from=a%40example.org&to=b%40example.org&subject=s&body=new");
        std::string name = "incoming/12.reply." + std::to_string(c.expected);
        EXPECT_NE(s.t.get(name).find("\n\nnew"), std::string::npos) << name;
        EXPECT_NE(s.t.get("incoming/12.audit").find("\tsent reply " + std::to_string(c.expected) + "\n"),
                  std::string::npos);
        for (int k : c.present) EXPECT_EQ(s.t.get("incoming/12.reply." + std::to_string(k)), "From: x\n\nold\n");
    }
}

TEST(Send, FieldLimitsAndMissingFields) {
    const std::string base = "send=1&id=12&body=b";
    auto fields = [](const std::string& from, const std::string& to, const std::string& subject,
                     const std::string& cc, const std::string& bcc) {
        return "&from=" + from + "&to=" + to + "&subject=" + subject + "&cc=" + cc + "&bcc=" + bcc;
    };
    const std::string a500(500, 'a'), a501(501, 'a');
    struct Case {
        std::string fields;
        std::string fatal;
    };
    const std::string ok = "(no fatal)", over = "internal overflow while sending message";
    // Each of from, to, subject, cc and bcc may hold 500 characters, and cc and bcc may both be
    // full at once. 501 characters in any of them is fatal. A missing subject or to stops with "no
    // message to send".
    const std::vector<Case> cases = {
        {fields(a500, "t", "s", "", ""), ok},
        {fields(a501, "t", "s", "", ""), over},
        {fields("f", a500, "s", "", ""), ok},
        {fields("f", a501, "s", "", ""), over},
        {fields("f", "t", a501, "", ""), over},
        {fields("f", "t", "s", a500, a500), ok},
        {fields("f", "t", "s", a501, ""), over},
        {fields("f", "t", "s", "", a501), over},
        {"&from=f&to=t", "no message to send"},
        {"&from=f&subject=s", "no message to send"},
    };
    for (const auto& c : cases) {
        ReplyStore s;
        std::string page = s.request(base + c.fields);
        EXPECT_EQ(fatal_text(page), c.fatal) << c.fields.substr(0, 60);
        // The reply file is written only when the send succeeds.
        EXPECT_EQ(s.t.has("incoming/12.reply.1"), c.fatal == ok);
    }
    ReplyStore s;
    // A non-numeric id is refused even when compose names a valid message.
    EXPECT_EQ(fatal_text(s.request("send=1&id=1x&from=f&to=t&subject=s&body=b&compose=12")), "no message to send");
}

TEST(Send, ThroughSmtpAndResend) {
    TempDir rec;
    FakeSmtp server = start_fake_smtp(SmtpScript{}, rec / "record");
    ReplyStore s;
    // Every configuration line starting with "mailer" is removed and an SMTP line is added, so
    // mail goes through the fake server.
    s.t.config_lines.erase(std::remove_if(s.t.config_lines.begin(), s.t.config_lines.end(),
                                          [](const std::string& l) { return l.rfind("mailer", 0) == 0; }),
                           s.t.config_lines.end());
    s.t.add_config(smtp_config_line(server));
    // A stored reply with an asctime Date and a body line that starts with a dot. It takes number
    // 1, so the new send becomes reply 2.
    s.t.put("incoming/12.reply.1",
            "From: Bob <tracker@example.org>\nTo: ann@example.org\nSubject: Re: crash (PR#12)\n"
            "Date: Mon Jan  1 10:00:00 2024\nCC: <cc@example.org>\n\n.hidden line\nbody\n");

    std::string sent = s.request(
        "send=1&id=12&from=Bob+%3Ctracker%40example.org%3E&to=ann%40example.org&subject=Hi&bcc=b%40example.org"
        "&body=Hello");
    EXPECT_NE(sent.find("<b>Mail sent successfully</b>"), std::string::npos) << sent;
    std::string resent = s.request("resend=12.reply.1&id=12");
    EXPECT_NE(resent.find("<b>Mail resent successfully</b><p>\n"), std::string::npos) << resent;
    // Each mail's generated Date and MIME lines checked and removed; the
    // stored reply's asctime Date goes out in RFC 5322 form.
    std::string record = without_generated_headers(stop_fake_smtp(server));
    // Turns each RFC 5322 date into "Date: (now)", so the resent header block can be compared
    // exactly.
    record = std::regex_replace(record, std::regex("Date: [A-Z][a-z]{2}, [0-9 :A-Za-z]+ [+-][0-9]{4}\r\n"),
                                "Date: (now)\r\n");

    EXPECT_NE(record.find("MAIL FROM: <tracker@example.org>"), std::string::npos) << record;
    EXPECT_NE(record.find("RCPT TO: <b@example.org>\r\n"), std::string::npos);
    // Message-ID follows Subject in the new mail.
    EXPECT_NE(record.find("Subject: Hi\r\nMessage-ID: <"), std::string::npos) << record;
    EXPECT_NE(record.find("\r\nX-Loop: tracker@example.org\r\n\r\nHello\r\n.\r\n"), std::string::npos) << record;
    // The resend: the stored file is the whole mail, its CC without brackets.
    EXPECT_NE(record.find("RCPT TO: <cc@example.org>\r\n"), std::string::npos) << record;
    // The resent data is the stored file line by line with CRLF endings. Only its Date is
    // rewritten, and the dotted body line is doubled to "..hidden line".
    EXPECT_NE(record.find("DATA\r\nFrom: Bob <tracker@example.org>\r\nTo: ann@example.org\r\n"
                          "Subject: Re: crash (PR#12)\r\nDate: (now)\r\nCC: <cc@example.org>\r\n"
                          "\r\n..hidden line\r\nbody\r\n"),
              std::string::npos)
        << record;
    // Together with the check above, this shows that the resend adds no X-Loop line.
    EXPECT_EQ(record.find("X-Loop", record.find("..hidden")), std::string::npos);
    std::string audit = s.t.get("incoming/12.audit");
    EXPECT_NE(audit.find("\tbob\tsent reply 2\n"), std::string::npos) << audit;
    EXPECT_NE(audit.find("\tbob\tresent 12.reply.1\n"), std::string::npos);
    EXPECT_NE(resent.find("<form"), std::string::npos);  // the directory page follows
}

TEST(Send, RefusedRecipientIsReportedAndNothingStored) {
    TempDir rec;
    SmtpScript script;
    script.reject_rcpt = "ann@example.org";
    FakeSmtp server = start_fake_smtp(script, rec / "record");
    // The SMTP line is passed at construction. The mailer lines are then removed and the
    // configuration is rewritten.
    ReplyStore s({smtp_config_line(server)});
    s.t.config_lines.erase(std::remove_if(s.t.config_lines.begin(), s.t.config_lines.end(),
                                          [](const std::string& l) { return l.rfind("mailer", 0) == 0; }),
                           s.t.config_lines.end());
    s.t.write_config();
    std::string page = s.request("send=1&id=12&from=f%40example.org&to=ann%40example.org&subject=s&body=b");
    stop_fake_smtp(server);
    // The refusal is reported as a fatal naming the failing command, with the address's brackets
    // escaped.
    EXPECT_EQ(fatal_text(page).rfind("After command: RCPT TO: &lt;ann@example.org&gt;\n", 0), 0u) << page;
    EXPECT_FALSE(s.t.has("incoming/12.reply.1"));
}

TEST(Resend, RefusedNames) {
    ReplyStore s;
    s.t.put("incoming/12.reply.1", "From: a@example.org\nTo: b@example.org\n\nbody\n");
    s.t.put("incoming/12.followup.1", "From: a@example.org\nTo: b@example.org\n\nbody\n");
    s.t.put("incoming/12.reply.2", "Subject: no addresses\n\nbody\n");
    struct Case {
        std::string fields;
        std::string fatal;
    };
    // A resend name must be "<id>.reply.<number>", with the id matching the id field and no
    // directory part. Followups are refused, and so is a missing id. A well-formed name with no
    // file, or a file without addresses, fails later with its own message.
    const std::vector<Case> cases = {
        {"resend=x.reply.1&id=12", "no message to resend"},
        {"resend=..%2F12.reply.1&id=12", "no message to resend"},
        {"resend=..%2Fincoming%2F12.reply.1&id=12", "no message to resend"},
        {"resend=12.followup.1&id=12", "no message to resend"},
        {"resend=12.reply.1&id=13", "no message to resend"},
        {"resend=12.reply.&id=12", "no message to resend"},
        {"resend=12.reply.1x&id=12", "no message to resend"},
        {"resend=12.reply.1", "no message to resend"},
        {"resend=12.reply.9&id=12", "can't open file in resend_reply"},
        {"resend=12.reply.2&id=12", "can't parse message in resend_reply"},
    };
    for (const auto& c : cases) EXPECT_EQ(fatal_text(s.request(c.fields)), c.fatal) << c.fields;
    // None of these requests sent any mail.
    EXPECT_EQ(s.mailbox(), "");
}

TEST(Replies, GuestsAreRefused) {
    ReplyStore s;
    s.t.put("incoming/12.reply.1", "From: a@example.org\nTo: b@example.org\n\nbody\n");
    struct Case {
        std::string fields;
        std::string action;
    };
    // One request for each of the three actions. Each is refused by name, with no compose area and
    // nothing stored.
    for (const Case& c : {Case{"compose=12&createfaq=1&newfaq=x", "compose_reply"},
                          Case{"send=1&id=12&from=f&to=t&subject=s&body=b", "send_reply"},
                          Case{"resend=12.reply.1&id=12", "resend_reply"}}) {
        std::string page = s.request(c.fields, true);
        EXPECT_NE(page.find("<b>You may not perform the action " + c.action + " as a guest user</b><p>"),
                  std::string::npos)
            << page;
        EXPECT_EQ(page.find("<textarea name=body"), std::string::npos);
    }
    EXPECT_EQ(s.mailbox(), "");
    EXPECT_FALSE(s.t.has("incoming/12.reply.2"));
    EXPECT_FALSE(s.t.has(".faq/x"));
    // A refused guest does not even create the message's audit file.
    EXPECT_FALSE(s.t.has("incoming/12.audit"));
}

TEST(Compose, NoRequestOrStoreValueInjectsMarkup) {
    ReplyStore s;
    // A double quote before the markup: an attribute value that let it
    // through would end early and leave "<i>" outside any value.
    const std::string evil = "x%22%3Ci%3Ey%27%26";  // x"<i>y'&
    // The directory name, the message headers, a FAQ name and a followup body all carry the same
    // markup, so values read from the store are tested as well as request values.
    s.t.mkdir("d\"<i>x");
    s.t.put("d\"<i>x/12", "From: x\"<i>y@example.org\nSubject: x\"<i>y\n\nbody\n");
    s.t.put(".faq/x\"<i>y'&", "canned x\"<i>y\n");
    s.t.put("d\"<i>x/12.followup.1", "From: f@example.org\n\nx\"<i>y\n");
    const std::vector<std::string> requests = {
        "compose=12",
        "compose=12&from=" + evil + "&to=" + evil + "&cc=" + evil + "&bcc=" + evil + "&subject=" + evil +
            "&body=" + evil + "%3C%2Ftextarea%3E" + "&faq=" + evil + "&newfaq=" + evil + "&followup=" + evil,
        "compose=12&loadfaq=1&faq=" + evil,
        "compose=12&doquote=1&followup=1",
        "compose=12&createfaq=1&newfaq=n" + evil + "&body=" + evil,
    };
    for (const auto& q : requests) {
        std::string page = s.request(q, false, "/d\"<i>x");
        ASSERT_NE(page.find("<textarea name=body"), std::string::npos) << q << page;
        EXPECT_EQ(test::outside_attributes(page).find("<i>"), std::string::npos) << q << "\n" << page;
        // The body text can never close its text area early.
        EXPECT_EQ(page.find("</textarea><"), std::string::npos) << q;
    }
    std::string page = s.request(requests[1], false, "/d\"<i>x");
    for (const char* name : {"from", "to", "cc", "bcc", "subject"})
        EXPECT_EQ(field_value(page, name), "x&quot;&lt;i&gt;y'&amp;") << name;
    // Outside an attribute, the directory name keeps its double quote and has only < and >
    // escaped.
    EXPECT_NE(page.find("<p>Replying to d\"&lt;i&gt;x/12<p>"), std::string::npos) << page;
    EXPECT_EQ(body_area(page), "x&quot;&lt;i&gt;y'&amp;&lt;/textarea&gt;");
    EXPECT_EQ(page.find("name=followup"), std::string::npos);  // not a number: dropped
}

}  // namespace
}  // namespace qf::test
