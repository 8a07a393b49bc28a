// Two hosts and a frozen holder.  On host A a web request moves a private
// report of 42 files and is frozen (SIGSTOP) at one point of the move, for
// longer than the lock's stale bound.  Host B (its own host name, in a UTS
// namespace of its own, so that it can judge A only by the lock's age)
// takes the store lock next, breaking A's, and completes the move from its
// record; then A wakes.  A finds at its next step that the lock is no
// longer its own and stops with a fatal page: no roll-back and no further
// write.  Whoever completed it, the report is whole and private in one
// directory, and its trail holds the move's line once.  Likewise a mail
// frozen while it is numbered and filed: host B files another mail
// meanwhile, and no number ends up in two directories.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tracker.h"

namespace qf::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUnshare = "/usr/bin/unshare";
const std::string kMove = "user=bob&dir_change=1&moveto.12=bugs";

std::vector<std::string> report_files() {
    std::vector<std::string> names = {"12", "12.notes", "12.audit", "12.private", "12.notify"};
    for (int k = 1; k <= 20; ++k) names.push_back("12.reply." + std::to_string(k));
    for (int k = 1; k <= 17; ++k) names.push_back("12.followup." + std::to_string(k));
    return names;
}

std::string report_place(const Tracker& t) {
    int in_incoming = 0, in_bugs = 0;
    for (const auto& n : report_files()) {
        in_incoming += t.has("incoming/" + n);
        in_bugs += t.has("bugs/" + n);
    }
    int all = static_cast<int>(report_files().size());
    if (in_incoming == all && in_bugs == 0) return "incoming";
    if (in_bugs == all && in_incoming == 0) return "bugs";
    return "split: " + std::to_string(in_incoming) + " in incoming, " + std::to_string(in_bugs) + " in bugs";
}

// Names and sizes of everything in the two directories.
std::string listing(const Tracker& t) {
    std::vector<std::string> rows;
    for (const char* dir : {"incoming", "bugs"}) {
        walk_tree(t.base + "/" + dir, [&](const std::string& p) {
            struct stat st;
            if (::lstat(p.c_str(), &st) == 0) rows.push_back(p.substr(t.base.size()) + " " + std::to_string(st.st_size));
        });
    }
    std::sort(rows.begin(), rows.end());
    std::string out;
    for (const auto& r : rows) out += r + "\n";
    return out;
}

// One tracker: the store lock counts as abandoned when not renewed for 1 s.
struct Site {
    Tracker t{{"lock stale seconds = 1", "lock refresh seconds = 1"}};
    Site() {
        t.put("users", "bob\n");
        t.put("bob.prefs", "fullname=Bob&");
        t.mkdir("bugs");
        for (const auto& name : report_files())
            write_file(t.base + "/incoming/" + name, "From: ann@example.org\nSubject: " + name + "\n\nsecretbody\n");
        write_file(t.base + "/incoming/12.audit", "");
        write_file(t.base + "/incoming/12.private", "");
        t.fix_ownership();
    }
};

// The tracer that runs A: moves by link and unlink when fallback is set (the
// no-replace rename refused, as on FUSE or NFS), and a stop signal once the
// n-th call of call has returned.
std::vector<std::string> tracer(bool fallback, const std::string& call, int n, const std::string& trace) {
    std::vector<std::string> faults;
    if (fallback) faults.push_back(kNoReplaceRenameRefused);
    if (n > 0) faults.push_back(signal_at(call, "STOP", n));
    return strace_command(trace, "link,unlink,rename,renameat2", faults);
}

