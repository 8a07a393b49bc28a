// Owed mail under a storm of kills, over SMTP to a fake server that keeps
// each connection's bytes apart.  The intake files mails that each owe a
// forward, an automatic reply and a directory notification (one of whose
// two subscribers the server refuses); the web program moves a report back
// and forth, each move owing three notifications.  Runs are killed with
// SIGKILL at random moments and the mail system delivers again what was
// not answered.  Afterwards every owed mail was taken by the server, each
// under one Message-ID, and taken twice only where the first taking was not
// confirmed (the run died before it could record the server's answer: no
// QUIT followed the data); each audit trail says "sent" (or "refused") once
// per recipient.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/intake/intake_support.h"
#include "tests/support/fake_smtp.h"
#include "tests/support/tracker.h"

namespace qf::test {
namespace {

#ifdef QF_SANITIZED
constexpr int kMails = 12, kMoves = 30;
#else
constexpr int kMails = 40, kMoves = 80;
#endif

// One mail the server took (or was being given) in one connection.
struct Taken {
    std::string message_id, to, subject, data;
    bool confirmed = false;  // the client said QUIT after the server's answer
};

// The mails of every connection the server recorded.
std::vector<Taken> taken_mails(const std::string& record_prefix) {
    std::vector<Taken> out;
    std::string dir = record_prefix.substr(0, record_prefix.rfind('/'));
    std::string base = record_prefix.substr(record_prefix.rfind('/') + 1) + ".";
    walk_tree(dir, [&](const std::string& path) {
        std::string name = path.substr(path.rfind('/') + 1);
        if (name.rfind(base, 0) != 0) return;
        std::string text = read_file(path).value_or("");
        size_t data = text.find("DATA\r\n");
        if (data == std::string::npos) return;
        size_t end = text.find("\r\n.\r\n", data);
        if (end == std::string::npos) return;  // cut off before the end: not taken
        Taken t;
        t.data = text.substr(data + 6, end - data - 6);
        t.confirmed = text.find("QUIT", end) != std::string::npos;
        auto header = [&](const char* name) {
            std::smatch m;
            std::regex re(std::string("(^|\r\n)") + name + ": ([^\r\n]*)");
            return std::regex_search(t.data, m, re) ? m[2].str() : std::string();
        };
        t.message_id = header("Message-ID");
        t.to = header("To");
        t.subject = header("Subject");
        out.push_back(t);
    });
    return out;
}

// The SMTP server for a storm and a tracker that sends through it.
struct SmtpTracker {
    TempDir scratch;
    FakeSmtp server;
    Tracker t;
    explicit SmtpTracker(const std::vector<std::string>& lines) : t(lines) {
        SmtpScript script;
        script.concurrent = true;
        script.connection_files = true;
        script.reject_rcpt = "bad@example.org";
        server = start_fake_smtp(script, scratch / "record");
        std::vector<std::string> config;
        for (const auto& l : t.config_lines)
            if (l.rfind("mailer", 0) != 0) config.push_back(l);
        config.push_back(smtp_config_line(server));
        t.config_lines = config;
        t.write_config();
    }
    ~SmtpTracker() { stop_fake_smtp(server); }
    std::vector<Taken> taken() const { return taken_mails(scratch / "record"); }
};

// Counts the mails per Message-ID, checks the rule of the file comment, and
// returns how many were taken twice after an unconfirmed first taking.
int check_each_once(const std::vector<Taken>& taken) {
    std::map<std::string, std::vector<const Taken*>> by_id;
    for (const Taken& m : taken) by_id[m.message_id].push_back(&m);
    int repeats = 0;
    for (const auto& [id, mails] : by_id) {
        EXPECT_FALSE(id.empty());
        int confirmed = 0;
        for (const Taken* m : mails) confirmed += m->confirmed;
        EXPECT_LE(confirmed, 1) << id << " taken " << mails.size() << " times";
        repeats += static_cast<int>(mails.size()) - 1;
    }
    return repeats;
}

size_t count(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t p = text.find(piece); p != std::string::npos; p = text.find(piece, p + 1)) ++n;
    return n;
}

// Runs to its end; kills it at a random moment within span when kill_it.
int run_maybe_killed(pid_t pid, bool kill_it, long span_us, std::mt19937& random) {
    if (kill_it) {
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<long>(0, span_us)(random)));
        kill(pid, SIGKILL);
    }
    return wait_status(pid);
}

