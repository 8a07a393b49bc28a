// Moves under a storm of kills: a report with 40 companion files is moved
// back and forth between two directories by the real web program, which is
// killed with SIGKILL at a random moment of each run.  Whoever takes the
// store lock next (the next move, or the intake filing a mail) completes a
// move that was cut short, so afterwards the report is whole in one
// directory, with no intent record or temporary file left.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

// Starts quillfen on one POST request without waiting for it.
pid_t start_web(const Tracker& t, const std::string& dir, const std::string& body) {
    std::vector<std::string> env = {
        "QUILLFEN_CONFIG_DIR=" + t.config_dir,
        "SCRIPT_NAME=/cgi-bin/quillfen",
        "REMOTE_ADDR=127.0.0.1",
        "AUTH_TYPE=Basic",
        "REQUEST_METHOD=POST",
        "CONTENT_LENGTH=" + std::to_string(body.size()),
        "PATH_INFO=/" + dir,
        "PATH=/usr/bin:/bin",
    };
    // The body waits in a pipe, small enough never to block the writer.
    int in[2];
    if (pipe(in) != 0) return -1;
    if (write(in[1], body.data(), body.size()) != static_cast<ssize_t>(body.size())) return -1;
    close(in[1]);
    std::string program = bin_dir() + "/quillfen";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        char* argv[] = {program.data(), nullptr};
        execve(program.c_str(), argv, envp.data());
        _exit(127);
    }
    close(in[0]);
    return pid;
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
        return start_web(t, from, "user=bob&dir_change=1&moveto.12=" + to);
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
    pid_t pid = start_web(t, message_dir(), "user=bob&dir_change=1");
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

}  // namespace
}  // namespace qf::test
