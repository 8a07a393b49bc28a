// The load test: 200 web requests of mixed pages (listing, message view,
// notes changes, replies sent to the fake SMTP server) interleaved with 200
// fenpost deliveries (new reports and followups) on one store, at most 24
// processes at a time.  Afterwards every mail is filed exactly once, every
// change is present, every reply file has its "sent reply N" audit line, and
// no lock, ".newmsg" or temporary file is left behind.  Prints the figures.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/intake/intake_support.h"
#include "tests/support/fake_smtp.h"
#include "tests/support/tracker.h"

namespace qf::test {
namespace {

constexpr int kSeeded = 100;         // messages 1..100 exist before the run
constexpr int kPerKind = 50;         // listing, view, notes, reply requests each
constexpr int kDeliveries = 200;     // half new reports, half followups
constexpr int kRepliedFirst = 51;    // replies go to messages 51..75, two each
constexpr int kRepliedCount = 25;
constexpr int kConcurrency = 24;

enum class Kind { Listing, View, Notes, Reply, NewMail, Followup };

struct Job {
    Kind kind;
    int k;  // the job's number within its kind
};

std::string note_token(int k) { return "note-token-" + std::to_string(k); }
std::string reply_token(int k) { return "reply-token-" + std::to_string(k); }
std::string mail_token(int k) { return "mail-token-" + std::to_string(k); }
int notes_target(int k) { return 1 + k; }                          // 1..50, one change each
int reply_target(int k) { return kRepliedFirst + k % kRepliedCount; }
int followup_target(int k) { return 1 + (k * 7) % kSeeded; }

std::string new_mail(int k) {
    return "From: reporter" + std::to_string(k) + "@example.com\nTo: tracker@example.org\nSubject: load report " +
           std::to_string(k) + "\n\n" + mail_token(k) + "\n";
}

std::string followup_mail(int k) {
    int n = followup_target(k);
    return "From: customer" + std::to_string(k) + "@example.com\nTo: tracker@example.org\nSubject: Re: report " +
           std::to_string(n) + " (PR#" + std::to_string(n) + ")\n\n" + mail_token(k) + "\n";
}

std::string form(const std::vector<std::pair<std::string, std::string>>& vars) {
    std::string body;
    for (const auto& [n, v] : vars) {
        if (!body.empty()) body += '&';
        body += n + "=";
        for (char ch : v) {
            if (ch == ' ') body += '+';
            else if (ch == '<' ) body += "%3C";
            else if (ch == '>') body += "%3E";
            else if (ch == '#') body += "%23";
            else if (ch == '\n') body += "%0A";
            else body += ch;
        }
    }
    return body;
}

// Runs one job and returns "" when its answer was sound, else what was wrong.
std::string run_job(Tracker& t, const Job& job) {
    CgiRequest r;
    r.path_info = "/incoming";
    std::string expect;
    switch (job.kind) {
        case Kind::Listing:
            r.query = "user=bob;page=" + std::to_string(job.k % 10);
            expect = "incoming has";
            break;
        case Kind::View:
            r.query = "user=bob;id=" + std::to_string(1 + job.k % kSeeded);
            expect = "Viewing";
            break;
        case Kind::Notes:
            r.body = form({{"msg_change", "Submit Changes"},
                           {"changeid", std::to_string(notes_target(job.k))},
                           {"notes", note_token(job.k)},
                           {"user", "bob"}});
            expect = "Viewing";  // the message view again, after its changes
            break;
        case Kind::Reply: {
            std::string n = std::to_string(reply_target(job.k));
            r.body = form({{"send", "Send"},
                           {"id", n},
                           {"from", "Bob <tracker@example.org>"},
                           {"to", "reporter@example.com"},
                           {"subject", "Re: report " + n + " (PR#" + n + ")"},
                           {"body", reply_token(job.k) + "\n"},
                           {"user", "bob"}});
            expect = "Mail sent successfully";
            break;
        }
        case Kind::NewMail:
        case Kind::Followup: {
            // As the mail system runs it, as the store's owner: what a
            // delivery creates, the web program beside it may change.
            std::string path = t.root / ("mail." + std::to_string(getpid()));
            write_file(path, job.kind == Kind::NewMail ? new_mail(job.k) : followup_mail(job.k));
            Spawn how;
            how.stdin_path = path;
            how.as_store_owner = true;
            RunResult f = run_fenpost(t, how);
            if (f.status != 0) return "fenpost exit " + std::to_string(f.status) + ": " + f.err;
            return "";
        }
    }
    RunResult w = t.web(r);
    if (w.status != 0) return "quillfen exit " + std::to_string(w.status) + ": " + w.err;
    std::string body = page_body(w.out);
    if (body.size() < 8 || body.compare(body.size() - 8, 8, "</HTML>\n") != 0) return "incomplete page";
    // The page's end says what happened instead.
    if (body.find(expect) == std::string::npos)
        return "no \"" + expect + "\" in the page, which ends: " + body.substr(body.size() > 600 ? body.size() - 600 : 0);
    if (body.find("fatal error") != std::string::npos) return "fatal error page";
    return "";
}

int count_lines_equal(const std::string& text, const std::string& suffix) {
    int n = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t e = text.find('\n', start);
        std::string line = text.substr(start, e == std::string::npos ? std::string::npos : e - start);
        if (line.size() >= suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            line.find('\t') != std::string::npos)
            ++n;
        if (e == std::string::npos) break;
        start = e + 1;
    }
    return n;
}

TEST(LoadTest, ConcurrentRequestsAndDeliveriesKeepTheStoreWhole) {
    TempDir scratch;
    FakeSmtp smtp = start_fake_smtp({}, scratch / "smtp.record");
    Tracker t;
    for (auto& line : t.config_lines)
        if (line.rfind("mailer", 0) == 0) line = smtp_config_line(smtp);
    t.config_lines.push_back("reply strings = tracker");
    t.write_config();
    t.put("users", "bob\n");
    t.put("bob.prefs", "fullname=Bob&");
    t.put("autoreply.txt", "Your report is number %PRNUM%.\n");
    for (int n = 1; n <= kSeeded; ++n)
        t.put("incoming/" + std::to_string(n), "From: user" + std::to_string(n) +
                                                   "@example.com\nSubject: report " + std::to_string(n) +
                                                   "\n\nseeded body " + std::to_string(n) + "\n");
    t.put(".nextid", std::to_string(kSeeded + 1));

    std::vector<Job> jobs;
    for (int k = 0; k < kPerKind; ++k)
        for (Kind kind : {Kind::Listing, Kind::View, Kind::Notes, Kind::Reply}) jobs.push_back({kind, k});
    for (int k = 0; k < kDeliveries; ++k) jobs.push_back({k % 2 ? Kind::Followup : Kind::NewMail, k});
    std::shuffle(jobs.begin(), jobs.end(), std::mt19937(20240601));

    // One process per job, at most kConcurrency at once; each reports into
    // its own file, so the parent never shares a pipe with a running job.
    std::string results = scratch / "results";
    make_dir(results);
    auto started = std::chrono::steady_clock::now();
    std::map<pid_t, size_t> running;
    size_t next = 0;
    while (next < jobs.size() || !running.empty()) {
        while (next < jobs.size() && running.size() < static_cast<size_t>(kConcurrency)) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0) << "fork failed";
            if (pid == 0) {
                std::string problem = run_job(t, jobs[next]);
                write_file(results + "/" + std::to_string(next), problem.empty() ? "ok" : problem);
                _exit(0);  // never run the fixture's destructors in a job
            }
            running[pid] = next++;
        }
        int status = 0;
        pid_t done = waitpid(-1, &status, 0);
        if (done > 0) running.erase(done);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::string record = stop_fake_smtp(smtp);
    t.fix_ownership();

