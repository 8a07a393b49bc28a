// The listing files' writer killed at each of its calls that write, rename,
// remove or sync.  One update of the listing files (caught up in place for
// directories the programs changed, made again for one changed by hand and
// for a new one, removed for one that went) is run again and again from the
// same starting files, killed on entry to the n-th such call.  After each
// kill every listing page and the main page's counts are byte for byte what
// listing the directories gives (a file the writer left half-changed is
// never trusted), and after the next update every page is answered from the
// files again, still the same.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/tracker.h"

namespace qf::test {
namespace {

#ifdef QF_SANITIZED
constexpr bool kSanitized = true;  // every run is ten times slower: fewer points and pages
#else
constexpr bool kSanitized = false;
#endif

const std::vector<std::string> kDirs = {"incoming", "bugs", "done", "archive"};
// The calls that change a listing file or its name.
const std::string kCalls = "write,pwrite64,rename,renameat,renameat2,unlink,unlinkat,ftruncate,fsync,fdatasync";

std::string mail(const std::string& subject) {
    return "From: Ann <ann@example.org>\nTo: bugs@example.org\nSubject: " + subject +
           "\nDate: Tue, 15 Dec 2026 10:00:00 +0000\n\nBody.\n";
}

struct Site {
    Tracker t;
    std::string index = t.root / "index";
    std::string listings = index + "/listings";

    // The quillfen-index listings command, killed as the faults say.
    int run_writer(const std::vector<std::string>& tracer = {}) {
        std::vector<std::string> argv = tracer;
        argv.insert(argv.end(), {bin_dir() + "/quillfen-index", "--config", "quillfen", "listings"});
        int status = run_program(argv, {{"QUILLFEN_CONFIG_DIR", t.config_dir}}).status;
        own_index();
        return status;
    }

    // The web program catches files up in place too, as the store's owner.
    void own_index() {
        if (getuid() != 0) return;
        auto own = [this](const std::string& path) {
            EXPECT_EQ(::lchown(path.c_str(), static_cast<uid_t>(t.owner_uid), static_cast<gid_t>(t.owner_gid)), 0);
        };
        own(index);
        walk_tree(index, own);
    }

    // The listing files as they are, and putting them back so.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(listings))
            out[e.path().filename().string()] = read_file(e.path().string()).value_or("");
        return out;
    }
    void restore(const std::map<std::string, std::string>& saved) {
        std::filesystem::remove_all(listings);
        make_dir(listings);
        for (const auto& [name, content] : saved) write_file(listings + "/" + name, content);
        own_index();
    }

    // Every listing page asked here and the main page, and how many of the
    // listings and counts were answered by listing a directory.
    std::vector<std::string> pages(bool with_index, int* by_scan = nullptr) {
        t.config_lines.erase(std::remove_if(t.config_lines.begin(), t.config_lines.end(),
                                            [](const std::string& l) { return l.rfind("index directory", 0) == 0; }),
                             t.config_lines.end());
        if (with_index) t.config_lines.push_back("index directory = " + index);
        t.write_config();
        std::vector<std::string> out;
        auto ask = [&](const std::string& dir, int type) {
            CgiRequest r;
            r.path_info = dir.empty() ? "" : "/" + dir;
            r.query = "user=bob;messagetype=" + std::to_string(type);
            r.extra_env = {{"QUILLFEN_LISTING_TRACE", "1"}};
            RunResult result = t.web(r);
            EXPECT_EQ(result.status, 0) << result.err;
            // Ages are counted from the moment of the request.
            out.push_back(dir + " " + std::to_string(type) + "\n" +
                          std::regex_replace(page_body(result.out),
                                             std::regex("<span class=\"qf-age\">[^<]*</span>"), "<span></span>"));
            for (size_t at = 0; (at = result.err.find("quillfen: ", at)) != std::string::npos; ++at) {
                std::string line = result.err.substr(at, result.err.find('\n', at) - at);
                if (by_scan && line.find(": index") == std::string::npos) ++*by_scan;
            }
        };
        for (const auto& dir : kDirs)
            for (int type = 0; type <= 3; ++type)
                if (!kSanitized || type < 2) ask(dir, type);
        ask("", 0);
        if (!with_index) t.add_config("index directory = " + index);
        return out;
    }
};

void expect_same(const std::vector<std::string>& got, const std::vector<std::string>& want, const std::string& when) {
    ASSERT_EQ(got.size(), want.size()) << when;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << when;
}

TEST(ListingKillPoints, EveryWriteOfTheListingFilesKilledIsNeverTrustedAndRepairedNext) {
    ASSERT_TRUE(exists(kStrace)) << kStrace << " is missing: run scripts/install-deps.sh test";
    if (std::string why = tracing_refused(); !why.empty()) GTEST_SKIP() << why;
    Site s;
    s.t.put("users", "bob\n");
    s.t.put("bob.prefs", "fullname=Bob&messagespscreen=50&");
    for (const char* dir : {"bugs", "done", "gone"}) s.t.mkdir(dir);
    s.t.add_config("index directory = " + s.index);
    // Filed by the intake (so the record of changes knows them), some
    // answered; and by hand.
    for (int k = 1; k <= 6; ++k) ASSERT_EQ(s.t.fenpost(mail("report " + std::to_string(k)), k % 2 ? "incoming" : "bugs").status, 0);
    s.t.put("bugs/2.reply.1", mail("Re: report 2"));
    // Answered long ago: a followup now makes it pending.
    struct timespec long_ago[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (s.t.base + "/bugs/2.reply.1").c_str(), long_ago, 0), 0);
    for (const char* id : {"20", "21", "0022", "30"}) s.t.put(std::string("done/") + id, mail(std::string("by hand ") + id));
    s.t.put("gone/40", mail("soon gone"));
    ASSERT_EQ(s.run_writer(), 0);
    const auto before = s.files();
    ASSERT_EQ(before.count("bugs.list"), 1u);

