// Moves under a storm of kills: a report with 40 companion files is moved
// back and forth between two directories by the real web program, which is
// killed with SIGKILL at a random moment of each run.  Whoever takes the
// store lock next (the next move, or the intake filing a mail) completes a
// move that was cut short, so afterwards the report is whole in one
// directory, with no intent record or temporary file left.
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
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tracker.h"

namespace qf::test {
namespace {

#ifdef QF_SANITIZED
constexpr int kRounds = 150;  // fewer under the sanitizers, which slow every run tenfold
#else
constexpr int kRounds = 500;
#endif

// The report: the message and 40 companions.
std::vector<std::string> report_files() {
    std::vector<std::string> names = {"12", "12.notes", "12.audit", "12.notify"};
    for (int k = 1; k <= 20; ++k) names.push_back("12.reply." + std::to_string(k));
    for (int k = 1; k <= 17; ++k) names.push_back("12.followup." + std::to_string(k));
    return names;
}

// Where the report is: "incoming" or "bugs" when whole in one of them, else
// a description of the split.
std::string report_place(const Tracker& t) {
    int in_incoming = 0, in_bugs = 0;
    const auto names = report_files();
    for (const auto& n : names) {
        in_incoming += t.has("incoming/" + n);
        in_bugs += t.has("bugs/" + n);
    }
    int all = static_cast<int>(names.size());
    if (in_incoming == all && in_bugs == 0) return "incoming";
    if (in_bugs == all && in_incoming == 0) return "bugs";
    return "split: " + std::to_string(in_incoming) + " in incoming, " + std::to_string(in_bugs) + " in bugs";
}

std::vector<std::string> leftovers(const Tracker& t) {
    std::vector<std::string> out;
    walk_tree(t.base, [&](const std::string& p) {
        std::string name = p.substr(p.rfind('/') + 1);
        if (name == ".move" || name.rfind(".new.", 0) == 0) out.push_back(p);
    });
    return out;
}

TEST(MoveStorm, KilledMovesAreCompletedByTheNextLockHolder) {
    Tracker t;
    t.put("users", "bob\n");
    t.put("bob.prefs", "fullname=Bob&");
    t.mkdir("bugs");
    for (const auto& name : report_files()) t.put("incoming/" + name, "From: ann@example.org\nSubject: " + name + "\n\nx\n");
    t.put("incoming/12.audit", "");

    auto run_move = [&](const std::string& from) {
        std::string to = from == "incoming" ? "bugs" : "incoming";
        return start_web_post(t, from, "user=bob&dir_change=1&moveto.12=" + to);
    };
    // Where the message file is decides the page the move is sent from.
    auto message_dir = [&] { return t.has("incoming/12") ? std::string("incoming") : std::string("bugs"); };

    // How long an uninterrupted move takes (the quickest of a few, as the
    // machine may be busy): the kills fall within it.
    long span_us = 1000000;
    for (int k = 0; k < 4; ++k) {
        auto start = std::chrono::steady_clock::now();
        pid_t pid = run_move(message_dir());
        ASSERT_GT(pid, 0);
        int status;
        waitpid(pid, &status, 0);
        long took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                        .count();
        span_us = std::min(span_us, took);
        ASSERT_EQ(report_place(t), k % 2 == 0 ? "bugs" : "incoming");
    }

    std::mt19937 random(20261217);
    std::uniform_int_distribution<long> moment(0, span_us * 6 / 5);
    int interrupted = 0, intake_completions = 0;
    for (int round = 0; round < kRounds; ++round) {
        pid_t pid = run_move(message_dir());
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
        kill(pid, SIGKILL);
        int status;
        waitpid(pid, &status, 0);
        if (exists(t.base + "/.move")) ++interrupted;
        // Every 25th round the intake takes the lock next and completes it.
        if (round % 25 == 24) {
            bool pending = exists(t.base + "/.move");
            RunResult r = t.fenpost("From: carl@example.org\nSubject: round " + std::to_string(round) + "\n\nx\n");
            ASSERT_EQ(r.status, 0) << r.err;
            std::string place = report_place(t);
            EXPECT_TRUE(place == "incoming" || place == "bugs") << "after round " << round << ": " << place;
            EXPECT_FALSE(exists(t.base + "/.move"));
            intake_completions += pending;
        }
    }
    // The last holder of the lock: one more request that changes nothing.
    pid_t pid = start_web_post(t, message_dir(), "user=bob&dir_change=1");
    int status;
    waitpid(pid, &status, 0);

    std::string place = report_place(t);
    EXPECT_TRUE(place == "incoming" || place == "bugs") << place;
    EXPECT_EQ(leftovers(t), std::vector<std::string>{});
    // The trail holds whole lines only, one per move that happened.
    std::string audit = t.get(place + "/12.audit");
    EXPECT_TRUE(audit.empty() || audit.back() == '\n');
    // (and what became of the notifications they owed).
    for (size_t p = 0, nl; (nl = audit.find('\n', p)) != std::string::npos; p = nl + 1) {
        std::string line = audit.substr(p, nl - p);
        bool move = line.find("\tbob\tmoved from ") != std::string::npos;
        bool mail = line.find("\tbob\tqueued notification") != std::string::npos ||
                    line.find("\tbob\tsent notification") != std::string::npos;
        EXPECT_TRUE(move || mail) << line;
    }
    std::printf("%d rounds, each killed within %ld us: %d left a move to complete (%d completed by the intake)\n",
                kRounds, span_us * 6 / 5, interrupted, intake_completions);
}

// ---- Kills at every call that changes a name

// A private report of 42 files, its body a secret a guest must never read.
std::vector<std::string> private_report_files() {
    std::vector<std::string> names = report_files();
    names.insert(names.begin() + 3, "12.private");
    return names;
}

// Puts the private report whole into incoming, and nothing of it elsewhere.
void reset_private_report(Tracker& t) {
    for (const char* dir : {"incoming", "bugs"})
        for (const auto& name : private_report_files()) ::unlink((t.base + "/" + dir + "/" + name).c_str());
    for (const auto& name : private_report_files())
        write_file(t.base + "/incoming/" + name, "From: ann@example.org\nSubject: " + name + "\n\nsecretbody\n");
    write_file(t.base + "/incoming/12.audit", "");
    write_file(t.base + "/incoming/12.private", "");
    t.fix_ownership();
}

std::string private_report_place(const Tracker& t) {
    int in_incoming = 0, in_bugs = 0;
    const auto names = private_report_files();
    for (const auto& n : names) {
        in_incoming += t.has("incoming/" + n);
        in_bugs += t.has("bugs/" + n);
    }
    int all = static_cast<int>(names.size());
    if (in_incoming == all && in_bugs == 0) return "incoming";
    if (in_bugs == all && in_incoming == 0) return "bugs";
    return "split: " + std::to_string(in_incoming) + " in incoming, " + std::to_string(in_bugs) + " in bugs";
}

// What a guest could read of the report: "" when nothing.  The store's
// rule (a message beside its ".private" is hidden) and, when asked, the
// real page of each directory that holds the message.
std::string guest_leak(Tracker& t, bool pages) {
    for (const char* dir : {"incoming", "bugs"}) {
        if (!t.has(std::string(dir) + "/12")) continue;
        if (!t.has(std::string(dir) + "/12.private")) return std::string(dir) + "/12 stands without its private mark";
        if (!pages) continue;
        CgiRequest r;
        r.query = "id=12";
        r.path_info = std::string("/") + dir;
        r.guest = true;
        if (t.web(r).out.find("secretbody") != std::string::npos) return std::string("a guest read ") + dir + "/12";
    }
    return "";
}

// Private files and records that a finished run must not leave.
std::vector<std::string> run_leftovers(const Tracker& t) {
    std::vector<std::string> out;
    walk_tree(t.base, [&](const std::string& p) {
        std::string name = p.substr(p.rfind('/') + 1);
        if (name == ".lock.log" || name == ".lock.break") return;
        if (name == ".move" || name == ".move.new" || name.rfind(".new.", 0) == 0 || name.rfind(".lock", 0) == 0 ||
            name.rfind(".newmsg.", 0) == 0)
            out.push_back(p);
    });
    return out;
}

// The tracer for one run: the no-replace rename refused, as FUSE file
// systems and the Linux NFS client refuse it, when fallback is set, so
// every move goes by link and unlink; a kill on entry to the n-th call of
// call (none when n is 0); every name-changing call written to trace.
std::vector<std::string> tracer(bool fallback, const std::string& call, int n, const std::string& trace) {
    std::vector<std::string> faults;
    if (fallback) faults.push_back(kNoReplaceRenameRefused);
    if (n > 0) faults.push_back(signal_at(call, "KILL", n));
    return strace_command(trace, "link,unlink,unlinkat,rename,renameat2", faults);
}

int wait_for(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// A move of a private report with 41 companions, killed on entry to each of
// its calls that change a name in turn: every link and unlink when the file
// system has no no-replace rename (and the guest's page is read too), and
// when it has, every unlink and a sample of the renames.  After each kill
// no guest can read the report in either directory; after
// the next holder of the lock (a web request or a mail, in turn) the
// report is whole and private in one directory, its trail holds the move's
// line exactly when it moved, and no private file of the dead run is left.
TEST(MoveKillPoints, EveryCallOfAMoveKilledLeavesTheReportWholeAndPrivate) {
    ASSERT_TRUE(exists(kStrace)) << kStrace << " is missing: run scripts/install-deps.sh test";
    if (std::string why = tracing_refused(); !why.empty()) GTEST_SKIP() << why;
    Tracker t;
    t.put("users", "bob\n");
    t.put("bob.prefs", "fullname=Bob&");
    t.mkdir("bugs");
    const std::string trace = t.root / "trace";
    const std::string move = "user=bob&dir_change=1&moveto.12=bugs";

    int points = 0, by_web = 0, by_intake = 0, moved = 0, stayed = 0, split = 0, read_by_guest = 0;
    std::map<std::string, int> calls_seen;
    for (bool fallback : {true, false}) {
        // The calls of one whole move.
        reset_private_report(t);
        ASSERT_EQ(wait_for(start_web_post(t, "incoming", move, tracer(fallback, "", 0, trace))), 0);
        ASSERT_EQ(private_report_place(t), "bugs");
        std::map<std::string, int> calls;
        std::string text = read_file(trace).value_or("");
        for (size_t p = 0, nl; (nl = text.find('\n', p)) != std::string::npos; p = nl + 1) {
            std::string line = text.substr(p, nl - p);
            ++calls[line.substr(0, line.find('('))];
        }
        const std::vector<std::string> killed_calls =
            fallback ? std::vector<std::string>{"link", "unlink"} : std::vector<std::string>{"renameat2", "unlink"};
        for (const auto& call : killed_calls) {
            ASSERT_GT(calls[call], fallback || call != "renameat2" ? 0 : 40) << call << " in " << text;
            calls_seen[(fallback ? "fallback " : "") + call] = calls[call];
            for (int n = 1; n <= calls[call]; ++n) {
                // Moves by rename are stormed at random above; here their
                // first and last calls and every fifth between.
                if (!fallback && call == "renameat2" && n > 3 && n < calls[call] - 2 && n % 5 != 0) continue;
                SCOPED_TRACE((fallback ? "link-and-unlink moves, killed at " : "killed at ") + call + " " +
                             std::to_string(n));
                reset_private_report(t);
                int status = wait_for(start_web_post(t, "incoming", move, tracer(fallback, call, n, "/dev/null")));
                ASSERT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) == 0);
                ++points;
                std::string leak = guest_leak(t, fallback);
                EXPECT_EQ(leak, "") << "after the kill";

                // The next holder of the lock completes or forgets the move.
                if (n % 2 == 0) {
                    std::string dir = t.has("incoming/12") ? "incoming" : "bugs";
                    EXPECT_EQ(wait_for(start_web_post(t, dir, "user=bob&dir_change=1")), 0);
                    ++by_web;
                } else {
                    RunResult r = t.fenpost("From: carl@example.org\nSubject: point " + std::to_string(n) + "\n\nx\n");
                    EXPECT_EQ(r.status, 0) << r.err;
                    ++by_intake;
                }
                std::string place = private_report_place(t);
                EXPECT_TRUE(place == "incoming" || place == "bugs") << place;
                (place == "bugs" ? moved : place == "incoming" ? stayed : split) += 1;
                if (leak.empty()) leak = guest_leak(t, false);
                EXPECT_EQ(leak, "") << "after completion";
                read_by_guest += !leak.empty();
                EXPECT_EQ(run_leftovers(t), std::vector<std::string>{});
                std::string audit = t.get(place + "/12.audit");
                // Lines of the move itself; what became of the
                // notifications it owed is said besides.
                size_t lines = 0;
                for (size_t p = 0, nl; (nl = audit.find('\n', p)) != std::string::npos; p = nl + 1) {
                    std::string line = audit.substr(p, nl - p);
                    lines += line.find(" notification") == std::string::npos;
                }
                EXPECT_EQ(lines, place == "bugs" ? 1u : 0u) << audit;
                if (place == "bugs") {
                    EXPECT_NE(audit.find("\tbob\tmoved from incoming to bugs"), std::string::npos) << audit;
                }
            }
        }
    }
    std::string figures;
    for (const auto& [call, count] : calls_seen) figures += " " + call + " " + std::to_string(count) + ",";
    std::printf("%d kill points (%s): %d moved whole, %d stayed whole, %d split, %d readable by a guest; "
                "completed by %d web requests and %d mails\n",
                points, figures.substr(1, figures.size() - 2).c_str(), moved, stayed, split, read_by_guest, by_web,
                by_intake);
}

}  // namespace
}  // namespace qf::test