    std::printf("load: %d requests and %d deliveries in %.2f s: %.1f requests/s, %.1f mails/s, %zu SMTP bytes\n",
                4 * kPerKind, kDeliveries, seconds, 4 * kPerKind / seconds, kDeliveries / seconds, record.size());

    for (size_t i = 0; i < jobs.size(); ++i) {
        std::string r = read_file(results + "/" + std::to_string(i)).value_or("no result");
        EXPECT_EQ(r, "ok") << "job " << i << " kind " << static_cast<int>(jobs[i].kind) << " #" << jobs[i].k;
    }

    // Every mail filed once, and nothing left half done.
    std::map<std::string, int> seen;
    std::vector<std::string> leftovers;
    walk_tree(t.base, [&](const std::string& path) {
        if (std::filesystem::is_directory(std::filesystem::symlink_status(path))) return;
        const std::string name = path.substr(path.rfind('/') + 1);
        if (name == ".lock" || name == ".newmsg" || name.find(".tmp") != std::string::npos)
            leftovers.push_back(path);
        std::string text = read_file(path).value_or("");
        for (size_t p = 0; (p = text.find("mail-token-", p)) != std::string::npos; p += 11) {
            size_t e = text.find_first_not_of("0123456789", p + 11);
            seen[text.substr(p, e - p)]++;
        }
    });
    EXPECT_TRUE(leftovers.empty()) << leftovers.front();
    for (int k = 0; k < kDeliveries; ++k) EXPECT_EQ(seen[mail_token(k)], 1) << mail_token(k);
    EXPECT_EQ(t.get(".nextid"), std::to_string(kSeeded + 1 + kDeliveries / 2));

