// make_store: writes a realistic tracker store for benchmarks, the same
// bytes for the same arguments (a fixed pseudo-random generator, no clock).
// Each mail file is dated (its modification time) by its Date header, as
// a tracker's files are by the mail's arrival, so a report's activity is
// spread over the year rather than all on the day the store was made.
//
//   make_store BASE DIRECTORIES MESSAGES [SEED]
//
// Messages are numbered from 1 and spread over the directories in blocks.
// About 1% of them mention "Kernel Panic" (mixed case) for search benchmarks;
// a share have 1-5 replies and followups, notes, private marks and
// notification lists.  Message 1 always has 20 replies and followups.
// Users "alice", "bob", "carol" with preferences files; ".nextid".
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

// A xorshift generator: each next() applies three shift-xor steps to s and returns the new state;
// a state of zero would stay zero, so main always seeds it with an odd number.
struct Rng {
    uint64_t s;
    uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    // Picks from lo..hi inclusive: range(1, 100) gives one of 100 values.
    int range(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<uint64_t>(hi - lo + 1)); }
    // True in about percent of calls: chance(20) is range(1, 100) <= 20.
    bool chance(int percent) { return range(1, 100) <= percent; }
};

const char* kWords[] = {"the",    "server", "crashes", "when",   "loading", "config", "file",   "after",
                        "upgrade", "memory", "leak",    "in",     "parser",  "with",   "large",  "input",
                        "build",   "fails",  "on",      "arm64",  "patch",   "below",  "fixes",  "issue",
                        "please",  "review", "thanks",  "stack",  "trace",   "shows",  "null",   "pointer",
                        "timeout", "socket", "retry",   "logging", "window", "resize", "broken", "since"};
const char* kNames[] = {"Ann Lee", "Bo Chen", "Cara Diaz", "Dev Patel", "Eli Moss", "Fay Wong", "Gus Berg"};
const char* kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Declared ahead because put_mail, defined before it, calls it.
void put(const std::string& path, const std::string& text);

// A mail file, dated by its Date.
void put_mail(const std::string& path, const std::string& text, time_t when) {
    // The file is written first and dated afterwards, since writing it sets its modification time
    // to now.
    put(path, text);
    struct timespec times[2] = {{when, 0}, {when, 0}};
    // Sets both the access and the modification time to when; a failure ends the program, as a
    // failed open does.
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
}