TEST(OutboxStorm, IntakeRunsKilledAtRandomOweEveryMailOnce) {
    SmtpTracker s({"forward all = fwd@example.org"});
    Tracker& t = s.t;
    t.put("autoreply.txt", "Your report is %PRNUM%.\n");
    t.put("incoming/.notify", "dirwatch@example.org,bad@example.org");

    auto deliver = [&](int i, bool kill_it, long span_us, std::mt19937& random) {
        std::string mail = make_mail("user" + std::to_string(i) + "@example.com", "Crash token-" + std::to_string(i),
                                     "It broke.\n", "Message-ID: <m" + std::to_string(i) + "@example.com>\n");
        std::string path = t.root / ("mail" + std::to_string(i));
        write_file(path, mail);
        Spawn how;
        how.stdin_path = path;
        how.as_store_owner = true;
        return run_maybe_killed(spawn_fenpost(t, how), kill_it, span_us, random);
    };

    // How long a whole run takes (the quickest of a few): kills fall within.
    std::mt19937 random(20261217);
    long span_us = 1000000;
    for (int i = 0; i < 3; ++i) {
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(deliver(1000 + i, false, 0, random), 0);
        span_us = std::min<long>(span_us, std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count());
    }
    int kills = 0, attempts = 0;
    std::bernoulli_distribution kill_it(0.8);
    for (int i = 0; i < kMails; ++i) {
        // The mail system delivers again until it has an answer.
        for (;;) {
            bool k = kill_it(random);
            int status = deliver(i, k, span_us * 6 / 5, random);
            ++attempts;
            if (status == 128 + SIGKILL) ++kills;
            if (status == 0 || status == 1) break;
        }
    }
    // One more mail, unhindered: it sends what the last killed runs left.
    ASSERT_EQ(deliver(2000, false, 0, random), 0);

    std::vector<Taken> taken = s.taken();
    int repeats = check_each_once(taken);
    // Each mail's three mails, by kind, under exactly one Message-ID each.
    std::map<std::string, std::set<std::string>> ids;
    for (const Taken& m : taken) {
        std::smatch token;
        if (!std::regex_search(m.data, token, std::regex("token-([0-9]+)"))) continue;
        std::string kind = m.to == "fwd@example.org"        ? "forward"
                           : m.to.rfind("user", 0) == 0     ? "reply"
                           : m.to.rfind("dirwatch", 0) == 0 ? "notification"
                                                            : "other " + m.to;
        ids[kind + " " + token[1].str()].insert(m.message_id);
    }
    for (int i = 0; i < kMails; ++i)
        for (const char* kind : {"forward", "reply", "notification"}) {
            std::string key = std::string(kind) + " " + std::to_string(i);
            EXPECT_EQ(ids[key].size(), 1u) << key;
        }
    // Every trail says once what became of each recipient.
    int trails = 0;
    for (const std::string& rel : stored_messages(t)) {
        std::string text = t.get(rel);
        std::smatch token;
        if (!std::regex_search(text, token, std::regex("Crash token-([0-9]+)"))) continue;
        int i = std::stoi(token[1].str());
        if (i >= kMails) continue;
        ++trails;
        std::string audit = t.get(rel + ".audit");
        EXPECT_EQ(count(audit, "\tsent forward <"), 1u) << rel << "\n" << audit;
        EXPECT_EQ(count(audit, "\tsent automatic reply <"), 1u) << rel << "\n" << audit;
        EXPECT_EQ(count(audit, "\tsent notification of incoming <"), 1u) << rel << "\n" << audit;
        EXPECT_EQ(count(audit, "> to bad@example.org (550 "), 1u) << rel << "\n" << audit;
    }
    EXPECT_EQ(trails, kMails);
    EXPECT_TRUE(exists(t.base + "/.outbox"));
    std::vector<std::string> left;
    walk_tree(t.base + "/.outbox", [&](const std::string& p) { left.push_back(p); });
    EXPECT_EQ(left, std::vector<std::string>{});
    std::printf("intake outbox storm: %d mails, %d runs, %d killed within %ld us; %zu mails taken, %d taken again "
                "after an unconfirmed taking\n",
                kMails, attempts, kills, span_us * 6 / 5, taken.size(), repeats);
}

TEST(OutboxStorm, WebMovesKilledAtRandomNotifyOnce) {
    SmtpTracker s({});
    Tracker& t = s.t;
    t.put("users", "bob\n");
    t.put("bob.prefs", "fullname=Bob&");
    t.mkdir("bugs");
    t.put("incoming/12", "From: ann@example.org\nSubject: crash\n\nx\n");
    t.put("incoming/12.notify", "watch@example.org");
    t.put("incoming/.notify", "inwatch@example.org,bad@example.org");
    t.put("bugs/.notify", "bugwatch@example.org");

    auto message_dir = [&] { return t.has("incoming/12") ? std::string("incoming") : std::string("bugs"); };
    auto move = [&](bool kill_it, long span_us, std::mt19937& random) {
        std::string from = message_dir();
        std::string to = from == "incoming" ? "bugs" : "incoming";
        return run_maybe_killed(start_web_post(t, from, "user=bob&dir_change=1&moveto.12=" + to), kill_it, span_us,
                                random);
    };
    std::mt19937 random(20261218);
    long span_us = 1000000;
    for (int i = 0; i < 3; ++i) {
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(move(false, 0, random), 0);
        span_us = std::min<long>(span_us, std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count());
    }
    int kills = 0;
    for (int round = 0; round < kMoves; ++round) kills += move(true, span_us * 6 / 5, random) == 128 + SIGKILL;
    // The last request changes nothing and sends what killed runs left.
    ASSERT_EQ(wait_status(start_web_post(t, message_dir(), "user=bob&dir_change=1")), 0);

    std::vector<Taken> taken = s.taken();
    int repeats = check_each_once(taken);
    std::set<std::string> ids;
    for (const Taken& m : taken) ids.insert(m.message_id);
    std::string audit = t.get(message_dir() + "/12.audit");
    size_t moves = count(audit, "\tbob\tmoved from ");
    // Three notifications for each move that happened, none for the rest.
    EXPECT_EQ(ids.size(), 3 * moves) << audit;
    EXPECT_EQ(count(audit, "\tbob\tsent notification <"), moves) << audit;
    EXPECT_EQ(count(audit, "\tbob\tsent notification of incoming <"), moves) << audit;
    EXPECT_EQ(count(audit, "\tbob\tsent notification of bugs <"), moves) << audit;
    EXPECT_EQ(count(audit, "> to bad@example.org (550 "), moves) << audit;
    std::vector<std::string> left;
    walk_tree(t.base + "/.outbox", [&](const std::string& p) { left.push_back(p); });
    EXPECT_EQ(left, std::vector<std::string>{});
    std::printf("web outbox storm: %d moves killed of %d within %ld us, %zu moves happened; %zu mails taken, %d taken "
                "again after an unconfirmed taking\n",
                kills, kMoves, span_us * 6 / 5, moves, taken.size(), repeats);
}

}  // namespace
}  // namespace qf::test
