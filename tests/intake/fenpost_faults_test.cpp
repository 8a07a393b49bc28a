// fenpost against the faults an operator's mail system meets: a hung local
// mailer, a slow SMTP server, a stalled sender, FIFOs where store files
// belong, a store or configuration that needs repair; mail delivered again
// (the exactly-once journal); loops with robots; numbering at its edges.
// Every fault row ends with the mail filed exactly once, no child process
// left and the lock free.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <cstdio>
#include <functional>
#include <thread>

#include "core/store/journal.h"
#include "tests/intake/intake_support.h"
#include "tests/support/fake_smtp.h"
#include "tests/support/tracker.h"

namespace qf::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kAutoreply = "Your report is %PRNUM% - thanks\n";

bool has_text(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// How many stored messages hold exactly text.
int copies_of(const Tracker& t, const std::string& text) {
    int n = 0;
    for (const auto& rel : stored_messages(t)) n += t.get(rel) == text;
    return n;
}

// Waits up to limit for pred; true when it held.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// A process that is gone or only a zombie no one reaped yet.
bool process_gone(pid_t pid) {
    if (kill(pid, 0) != 0) return true;
    auto stat = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The store holds no private copies and no lock.
void expect_clean_store(const Tracker& t) {
    EXPECT_FALSE(t.has(".lock"));
    bool copies = false;
    walk_tree(t.base, [&](const std::string& path) { copies |= has_text(path, "/.newmsg."); });
    EXPECT_FALSE(copies);
}

std::string mail_file(const Tracker& t, const std::string& name, const std::string& text) {
    std::string path = t.root / name;
    write_file(path, text);
    return path;
}

struct Fault {
    const char* name;
    std::function<void(Tracker&)> run;  // files mail "first" (and may file others)
};

TEST(FenpostFaults, EachFaultEndsWithTheMailFiledOnceNoChildAndTheLockFree) {
    // The stalled-input row writes to a FIFO whose reader may be gone.
    signal(SIGPIPE, SIG_IGN);
    const std::string first = make_mail("alice@example.com", "Crash on start");
    const std::string second = make_mail("bob@example.com", "Another crash");
    Fault faults[] = {
        {"hung mailer",
         [&](Tracker& t) {
             // The mailer and the child it starts record their pids and never end.
             t.config_lines.erase(t.config_lines.end() - 1);
             t.add_config("mailer = echo $$ >> " + (t.root / "pids") + "; sleep 600 & echo $! >> " + (t.root / "pids") +
                          "; wait");
             Spawn a;
             a.stdin_path = mail_file(t, "first.eml", first);
             // Long enough that the second run is sure to file while the first
             // still waits, even on a loaded machine or a sanitizer build.
             a.env["QUILLFEN_SEND_DEADLINE"] = "6";
             a.stderr_path = t.root / "a.err";
             auto start = Clock::now();
             pid_t pa = spawn_fenpost(t, a);
             ASSERT_TRUE(eventually([&] { return t.has("incoming/1"); }, 5000ms));
             // The lock is free while the mailer hangs: the next mail files at once.
             Spawn b = a;
             b.stdin_path = mail_file(t, "second.eml", second);
             b.stderr_path = t.root / "b.err";
             auto b_start = Clock::now();
             pid_t pb = spawn_fenpost(t, b);
             EXPECT_TRUE(eventually([&] { return t.has("incoming/2"); }, 5000ms)) << seconds_since(b_start);
             int a_status = 0;
             EXPECT_EQ(waitpid(pa, &a_status, WNOHANG), 0);  // still waiting on the hung mailer
             EXPECT_EQ(wait_status(pa), 0);
             EXPECT_LT(seconds_since(start), 12.0);  // ended by the deadline, not by the mailer
             EXPECT_EQ(wait_status(pb), 0);
             std::string err = read_file(t.root / "a.err").value_or("");
             // Not sent within the deadline: still owed, for a later run.
             EXPECT_TRUE(has_text(err, "automatic reply to alice@example.com not sent yet")) << err;
             EXPECT_TRUE(has_text(t.get("incoming/1.audit"), "\t\tqueued automatic reply <")) << t.get("incoming/1.audit");
             EXPECT_TRUE(has_text(t.get("incoming/1.audit"), "> to alice@example.com\n"));
             EXPECT_FALSE(has_text(t.get("incoming/1.audit"), "sent automatic reply"));
             auto pids = read_file(t.root / "pids").value_or("");
             EXPECT_FALSE(pids.empty());
             for (size_t at = 0; at < pids.size();) {
                 size_t nl = pids.find('\n', at);
                 pid_t pid = static_cast<pid_t>(std::stol(pids.substr(at, nl - at)));
                 EXPECT_TRUE(eventually([&] { return process_gone(pid); }, 5000ms)) << pid;
                 at = nl + 1;
             }
         }},
        {"slow SMTP server",
         [&](Tracker& t) {
             TempDir scratch;
             SmtpScript script;
             script.data_delay_ms = 8000;
             script.concurrent = true;
             FakeSmtp server = start_fake_smtp(script, scratch / "record");
             t.config_lines.erase(t.config_lines.end() - 1);
             t.add_config(smtp_config_line(server));
             Spawn a;
             a.stdin_path = mail_file(t, "first.eml", first);
             pid_t pa = spawn_fenpost(t, a);
             ASSERT_TRUE(eventually([&] { return t.has("incoming/1"); }, 5000ms));
             Spawn b;
             b.stdin_path = mail_file(t, "second.eml", second);
             pid_t pb = spawn_fenpost(t, b);
             EXPECT_TRUE(eventually([&] { return t.has("incoming/2"); }, 7000ms));
             int status = 0;
             EXPECT_EQ(waitpid(pa, &status, WNOHANG), 0);  // still sending
             EXPECT_EQ(wait_status(pa), 0);
             EXPECT_EQ(wait_status(pb), 0);
             std::string record = stop_fake_smtp(server);
             EXPECT_TRUE(has_text(record, "Subject: Re: Crash on start (PR#1)")) << record;
         }},
        {"stalled standard input",
         [&](Tracker& t) {
             std::string fifo = t.root / "stdin.fifo";
             ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
             Spawn a;
             a.stdin_path = fifo;
             pid_t pa = spawn_fenpost(t, a);
             int writer = open(fifo.c_str(), O_WRONLY);
             ASSERT_GE(writer, 0);
             size_t half = first.size() / 2;
             ASSERT_EQ(write(writer, first.data(), half), static_cast<ssize_t>(half));
             std::this_thread::sleep_for(200ms);
             EXPECT_FALSE(t.has(".lock"));
             // Another mail files meanwhile.
             RunResult b = t.fenpost(second);
             EXPECT_EQ(b.status, 0);
             EXPECT_EQ(t.get("incoming/1"), second);
             ASSERT_EQ(write(writer, first.data() + half, first.size() - half),
                       static_cast<ssize_t>(first.size() - half));
             close(writer);
             EXPECT_EQ(wait_status(pa), 0);
         }},
        {"FIFO at .nextid, .notify and autoreply.txt",
         [&](Tracker& t) {
             for (const char* name : {".nextid", "incoming/.notify", "autoreply.txt"}) {
                 unlink((t.base + "/" + name).c_str());
                 ASSERT_EQ(mkfifo((t.base + "/" + name).c_str(), 0644), 0) << name;
             }
             t.fix_ownership();
             Spawn a;
             a.stdin_path = mail_file(t, "first.eml", first);
             pid_t pa = spawn_fenpost(t, a);
             bool ended = eventually([&] { return process_gone(pa); }, 5000ms);
             if (!ended) kill(pa, SIGKILL);
             EXPECT_TRUE(ended);
             EXPECT_EQ(wait_status(pa), 0);
         }},
        {"missing base directory, then repaired",
         [&](Tracker& t) {
             std::string away = t.root / "store.away";
             ASSERT_EQ(rename(t.base.c_str(), away.c_str()), 0);
             RunResult r = t.fenpost(first);
             EXPECT_EQ(r.status, 75);
             EXPECT_TRUE(has_text(r.err, "Failed to chdir to " + t.base)) << r.err;
             ASSERT_EQ(rename(away.c_str(), t.base.c_str()), 0);
             EXPECT_EQ(t.fenpost(first).status, 0);
         }},
        {"base directory not enterable, then repaired",
         [&](Tracker& t) {
             chmod(t.base.c_str(), 0);
             Spawn a;
             a.stdin_path = mail_file(t, "first.eml", first);
             a.stderr_path = t.root / "a.err";
             a.as_store_owner = true;
             EXPECT_EQ(wait_status(spawn_fenpost(t, a)), 75);
             EXPECT_TRUE(has_text(read_file(t.root / "a.err").value_or(""), "Failed to chdir"));
             chmod(t.base.c_str(), 0755);
             EXPECT_EQ(wait_status(spawn_fenpost(t, a)), 0);
         }},
        {"unreadable configuration, then repaired",
         [&](Tracker& t) {
             std::string cfg = t.config_dir + "/tracker.cfg";
             chmod(cfg.c_str(), 0);
             Spawn a;
             a.stdin_path = mail_file(t, "first.eml", first);
             a.stderr_path = t.root / "a.err";
             a.as_store_owner = true;
             EXPECT_EQ(wait_status(spawn_fenpost(t, a)), 75);
             EXPECT_TRUE(has_text(read_file(t.root / "a.err").value_or(""), "cannot open config file " + cfg));
             chmod(cfg.c_str(), 0644);
             EXPECT_EQ(wait_status(spawn_fenpost(t, a)), 0);
         }},
    };
    for (auto& fault : faults) {
        SCOPED_TRACE(fault.name);
        Tracker t;
        t.put("autoreply.txt", kAutoreply);
        chmod(t.root.path.c_str(), 0755);
        fault.run(t);
        EXPECT_EQ(copies_of(t, first), 1);
        expect_clean_store(t);
    }
}

// A mail delivered again is recognised by its Message-ID and digest, wherever
// staff moved it; a record whose message never arrived (a run killed between
// the two) or a damaged journal never costs a mail.
TEST(FenpostJournal, MailDeliveredAgainIsFiledOnce) {
    const std::string with_id =
        make_mail("alice@example.com", "Crash", "It broke.\n", "Message-ID: <abc@example.com>\n");
    const std::string same_id_other_body =
        make_mail("alice@example.com", "Crash", "It broke again.\n", "Message-ID: <abc@example.com>\n");
    const std::string no_id = make_mail("bob@example.com", "Hang");
    const std::string followup = make_mail("carol@example.com", "Re: Crash (PR#1)");
    struct Case {
        const char* name;
        std::function<void(Tracker&)> before_second;
        std::string mail;
        std::string second;
        std::string duplicate_of;  // "" when the second must be filed
    } cases[] = {
        {"same mail", nullptr, with_id, with_id, "incoming/1"},
        {"no Message-ID", nullptr, no_id, no_id, "incoming/1"},
        {"same Message-ID, other bytes", nullptr, with_id, same_id_other_body, ""},
        // A local delivery agent starts each attempt with an envelope line
        // that holds the time of that attempt.
        {"envelope line of another attempt", nullptr,
         "From alice@example.com  Thu Dec 17 01:00:00 2026\nReturn-Path: <alice@example.com>\n" + with_id,
         "From alice@example.com  Thu Dec 17 01:05:12 2026\nReturn-Path: <alice@example.com>\n" + with_id,
         "incoming/1"},
        {"envelope line, no Message-ID", nullptr, "From bob@example.com  Thu Dec 17 01:00:00 2026\n" + no_id,
         "From bob@example.com  Thu Dec 17 01:05:12 2026\n" + no_id, "incoming/1"},
        {"moved by staff", [](Tracker& t) {
             t.mkdir("archive");
             rename((t.base + "/incoming/1").c_str(), (t.base + "/archive/1").c_str());
         }, with_id, with_id, "archive/1"},
        {"damaged journal",
         [](Tracker& t) { t.put(".journal", "\x01garbage\tno\n" + t.get(".journal") + "\tpartial line"); }, with_id,
         with_id, "incoming/1"},
        {"journal lost", [](Tracker& t) { unlink((t.base + "/.journal").c_str()); }, with_id, with_id, ""},
        {"journal is a FIFO",
         [](Tracker& t) {
             unlink((t.base + "/.journal").c_str());
             mkfifo((t.base + "/.journal").c_str(), 0644);
         },
         with_id, with_id, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tracker t;
        t.put("autoreply.txt", kAutoreply);
        RunResult r = t.fenpost(c.mail);
        ASSERT_EQ(r.status, 0) << r.err;
        if (c.before_second) c.before_second(t);
        t.fix_ownership();
        r = t.fenpost(c.second);
        EXPECT_EQ(r.status, 0);
        if (c.duplicate_of.empty()) {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(stored_messages(t).size(), 2u);
            EXPECT_EQ(sent_mails(t).size(), 2u);
        } else {
            EXPECT_EQ(r.err, "duplicate of " + c.duplicate_of + "\n");
            EXPECT_EQ(stored_messages(t), std::vector<std::string>{c.duplicate_of});
            EXPECT_EQ(sent_mails(t).size(), 1u);  // one auto-reply only
        }
        expect_clean_store(t);
    }

    // A followup delivered twice stays one followup.
    Tracker t;
    t.put("incoming/1", with_id);
    EXPECT_EQ(t.fenpost(followup).status, 0);
    RunResult again = t.fenpost(followup);
    EXPECT_EQ(again.err, "duplicate of incoming/1.followup.1\n");
    EXPECT_FALSE(t.has("incoming/1.followup.2"));

    // The journal names a place whose bytes are another mail's (the run was
    // killed before the link and the number went to the next mail): filed.
    Tracker k;
    k.put("incoming/1", no_id);
    Digest d;
    digest_start(d);
    digest_add(d, with_id);
    JournalRecord record;
    record.time = time(nullptr);
    record.digest = digest_hex(d);
    record.target = "incoming/1";
    record.message_id = "<abc@example.com>";
    k.put(".journal", journal_line(record));
    k.put(".nextid", "2");
    RunResult filed = k.fenpost(with_id);
    EXPECT_EQ(filed.err, "");
    EXPECT_EQ(k.get("incoming/2"), with_id);

    // A journal damaged again and again is set aside under a fresh name
    // each time, and journaling goes on.
    Tracker twice;
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        unlink((twice.base + "/.journal").c_str());
        ASSERT_EQ(mkfifo((twice.base + "/.journal").c_str(), 0644), 0);
        std::string mail = make_mail("dora@example.com", "Round " + std::to_string(round));
        RunResult r = twice.fenpost(mail);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(twice.fenpost(mail).err, "duplicate of incoming/" + std::to_string(round) + "\n");
        int aside = 0;
        walk_tree(twice.base, [&](const std::string& path) { aside += has_text(path, "/.journal.damaged."); });
        EXPECT_EQ(aside, round);
    }
}

// The mail system kills runs at random moments (kill -9) and delivers every
// killed or failed run again: afterwards each mail is in the store exactly
// once.  Eight deliveries run at a time.  The sanitizer build, several times
// slower a run, delivers 100 mails instead of 500.
TEST(FenpostJournal, KillStormThenRedeliveryFilesEachMailOnce) {
#if defined(__SANITIZE_ADDRESS__)
    constexpr int kMails = 100;
#else
    constexpr int kMails = 500;
#endif
    constexpr int kWorkers = 8;
    Tracker t({"reply strings = staff"});
    t.put("autoreply.txt", kAutoreply);
    make_dir(t.root / "mails");
    std::vector<std::string> mails(kMails);
    for (int i = 0; i < kMails; ++i) {
        // Every fifth mail has no Message-ID; some answer earlier reports.
        std::string headers = i % 5 == 0 ? "" : "Message-ID: <m" + std::to_string(i) + "@example.com>\n";
        std::string subject = i % 7 == 3 ? "Re: crash (PR#" + std::to_string(1 + i / 10) + ")" : "crash " + std::to_string(i);
        mails[i] = make_mail("user" + std::to_string(i) + "@example.com", subject, "token " + std::to_string(i) + "\n", headers);
        write_file(t.root / ("mails/" + std::to_string(i)), mails[i]);
    }
    t.fix_ownership();
    std::atomic<int> kills{0}, deliveries{0};
    auto worker = [&](int w) {
        std::mt19937 rng(static_cast<unsigned>(w * 7919 + 1));
        for (int i = w; i < kMails; i += kWorkers) {
            for (int attempt = 0;; ++attempt) {
                Spawn how;
                how.stdin_path = t.root / ("mails/" + std::to_string(i));
                pid_t pid = spawn_fenpost(t, how);
                ++deliveries;
                // Half the first attempts are killed somewhere in their run.
                if (attempt < 3 && rng() % 2 == 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 6000));
                    if (kill(pid, SIGKILL) == 0) ++kills;
                }
                if (wait_status(pid) == 0) break;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w) threads.emplace_back(worker, w);
    for (auto& th : threads) th.join();

    std::map<std::string, int> count;
    for (const auto& rel : stored_messages(t)) ++count[t.get(rel)];
    int missing = 0, doubled = 0;
    for (const auto& m : mails) {
        missing += count[m] == 0;
        doubled += count[m] > 1;
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(doubled, 0);
    EXPECT_EQ(stored_messages(t).size(), static_cast<size_t>(kMails));
    EXPECT_FALSE(t.has(".lock"));
    std::printf("%d mails, %d deliveries, %d killed\n", kMails, deliveries.load(), kills.load());
}

// Mail carrying the tracker's own X-Loop is filed and passed on to nobody;
// an autoresponder that ignores every convention is answered five times an
// hour, then the audit says why it got no more.
TEST(FenpostLoops, AutoresponderIsCutOffAfterFive) {
    Tracker t({"forward all = all@example.org"});
    t.put("autoreply.txt", kAutoreply);
    // The robot answers every automatic reply with a new mail of its own.
    int delivered = 0;
    size_t replies_seen = 0;
    RunResult r = t.fenpost(make_mail("robot@example.com", "Hello"));
    ++delivered;
    for (int round = 0; round < 20; ++round) {
        auto sent = sent_mails(t);
        std::vector<const SentMail*> replies;
        for (const auto& m : sent)
            if (header_of(m, "Auto-Submitted") == "auto-replied") replies.push_back(&m);
        if (replies.size() == replies_seen) break;
        replies_seen = replies.size();
        r = t.fenpost(make_mail("Robot@Example.com", "I am away (" + std::to_string(round) + ")"));
        EXPECT_EQ(r.status, 0);
        ++delivered;
    }
    EXPECT_EQ(replies_seen, 5u);
    EXPECT_EQ(delivered, 6);
    EXPECT_EQ(stored_messages(t).size(), 6u);  // every mail filed
    EXPECT_TRUE(has_text(t.get("incoming/6.audit"), "\t\tno automatic reply to Robot@Example.com: 5 sent within the hour\n"))
        << t.get("incoming/6.audit");
    // Another sender is still answered.
    t.fenpost(make_mail("alice@example.com", "Crash"));
    EXPECT_NE(find_sent(sent_mails(t), "Re: Crash (PR#7)"), nullptr);
}

// With an "automatic directory", mail from machines is filed there as a new
// message, never as a followup, and neither answered nor forwarded; the
// report it names records where it went.  Without the option it stays a
// followup, unanswered.
TEST(FenpostLoops, AutomaticMailGoesToItsOwnDirectory) {
    const std::string bounce =
        "Return-Path: <>\nFrom: Mail Delivery System <MAILER-DAEMON@example.com>\nTo: tracker@example.org\n"
        "Subject: Undelivered Mail Returned to Sender: Crash (PR#1)\n"
        "Content-Type: multipart/report; report-type=delivery-status; boundary=\"b\"\n\nbody\n";
    const std::string away = make_mail("alice@example.com", "Out of office: Crash (PR#1)", "Back Monday.\n",
                                       "Auto-Submitted: auto-replied\n");
    for (const std::string& mail : {bounce, away}) {
        {
            Tracker t({"automatic directory = automatic", "forward all = all@example.org"});
            t.put("autoreply.txt", kAutoreply);
            t.put("incoming/1", make_mail("alice@example.com", "Crash"));
            t.put(".nextid", "2");
            RunResult r = t.fenpost(mail);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(t.get("automatic/2"), mail);
            EXPECT_FALSE(t.has("incoming/1.followup.1"));
            EXPECT_TRUE(sent_mails(t).empty());
            EXPECT_TRUE(has_text(t.get("incoming/1.audit"), "\t\tautomatic mail filed as automatic/2\n"));
        }
        {
            Tracker t({"forward all = all@example.org"});
            t.put("autoreply.txt", kAutoreply);
            t.put("incoming/1", make_mail("alice@example.com", "Crash"));
            EXPECT_EQ(t.fenpost(mail).status, 0);
            EXPECT_EQ(t.get("incoming/1.followup.1"), mail);
            for (const auto& m : sent_mails(t)) EXPECT_NE(header_of(m, "Auto-Submitted"), "auto-replied");
        }
    }
}

// The counter is trusted when no directory has its number; a number taken
// anywhere (nested too) sends numbering past the highest; past ten digits
// it starts again at the lowest number used nowhere.
// On a shared store another host's pids are not ours to judge: its
// private copies in flight stay, while a dead run of this host is cleaned.
TEST(FenpostFaults, OtherHostsPrivateCopiesStay) {
    Tracker t;
    struct utsname names;
    ASSERT_EQ(uname(&names), 0);
    const std::string dead = "2147483000";  // beyond any pid: no such process
    const std::string other = ".newmsg." + dead + ".0000abcd@some-other-host";
    const std::string mine = ".newmsg." + dead + ".0000abce@" + std::string(names.nodename);
    const std::string legacy = ".newmsg." + dead + ".0000abcf";
    t.put(other, "in flight\n");
    t.put(mine, "left over\n");
    t.put(legacy, "left over\n");
    std::string mail = make_mail("alice@example.com", "Crash");
    RunResult r = t.fenpost(mail);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(t.get("incoming/1"), mail);
    EXPECT_TRUE(t.has(other));
    EXPECT_FALSE(t.has(mine));
    EXPECT_FALSE(t.has(legacy));
}

TEST(FenpostNumbers, CounterProbedAndTenDigitsNeverExceeded) {
    struct Case {
        const char* nextid;
        std::vector<std::string> existing;
        std::string filed_as;
        std::string next;
    } cases[] = {
        {"40", {"incoming/3", "archive/39"}, "incoming/40", "41"},
        {"5", {"archive/deep/5", "archive/deep/7"}, "incoming/8", "9"},
        {"9999999999", {"incoming/1", "incoming/2"}, "incoming/9999999999", "10000000000"},
        {"10000000000", {"incoming/1", "archive/2", "incoming/4", "incoming/9999999999"}, "incoming/3", "4"},
        {"9999999999", {"incoming/1", "incoming/9999999999"}, "incoming/2", "3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nextid);
        Tracker t;
        t.put(".nextid", c.nextid);
        for (const auto& e : c.existing) t.put(e, "old\n");
        std::string mail = make_mail("alice@example.com", "Crash");
        RunResult r = t.fenpost(mail);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(t.get(c.filed_as), mail);
        EXPECT_EQ(t.get(".nextid"), c.next);
    }
}

}  // namespace
}  // namespace qf::test
