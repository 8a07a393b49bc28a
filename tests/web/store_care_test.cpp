// The web program's care with the store, run through the real CGI program:
// a reply from a stale page, a failed mail taking its stored copy back, a
// private mail with a long header block before guests, move selectors of a
// nested directory, directory names, and the POST size limit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_smtp.h"
#include "tests/support/tracker.h"

namespace qf::test {
namespace {

struct Store {
    Tracker t;
    explicit Store(const std::vector<std::string>& config = {}) : t(config) {
        t.put("users", "bob\n");
        t.put("bob.prefs", "fullname=Bob&");
        t.mkdir("archive");
    }
    std::string post(const std::string& fields, const std::string& dir = "/incoming") {
        CgiRequest r;
        r.body = "user=bob&" + fields;
        r.path_info = dir;
        return t.web(r).out;
    }
    std::string guest(const std::string& query, const std::string& dir = "") {
        CgiRequest r;
        r.query = query;
        r.path_info = dir;
        r.guest = true;
        return t.web(r).out;
    }
    std::string mailbox() const { return read_file(t.root / "mailbox").value_or(""); }
    // Every file below the store, as relative paths.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        walk_tree(t.base, [&](const std::string& p) { out.push_back(p.substr(t.base.size() + 1)); });
        return out;
    }
};

const std::string kReply =
    "send=1&id=5&from=Bob+%3Ctracker%40example.org%3E&to=ann%40example.org&subject=Re%3A+crash&body=Try+again";

TEST(WebStore, ReplyFromAStalePageIsRefusedBeforeAnythingHappens) {
    Store s;
    s.t.put("archive/5", "From: ann@example.org\nSubject: crash\n\nbody\n");
    std::vector<std::string> before = s.files();
    std::string page = s.post(kReply, "/incoming");
    EXPECT_NE(page.find("<b>message 5 is no longer in incoming</b>"), std::string::npos) << page;
    EXPECT_NE(page.find("<A HREF=\"/cgi-bin/quillfen?findid=5;"), std::string::npos) << page;
    EXPECT_EQ(page.find("Mail sent successfully"), std::string::npos);
    EXPECT_EQ(page.find("fatal error"), std::string::npos);
    EXPECT_EQ(s.mailbox(), "");
    EXPECT_EQ(s.files(), before);
    EXPECT_FALSE(s.t.has(".lock"));
}

TEST(WebStore, ReplyIsStoredWithItsMailWhichStaysOwedWhileNoServerAnswers) {
    struct Case {
        const char* smtp;  // null: the fixture's mailer; else SMTP to a closed port
        bool sent;
    } cases[] = {{nullptr, true}, {"127.0.0.1:1", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.smtp ? c.smtp : "mailer");
        Store s;
        if (c.smtp) {
            std::vector<std::string> lines;
            for (const auto& l : s.t.config_lines)
                if (l.rfind("mailer", 0) != 0) lines.push_back(l);
            lines.push_back(std::string("smtp address = ") + c.smtp);
            s.t.config_lines = lines;
            s.t.write_config();
        }
        s.t.put("incoming/5", "From: ann@example.org\nSubject: crash\n\nbody\n");
        s.t.put("incoming/5.audit", "earlier\n");
        std::string page = s.post(kReply);
        EXPECT_EQ(page.find("Mail sent successfully") != std::string::npos, c.sent) << page;
        // A server that does not answer refuses nothing: the reply stays,
        // owed, and the page says so.
        EXPECT_EQ(page.find("Mail queued: the mail server did not take it yet") != std::string::npos, !c.sent)
            << page;
        EXPECT_EQ(page.find("fatal error"), std::string::npos) << page;
        EXPECT_TRUE(s.t.has("incoming/5.reply.1"));
        std::string audit = s.t.get("incoming/5.audit");
        EXPECT_EQ(audit.find("\tbob\tsent reply 1\n") != std::string::npos, c.sent) << audit;
        EXPECT_TRUE(std::regex_search(audit, std::regex("\tbob\tqueued reply 1 <[^>]+> to ann@example.org\n")))
            << audit;
        EXPECT_EQ(audit.rfind("earlier\n", 0), 0u);
        bool owed = false;
        for (const auto& f : s.files()) owed |= f.rfind(".outbox/q.", 0) == 0;
        EXPECT_EQ(owed, !c.sent);
        if (c.sent) {
            EXPECT_NE(s.t.get("incoming/5.reply.1").find("\n\nTry again"), std::string::npos);
        }
        for (const auto& f : s.files()) EXPECT_EQ(f.find("/.new."), std::string::npos) << f;
    }
}

// The mail of a reply goes out with the store lock released: a slow mail
// server holds up no one.  When it then refuses the mail, the reply and its
// audit line are taken back wherever a colleague moved the message
// meanwhile, and the lines others added to the trail stay.
TEST(WebStore, ReplyMailGoesOutWithoutTheLockAndIsTakenBackWhereverTheMessageWent) {
    Store s;
    test::TempDir scratch;
    test::SmtpScript script;
    script.data_delay_ms = 1500;
    script.reject_message = true;
    test::FakeSmtp server = test::start_fake_smtp(script, scratch / "record");
    std::vector<std::string> lines;
    for (const auto& l : s.t.config_lines)
        if (l.rfind("mailer", 0) != 0) lines.push_back(l);
    lines.push_back(test::smtp_config_line(server));
    s.t.config_lines = lines;
    s.t.write_config();
    s.t.put("incoming/5", "From: ann@example.org\nSubject: crash\n\nbody\n");
    s.t.put("incoming/5.audit", "earlier\n");
    s.t.mkdir("archive");

    std::string page;
    std::thread sender([&] { page = s.post(kReply); });
    bool claimed = false;
    for (int i = 0; i < 200 && !claimed; ++i) {
        claimed = s.t.has("incoming/5.reply.1");
        if (!claimed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(claimed);
    // While the mail server thinks it over, the lock is free and a
    // colleague moves the report and writes to its trail.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(s.t.has(".lock"));
    for (const char* f : {"5", "5.audit", "5.reply.1"})
        ASSERT_EQ(std::rename((s.t.base + "/incoming/" + f).c_str(), (s.t.base + "/archive/" + f).c_str()), 0) << f;
    {
        std::FILE* audit = std::fopen((s.t.base + "/archive/5.audit").c_str(), "a");
        ASSERT_NE(audit, nullptr);
        std::fputs("colleague moved it\n", audit);
        std::fclose(audit);
    }
    sender.join();
    test::stop_fake_smtp(server);

    EXPECT_NE(page.find("fatal error"), std::string::npos) << page;
    EXPECT_EQ(page.find("Mail sent successfully"), std::string::npos);
    EXPECT_FALSE(s.t.has("archive/5.reply.1"));
    // The trail keeps what others wrote, and says what became of the mail.
    std::string audit = s.t.get("archive/5.audit");
    size_t queued = audit.find("\tbob\tqueued reply 1 <");
    size_t colleague = audit.find("colleague moved it\n");
    size_t refused = audit.find("\tbob\trefused reply 1 <");
    EXPECT_NE(audit.find("> to ann@example.org (552 "), std::string::npos) << audit;
    EXPECT_EQ(audit.rfind("earlier\n", 0), 0u) << audit;
    EXPECT_TRUE(queued != std::string::npos && colleague != std::string::npos && refused != std::string::npos &&
                queued < colleague && colleague < refused)
        << audit;
    EXPECT_EQ(audit.find("sent reply"), std::string::npos) << audit;
    EXPECT_FALSE(s.t.has(".lock"));
}

// A private mail whose header block is far longer than the size limit:
// no guest page shows it, finds it, counts it or hands it out.
TEST(WebStore, PrivateMailWithALongHeaderBlockIsInvisibleToGuests) {
    Store s({"guest download = yes"});
    std::string header;
    for (int k = 0; header.size() < 10240; ++k)
        header += "Received: from relay" + std::to_string(k) + ".example.net by mx.example.org; Mon, 1 Jan 2024\n";
    s.t.put("incoming/7", header + "From: ann@example.org\nSubject: PRIVATE secretsubject\n\nsecretbody\n");
    s.t.put("incoming/7.notes", "secretnotes\n");
    s.t.put("incoming/8", "From: carl@example.org\nSubject: public one\n\npublicbody\n");

    const std::vector<std::pair<std::string, std::string>> views = {
        {"null=0", "/incoming"},                             // listing row
        // Searches (the expression is echoed, so it never spells a secret).
        {"expression=s.cretbody", "/incoming"},              // body text
        {"expression=s.cretnotes", "/incoming"},             // notes
        {"expression=ecret", "/incoming"},                   // count of matches
        {"maxmessagesize=1000&expression=Received", "/incoming"},
        {"selectid=7", "/incoming"},
        {"id=7", "/incoming"},                               // view
        {"id=7&fullmessage=1", "/incoming"},
        {"findid=7", ""},                                    // find_id
        {"download=incoming/7", ""},                         // download
        {"download=incoming/7.txt", ""},
        {"null=0", ""},                                      // main page counts
    };
    for (const auto& [query, dir] : views) {
        SCOPED_TRACE(query + " " + dir);
        std::string page = s.guest(query, dir);
        for (const char* secret : {"secretsubject", "secretbody", "secretnotes", "?id=7;"})
            EXPECT_EQ(page.find(secret), std::string::npos) << secret << "\n" << page;
        if (query.find("expression=") == 0) {
            EXPECT_NE(page.find("<b>0 messages match"), std::string::npos) << page;
        }
    }
    // Staff still see it, marked.
    std::string staff = s.post("null=0");
    EXPECT_NE(staff.find("?id=7;"), std::string::npos);
    EXPECT_NE(staff.find("<b>PRIVATE</b>"), std::string::npos);
}

// The value each move selector of a page would submit unchanged: the
// SELECTED option, else the first (what a browser sends).
std::map<std::string, std::string> unchanged_selectors(const std::string& page) {
    std::map<std::string, std::string> out;
    static const std::regex select_re("<select name=(moveto\\.[0-9]+)>([^]*?)</select>");
    static const std::regex option_re("<option( SELECTED)? value=\"([^\"]*)\">");
    for (std::sregex_iterator it(page.begin(), page.end(), select_re), end; it != end; ++it) {
        std::string options = (*it)[2];
        std::string chosen;
        for (std::sregex_iterator o(options.begin(), options.end(), option_re); o != end; ++o) {
            if (chosen.empty()) chosen = (*o)[2];
            if ((*o)[1].matched) {
                chosen = (*o)[2];
                break;
            }
        }
        out[(*it)[1]] = chosen;
    }
    return out;
}

std::string form_fields(const std::map<std::string, std::string>& fields) {
    std::string body;
    for (const auto& [name, value] : fields) body += "&" + name + "=" + url_encode(value);
    return body;
}

TEST(WebStore, NestedDirectorySubmittedUnchangedMovesNothing) {
    Store s;
    for (const char* id : {"40", "41", "42"})
        s.t.put(std::string("area/sub/") + id, "From: ann@example.org\nSubject: s\n\nbody\n");

    // The directory page: every row's selector keeps the nested directory.
    std::string listing = s.post("null=0", "/area/sub");
    auto selectors = unchanged_selectors(listing);
    ASSERT_EQ(selectors.size(), 3u) << listing;
    for (const auto& [name, value] : selectors) EXPECT_EQ(value, "area/sub") << name;
    s.post("dir_change=1" + form_fields(selectors), "/area/sub");

    // The message view (reached through findid): a note added there.
    std::string view = s.post("id=40", "/area/sub");
    auto one = unchanged_selectors(view);
    ASSERT_EQ(one.size(), 1u) << view;
    s.post("msg_change=1&changeid=40&notes=a+note" + form_fields(one), "/area/sub");

    for (const char* id : {"40", "41", "42"}) EXPECT_TRUE(s.t.has(std::string("area/sub/") + id)) << id;
    EXPECT_EQ(s.t.get("area/sub/40.notes"), "a note");
    for (const char* top : {"incoming", "archive", "area"})
        for (const char* id : {"40", "41", "42"}) EXPECT_FALSE(s.t.has(std::string(top) + "/" + id));
}

TEST(WebStore, DirectoryNames) {
    struct Case {
        const char* newdir;  // as the form sends it
        const char* created;  // null: refused
    } cases[] = {
        {".lock", nullptr},  {"a%2F.hidden", nullptr}, {".", nullptr},         {"..", nullptr},
        {"x%3Fy", nullptr},  {"x%5Cy", nullptr},       {"tab%09x", nullptr},   {"123", nullptr},
        {"a%2F%2Fb", nullptr}, {"v1%2B2", "v1+2"},     {"50%25+off", "50% off"}, {"incoming%2Fsub", "incoming/sub"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.newdir);
        Store s;
        std::vector<std::string> before = s.files();
        CgiRequest r;
        r.query = std::string("user=bob;fullname=Bob;createdir=1;newdir=") + c.newdir;
        std::string out = s.t.web(r).out;
        if (!c.created) {
            EXPECT_NE(out.find("error creating directory"), std::string::npos) << out;
            EXPECT_EQ(s.files(), before);
            continue;
        }
        EXPECT_TRUE(s.t.has(c.created)) << out;
        // The web server hands the path back decoded; it opens the directory.
        s.t.put(std::string(c.created) + "/3", "From: ann@example.org\nSubject: inside\n\nbody\n");
        CgiRequest open;
        open.query = "user=bob;fullname=Bob";
        open.path_info = std::string("/") + c.created;
        std::string page = s.t.web(open).out;
        EXPECT_NE(page.find("<TITLE>\nQuillfen - " + std::string(c.created) + "</TITLE>"), std::string::npos)
            << page;
        EXPECT_NE(page.find("inside"), std::string::npos) << page;
    }
    // A store whose lock name is a directory would refuse every change.
    Store s;
    CgiRequest r;
    r.query = "user=bob;fullname=Bob;createdir=1;newdir=.lock";
    s.t.web(r);
    EXPECT_FALSE(s.t.has(".lock"));
    EXPECT_EQ(s.post("msg_change=1&changeid=1").find("fatal error"), std::string::npos);
}

TEST(WebStore, PostLargerThanTheLimitIsRefusedUnread) {
    struct Case {
        const char* limit;  // "max post size"; null: the default
        const char* length;
        bool refused;
    } cases[] = {
        {nullptr, "1073741824", true},
        {nullptr, "10485761", true},
        {"100", "101", true},
        {"100", "100", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Store s(c.limit ? std::vector<std::string>{std::string("max post size = ") + c.limit}
                        : std::vector<std::string>{});
        CgiRequest r;
        r.body = "user=bob&fullname=Bob&preferences=1&z=";
        r.body.resize(100, 'x');
        r.extra_env["CONTENT_LENGTH"] = c.length;
        std::string out = s.t.web(r).out;
        if (c.refused) {
            EXPECT_NE(out.find(std::string("The request of ") + c.length + " bytes is larger than the"),
                      std::string::npos)
                << out;
            EXPECT_NE(out.find("Quillfen - fatal error"), std::string::npos);
        } else {
            EXPECT_NE(out.find("Quillfen - user preferences"), std::string::npos) << out;
        }
    }
}

}  // namespace
}  // namespace qf::test
