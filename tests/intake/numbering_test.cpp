// Numbering a new message in a store of several directories.  The intake
// keeps, for each directory, a bound on the numbers it holds, so that it
// need not look the counter's number up in every directory; the bounds
// must never hide a number that is there.  Each case changes a store the
// way an operator, the web program or a dying run can, sets the counter
// where it does the most harm, and files a mail into another directory: the
// mail takes the number the whole store allows, and no number is in two
// directories.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/intake/intake_support.h"
#include "tests/support/tracker.h"

namespace qf::test {
namespace {

namespace fs = std::filesystem;

#ifdef QF_SANITIZED
constexpr bool kSanitized = true;  // every run is ten times slower: fewer kill points
#else
constexpr bool kSanitized = false;
#endif

// Where each message number of the store is (names of digits only).
std::map<std::string, std::vector<std::string>> numbered_files(const Tracker& t) {
    std::map<std::string, std::vector<std::string>> found;
    for (auto it = fs::recursive_directory_iterator(t.base); it != fs::recursive_directory_iterator(); ++it) {
        std::string name = it->path().filename();
        if (name[0] == '.') {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (name.find_first_not_of("0123456789") == std::string::npos)
            found[name].push_back(fs::relative(it->path(), t.base));
    }
    return found;
}

void expect_no_number_twice(const Tracker& t) {
    for (const auto& [number, paths] : numbered_files(t)) {
        std::string where;
        for (const auto& p : paths) where += " " + p;
        EXPECT_EQ(paths.size(), 1u) << "number " << number << " in" << where;
    }
}

// Reports 1 to 3 in incoming, 4 in bugs, an empty archive; ".nextid" 5.
struct Store {
    Tracker t;
    Store() {
        t.put("users", "bob\n");
        t.put("bob.prefs", "fullname=Bob&");
        t.mkdir("bugs");
        t.mkdir("archive");
        int k = 0;
        for (const char* dir : {"incoming", "incoming", "incoming", "bugs"})
            EXPECT_EQ(t.fenpost(make_mail("ann@example.org", "Crash " + std::to_string(++k)), dir).status, 0);
        EXPECT_EQ(t.get("bugs/4"), make_mail("ann@example.org", "Crash 4"));
        EXPECT_TRUE(t.has(".numbers"));
    }
    // Staff move report id from incoming to target.
    void move(const std::string& id, const std::string& target) {
        CgiRequest r;
        r.body = "user=bob&msg_change=1&changeid=" + id + "&moveto." + id + "=" + target;
        r.path_info = "/incoming";
        t.web(r);
        ASSERT_TRUE(t.has(target + "/" + id));
    }
};

TEST(FenpostNumbers, KeptBoundsNeverHideANumber) {
    struct Case {
        const char* what;
        std::function<void(Store&)> change;
        std::string next_id;  // ".nextid" before the mail ("" leaves it)
        std::string filed_as;  // the mail goes to "archive"
    } cases[] = {
        {"nothing changed", [](Store&) {}, "", "archive/5"},
        {"a message put in by hand at the counter's number", [](Store& s) { s.t.put("bugs/5", "by hand\n"); }, "",
         "archive/6"},
        {"a message put in by hand in a new nested directory",
         [](Store& s) { s.t.put("bugs/old/5", "by hand\n"); }, "", "archive/6"},
        {"the counter set back to a number in an unchanged directory", [](Store&) {}, "2", "archive/5"},
        // The record's line of the move names 3, which archive had no bound for.
        {"the counter set back to a report staff moved", [](Store& s) { s.move("3", "archive"); }, "3",
         "archive/5"},
        {"a message put in by hand beside one staff moved",
         [](Store& s) {
             s.move("2", "bugs");
             s.t.put("bugs/5", "by hand\n");
         },
         "", "archive/6"},
        // A run that filed 5 and died before its line, its counter lost.
        {"a run's line of the record lost, and the counter with it",
         [](Store& s) {
             ASSERT_EQ(s.t.fenpost(make_mail("ann@example.org", "Crash 5"), "bugs").status, 0);
             std::string record = s.t.get(".changes");
             record.erase(record.rfind('\n', record.size() - 2) + 1);
             s.t.put(".changes", record);
         },
         "5", "archive/6"},
        {"the kept bounds torn, then a message put in by hand",
         [](Store& s) {
             std::string kept = s.t.get(".numbers");
             s.t.put(".numbers", kept.substr(0, kept.size() / 2));
             s.t.put("bugs/5", "by hand\n");
         },
         "", "archive/6"},
        // Staff's line explains the move, not the message before it.
        {"a message put in by hand, then staff move a report beside it",
         [](Store& s) {
             s.t.put("bugs/5", "by hand\n");
             s.move("2", "bugs");
         },
         "5", "archive/6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Store s;
        c.change(s);
        if (!c.next_id.empty()) s.t.put(".nextid", c.next_id);
        std::string mail = make_mail("bea@example.org", "Another crash");
        RunResult r = s.t.fenpost(mail, "archive");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(s.t.get(c.filed_as), mail);
        expect_no_number_twice(s.t);
        // And the bounds kept by that run hold for the next mail.
        s.t.put("incoming/40", "by hand\n");
        s.t.put(".nextid", "40");
        ASSERT_EQ(s.t.fenpost(mail + "again\n", "bugs").status, 0);
        EXPECT_TRUE(s.t.has("bugs/41"));
        expect_no_number_twice(s.t);
    }
}

// A run killed on entry to each of its calls that change the store, its
// counter then set back as a crash could leave it: the next mail, filed
// into another directory, never takes a number the killed run used.
TEST(FenpostNumbers, RunKilledAnywhereLeavesNoNumberTwice) {
    if (std::string why = tracing_refused(); !why.empty()) GTEST_SKIP() << why;
    const std::string calls = "write,pwrite64,ftruncate,rename,renameat,renameat2,link,unlink,unlinkat,fsync,fdatasync";
    std::map<std::string, int> counted;
    {
        Store s;
        const std::string trace = s.t.root / "trace";
        std::vector<std::string> argv = strace_command(trace, calls, {});
        argv.insert(argv.end(), {bin_dir() + "/fenpost", "tracker.cfg", "bugs"});
        RunResult r = run_program(argv, {{"QUILLFEN_CONFIG_DIR", s.t.config_dir}}, make_mail("cy@example.org", "x"));
        ASSERT_EQ(r.status, 0) << r.err;
        std::string text = read_file(trace).value_or("");
        for (size_t p = 0, nl; (nl = text.find('\n', p)) != std::string::npos; p = nl + 1)
            ++counted[text.substr(p, text.find('(', p) - p)];
        ASSERT_GE(counted["renameat2"] + counted["rename"] + counted["link"], 2) << text;
    }
    int points = 0, killed = 0;
    for (const auto& [call, total] : counted) {
        for (int n = 1; n <= total; ++n) {
            if (kSanitized && n > 1 && n < total && n % 3 != 0) continue;
            SCOPED_TRACE("killed at " + call + " " + std::to_string(n) + " of " + std::to_string(total));
            Store s;
            std::vector<std::string> argv = strace_command("/dev/null", calls, {signal_at(call, "KILL", n)});
            argv.insert(argv.end(), {bin_dir() + "/fenpost", "tracker.cfg", "bugs"});
            RunResult r =
                run_program(argv, {{"QUILLFEN_CONFIG_DIR", s.t.config_dir}}, make_mail("cy@example.org", "killed"));
            s.t.fix_ownership();
            ++points;
            killed += r.status == 128 + SIGKILL;
            s.t.put(".nextid", "5");
            std::string mail = make_mail("bea@example.org", "Another crash");
            ASSERT_EQ(s.t.fenpost(mail, "archive").status, 0);
            expect_no_number_twice(s.t);
            EXPECT_EQ(s.t.get(s.t.has("bugs/5") ? "archive/6" : "archive/5"), mail);
        }
    }
    std::printf("%d kill points, %d runs killed\n", points, killed);
    EXPECT_GT(killed, points / 2);
}

}  // namespace
}  // namespace qf::test
