// fenpost under load and under SIGKILL: many runs at once must file every
// mail exactly once with distinct, gap-free numbers; runs killed at random
// moments must leave no partial message and no lock that stops the next.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <stdexcept>

#include "tests/intake/intake_support.h"
#include "tests/support/tracker.h"

namespace qf::test {
namespace {

std::string token(int i) { return "token-" + std::to_string(i) + "\n"; }

// The job of every run still going, by pid.
using Running = std::map<pid_t, int>;

// Waits for whichever run ends first (a run waiting for the lock must never
// wait on a holder left unreaped) and returns its job; status receives the
// exit status or 128 + signal.
int reap_one(Running& running, int& status) {
    int raw = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &raw, 0)) < 0 && errno == EINTR) {
    }
    if (pid < 0) throw std::runtime_error("waitpid failed");
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    int job = running.at(pid);
    running.erase(pid);
    return job;
}

// For each stored message file, which delivered mail it is (-1: none).
std::map<std::string, int> identify(const Tracker& t, const std::vector<std::string>& mails) {
    std::map<std::string, int> who;
    std::map<std::string, int> by_text;
    for (size_t i = 0; i < mails.size(); ++i) by_text[mails[i]] = static_cast<int>(i);
    for (const auto& rel : stored_messages(t)) {
        auto it = by_text.find(t.get(rel));
        who[rel] = it == by_text.end() ? -1 : it->second;
    }
    return who;
}