    // New reports have numbers 101..200, one each; followups are numbered
    // without gaps beside their message.
    for (int n = kSeeded + 1; n <= kSeeded + kDeliveries / 2; ++n)
        EXPECT_NE(t.get("incoming/" + std::to_string(n)).find("mail-token-"), std::string::npos) << n;
    std::map<int, std::set<int>> followups_of;  // message -> delivery numbers
    for (int k = 1; k < kDeliveries; k += 2) followups_of[followup_target(k)].insert(k);
    for (const auto& [n, ks] : followups_of) {
        std::set<int> found;
        for (size_t i = 1; i <= ks.size(); ++i) {
            std::string text = t.get("incoming/" + std::to_string(n) + ".followup." + std::to_string(i));
            for (int k : ks)
                if (text.find(mail_token(k) + "\n") != std::string::npos) found.insert(k);
        }
        EXPECT_EQ(found, ks) << "followups of " << n;
        EXPECT_FALSE(t.has("incoming/" + std::to_string(n) + ".followup." + std::to_string(ks.size() + 1)));
    }

    // Every notes change is present and audited once.
    for (int k = 0; k < kPerKind; ++k) {
        std::string id = std::to_string(notes_target(k));
        EXPECT_EQ(t.get("incoming/" + id + ".notes"), note_token(k)) << id;
        EXPECT_EQ(count_lines_equal(t.get("incoming/" + id + ".audit"), "\tchanged notes"), 1) << id;
    }

    // Every reply file has its own audit line, and every reply was sent once
    // and stored once.
    std::map<std::string, int> stored;
    for (int n = kRepliedFirst; n < kRepliedFirst + kRepliedCount; ++n) {
        std::string id = std::to_string(n);
        std::string audit = t.get("incoming/" + id + ".audit");
        int files = 0;
        while (t.has("incoming/" + id + ".reply." + std::to_string(files + 1))) ++files;
        EXPECT_EQ(files, kPerKind / kRepliedCount) << "replies of " << id;
        for (int j = 1; j <= files; ++j) {
            EXPECT_EQ(count_lines_equal(audit, "\tsent reply " + std::to_string(j)), 1) << id << " reply " << j;
            std::string text = t.get("incoming/" + id + ".reply." + std::to_string(j));
            EXPECT_EQ(text.rfind("From: Bob <tracker@example.org>\nTo: reporter@example.com\n", 0), 0u) << text;
            size_t p = text.find("reply-token-");
            if (p != std::string::npos) stored[text.substr(p, text.find('\n', p) - p)]++;
        }
        EXPECT_EQ(count_lines_equal(audit, "\tsent reply " + std::to_string(files + 1)), 0) << id;
    }
    for (int k = 0; k < kPerKind; ++k) {
        EXPECT_EQ(stored[reply_token(k)], 1) << reply_token(k);
        EXPECT_NE(record.find(reply_token(k) + "\r\n"), std::string::npos) << reply_token(k) << " not sent";
    }
}

}  // namespace
}  // namespace qf::test
