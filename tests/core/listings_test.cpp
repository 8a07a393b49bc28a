// The listing files on their own: made by an update, used only while
// current, caught up in place by a reader for a new report and left to the
// next update for a report that lands among the others, and the files of
// quiet directories carried forward when the record grows far past them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/store/change_log.h"
#include "core/store/listings.h"
#include "tests/support/support.h"

namespace qf::test {
namespace {

using Names = std::vector<std::string>;

struct Listings {
    TempDir root;
    ListingPlace place{root / "store", root / "index"};

    Listings() {
        make_dir(place.base + "/incoming");
        make_dir(place.base + "/other");
        write_file(place.base + "/" + kChangeLogName, "quillfen changes 1 00000000000000aa\n");
    }
    std::string time_of(const std::string& dir) {
        struct stat st;
        EXPECT_EQ(::stat((place.base + "/" + dir).c_str(), &st), 0);
        return change_log_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    }
    // A file written as the programs write one, with its line in the record.
    void change(const std::string& dir, const std::string& id, const std::string& file) {
        std::string before = time_of(dir);
        write_file(place.base + "/" + dir + "/" + file, "From: a\n\nx\n");
        append(dir + "\t" + id + "\t" + before + "\t" + time_of(dir) + "\n");
    }
    void append(const std::string& text) {
        std::string path = place.base + "/" + kChangeLogName;
        write_file(path, read_file(path).value_or("") + text);
    }
    std::optional<Names> page(const std::string& dir, bool may_write, ListingState state = ListingState::All,
                              bool newest_first = false, long long first = 0, long long last = 100) {
        auto v = open_listing(place, dir, may_write);
        if (!v) return std::nullopt;
        return listing_names(*v, state, newest_first, first, last);
    }
};

TEST(Listings, CurrentCaughtUpInPlaceOrLeftToTheUpdate) {
    Listings s;
    for (const char* f : {"1", "2", "2.reply.1", "5", "10", "10.followup.1"}) write_file(s.place.base + "/incoming/" + f, "m\n");
    update_listings(s.place, {"incoming", "other"}, false);
    EXPECT_EQ(s.page("incoming", false), (Names{"1", "2", "5", "10"}));
    EXPECT_EQ(s.page("incoming", false, ListingState::Replied), (Names{"2"}));
    EXPECT_EQ(s.page("incoming", false, ListingState::Unreplied, true, 1, 3), (Names{"5", "1"}));
    EXPECT_EQ(s.page("incoming", false, ListingState::Pending), (Names{"10"}));
    EXPECT_EQ(s.page("other", false), Names{});

    // A new report and a reply: behind for a reader that may not write,
    // caught up in place by one that may.
    s.change("incoming", "11", "11");
    s.change("incoming", "5", "5.reply.1");
    EXPECT_EQ(s.page("incoming", false), std::nullopt);
    EXPECT_EQ(s.page("incoming", true), (Names{"1", "2", "5", "10", "11"}));
    EXPECT_EQ(s.page("incoming", false, ListingState::Replied), (Names{"2", "5"}));

    // A report that sorts among the others, and one removed: the update.
    s.change("incoming", "0005", "0005");
    EXPECT_EQ(s.page("incoming", true), std::nullopt);
    update_listings(s.place, {"incoming", "other"}, false);
    EXPECT_EQ(s.page("incoming", false), (Names{"1", "2", "0005", "5", "10", "11"}));
    std::string before = s.time_of("incoming");
    ASSERT_EQ(::unlink((s.place.base + "/incoming/2").c_str()), 0);
    s.append("incoming\t2\t" + before + "\t" + s.time_of("incoming") + "\n");
    EXPECT_EQ(s.page("incoming", true), (Names{"1", "0005", "5", "10", "11"}));

    // A hand edit the record does not tell: not current until the update.
    write_file(s.place.base + "/other/7", "m\n");
    EXPECT_EQ(s.page("other", true), std::nullopt);
    update_listings(s.place, {"incoming", "other"}, false);
    EXPECT_EQ(s.page("other", false), (Names{"7"}));

    // The record grows far past "other" with lines of its own that change
    // nothing: a reader catching "incoming" up carries "other" forward too.
    std::string t = s.time_of("other"), lines;
    for (int i = 0; i < 1500; ++i) lines += "other\t7\t" + t + "\t" + t + "\n";
    s.append(lines);
    EXPECT_EQ(s.page("other", false), std::nullopt);
    s.change("incoming", "12", "12");
    EXPECT_EQ(s.page("incoming", true), (Names{"1", "0005", "5", "10", "11", "12"}));
    EXPECT_EQ(s.page("other", false), (Names{"7"}));
}

}  // namespace
}  // namespace qf::test
