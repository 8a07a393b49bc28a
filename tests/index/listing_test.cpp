// Listings answered from the index's listing files against the same
// requests answered by listing the directory (no index configured): random
// changes by both programs, then hand edits and a half-written file, then
// every page of every directory in both orders and every message-type
// selection, for staff and guest, and the main page's counts, compared byte
// for byte.  The trace line says which way each page was answered, so the
// test also shows that the files are used when they are current (caught up
// in place after the programs' own changes) and left alone when not.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/support.h"
#include "tests/support/tracker.h"

namespace qf::test {
namespace {

const std::vector<std::string> kDirs = {"incoming", "bugs", "done"};

std::string mail(const std::string& subject, const std::string& body) {
    return "From: Ann <ann@example.org>\nTo: bugs@example.org\nSubject: " + subject +
           "\nDate: Tue, 15 Dec 2026 10:00:00 +0000\n\n" + body;
}

struct Pages {
    std::vector<std::string> bodies;  // every page asked, in order
    int from_index = 0, by_scan = 0;  // as the trace lines tell
    int neighbours_from_index = 0;    // of them, a message page's neighbours
};

struct Listed {
    Tracker t;
    std::string index;
    std::mt19937 random{20261217};
    int next_subject = 0;

    Listed() : index(t.root / "index") {
        for (const auto& d : kDirs)
            if (d != "incoming") t.mkdir(d);
        t.put("users", "bob\n");
        prefs(false);
        t.add_config("index directory = " + index);
    }
    void prefs(bool newest_first) {
        t.put("bob.prefs", std::string("fullname=Bob&messagespscreen=4&newestfirst=") + (newest_first ? "1" : "0") + "&");
    }
    void index_command(const std::string& command) {
        RunResult r = run_program({bin_dir() + "/quillfen-index", "--config", "quillfen", command},
                                  {{"QUILLFEN_CONFIG_DIR", t.config_dir}}, "");
        ASSERT_EQ(r.status, 0) << r.err;
        t.fix_ownership();
        if (getuid() == 0) {
            std::error_code ec;
            for (auto& e : std::filesystem::recursive_directory_iterator(index, ec))
                EXPECT_EQ(::chown(e.path().c_str(), static_cast<uid_t>(t.owner_uid), static_cast<gid_t>(t.owner_gid)), 0);
            EXPECT_EQ(::chown(index.c_str(), static_cast<uid_t>(t.owner_uid), static_cast<gid_t>(t.owner_gid)), 0);
        }
    }
    RunResult web(const std::string& dir, const std::string& query, bool guest = false, const std::string& body = "") {
        CgiRequest r;
        r.path_info = dir.empty() ? "" : "/" + dir;
        r.guest = guest;
        if (body.empty()) r.query = (guest ? "" : "user=bob;") + query;
        else r.body = "user=bob&" + body;
        r.extra_env = {{"QUILLFEN_LISTING_TRACE", "1"}};
        return t.web(r);
    }
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); }
    std::string any_dir() { return kDirs[static_cast<size_t>(pick(3))]; }