// The state letter of a process ('?' when it is gone).
char process_state(long pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// The traced program has taken its stop (the tracer writes so in its
// trace), or the tracer has ended.
bool frozen_or_done(pid_t tracer_pid, const std::string& trace) {
    char tracer_state = process_state(tracer_pid);
    if (tracer_state == 'Z' || tracer_state == '?') return true;
    return read_file(trace).value_or("").find("stopped by SIGSTOP") != std::string::npos;
}

// Runs argv as host "host-b": a UTS namespace with its own host name.
RunResult on_host_b(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    const std::string& input) {
    std::vector<std::string> all = {kUnshare, "--uts", "/bin/sh", "-c",
                                    "echo host-b > /proc/sys/kernel/hostname && exec \"$0\" \"$@\""};
    all.insert(all.end(), argv.begin(), argv.end());
    return run_program(all, env, input);
}

struct Case {
    bool fallback;
    std::string call;
    int n;
};

TEST(FrozenHolder, HostBCompletesTheMoveAndTheWokenHolderWritesNothing) {
    struct stat st;
    for (const char* tool : {kStrace, kUnshare})
        if (::stat(tool, &st) != 0) FAIL() << tool << " is missing: run scripts/install-deps.sh test";
    if (getuid() != 0) GTEST_SKIP() << "a host name of its own needs root (CI runs as root)";
    RunResult probe = on_host_b({kStrace, "-qq", "-o", "/dev/null", "/bin/true"}, {}, "");
    if (probe.status != 0) GTEST_SKIP() << "namespaces or tracing are not allowed here: " << probe.err;
    const std::string quillfen = bin_dir() + "/quillfen";
    const std::string fenpost = bin_dir() + "/fenpost";

    // The calls of a whole move, by rename and by link and unlink.
    std::vector<Case> cases;
    for (bool fallback : {true, false}) {
        Site scratch;
        std::string trace = scratch.t.root / "trace";
        std::vector<std::string> argv = tracer(fallback, "", 0, trace);
        argv.push_back(quillfen);
        RunResult r = run_program(argv, web_post_env(scratch.t, "incoming", kMove), kMove);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(report_place(scratch.t), "bugs");
        std::map<std::string, int> calls;
        std::string text = read_file(trace).value_or("");
        for (size_t p = 0, nl; (nl = text.find('\n', p)) != std::string::npos; p = nl + 1)
            ++calls[text.substr(p, text.find('(', p) - p)];
        for (const std::string& call : fallback ? std::vector<std::string>{"link", "unlink"}
                                               : std::vector<std::string>{"renameat2"}) {
            int total = calls[call];
            ASSERT_GT(total, 3) << call;
            // The first calls (the lock, the record), some in the middle,
            // and the last ones (the private mark, the record's removal).
            std::vector<int> points = {1, 2, 3, total / 3, total / 2, total * 2 / 3, total - 2, total - 1};
            std::sort(points.begin(), points.end());
            points.erase(std::unique(points.begin(), points.end()), points.end());
            for (int n : points) cases.push_back({fallback, call, n});
        }
    }

    // Every A at once, each on its own store, frozen at its point.
    struct Run {
        Case c;
        std::unique_ptr<Site> site;
        pid_t a = -1;
        std::string a_out;
        std::string a_trace;
        std::string after_b;
        bool b_by_mail = false;
    };
    std::vector<Run> runs;
    for (const Case& c : cases) {
        Run run;
        run.c = c;
        run.site = std::make_unique<Site>();
        run.a_out = run.site->t.root / "a.out";
        run.a_trace = run.site->t.root / "a.trace";
        std::vector<std::string> argv = tracer(c.fallback, c.call, c.n, run.a_trace);
        argv.push_back(quillfen);
        run.a = start_program(argv, web_post_env(run.site->t, "incoming", kMove), kMove, run.a_out, true);
        ASSERT_GT(run.a, 0);
        runs.push_back(std::move(run));
    }
    auto deadline = std::chrono::steady_clock::now() + 30s;
    for (Run& run : runs) {
        while (!frozen_or_done(run.a, run.a_trace) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(frozen_or_done(run.a, run.a_trace)) << run.c.call << " " << run.c.n;
    }
    // Frozen beyond the stale bound: no renewal comes from a stopped process.
    std::this_thread::sleep_for(3500ms);

    // Host B takes the lock next, by a web request or a mail in turn.
    for (size_t k = 0; k < runs.size(); ++k) {
        Run& run = runs[k];
        Tracker& t = run.site->t;
        run.b_by_mail = k % 2 == 1;
        RunResult b;
        if (run.b_by_mail) {
            b = on_host_b({fenpost, "tracker.cfg"}, {{"QUILLFEN_CONFIG_DIR", t.config_dir}},
                          "From: carl@example.org\nSubject: meanwhile\n\nx\n");
        } else {
            std::string dir = t.has("incoming/12") ? "incoming" : "bugs";
            b = on_host_b({quillfen}, web_post_env(t, dir, "user=bob&dir_change=1"), "user=bob&dir_change=1");
        }
        EXPECT_EQ(b.status, 0) << b.err;
        t.fix_ownership();
        run.after_b = listing(t);
    }

    // A wakes.
    for (Run& run : runs) kill(-run.a, SIGCONT);
    int lost = 0, by_web = 0, by_mail = 0, moved = 0;
    for (Run& run : runs) {
        SCOPED_TRACE(std::string(run.c.fallback ? "link-and-unlink moves, " : "") + "frozen after " + run.c.call +
                     " " + std::to_string(run.c.n) + (run.b_by_mail ? ", completed by a mail" : ", completed by a page"));
        int status = 0;
        waitpid(run.a, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        Tracker& t = run.site->t;
        std::string page = read_file(run.a_out).value_or("");
        std::string log = t.get(".lock.log");
        bool broken = log.find("broke lock") != std::string::npos;
        bool stopped = page.find("lost the store lock") != std::string::npos;
        // A stops only when its lock was broken; frozen after its last
        // change (or after its release), it ends normally.
        EXPECT_TRUE(broken || !stopped) << page << log;
        lost += stopped;
        (run.b_by_mail ? by_mail : by_web) += stopped;
        EXPECT_EQ(listing(t), run.after_b) << "A wrote after it had lost the lock";

        std::string place = report_place(t);
        EXPECT_TRUE(place == "incoming" || place == "bugs") << place;
        moved += place == "bugs";
        EXPECT_TRUE(t.has(place + "/12.private"));
        EXPECT_FALSE(t.has(".move"));
        std::string audit = t.get(place + "/12.audit");
        // Lines of the move itself; what became of the notifications it
        // owed is said besides.
        int lines = 0;
        for (size_t p = 0, nl; (nl = audit.find('\n', p)) != std::string::npos; p = nl + 1)
            lines += audit.substr(p, nl - p).find(" notification") == std::string::npos;
        EXPECT_EQ(lines, place == "bugs" ? 1 : 0) << audit;
    }
    EXPECT_GT(lost, 0);
    std::printf("%zu frozen holders: %d lost the lock and stopped (host B's next holder a page %d times, a mail %d "
                "times), %zu had no change left; %d reports moved whole, %zu stayed whole\n",
                runs.size(), lost, by_web, by_mail, runs.size() - lost, moved, runs.size() - moved);
}

// The numbers of the store: name -> the directories holding it.
std::map<std::string, std::vector<std::string>> numbered(const Tracker& t) {
    std::map<std::string, std::vector<std::string>> found;
    for (const char* dir : {"incoming", "bugs", "archive"}) {
        walk_tree(t.base + "/" + dir, [&](const std::string& p) {
            std::string name = p.substr(p.rfind('/') + 1);
            if (name.find_first_not_of("0123456789") == std::string::npos) found[name].push_back(dir);
        });
    }
    return found;
}

// A mail (A) is frozen at each point of its filing that writes the
// counter, the kept bounds, the journal or the message's name, for longer
// than the lock's stale bound; host B files a mail into another directory
// with the counter set back to A's number.  A wakes: it has filed its mail
// (status 0) or stopped before filing anything (75), and no number is in
// two directories.
TEST(FrozenHolder, FrozenIntakeNeverGivesANumberTwice) {
    struct stat st;
    for (const char* tool : {kStrace, kUnshare})
        if (::stat(tool, &st) != 0) FAIL() << tool << " is missing: run scripts/install-deps.sh test";
    if (getuid() != 0) GTEST_SKIP() << "a host name of its own needs root (CI runs as root)";
    RunResult probe = on_host_b({kStrace, "-qq", "-o", "/dev/null", "/bin/true"}, {}, "");
    if (probe.status != 0) GTEST_SKIP() << "namespaces or tracing are not allowed here: " << probe.err;
    const std::string fenpost = bin_dir() + "/fenpost";
    const std::string calls = "write,pwrite64,ftruncate,rename,renameat2,link,fsync,fdatasync";
    auto mail = [](const std::string& subject) {
        return "From: ann@example.org\nSubject: " + subject + "\nDate: Tue, 15 Dec 2026 10:00:00 +0000\n\nx\n";
    };
    // Reports 1-3 in incoming and 4 in bugs, ".nextid" 5, the bounds kept.
    auto make_site = [&] {
        auto site = std::make_unique<Site>();
        site->t.mkdir("archive");
        for (const char* dir : {"incoming", "incoming", "incoming", "bugs"})
            EXPECT_EQ(site->t.fenpost(mail(std::string("before ") + dir + std::to_string(numbered(site->t).size())), dir)
                          .status,
                      0);
        return site;
    };

    std::map<std::string, int> counted;
    {
        auto scratch = make_site();
        std::string trace = scratch->t.root / "trace";
        std::vector<std::string> argv = strace_command(trace, calls, {});
        argv.insert(argv.end(), {fenpost, "tracker.cfg", "bugs"});
        RunResult r = run_program(argv, {{"QUILLFEN_CONFIG_DIR", scratch->t.config_dir}}, mail("frozen"));
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(numbered(scratch->t).count("5"), 1u);
        std::string text = read_file(trace).value_or("");
        for (size_t p = 0, nl; (nl = text.find('\n', p)) != std::string::npos; p = nl + 1)
            ++counted[text.substr(p, text.find('(', p) - p)];
    }
    struct Run {
        std::string call;
        int n;
        std::unique_ptr<Site> site;
        pid_t a = -1;
        std::string a_trace;
        size_t before = 0;  // numbers in the store before A and B
    };
    std::vector<Run> runs;
    for (const auto& [call, total] : counted) {
        for (int n = 1; n <= total; ++n) {
            Run run{call, n, make_site(), -1, "", 0};
            run.before = numbered(run.site->t).size();
            run.a_trace = run.site->t.root / "a.trace";
            std::vector<std::string> argv = strace_command(run.a_trace, calls, {signal_at(call, "STOP", n)});
            argv.insert(argv.end(), {fenpost, "tracker.cfg", "bugs"});
            run.a = start_program(argv, {{"QUILLFEN_CONFIG_DIR", run.site->t.config_dir}}, mail("frozen"), "", true);
            ASSERT_GT(run.a, 0);
            runs.push_back(std::move(run));
        }
    }
    ASSERT_GE(runs.size(), 8u);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    for (Run& run : runs) {
        while (!frozen_or_done(run.a, run.a_trace) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(frozen_or_done(run.a, run.a_trace)) << run.call << " " << run.n;
    }
    std::this_thread::sleep_for(3500ms);
    for (Run& run : runs) {
        Tracker& t = run.site->t;
        t.put(".nextid", "5");
        RunResult b = on_host_b({fenpost, "tracker.cfg", "archive"}, {{"QUILLFEN_CONFIG_DIR", t.config_dir}},
                                mail("meanwhile"));
        EXPECT_EQ(b.status, 0) << run.call << " " << run.n << ": " << b.err;
        t.fix_ownership();
    }
    for (Run& run : runs) kill(-run.a, SIGCONT);
    int filed = 0, stopped = 0;
    for (Run& run : runs) {
        SCOPED_TRACE("frozen at " + run.call + " " + std::to_string(run.n));
        int status = 0;
        waitpid(run.a, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        int code = WEXITSTATUS(status);
        EXPECT_TRUE(code == 0 || code == 75) << code;
        filed += code == 0;
        stopped += code == 75;
        auto numbers = numbered(run.site->t);
        for (const auto& [number, dirs] : numbers) EXPECT_EQ(dirs.size(), 1u) << "number " << number;
        // B's report, and A's when it answered 0.
        EXPECT_EQ(numbers.size(), run.before + 1 + (code == 0 ? 1 : 0));
    }
    std::printf("%zu frozen intake runs: %d filed their mail, %d lost the lock and filed nothing\n", runs.size(),
                filed, stopped);
}

}  // namespace
}  // namespace qf::test
