// The full-text index through the real programs: what a query finds, that
// every change by either program or by hand is found by the very next
// search, that a missing or damaged index gives the scan and says so, that
// guests never see a private report, that the regular expression answered
// from the index's candidates gives exactly the scan's result over real-
// shaped MIME mail, and that updates killed at random leave an index that
// the next update makes right.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/text.h"
#include "core/mail/mime.h"
#include "core/store/dir_scan.h"
#include "core/store/listings.h"
#include "tests/mime/corpus.h"
#include "tests/support/support.h"
#include "tests/support/tracker.h"
#include "web/web.h"

namespace qf::test {
namespace {

std::string mail(const std::string& from, const std::string& subject, const std::string& body,
                 const std::string& date = "Tue, 15 Dec 2026 10:00:00 +0000") {
    return "From: " + from + "\nTo: bugs@example.org\nSubject: " + subject + "\nDate: " + date + "\n\n" + body;
}

struct Indexed {
    Tracker t;
    std::string index;

    Indexed() : index(t.root / "index") {
        t.add_config("index directory = " + index);
        t.put("users", "bob\n");
        t.put("bob.prefs", "fullname=Bob&");
    }

    // Runs quillfen-index as the operator would; the index stays the
    // store owner's, as the web program runs as that owner.
    RunResult run(std::vector<std::string> args) {
        args.insert(args.begin(), {bin_dir() + "/quillfen-index", "--config", "quillfen"});
        RunResult r = run_program(args, {{"QUILLFEN_CONFIG_DIR", t.config_dir}}, "");
        give_index_to_owner();
        return r;
    }
    void give_index_to_owner() {
        if (getuid() != 0) return;
        std::error_code ec;
        if (::chown(index.c_str(), static_cast<uid_t>(t.owner_uid), static_cast<gid_t>(t.owner_gid)) != 0) return;
        for (auto& e : std::filesystem::recursive_directory_iterator(index, ec))
            if (::chown(e.path().c_str(), static_cast<uid_t>(t.owner_uid), static_cast<gid_t>(t.owner_gid)) != 0) {
            }
    }
    void rebuild() {
        RunResult r = run({"rebuild"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // The report numbers a search finds, in order; "unavailable" when the
    // index cannot answer.
    std::vector<std::string> search(const std::string& query, bool guest = false,
                                    const std::vector<std::string>& page = {"--limit", "1000"}) {
        std::vector<std::string> args = {"search"};
        args.insert(args.end(), page.begin(), page.end());
        if (guest) args.push_back("--guest");
        args.push_back(query);
        RunResult r = run(args);
        std::vector<std::string> ids;
        if (r.out.compare(0, 3, "ok\t") != 0) return {"unavailable: " + r.out};
        size_t pos = r.out.find('\n') + 1;
        while (pos < r.out.size()) {
            size_t end = r.out.find('\n', pos);
            std::string line = r.out.substr(pos, end - pos);
            size_t t1 = line.find('\t');
            size_t t2 = line.find('\t', t1 + 1);
            ids.push_back(line.substr(t1 + 1, t2 - t1 - 1));
            pos = end + 1;
        }
        return ids;
    }
    std::set<std::string> search_set(const std::string& query, bool guest = false) {
        auto v = search(query, guest);
        return {v.begin(), v.end()};
    }
    std::set<std::string> grep(const std::string& expression) {
        RunResult r = run({"grep", expression});
        std::set<std::string> ids;
        size_t pos = 0;
        while (pos < r.out.size()) {
            size_t end = r.out.find('\n', pos);
            ids.insert(r.out.substr(pos, end - pos));
            pos = end + 1;
        }
        return ids;
    }
    std::string web(const std::string& query, bool guest = false) {
        CgiRequest r;
        r.query = guest ? query : "user=bob;" + query;
        r.guest = guest;
        return page_body(t.web(r).out);
    }
    std::string post(const std::string& fields, const std::string& dir = "/incoming") {
        CgiRequest r;
        r.body = "user=bob&" + fields;
        r.path_info = dir;
        return page_body(t.web(r).out);
    }
};

// The listing's scan over the whole store: every report whose message,
// notes, replies or followups the expression matches, whole files, without
// regard to case.
std::set<std::string> scan(const std::string& base, const std::string& expression) {
    set_mime_program(bin_dir() + "/quillfen-mime");
    std::set<std::string> ids;
    char cwd[4096];
    EXPECT_TRUE(::getcwd(cwd, sizeof cwd));
    for (const auto& dir : std::filesystem::directory_iterator(base)) {
        if (!dir.is_directory() || dir.path().filename().string()[0] == '.') continue;
        EXPECT_EQ(::chdir(dir.path().c_str()), 0);
        auto messages = scan_directory(".", true);
        std::vector<char> keep(messages->size(), 1);
        search_messages(*messages, keep, SearchRequest{lowercased(expression), true, 0});
        for (size_t i = 0; i < keep.size(); ++i)
            if (keep[i]) ids.insert(message_name((*messages)[i]));
    }
    EXPECT_EQ(::chdir(cwd), 0);
    return ids;
}

using Ids = std::vector<std::string>;
using IdSet = std::set<std::string>;

TEST(Index, Queries) {
    Indexed s;
    s.t.mkdir("done");
    s.t.put("incoming/1", mail("=?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?= <jm@example.org>", "Crash when saving",
                               "The editor crashes when saving large files.\n", "Tue, 01 Dec 2026 10:00:00 +0000"));
    s.t.put("incoming/1.reply.1", mail("staff@example.org", "Re: Crash when saving (PR#1)", "Fixed in 2.1.\n"));
    s.t.put("incoming/2", mail("Ann <ann@example.org>", "Printer jams", "The printer jams on page two.\n",
                               "Fri, 11 Dec 2026 10:00:00 +0000"));
    s.t.put("done/3", mail("Bob <bob@example.org>", "Dark mode", "Please add a dark mode to the saved views.\n",
                           "Mon, 14 Dec 2026 10:00:00 +0000"));
    s.t.put("done/3.notes", "asked upstream about themes\n");
    s.t.put("done/4",
            "From: Cy <cy@example.org>\nSubject: Logs\nDate: Mon, 14 Dec 2026 10:00:00 +0000\nMIME-Version: 1.0\n"
            "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nSee the log.\n--b\n"
            "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n\n" +
                base64_lines("kernel oops in the frobnicator driver\n") +
                "--b\nContent-Type: application/octet-stream\nContent-Disposition: attachment; filename=\"trace.bin\"\n"
                "Content-Transfer-Encoding: base64\n\nAAAA\n--b--\n");
    s.t.put("done/4.private", "");
    s.rebuild();

    struct Case {
        const char* query;
        IdSet staff;
        IdSet guest;
    };
    const std::vector<Case> cases = {
        {"crash", {"1"}, {"1"}},
        {"crashing", {"1"}, {"1"}},  // stemmed
        {"\"saving large files\"", {"1"}, {"1"}},
        {"\"large saving\"", {}, {}},
        {"from:jürgen", {"1"}, {"1"}},
        {"from:Müller", {"1"}, {"1"}},
        {"subject:printer", {"2"}, {"2"}},
        {"printer OR dark", {"2", "3"}, {"2", "3"}},
        {"saving NOT crash", {"3"}, {"3"}},
        {"themes", {"3"}, {"3"}},  // notes
        {"dir:done", {"3", "4"}, {"3"}},
        {"frobnicator", {"4"}, {}},  // a base64 text part; private
        {"file:trace.bin", {"4"}, {}},
        {"is:private", {"4"}, {}},
        {"is:replied", {"1"}, {"1"}},
        {"is:unreplied dir:incoming", {"2"}, {"2"}},
        {"date:2026-12-10..2026-12-12", {"2"}, {"2"}},
        {"date:2026-12-13..2026-12-31 dark", {"3"}, {"3"}},
        {"zebra", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s.search_set(c.query), c.staff) << c.query;
        EXPECT_EQ(s.search_set(c.query, true), c.guest) << c.query << " (guest)";
    }
    // The exact form ranks above other forms of the stem.
    s.t.put("incoming/5", mail("d@example.org", "Saves", "It saves. It saves. It saves often.\n"));
    s.t.put("incoming/6", mail("e@example.org", "Other", "Saving once.\n"));
    RunResult r = s.run({"search", "--relevance", "saving"});
    EXPECT_LT(r.out.find("\nincoming\t6\t"), r.out.find("\nincoming\t5\t")) << r.out;
    EXPECT_NE(r.out.find("\x01Saving\x02"), std::string::npos) << r.out;
}

// A rebuild is made beside the index and swapped in whole: what a killed
// rebuild left beside it goes, and the new index keeps the old one's mode
// and catches up like any other.
TEST(Index, RebuildReplacesTheIndexWhole) {
    Indexed s;
    for (int k = 1; k <= 300; ++k)
        s.t.put("incoming/" + std::to_string(k), mail("a@example.org", "R", "word" + std::to_string(k % 7) + "y\n"));
    s.rebuild();
    ASSERT_EQ(::chmod(s.index.c_str(), 0770), 0);
    std::filesystem::create_directories(s.index + ".new/shard0");
    std::filesystem::create_directories(s.index + "/extra");
    write_file(s.index + "/extra/kept", "kept\n");
    s.t.put("incoming/301", mail("b@example.org", "Late", "word3y late\n"));
    s.rebuild();
    EXPECT_FALSE(std::filesystem::exists(s.index + ".new"));
    EXPECT_TRUE(std::filesystem::exists(s.index + "/extra/kept"));
    struct stat st;
    ASSERT_EQ(::stat(s.index.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0770u);
    EXPECT_EQ(s.search_set("word3y"), scan(s.t.base, "word3y"));
    ASSERT_EQ(s.t.fenpost(mail("c@example.org", "After", "word3y after\n")).status, 0);
    EXPECT_EQ(s.search_set("word3y"), scan(s.t.base, "word3y"));
    EXPECT_EQ(s.search_set("word3y").size(), 45u);
}

// Newest first walks the reports' activity days from the newest: page
// after page gives exactly the order of the reports' latest activity, a
// reply moving its report to the top, guests' pages leaving private
// reports out.
TEST(Index, NewestFirstPagesFollowTheLatestActivity) {
    Indexed s;
    using Clock = std::filesystem::file_time_type::clock;
    const auto now = Clock::now();
    std::map<std::string, int> hours_ago;  // report -> its activity
    for (int i = 1; i <= 40; ++i) {
        std::string id = std::to_string(i);
        s.t.put("incoming/" + id, mail("ann@example.org", "Report " + id, "The gadget wobbles.\n"));
        // Spread over three weeks, out of number order; a report whose
        // reply falls in the same hour as another's activity ties with it.
        int ago = (i * 37) % 500 + 1;
        std::filesystem::last_write_time(s.t.base + "/incoming/" + id, now - std::chrono::hours(ago));
        if (i % 5 == 0) {
            s.t.put("incoming/" + id + ".reply.1", mail("bugs@example.org", "Re: Report " + id, "Thanks.\n"));
            ago -= 1;
            std::filesystem::last_write_time(s.t.base + "/incoming/" + id + ".reply.1", now - std::chrono::hours(ago));
        }
        if (i % 7 == 0) s.t.put("incoming/" + id + ".private", "");
        hours_ago[id] = ago;
    }
    s.rebuild();
    auto expected = [&](bool guest) {
        std::vector<std::pair<int, std::string>> order;
        for (const auto& [id, ago] : hours_ago)
            if (!guest || std::stoi(id) % 7 != 0) order.push_back({ago, id});
        // Equal activity: the report's name, from the last.
        std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first < b.first : a.second > b.second;
        });
        std::vector<std::string> ids;
        for (const auto& o : order) ids.push_back(o.second);
        return ids;
    };
    auto paged = [&](bool guest, int size) {
        std::vector<std::string> all;
        for (int offset = 0; offset < 45; offset += size) {
            auto page = s.search("gadget", guest, {"--offset", std::to_string(offset), "--limit", std::to_string(size)});
            all.insert(all.end(), page.begin(), page.end());
        }
        return all;
    };
    for (int size : {3, 50}) {
        EXPECT_EQ(paged(false, size), expected(false)) << size;
        EXPECT_EQ(paged(true, size), expected(true)) << size << " (guest)";
    }
    // A reply to the oldest report makes it the newest.
    std::string oldest = expected(false).back();
    ASSERT_EQ(s.t.fenpost(mail("ann@example.org", "Re: Report " + oldest + " (PR#" + oldest + ")", "Still.\n")).status, 0);
    hours_ago[oldest] = -1;
    EXPECT_EQ(paged(false, 4), expected(false));
}

// The count above the rows: exact while the matches are few enough to be
// looked at all, an estimate (said so) beyond, and never below what the
// pages show.
TEST(Index, CountsAreExactWhileFewAndEstimatedBeyond) {
    Indexed s;
    using Clock = std::filesystem::file_time_type::clock;
    const auto now = Clock::now();
    for (int i = 1; i <= 1200; ++i) {
        std::string id = std::to_string(i);
        s.t.put("incoming/" + id, mail("ann@example.org", "Report " + id,
                                       i % 6 ? "The gadget wobbles.\n" : "The gadget rattles.\n"));
        std::filesystem::last_write_time(s.t.base + "/incoming/" + id, now - std::chrono::hours(i));
    }
    s.rebuild();
    struct Case {
        std::string query;
        int total_at_least, total_at_most;
        std::string exact;
        std::string newest;
    } cases[] = {
        {"rattles", 200, 200, "1", "6"},
        {"gadget rattles", 200, 200, "1", "6"},
        {"wobbles", 800, 1200, "0", "1"},
        {"gadget", 960, 1440, "0", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        RunResult r = s.run({"search", "--limit", "50", c.query});
        ASSERT_EQ(r.out.compare(0, 3, "ok\t"), 0) << r.out;
        std::string head = r.out.substr(0, r.out.find('\n'));
        size_t t1 = head.find('\t'), t2 = head.find('\t', t1 + 1), t3 = head.find('\t', t2 + 1);
        int total = std::stoi(head.substr(t1 + 1, t2 - t1 - 1));
        EXPECT_GE(total, c.total_at_least) << head;
        EXPECT_LE(total, c.total_at_most) << head;
        EXPECT_EQ(head.substr(t2 + 1, t3 - t2 - 1), c.exact) << head;
        // The newest fifty first, whatever the count.
        std::vector<std::string> rows = s.search(c.query, false, {"--limit", "50"});
        ASSERT_EQ(rows.size(), 50u);
        EXPECT_EQ(rows.front(), c.newest);
    }
}

// A hit's snippet is a window of its text around the query's words, each
// marked, whatever form or script they are in; a query with no free text
// shows the start of the body.
TEST(Index, SnippetsMarkTheQueryWords) {
    Indexed s;
    std::string filler;
    for (int i = 0; i < 400; ++i) filler += "A line of filler text that goes on and on for the test.\n";
    s.t.put("incoming/1", mail("ann@example.org", "Long", filler + "At the very end: marmalade sprocket overflow.\n"));
    s.t.put("incoming/2", mail("bo@example.org", "Dessert", "Ça marche: la crème brûlée est prête.\n"));
    s.t.put("incoming/3", mail("cy@example.org", "Crash", "It crashes at start. Then it crashed again.\n"));
    s.rebuild();
    struct Case {
        std::string query, want;
    };
    const Case cases[] = {
        {"\"marmalade sprocket overflow\"", "...At the very end: \x01marmalade\x02 \x01sprocket\x02 \x01overflow\x02."},
        {"BRÛLÉE", "Ça marche: la crème \x01" "brûlée\x02 est prête."},
        {"crash", "It \x01" "crashes\x02 at start. Then it \x01" "crashed\x02 again."},
        {"from:cy", "It crashes at start. Then it crashed again."},
    };
    for (const auto& c : cases) {
        RunResult r = s.run({"search", "--relevance", c.query});
        std::string out = r.out;
        size_t line = out.find('\n');
        ASSERT_NE(line, std::string::npos) << c.query;
        size_t tab = out.rfind('\t');
        EXPECT_EQ(out.substr(tab + 1, out.size() - tab - 2), c.want) << c.query << "\n" << out;
    }
}

// The search program answers from a current index alone, snippets of MIME
// mail included, and hands every other request to the indexing program
// (here first a missing one, so the hand-over shows): a directory to
// rescan or a MIME mail to index; a plain mail filed it takes in itself.
TEST(Index, SearchProgramAnswersAloneOnlyFromACurrentIndex) {
    Indexed s;
    s.t.put("incoming/1",
            "From: Cy <cy@example.org>\nSubject: Logs\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"
            "--b\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n\n" +
                base64_lines("kernel oops in the frobnicator driver\n") + "--b--\n");
    s.t.put("incoming/2", mail("ann@example.org", "Plain", "a frobnicator in plain text\n"));
    s.rebuild();
    auto search = [&](const std::string& indexer, const std::string& word) {
        RunResult r = run_program({bin_dir() + "/quillfen-search", "--indexer", indexer, "--config", "quillfen", "search",
                                   "--relevance", word},
                                  {{"QUILLFEN_CONFIG_DIR", s.t.config_dir}}, "");
        s.give_index_to_owner();
        return r.out;
    };
    std::string missing = s.t.root / "no-such-indexer";
    std::string alone = search(missing, "frobnicator");
    EXPECT_EQ(alone.compare(0, 9, "ok\t2\t1\tcu"), 0) << alone;
    EXPECT_NE(alone.find("incoming\t1\t1\t"), std::string::npos) << alone;
    EXPECT_NE(alone.find("the \x01" "frobnicator\x02 driver"), std::string::npos) << alone;
    EXPECT_NE(alone.find("a \x01" "frobnicator\x02 in plain"), std::string::npos) << alone;
    // The store's first filing starts the record of changes: read from its
    // first line, it is no cause to rescan, and the plain mail is taken in.
    ASSERT_EQ(s.t.fenpost(mail("bo@example.org", "New", "another frobnicator\n")).status, 0);
    std::string first = search(missing, "frobnicator");
    EXPECT_EQ(first.compare(0, 9, "ok\t3\t1\tcu"), 0) << first;
    std::string handed = search(bin_dir() + "/quillfen-index", "frobnicator");
    EXPECT_EQ(handed.compare(0, 9, "ok\t3\t1\tcu"), 0) << handed;
    EXPECT_EQ(search(missing, "frobnicator").compare(0, 9, "ok\t3\t1\tcu"), 0);
    // A plain mail filed now is taken in by the search program itself.
    ASSERT_EQ(s.t.fenpost(mail("cy@example.org", "Newer", "yet another frobnicator\n")).status, 0);
    std::string caught = search(missing, "frobnicator");
    EXPECT_EQ(caught.compare(0, 9, "ok\t4\t1\tcu"), 0) << caught;
    // Its update does the same, and brings the directory's listing file
    // level too.
    auto update = [&](const std::string& indexer) {
        RunResult r = run_program({bin_dir() + "/quillfen-search", "--indexer", indexer, "--config", "quillfen", "update"},
                                  {{"QUILLFEN_CONFIG_DIR", s.t.config_dir}}, "");
        s.give_index_to_owner();
        return r;
    };
    ASSERT_EQ(s.t.fenpost(mail("cy@example.org", "Newest", "one more frobnicator\n")).status, 0);
    RunResult updated = update(missing);
    EXPECT_EQ(updated.status, 0) << updated.out << updated.err;
    auto listing = open_listing(ListingPlace{s.t.base, s.index}, "incoming", false);
    ASSERT_TRUE(listing.has_value());
    EXPECT_EQ(listing_count(*listing, ListingState::All), 5);
    EXPECT_EQ(search(missing, "frobnicator").compare(0, 9, "ok\t5\t1\tcu"), 0);
    // A MIME mail needs the indexing program.
    ASSERT_EQ(s.t.fenpost("From: Di <di@example.org>\nSubject: More\nMIME-Version: 1.0\nContent-Type: text/plain; "
                          "charset=utf-8\nContent-Transfer-Encoding: base64\n\n" +
                          base64_lines("the frobnicator again\n"))
                  .status,
              0);
    EXPECT_EQ(search(missing, "frobnicator").compare(0, 12, "unavailable\t"), 0);
    EXPECT_NE(update(missing).status, 0);
    EXPECT_EQ(update(bin_dir() + "/quillfen-index").status, 0);
    EXPECT_EQ(search(missing, "frobnicator").compare(0, 9, "ok\t6\t1\tcu"), 0);
}

TEST(Index, FoundByTheNextSearchWhateverChangedIt) {
    Indexed s;
    s.t.mkdir("bugs");
    s.t.put("incoming/1", mail("ann@example.org", "Crash", "It crashes.\n"));
    s.rebuild();
    // Filed by the intake: a new report, then a followup of report 1.
    ASSERT_EQ(s.t.fenpost(mail("carl@example.org", "Kettle", "The kettle whistles.\n")).status, 0);
    EXPECT_EQ(s.search_set("kettle"), (IdSet{"2"}));
    ASSERT_EQ(s.t.fenpost(mail("ann@example.org", "Re: Crash (PR#1)", "Still wobbling.\n")).status, 0);
    EXPECT_EQ(s.search_set("wobbling"), (IdSet{"1"}));
    // Notes saved, then the report marked private, then moved: by the web program.
    s.post("msg_change=1&changeid=1&notes=zanzibar+notes");
    EXPECT_EQ(s.search_set("zanzibar"), (IdSet{"1"}));
    s.post("msg_change=1&changeid=1&private=1");
    EXPECT_EQ(s.search_set("wobbling", true), IdSet{});
    EXPECT_EQ(s.search_set("is:private"), (IdSet{"1"}));
    s.post("msg_change=1&changeid=1&private=0");
    EXPECT_EQ(s.search_set("wobbling", true), (IdSet{"1"}));
    s.post("dir_change=1&moveto.1=bugs");
    EXPECT_EQ(s.search_set("dir:bugs crash"), (IdSet{"1"}));
    EXPECT_EQ(s.search_set("dir:incoming crash"), IdSet{});
    // By hand: copied in, then removed.
    s.t.put("bugs/77", mail("hand@example.org", "Copied", "Placed by quokka hands.\n"));
    EXPECT_EQ(s.search_set("quokka"), (IdSet{"77"}));
    std::filesystem::remove(s.t.base + "/bugs/77");
    EXPECT_EQ(s.search_set("quokka"), IdSet{});
    // A directory made by hand, with a report in it.
    s.t.put("attic/88", mail("old@example.org", "Old", "An ancient wombat.\n"));
    EXPECT_EQ(s.search_set("wombat"), (IdSet{"88"}));
    // The web program's searches catch up as well (as the store's owner).
    ASSERT_EQ(s.t.fenpost(mail("dee@example.org", "Toaster", "The toaster sings.\n")).status, 0);
    std::string page = s.web("search=toaster");
    EXPECT_NE(page.find("1 reports match"), std::string::npos) << page;
    EXPECT_NE(page.find("<b>toaster</b>"), std::string::npos) << page;
    EXPECT_EQ(page.find("cannot answer"), std::string::npos) << page;
}

TEST(Index, SearchPageFallsBackToTheScanAndSaysSo) {
    Indexed s;
    s.t.mkdir("done");
    s.t.put("incoming/1", mail("ann@example.org", "Crash", "The gizmo crashes.\n"));
    s.t.put("done/2", mail("bob@example.org", "Gizmo", "Another gizmo.\n"));
    s.t.put("done/3", mail("cy@example.org", "Secret gizmo", "A private gizmo.\n"));
    s.t.put("done/3.private", "");
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases = {
        {"missing", [] {}},
        {"damaged",
         [&] {
             s.rebuild();
             for (auto& e : std::filesystem::directory_iterator(s.index))
                 if (e.path().extension() == ".glass") write_file(e.path().string(), "garbage");
         }},
        {"not configured",
         [&] {
             s.t.config_lines.erase(std::remove_if(s.t.config_lines.begin(), s.t.config_lines.end(),
                                                   [](const std::string& l) { return l.rfind("index", 0) == 0; }),
                                    s.t.config_lines.end());
             s.t.write_config();
         }},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(s.index);
        c.arrange();
        std::string page = s.web("search=gizmo");
        EXPECT_NE(page.find("The search index cannot answer"), std::string::npos) << c.name << page;
        EXPECT_NE(page.find("3 reports match"), std::string::npos) << c.name << page;
        std::string guest = s.web("search=gizmo", true);
        EXPECT_NE(guest.find("2 reports match"), std::string::npos) << c.name << guest;
        EXPECT_EQ(guest.find("Secret"), std::string::npos) << c.name;
    }
}

TEST(Index, GuestsNeverSeeAPrivateReport) {
    Indexed s;
    s.t.put("incoming/1", mail("ann@example.org", "Open", "The llama escaped.\n"));
    s.t.put("incoming/2", mail("ann@example.org", "PRIVATE llama matter", "The llama salary.\n"));
    s.t.put("incoming/3", mail("ann@example.org", "Marked", "The llama password.\n"));
    s.t.put("incoming/3.private", "");
    s.t.add_config("guest addresses = no");
    s.rebuild();
    std::string guest = s.web("search=llama", true);
    EXPECT_NE(guest.find("1 reports match"), std::string::npos) << guest;
    EXPECT_EQ(guest.find("salary"), std::string::npos);
    EXPECT_EQ(guest.find("password"), std::string::npos);
    EXPECT_EQ(guest.find("ann@example.org"), std::string::npos) << guest;
    std::string staff = s.web("search=llama");
    EXPECT_NE(staff.find("3 reports match"), std::string::npos) << staff;
    // A report made private after the guest's index was read is still
    // refused: the row is checked against the store.
    EXPECT_EQ(s.search_set("is:private", true), IdSet{});
}

TEST(Index, RegularExpressionsFromCandidatesMatchTheScan) {
    Indexed s;
    s.t.mkdir("done");
    auto corpus = mime_corpus(false);
    int n = 1;
    for (const auto& m : corpus) {
        s.t.put((n % 2 ? "incoming/" : "done/") + std::to_string(n), m.mail);
        ++n;
    }
    std::mt19937 random(7);
    const std::vector<std::string> words = {"crash", "saving", "printer", "kernel", "oops", "theme",
                                            "Widget", "über",  "naïve",   "log",    "patch", "frob"};
    for (int k = 0; k < 60; ++k) {
        std::string body;
        for (int w = 0; w < 30; ++w) body += words[random() % words.size()] + (w % 8 == 7 ? "\n" : " ");
        std::string id = std::to_string(n++);
        std::string dir = k % 3 ? "incoming/" : "done/";
        s.t.put(dir + id, mail("x@example.org", "Report " + id, body));
        if (k % 5 == 0) s.t.put(dir + id + ".notes", "noted zeppelin\n");
        if (k % 7 == 0) s.t.put(dir + id + ".followup.1", mail("y@example.org", "Re", "followed quince\n"));
    }
    // A word beyond the first 5,000 bytes of a long mail.
    std::string filler;
    while (filler.size() < 20000) filler += "lorem ipsum dolor sit amet\n";
    s.t.put("incoming/500", mail("z@example.org", "Long", filler + "the final xylophone line\n"));
    s.rebuild();
    std::vector<std::string> expressions = {"crash", "sav.*ing", "zeppelin", "quince", "xylophone",
                                            "^subject: report 1", "widget", "ÜBER", "frob", "log$", "[0-9]x",
                                            "nothing-at-all", "o"};
    for (const auto& m : corpus)
        for (const auto& t : m.text)
            if (t.size() > 3) expressions.push_back(t.substr(0, std::min<size_t>(t.size(), 12)));
    for (const auto& e : expressions) EXPECT_EQ(s.grep(e), scan(s.t.base, e)) << e;
}

// Updates killed at random moments while both programs change the store:
// every search meanwhile answers or falls back, and the next whole update
// leaves exactly what a scan finds.
TEST(Index, KillStorm) {
    Indexed s;
    s.t.mkdir("done");
    for (int k = 1; k <= 120; ++k)
        s.t.put((k % 2 ? "incoming/" : "done/") + std::to_string(k),
                mail("a@example.org", "Report", "token" + std::to_string(k % 10) + "x body\n"));
    s.rebuild();
    std::mt19937 random(11);
    for (int round = 0; round < 40; ++round) {
        int k = 1000 + round;
        ASSERT_EQ(s.t.fenpost(mail("b@example.org", "New", "token" + std::to_string(k % 10) + "x filed\n")).status, 0);
        if (round % 3 == 0) s.t.put("done/" + std::to_string(2000 + round), mail("c@e.org", "Hand", "token3x hand\n"));
        if (round % 4 == 0) std::filesystem::remove(s.t.base + "/done/" + std::to_string(2 * (round + 1)));
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string program = bin_dir() + "/quillfen-index";
            ::setenv("QUILLFEN_CONFIG_DIR", s.t.config_dir.c_str(), 1);
            ::execl(program.c_str(), program.c_str(), "--config", "quillfen", round % 5 ? "update" : "rebuild",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
        ::kill(pid, SIGKILL);
        int status;
        ::waitpid(pid, &status, 0);
        auto during = s.search("token5x");
        ASSERT_TRUE(during.empty() || during[0].rfind("unavailable", 0) != 0 || during.size() == 1) << during[0];
    }
    ASSERT_EQ(s.run({"update"}).status, 0);
    for (int t = 0; t < 10; ++t) {
        std::string word = "token" + std::to_string(t) + "x";
        EXPECT_EQ(s.search_set(word), scan(s.t.base, word)) << word;
    }
}

}  // namespace
}  // namespace qf::test
