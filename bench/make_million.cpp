// make_million: writes a store of many small reports for the scale
// benchmark, the same bytes and times for the same arguments (a fixed
// pseudo-random generator, no clock), showing its progress on standard
// error.
//
//   make_million BASE DIRECTORIES MESSAGES [SEED]
//
// Each report is about 1 KB; a fifth have a reply (some two), and a share of
// those a followup, some later than the reply (pending), some earlier.  One
// report in a hundred mentions "Kernel Panic"; one in fifty has notes, one
// in a hundred a private mark.  Messages are numbered from 1 and spread over
// the directories in blocks ("incoming", then "area01", ...).  File times
// are set from the number, so the listing's pending selection has real
// answers.  Users "alice", "bob", "carol" with preferences; ".nextid".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

struct Rng {
    uint64_t s;
    uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    int range(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<uint64_t>(hi - lo + 1)); }
    bool chance(int percent) { return range(1, 100) <= percent; }
};

const char* kWords[] = {"the",     "server", "crashes", "when",    "loading", "config", "file",   "after",
                        "upgrade", "memory", "leak",    "in",      "parser",  "with",   "large",  "input",
                        "build",   "fails",  "on",      "arm64",   "patch",   "below",  "fixes",  "issue",
                        "please",  "review", "thanks",  "stack",   "trace",   "shows",  "null",   "pointer",
                        "timeout", "socket", "retry",   "logging", "window",  "resize", "broken", "since"};
const char* kNames[] = {"Ann Lee", "Bo Chen", "Cara Diaz", "Dev Patel", "Eli Moss", "Fay Wong", "Gus Berg"};
const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr time_t kEpoch = 1767225600;  // 2026-01-01 00:00:00 UTC

void put(const std::string& path, const std::string& text, time_t when) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        std::perror(path.c_str());
        std::exit(1);
    }
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ::futimens(fd, times);
    ::close(fd);
}

std::string sentence(Rng& r, int words) {
    std::string s;
    for (int i = 0; i < words; ++i) {
        if (i) s += ' ';
        s += kWords[r.range(0, static_cast<int>(sizeof kWords / sizeof *kWords) - 1)];
    }
    return s;
}

std::string mail(Rng& r, long id, const std::string& subject, bool panic, const std::string& from, time_t when) {
    struct tm tm;
    gmtime_r(&when, &tm);
    char date[64];
    std::snprintf(date, sizeof date, "%02d %s %04d %02d:%02d:%02d +0000", tm.tm_mday, kMonths[tm.tm_mon],
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string h;
    h += "From: " + std::string(kNames[r.range(0, 6)]) + " <" + from + ">\n";
    h += "To: bugs@example.org\n";
    h += "Subject: " + subject + "\n";
    h += std::string("Date: ") + date + "\n";
    h += "Message-ID: <" + std::to_string(id) + "." + std::to_string(r.next() % 100000) + "@example.net>\n";
    h += "MIME-Version: 1.0\nContent-Type: text/plain; charset=us-ascii\n\n";
    std::string b;
    int target = r.range(600, 900);
    for (int line = 0; static_cast<int>(b.size()) < target; ++line) {
        if (panic && line == 2) b += "Then the box hit a Kernel Panic and froze.\n";
        b += sentence(r, r.range(6, 12)) + "\n";
    }
    return h + b;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: make_million BASE DIRECTORIES MESSAGES [SEED]\n");
        return 2;
    }
    std::string base = argv[1];
    int ndirs = std::atoi(argv[2]);
    long nmsgs = std::atol(argv[3]);
    Rng r{argc > 4 ? std::strtoull(argv[4], nullptr, 10) | 1 : 4242};
    if (ndirs < 1 || nmsgs < 1) return 2;
    ::mkdir(base.c_str(), 0755);
    std::vector<std::string> dirs;
    for (int d = 0; d < ndirs; ++d) {
        char name[32];
        if (d == 0)
            std::snprintf(name, sizeof name, "incoming");
        else
            std::snprintf(name, sizeof name, "area%02d", d);
        dirs.push_back(base + "/" + name);
        ::mkdir(dirs.back().c_str(), 0755);
    }
    long per_dir = (nmsgs + ndirs - 1) / ndirs;
    bool terminal = ::isatty(2);
    for (long id = 1; id <= nmsgs; ++id) {
        const std::string path = dirs[static_cast<size_t>((id - 1) / per_dir)] + "/" + std::to_string(id);
        time_t when = kEpoch + id * 20;
        std::string from = "user" + std::to_string(r.range(1, 500)) + "@example.net";
        std::string subject = sentence(r, r.range(3, 7));
        put(path, mail(r, id, subject, id % 100 == 37, from, when), when);
        if (r.chance(20)) {
            std::string re = "Re: " + subject + " (PR#" + std::to_string(id) + ")";
            int replies = r.chance(10) ? 2 : 1;
            for (int k = 1; k <= replies; ++k)
                put(path + ".reply." + std::to_string(k), mail(r, id, re, false, "bugs@example.org", when + 3600 * k),
                    when + 3600 * k);
            if (r.chance(30)) {
                // Half of the followups came after the last reply: pending.
                time_t at = r.chance(50) ? when + 3600 * (replies + 1) : when + 1800;
                put(path + ".followup.1", mail(r, id, re, false, from, at), at);
            }
        }
        if (r.chance(2)) put(path + ".notes", sentence(r, 12) + "\n", when + 60);
        if (r.chance(1)) put(path + ".private", "", when);
        if (id % 10000 == 0 || id == nmsgs) {
            std::fprintf(stderr, terminal ? "\r%s: %ld of %ld reports" : "%s: %ld of %ld reports\n", base.c_str(), id,
                         nmsgs);
        }
    }
    if (terminal) std::fputc('\n', stderr);
    time_t now = kEpoch;
    put(base + "/users", "alice\nbob\ncarol\n", now);
    for (const char* u : {"alice", "bob", "carol"})
        put(base + "/" + u + ".prefs",
            std::string("signature=--+") + u + "&email=" + u + "%40example.org&fullname=" + u +
                "&notesx=85&notesy=10&mailx=85&maily=20&textfont=&editfont=&messagespscreen=10&dircols=4&"
                "gzipencoding=0&noteslines=3&maxmessagesize=5000&bgcolour=&textcolour=&linkcolour=&"
                "vlinkcolour=&alinkcolour=&",
            now);
    put(base + "/.nextid", std::to_string(nmsgs + 1) + "\n", now);
    put(base + "/system.audit", "", now);
    return 0;
}