TEST(FenpostStress, ThreeHundredMailsThirtyAtATime) {
    constexpr int kMails = 300, kParallel = 30;
    Tracker t({"reply strings = staff"});
    make_dir(t.root / "mails");
    std::vector<std::string> mails(kMails);
    std::vector<int> reply_to(kMails, 0);
    int completed_new = 0, next = 0;
    Running running;
    auto start = std::chrono::steady_clock::now();
    while (next < kMails || !running.empty()) {
        bool is_reply = next < kMails && next % 3 == 2;
        bool can_start = next < kMails && static_cast<int>(running.size()) < kParallel &&
                         (!is_reply || completed_new > 0);
        if (can_start) {
            int i = next++;
            if (is_reply) {
                // Every number up to the count of finished new mails exists:
                // numbers are handed out in lock order, without gaps.
                reply_to[i] = 1 + (i * 7919) % completed_new;
                std::string from = i % 2 ? "staff@example.org" : "user" + std::to_string(i) + "@example.com";
                mails[i] = make_mail(from, "Re: Report (PR#" + std::to_string(reply_to[i]) + ")", token(i));
            } else {
                mails[i] = make_mail("user" + std::to_string(i) + "@example.com", "Report " + std::to_string(i), token(i));
            }
            std::string path = t.root / ("mails/" + std::to_string(i));
            write_file(path, mails[i]);
            Spawn how;
            how.stdin_path = path;
            running[spawn_fenpost(t, how)] = i;
            continue;
        }
        int status = 0;
        int job = reap_one(running, status);
        EXPECT_EQ(status, 0) << "mail " << job;
        if (job % 3 != 2 && status == 0) ++completed_new;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("fenpost burst: %d mails, %d at a time, %.2f s (%.0f mails/s)\n", kMails, kParallel, seconds,
                kMails / seconds);

    const int kNew = kMails - kMails / 3;
    auto who = identify(t, mails);
    std::map<int, std::string> where;  // mail -> file
    for (const auto& [rel, i] : who) {
        ASSERT_GE(i, 0) << rel << " is no delivered mail";
        EXPECT_TRUE(where.emplace(i, rel).second) << "mail " << i << " filed twice";
    }
    EXPECT_EQ(static_cast<int>(where.size()), kMails);
    std::set<int> numbers;
    std::map<std::string, std::set<int>> sequences;  // "17.reply" -> {1, 2, ...}
    for (const auto& [i, rel] : where) {
        if (reply_to[i] == 0) {
            ASSERT_EQ(rel.rfind("incoming/", 0), 0u) << rel;
            numbers.insert(std::stoi(rel.substr(9)));
        } else {
            std::string prefix = "incoming/" + std::to_string(reply_to[i]) + (i % 2 ? ".reply." : ".followup.");
            ASSERT_EQ(rel.rfind(prefix, 0), 0u) << rel << " for mail " << i;
            sequences[prefix].insert(std::stoi(rel.substr(prefix.size())));
        }
    }
    ASSERT_EQ(static_cast<int>(numbers.size()), kNew);
    EXPECT_EQ(*numbers.begin(), 1);
    EXPECT_EQ(*numbers.rbegin(), kNew);
    for (const auto& [prefix, seq] : sequences) EXPECT_EQ(*seq.rbegin(), static_cast<int>(seq.size())) << prefix;
    EXPECT_EQ(t.get(".nextid"), std::to_string(kNew + 1));
    EXPECT_FALSE(t.has(".newmsg"));
    EXPECT_FALSE(t.has(".lock"));
}

TEST(FenpostCrash, KilledRunsLeaveNoPartialMessageAndNoStaleLock) {
    constexpr int kMails = 200, kBatch = 4;
    const unsigned seed = static_cast<unsigned>(std::random_device{}());
    std::printf("fenpost crash test seed %u\n", seed);
    std::mt19937 rng(seed);
    Tracker t;
    make_dir(t.root / "mails");
    // Big enough that a kill can land in the middle of copying it.
    const std::string filler(48 * 1024, 'x');
    std::vector<std::string> mails(kMails);
    std::vector<int> status(kMails, -1);
    std::vector<bool> killed(kMails, false);
    Running running;
    for (int first = 0; first < kMails; first += kBatch) {
        std::vector<std::pair<pid_t, int>> batch;
        for (int i = first; i < first + kBatch && i < kMails; ++i) {
            // Every fifth mail follows up report 1 once it may exist.
            std::string subject = i % 5 == 4 ? "Re: first (PR#1)" : "Report " + std::to_string(i);
            mails[i] = make_mail("user" + std::to_string(i) + "@example.com", subject, token(i) + filler + "\n");
            std::string path = t.root / ("mails/" + std::to_string(i));
            write_file(path, mails[i]);
            Spawn how;
            how.stdin_path = path;
            // A run stuck behind a dead holder's lock would give up with 75.
            how.env["QUILLFEN_LOCK_TIMEOUT"] = "10";
            pid_t pid = spawn_fenpost(t, how);
            running[pid] = i;
            batch.emplace_back(pid, i);
        }
        usleep(std::uniform_int_distribution<useconds_t>(0, 10000)(rng));
        for (const auto& [pid, i] : batch) {
            if (rng() % 3 == 0) {
                kill(pid, SIGKILL);
                killed[i] = true;
            }
        }
        while (!running.empty()) {
            int st = 0;
            int job = reap_one(running, st);
            status[job] = st;
        }
    }

    int exited = 0, kills = 0;
    for (int i = 0; i < kMails; ++i) {
        if (status[i] == 128 + SIGKILL && killed[i]) {
            ++kills;
            continue;
        }
        EXPECT_EQ(status[i], 0) << "mail " << i;
        ++exited;
    }
    std::printf("fenpost crash test: %d runs exited, %d killed\n", exited, kills);

    auto who = identify(t, mails);
    std::set<int> filed;
    for (const auto& [rel, i] : who) {
        EXPECT_GE(i, 0) << rel << " is not a whole delivered mail";
        if (i >= 0) {
            EXPECT_TRUE(filed.insert(i).second) << "mail " << i << " filed twice";
        }
    }
    for (int i = 0; i < kMails; ++i)
        if (status[i] == 0) {
            EXPECT_TRUE(filed.count(i)) << "mail " << i << " exited 0 but is not in the store";
        }
}

}  // namespace
}  // namespace qf::test