    // The reports of a directory, as numbers.
    std::vector<std::string> reports(const std::string& dir) {
        std::vector<std::string> ids;
        for (const auto& e : std::filesystem::directory_iterator(t.base + "/" + dir)) {
            std::string name = e.path().filename().string();
            if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) ids.push_back(name);
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    std::pair<std::string, std::string> any_report() {
        for (int tries = 0; tries < 10; ++tries) {
            std::string dir = any_dir();
            auto ids = reports(dir);
            if (!ids.empty()) return {dir, ids[static_cast<size_t>(pick(static_cast<int>(ids.size())))]};
        }
        return {"", ""};
    }

    // One change by one of the programs, chosen at random.
    void program_change(bool in_place_only) {
        int what = pick(in_place_only ? 5 : 6);
        if (what == 0) {
            std::string subject = "report " + std::to_string(++next_subject);
            ASSERT_EQ(t.fenpost(mail(subject, "Body.\n"), any_dir()).status, 0);
            return;
        }
        auto [dir, id] = any_report();
        if (id.empty()) return;
        switch (what) {
            case 1:  // a followup by mail
                ASSERT_EQ(t.fenpost(mail("Re: more (PR#" + id + ")", "Still broken.\n")).status, 0);
                break;
            case 2:  // a reply from the web program
                web(dir, "", false, "send=1&id=" + id + "&from=bob%40example.org&to=ann%40example.org&subject=s&body=b");
                break;
            case 3:
                web(dir, "", false, "msg_change=1&changeid=" + id + "&notes=seen+" + std::to_string(pick(100)));
                break;
            case 4:
                web(dir, "", false, "msg_change=1&changeid=" + id + "&private=" + std::to_string(pick(2)));
                break;
            default: {  // moved elsewhere: it lands among the numbers there
                std::string to = any_dir();
                if (to != dir) web(dir, "", false, "dir_change=1&moveto." + id + "=" + to);
            }
        }
    }

    // Every page of every listing and the main page, with the index or not.
    Pages all_pages(bool with_index) {
        if (!with_index) {
            t.config_lines.pop_back();
            t.write_config();
        }
        Pages p;
        auto note = [&](const RunResult& r) {
            EXPECT_EQ(r.status, 0) << r.err;
            // A row's age is counted from the moment of the request: the
            // two runs of a page may be a minute apart.
            p.bodies.push_back(std::regex_replace(page_body(r.out), std::regex("<span class=\"qf-age\">[^<]*</span>"),
                                                  "<span class=\"qf-age\"></span>"));
            for (size_t at = 0; (at = r.err.find("quillfen: ", at)) != std::string::npos; ++at) {
                size_t end = r.err.find('\n', at);
                std::string line = r.err.substr(at, end - at);
                (line.find(": index") != std::string::npos ? p.from_index : p.by_scan)++;
                if (line.find("neighbours of") != std::string::npos && line.find(": index") != std::string::npos)
                    ++p.neighbours_from_index;
            }
        };
        // Oldest first: every page of the whole listing, the first and one
        // past the end of each selection, and a guest's first page; newest
        // first: the first and last pages of the whole listing and of one
        // selection.
        for (bool newest : {false, true}) {
            prefs(newest);
            for (const auto& dir : kDirs) {
                int total = static_cast<int>(reports(dir).size());
                for (int type = 0; type <= 3; ++type) {
                    if (newest && type != 0 && type != 2) continue;
                    std::vector<int> pages = {0, 99};
                    if (type == 0 && !newest)
                        for (int page = 1; page <= total / 4; ++page) pages.push_back(page);
                    for (int page : pages) {
                        std::string query = "messagetype=" + std::to_string(type) + ";page=" + std::to_string(page);
                        note(web(dir, query));
                        if (type == 0 && !newest && page == 0) note(web(dir, query, true));
                    }
                }
            }
        }
        // A message's page: its place in the listing and its neighbours, at
        // both ends and in the middle, in both orders, for staff and guests.
        for (bool newest : {false, true}) {
            prefs(newest);
            for (const auto& dir : kDirs) {
                auto ids = reports(dir);
                if (ids.empty()) continue;
                for (const auto& id : {ids.front(), ids[ids.size() / 2], ids.back()})
                    for (int type : {0, 2}) {
                        std::string query = "id=" + id + ";messagetype=" + std::to_string(type);
                        note(web(dir, query));
                        if (type == 0) note(web(dir, query, true));
                    }
            }
        }
        prefs(false);
        for (int type = 0; type <= 3; ++type) note(web("", "messagetype=" + std::to_string(type)));
        if (!with_index) t.add_config("index directory = " + index);
        return p;
    }

    // The pages with the index are the pages without it; returns how many
    // were answered from the index and how many by listing the directory.
    std::pair<int, int> compare(const std::string& stage) {
        Pages indexed = all_pages(true);
        // Where the index answers the listings, it answers the message pages too.
        if (indexed.by_scan == 0) {
            EXPECT_GT(indexed.neighbours_from_index, 0) << stage;
        }
        Pages scanned = all_pages(false);
        EXPECT_EQ(scanned.from_index, 0) << stage;
        EXPECT_EQ(indexed.bodies.size(), scanned.bodies.size()) << stage;
        for (size_t i = 0; i < indexed.bodies.size() && i < scanned.bodies.size(); ++i)
            EXPECT_EQ(indexed.bodies[i], scanned.bodies[i]) << stage << ", page " << i;
        return {indexed.from_index, indexed.by_scan};
    }
};

void touch(const std::string& path, time_t when) {
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(ListingFromIndex, PageAfterPageAsTheScanGivesIt) {
    Listed s;
    for (int i = 0; i < 14; ++i) s.program_change(false);
    s.index_command("rebuild");
    auto [from_index, by_scan] = s.compare("after the rebuild");
    EXPECT_GT(from_index, 0);
    EXPECT_EQ(by_scan, 0);

    // Changes by both programs: the pages keep up, in place where they can.
    for (int i = 0; i < 16; ++i) s.program_change(false);
    s.compare("after random changes");
    s.index_command("update");
    std::tie(from_index, by_scan) = s.compare("after an update");
    EXPECT_EQ(by_scan, 0);
    // New reports, replies, notes and private marks are caught up by the
    // page itself, without an update.
    for (int i = 0; i < 12; ++i) s.program_change(true);
    std::tie(from_index, by_scan) = s.compare("after in-place changes");
    EXPECT_EQ(by_scan, 0);

    // By hand: a report copied in below the others, one removed, a reply
    // removed, a followup later than everything (pending); and a listing
    // file left half-changed by a writer that was killed.
    auto [dir, id] = s.any_report();
    ASSERT_FALSE(id.empty());
    s.t.put("done/3", mail("copied in", "By hand.\n"));
    s.t.put("done/0003", mail("copied in, zero-padded", "By hand.\n"));
    s.t.put(dir + "/" + id + ".followup.1", mail("late", "Later.\n"));
    s.t.put(dir + "/" + id + ".reply.1", mail("reply", "Earlier.\n"));
    touch(s.t.base + "/" + dir + "/" + id + ".reply.1", 1700000000);
    touch(s.t.base + "/" + dir + "/" + id + ".followup.1", 1800000000);
    auto victim = s.any_report();
    std::filesystem::remove(s.t.base + "/" + victim.first + "/" + victim.second);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(s.t.base + "/bugs", ec))
        if (e.path().filename().string().find(".reply.") != std::string::npos) {
            std::filesystem::remove(e.path());
            break;
        }
    {
        int fd = ::open((s.index + "/listings/incoming.list").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        uint64_t sequence = 0;
        ASSERT_EQ(::pread(fd, &sequence, sizeof sequence, 8), 8);
        ++sequence;
        ASSERT_EQ(::pwrite(fd, &sequence, sizeof sequence, 8), 8);
        ::close(fd);
    }
    std::tie(from_index, by_scan) = s.compare("after hand edits");
    EXPECT_GT(by_scan, 0);
    s.index_command("update");
    std::tie(from_index, by_scan) = s.compare("after hand edits and an update");
    EXPECT_EQ(by_scan, 0);
    EXPECT_GT(from_index, 0);
}

}  // namespace
}  // namespace qf::test