    // What the update will have to do: in place for incoming (a new report
    // after the others) and bugs (a followup makes a report pending); again
    // for done (a report copied in below the others by hand) and for a new
    // directory; away with the file of a directory that went.
    ASSERT_EQ(s.t.fenpost(mail("report 7"), "incoming").status, 0);
    ASSERT_EQ(s.t.fenpost(mail("Re: more (PR#2)")).status, 0);
    ASSERT_TRUE(s.t.has("bugs/2.followup.1"));
    s.t.put("done/3", mail("copied in"));
    s.t.put("archive/50", mail("archived"));
    std::filesystem::remove_all(s.t.base + "/gone");
    const std::vector<std::string> scanned = s.pages(false);

    // The calls of one whole update.
    const std::string trace = s.t.root / "trace";
    s.restore(before);
    ASSERT_EQ(s.run_writer(strace_command(trace, kCalls, {})), 0);
    std::map<std::string, int> calls;
    std::string text = read_file(trace).value_or("");
    for (size_t p = 0, nl; (nl = text.find('\n', p)) != std::string::npos; p = nl + 1)
        ++calls[text.substr(p, text.find('(', p) - p)];
    ASSERT_GT(calls["pwrite64"], 8) << text;
    ASSERT_GE(calls["rename"] + calls["renameat"] + calls["renameat2"], 2) << text;
    ASSERT_GE(calls["unlinkat"] + calls["unlink"], 1) << text;
    int by_scan = 0;
    expect_same(s.pages(true, &by_scan), scanned, "after a whole update");
    EXPECT_EQ(by_scan, 0);

    int points = 0, answered_by_scan = 0;
    std::string figures;
    for (const auto& [call, total] : calls) {
        if (total == 0) continue;
        figures += " " + call + " " + std::to_string(total) + ",";
        for (int n = 1; n <= total; ++n) {
            if (kSanitized && n > 1 && n < total && n % 3 != 0) continue;
            SCOPED_TRACE("killed at " + call + " " + std::to_string(n) + " of " + std::to_string(total));
            s.restore(before);
            int status = s.run_writer(strace_command("/dev/null", kCalls, {signal_at(call, "KILL", n)}));
            ASSERT_EQ(status, 128 + SIGKILL);
            ++points;
            int scans = 0;
            expect_same(s.pages(true, &scans), scanned, "after the kill");
            answered_by_scan += scans > 0;

            // The next update leaves files that answer every page again.
            ASSERT_EQ(s.run_writer(), 0);
            scans = 0;
            expect_same(s.pages(true, &scans), scanned, "after the next update");
            EXPECT_EQ(scans, 0);
        }
    }
    std::printf("%d kill points (%s): %d left pages to the directory scan\n", points,
                figures.substr(1, figures.size() - 2).c_str(), answered_by_scan);
}

}  // namespace
}  // namespace qf::test
