// Changes from a page that has gone stale, through the real CGI program:
// a message a colleague moved meanwhile, and fields a colleague changed
// meanwhile.  Nothing the user submitted may vanish without a word, and
// nothing the colleague saved may be overwritten by a field the user left
// alone.  Ends with eight staff saving notes at once while the report is
// moved back and forth.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/support/tracker.h"

namespace qf::test {
namespace {

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// The value of the hidden field name on a page, or "".
std::string hidden_value(const std::string& page, const std::string& name) {
    std::string key = "name=" + name + " value=\"";
    auto p = page.find(key);
    if (p == std::string::npos) return "";
    p += key.size();
    return page.substr(p, page.find('"', p) - p);
}

// The text of the notes box on a message view.
std::string notes_box(const std::string& page) {
    auto p = page.find("<textarea name=notes");
    if (p == std::string::npos) return "";
    p = page.find('>', p) + 1;
    std::string text = page.substr(p, page.find("</textarea>", p) - p);
    if (!text.empty() && text[0] == '\n') text.erase(0, 1);
    return text;
}

struct StaleStore {
    Tracker t;
    StaleStore() {
        t.put("users", "bob\nann\n");
        t.put("bob.prefs", "fullname=Bob&");
        t.put("ann.prefs", "fullname=Ann&");
        t.put("incoming/12", "From: carol@example.org\nSubject: crash\n\nIt crashes.\n");
        t.mkdir("archive");
    }
    std::string run(const std::string& user, const std::string& dir, const std::string& fields) {
        CgiRequest r;
        r.body = "user=" + user + "&" + fields;
        r.path_info = dir;
        return page_body(t.web(r).out);
    }
    // The message view as user sees it now.
    std::string view(const std::string& user = "bob") { return run(user, "/incoming", "id=12"); }
};

// The fields of the message view's form, as the browser sends them back
// unchanged (the page's versions included).
std::string form_as_shown(const std::string& page) {
    return "msg_change=1&changeid=12&notes=" + url_encode(notes_box(page)) +
           "&notesversion=" + hidden_value(page, "notesversion") +
           "&notifyversion=" + hidden_value(page, "notifyversion") +
           "&privateshown=" + hidden_value(page, "privateshown") + "&private=" + hidden_value(page, "privateshown") +
           "&moveto.12=incoming";
}

TEST(StaleChanges, AChangeForAMessageMovedMeanwhileIsRefusedAndNothingIsLost) {
    struct Case {
        const char* name;
        std::string fields;
        bool from_message_view;
    } cases[] = {
        {"notes", "msg_change=1&changeid=12&notes=my+careful+notes&moveto.12=incoming", true},
        {"private mark", "msg_change=1&changeid=12&private=1&moveto.12=incoming", true},
        {"notification list", "msg_change=1&changeid=12&msg_notification=dave%40example.org&moveto.12=incoming",
         true},
        {"move from the view", "msg_change=1&changeid=12&moveto.12=archive", true},
        {"move from the directory page", "dir_change=1&moveto.12=archive", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StaleStore s;
        // Ann moves the report while Bob's page still shows it in incoming.
        s.run("ann", "/incoming", "dir_change=1&moveto.12=archive");
        ASSERT_TRUE(s.t.has("archive/12"));
        std::string audit = s.t.get("archive/12.audit");

        std::string page = s.run("bob", "/incoming", c.fields);
        EXPECT_EQ(std::count(page.begin(), page.end(), '\0'), 0);
        EXPECT_TRUE(contains(page, "<b>message 12 is no longer in incoming</b>")) << page;
        EXPECT_TRUE(contains(page, "<A HREF=\"/cgi-bin/quillfen?findid=12;")) << page;
        EXPECT_FALSE(contains(page, "Saved:")) << page;
        if (c.from_message_view) {
            EXPECT_FALSE(contains(page, "incoming has 0 messages")) << page;
        }
        if (contains(c.name, "notes")) {
            EXPECT_TRUE(contains(page, "my careful notes")) << page;
        }
        // Nothing changed anywhere.
        EXPECT_EQ(s.t.get("archive/12.audit"), audit);
        for (const char* f : {"archive/12.notes", "archive/12.private", "archive/12.notify", "incoming/12",
                              "incoming/12.notes", "incoming/12.private", "incoming/12.notify"})
            EXPECT_FALSE(s.t.has(f)) << f;
    }
}

TEST(StaleChanges, AFieldTheUserLeftAloneNeverUndoesAColleaguesChange) {
    enum Colleague { kNotes, kPrivate, kNotify };
    struct Case {
        const char* name;
        Colleague colleague;   // what Ann changes after Bob's page was made
        std::string bob;       // Bob's own change on his page ("" none)
        bool bob_refused;      // both changed the same field
        std::string notes, notify;  // afterwards
        bool is_private;
    } cases[] = {
        {"ann's notes stay when bob marks private", kNotes, "private=1", false, "ann wrote", "", true},
        {"ann's notes stay when bob changes nothing", kNotes, "", false, "ann wrote", "", false},
        {"both edit the notes: bob is refused", kNotes, "notes=bob+wrote", true, "ann wrote", "", false},
        {"ann's private mark stays when bob edits notes", kPrivate, "notes=bob+wrote", false, "bob wrote", "",
         true},
        {"ann's list stays when bob edits notes", kNotify, "notes=bob+wrote", false, "bob wrote",
         "ann@example.org", false},
        {"both edit the list: bob is refused", kNotify, "msg_notification=bob%40example.org", true, "",
         "ann@example.org", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StaleStore s;
        std::string bob_page = s.view("bob");
        std::string ann_page = s.view("ann");
        std::string ann_change = c.colleague == kNotes     ? "notes=ann+wrote"
                                 : c.colleague == kPrivate ? "private=1"
                                                           : "msg_notification=ann%40example.org";
        std::string said = s.run("ann", "/incoming", ann_change + "&" + form_as_shown(ann_page));
        ASSERT_TRUE(contains(said, "Saved:")) << said;

        // Bob's form: his own change first (the first value sent wins).
        std::string fields = c.bob.empty() ? form_as_shown(bob_page) : c.bob + "&" + form_as_shown(bob_page);
        std::string page = s.run("bob", "/incoming", fields);
        if (c.bob_refused) {
            EXPECT_TRUE(contains(page, "someone changed")) << page;
            // Both texts are on the page.
            EXPECT_TRUE(contains(page, c.colleague == kNotes ? "bob wrote" : "bob@example.org")) << page;
            EXPECT_TRUE(contains(page, c.colleague == kNotes ? "ann wrote" : "ann@example.org")) << page;
            EXPECT_FALSE(contains(page, "Saved:")) << page;
        } else {
            EXPECT_FALSE(contains(page, "someone changed")) << page;
        }
        EXPECT_EQ(s.t.get("incoming/12.notes"), c.notes);
        EXPECT_EQ(s.t.get("incoming/12.notify"), c.notify);
        EXPECT_EQ(s.t.has("incoming/12.private"), c.is_private);
    }
}

// Eight staff save notes on one report at once, each adding a line to the
// notes as their page showed them, while a ninth moves the report back and
// forth.  Every submission is either saved (and its line is in the final
// notes) or refused with a word on the page.
TEST(StaleChanges, EightStaffAtOnceLoseNothingWithoutAWord) {
    constexpr int kWriters = 8;
    constexpr int kSubmissions = 15;
    StaleStore s;
    std::string users = "bob\nann\nmover\n";
    for (int w = 0; w < kWriters; ++w) users += "staff" + std::to_string(w) + "\n";
    s.t.put("users", users);
    for (int w = 0; w < kWriters; ++w) s.t.put("staff" + std::to_string(w) + ".prefs", "fullname=Staff&");
    s.t.put("mover.prefs", "fullname=Mover&");
    s.t.fix_ownership();

    std::map<std::string, std::string> env = {
        {"QUILLFEN_CONFIG_DIR", s.t.config_dir}, {"SCRIPT_NAME", "/cgi-bin/quillfen"},
        {"REMOTE_ADDR", "127.0.0.1"},           {"AUTH_TYPE", "Basic"},
    };
    auto request = [&](const std::string& dir, const std::string& body) {
        std::map<std::string, std::string> e = env;
        e["PATH_INFO"] = dir;
        e["REQUEST_METHOD"] = "POST";
        e["CONTENT_LENGTH"] = std::to_string(body.size());
        return page_body(run_program({bin_dir() + "/quillfen"}, e, body).out);
    };
    std::string results = s.t.root / "results";
    make_dir(results);

    std::vector<pid_t> children;
    for (int w = 0; w <= kWriters; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid != 0) {
            children.push_back(pid);
            continue;
        }
        std::string log;
        if (w == kWriters) {
            // The mover.
            for (int k = 0; k < 2 * kSubmissions; ++k) {
                const char* from = k % 2 == 0 ? "/incoming" : "/archive";
                const char* to = k % 2 == 0 ? "archive" : "incoming";
                request(from, std::string("user=mover&dir_change=1&moveto.12=") + to);
            }
            _exit(0);
        }
        std::string user = "staff" + std::to_string(w);
        for (int i = 0; i < kSubmissions; ++i) {
            std::string line = user + " note " + std::to_string(i);
            // A lookup that walks the directories while the report moves
            // between them may miss it: that is a page to reload, not a
            // submission.
            std::string view;
            auto p = std::string::npos;
            for (int attempt = 0; attempt < 20 && p == std::string::npos; ++attempt) {
                view = request("", "user=" + user + "&findid=12");
                p = view.find("<p>Viewing <a href=\"#themesg\">");
            }
            if (p == std::string::npos) {
                log += "NOVIEW " + line + "\n";
                continue;
            }
            p += 30;
            std::string dir = view.substr(p, view.find('/', p) - p);
            std::string notes = notes_box(view) + line + "\n";
            std::string body = "user=" + user + "&msg_change=1&changeid=12&notes=" + url_encode(notes) +
                               "&notesversion=" + hidden_value(view, "notesversion") +
                               "&notifyversion=" + hidden_value(view, "notifyversion") +
                               "&privateshown=0&private=0&moveto.12=" + dir;
            std::string page = request("/" + dir, body);
            if (contains(page, "<b>Saved: notes changed.</b>"))
                log += "SAVED " + line + "\n";
            else if (contains(page, "Notes not saved: someone changed them") ||
                     contains(page, "<b>message 12 is no longer in " + dir + "</b>"))
                log += "REFUSED " + line + "\n";
            else
                log += "LOST " + line + "\n" + page + "\n";
        }
        write_file(results + "/" + user, log);
        _exit(0);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::string notes = s.t.has("incoming/12") ? s.t.get("incoming/12.notes") : s.t.get("archive/12.notes");
    int saved = 0, refused = 0;
    for (int w = 0; w < kWriters; ++w) {
        std::string log = read_file(results + "/staff" + std::to_string(w)).value_or("");
        EXPECT_FALSE(contains(log, "LOST ")) << log;
        EXPECT_FALSE(contains(log, "NOVIEW ")) << log;
        size_t pos = 0;
        while (pos < log.size()) {
            size_t nl = log.find('\n', pos);
            std::string entry = log.substr(pos, nl - pos);
            pos = nl == std::string::npos ? log.size() : nl + 1;
            if (entry.rfind("SAVED ", 0) == 0) {
                ++saved;
                EXPECT_TRUE(contains(notes, entry.substr(6) + "\n")) << entry << " is not in\n" << notes;
            } else if (entry.rfind("REFUSED ", 0) == 0) {
                ++refused;
            }
        }
    }
    EXPECT_EQ(saved + refused, kWriters * kSubmissions);
    EXPECT_GT(saved, 0);
    std::printf("%d saved, %d refused with a word, 0 lost\n", saved, refused);
}

}  // namespace
}  // namespace qf::test