void put(const std::string& path, const std::string& text) {
    // Mode "w" truncates, so a second run over the same base overwrites files of the same name.
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

std::string sentence(Rng& r, int words) {
    std::string s;
    for (int i = 0; i < words; ++i) {
        if (i) s += ' ';
        // The sizeof ratio is the number of words, so any word in the list can be drawn.
        s += kWords[r.range(0, static_cast<int>(sizeof kWords / sizeof *kWords) - 1)];
    }
    return s;
}

std::string body(Rng& r, bool panic) {
    // Lines are added until the size reaches the target, so the body ends up to one line past a
    // length of 1024..8192 bytes.
    int target = r.range(1024, 8192);
    std::string b;
    int line = 0;
    while (static_cast<int>(b.size()) < target) {
        // line counts sentences, not the blank lines added after some, so the panic sentence goes
        // before the fourth sentence.
        if (panic && line == 3) b += "Then the box hit a Kernel Panic and froze.\n";
        b += sentence(r, r.range(6, 14)) + "\n";
        if (r.chance(15)) b += "\n";
        ++line;
    }
    return b;
}

// The mail's text; its Date in when.
std::string mail(Rng& r, long id, const std::string& subject, bool panic, const std::string& from, time_t& when) {
    char date[64];
    struct tm t {};
    const char* weekday = kDays[r.range(0, 6)];
    // Days stop at 28, so every month holds the date that timegm converts.
    t.tm_mday = r.range(1, 28);
    t.tm_mon = r.range(0, 11);
    t.tm_year = 2026 - 1900;
    t.tm_hour = r.range(0, 23);
    t.tm_min = r.range(0, 59);
    t.tm_sec = r.range(0, 59);
    std::snprintf(date, sizeof date, "%s, %d %s 2026 %02d:%02d:%02d +0000", weekday, t.tm_mday, kMonths[t.tm_mon],
                  t.tm_hour, t.tm_min, t.tm_sec);
    // timegm reads t as UTC, matching the header's +0000; the caller receives the result through
    // when and dates the file with it.
    when = timegm(&t);
    std::string h;
    h += "Return-Path: <" + from + ">\n";
    // id * 7919 only makes a number that differs from message to message.
    h += "Received: from mail.example.net (mail.example.net [192.0.2." + std::to_string(r.range(1, 254)) +
         "])\n\tby tracker.example.org with ESMTP id " + std::to_string(id * 7919) + "\n";
    h += "From: " + std::string(kNames[r.range(0, 6)]) + " <" + from + ">\n";
    h += "To: bugs@example.org\n";
    h += "Subject: " + subject + "\n";
    h += std::string("Date: ") + date + "\n";
    h += "Message-ID: <" + std::to_string(id) + "." + std::to_string(r.next() % 100000) + "@example.net>\n";
    h += "MIME-Version: 1.0\nContent-Type: text/plain; charset=us-ascii\n\n";
    return h + body(r, panic);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: make_store BASE DIRECTORIES MESSAGES [SEED]\n");
        return 2;
    }
    std::string base = argv[1];
    int ndirs = std::atoi(argv[2]);
    long nmsgs = std::atol(argv[3]);
    // Every r draw below shifts all later output, so reordering or adding a call changes the whole
    // store for the same seed; | 1 makes any given seed odd and never zero.
    Rng r{argc > 4 ? std::strtoull(argv[4], nullptr, 10) | 1 : 12345};
    if (ndirs < 1 || nmsgs < 1) return 2;
    // An existing base is reused; any other failure shows up when put cannot open a file below it.
    mkdir(base.c_str(), 0755);

    std::vector<std::string> dirs;
    for (int d = 0; d < ndirs; ++d) {
        char name[32];
        if (d == 0)
            std::snprintf(name, sizeof name, "incoming");
        else
            std::snprintf(name, sizeof name, "area%02d", d);
        dirs.push_back(name);
        mkdir((base + "/" + name).c_str(), 0755);
        // Every third directory, incoming first, gets a notification list.
        if (d % 3 == 0) put(base + "/" + name + "/.notify", "alice, ops@example.org");
    }
    // Rounded-up block size: 10 messages in 3 directories gives 4, so ids 1-4 go to incoming, 5-8
    // to area01 and 9-10 to area02; with fewer messages than directories, the last directories
    // stay empty.
    long per_dir = (nmsgs + ndirs - 1) / ndirs;
    for (long id = 1; id <= nmsgs; ++id) {
        const std::string dir = base + "/" + dirs[static_cast<size_t>((id - 1) / per_dir)];
        const std::string path = dir + "/" + std::to_string(id);
        // Exactly one id in each hundred, the one ending in 37.
        bool panic = (id % 100) == 37;
        std::string from = "user" + std::to_string(r.range(1, 500)) + "@example.net";
        std::string subject = sentence(r, r.range(3, 7));
        if (r.chance(3)) subject += " PRIVATE";
        time_t when = 0;
        std::string text = mail(r, id, subject, panic, from, when);
        put_mail(path, text, when);
        int replies = 0, followups = 0;
        // Message 1 gets 10 replies and 10 followups without a draw; any other message gets some
        // in 30 of 100 cases: 1 to 5 replies and 0 to 5 followups.
        if (id == 1) {
            replies = 10;
            followups = 10;
        } else if (r.chance(30)) {
            replies = r.range(1, 5);
            followups = r.range(0, 5);
        }
        for (int k = 1; k <= replies; ++k) {
            // mail overwrites when with a newly drawn date for each reply, so every reply file
            // carries its own date, which may even come before the original's.
            text = mail(r, id, "Re: " + subject + " (PR#" + std::to_string(id) + ")", false, "bugs@example.org", when);
            put_mail(path + ".reply." + std::to_string(k), text, when);
        }
        for (int k = 1; k <= followups; ++k) {
            // Followups come from the original sender and replies from the tracker's address; both
            // carry the same "Re: ... (PR#id)" subject.
            text = mail(r, id, "Re: " + subject + " (PR#" + std::to_string(id) + ")", false, from, when);
            put_mail(path + ".followup." + std::to_string(k), text, when);
        }
        // These four draws happen for every message, in this order, whether or not they succeed.
        if (r.chance(10)) put(path + ".notes", sentence(r, 12) + "\n" + sentence(r, 8) + "\n");
        if (r.chance(2)) put(path + ".private", "");
        if (r.chance(5)) put(path + ".notify", "bob carol@example.net");
        if (r.chance(20)) put(path + ".audit", "Mon Dec  7 10:00:00 2026\tbob\tchanged notes\n");
    }
    put(base + "/users", "alice\nbob\ncarol\n");
    for (const char* u : {"alice", "bob", "carol"})
        put(base + "/" + u + ".prefs", std::string("signature=--+") + u + "&email=" + u +
                                            "%40example.org&fullname=" + u + "&notesx=85&notesy=10&mailx=85&maily=20&"
                                            "textfont=&editfont=&messagespscreen=10&dircols=4&gzipencoding=0&"
                                            "noteslines=3&maxmessagesize=5000&bgcolour=&textcolour=&linkcolour=&"
                                            "vlinkcolour=&alinkcolour=&");
    // .nextid holds the number after the last message: "101" for 100 messages.
    put(base + "/.nextid", std::to_string(nmsgs + 1) + "\n");
    put(base + "/system.audit", "");
    return 0;
}
