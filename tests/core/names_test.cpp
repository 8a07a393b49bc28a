// Name lists: directory and file loading, filters, the numeric-first order,
// and lists longer than the old fixed limit.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "core/base/names.h"
#include "tests/support/support.h"

namespace qf {
namespace {

using test::TempDir;
using test::write_file;

// Stand-ins for the store's message-number and user-name checks, so these
// tests do not depend on the store.
bool digits_only(const std::string& name) {
    // Accepts 1 to 10 decimal digits; the empty name and an 11-digit name are refused.
    if (name.empty() || name.size() > 10) return false;
    for (char c : name)
        if (c < '0' || c > '9') return false;
    return true;
}

// Accepts 2 to 30 alphanumeric bytes. The cast keeps std::isalnum defined for bytes above 0x7f.
bool user_like(const std::string& name) {
    if (name.size() < 2 || name.size() > 30) return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

TEST(CompareNames, NumbersFirstNumericallyThenByteOrder) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"2", "10", -1},       {"1", "1.notes", -1}, {"notes.html", "1", -1}, {"1.notes", "2", -1},
        {"abc", "abd", -1},    {"10", "10", 0},      {"010", "10", -1},       {"a\xff", "a\x01", 1},
        {"-1", "notes", -1},
    };
    for (const Case& c : cases) {
        int got = compare_names(c.a, c.b);
        // Only the sign is compared: (got > 0) - (got < 0) maps any int to -1, 0 or 1.
        EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign, so each case also checks that the order is
        // antisymmetric.
        int back = compare_names(c.b, c.a);
        EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
    }
}

TEST(LoadNameList, SkipsHiddenEntriesFiltersAndSorts) {
    TempDir dir;
    // .notify and the .faq directory start with a dot and are expected to be left out.
    for (const char* name : {"10", "9", "2", "notes.html", ".notify", "1.notes"}) write_file(dir / name, "x");
    test::make_dir(dir / ".faq");

    auto all = load_name_list(dir.path);
    ASSERT_TRUE(all);
    // The numbers sort by value (2, 9, 10), not by bytes, which would put 10 before 2.
    EXPECT_EQ(*all, (NameList{"notes.html", "1.notes", "2", "9", "10"}));

    // The filter drops notes.html and 1.notes, keeping only pure numbers.
    auto ids = load_name_list(dir.path, digits_only);
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (NameList{"2", "9", "10"}));
}

TEST(LoadNameList, MissingDirectoryIsAbsentAndEmptyDirectoryIsEmpty) {
    TempDir dir;
    // A missing directory gives no list at all, while an existing empty one gives a present, empty
    // list; callers can tell the two apart.
    EXPECT_FALSE(load_name_list(dir / "nope"));
    auto empty = load_name_list(dir.path);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(LoadNameList, ListsDirectoriesWithMoreThan9999Entries) {
    TempDir dir;
    const int count = 10050;
    for (int i = 1; i <= count; ++i) write_file(dir / std::to_string(i), "");
    auto list = load_name_list(dir.path, digits_only);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), static_cast<size_t>(count));
    // In byte order the last name would be 9999. Seeing 10050 last confirms numeric sorting across
    // all 10050 entries.
    EXPECT_EQ(list->front(), "1");
    EXPECT_EQ(list->back(), std::to_string(count));
}

TEST(LoadLines, KeepsNonEmptyLinesAsReadFilteredAndSorted) {
    TempDir dir;
    write_file(dir / "users", "bob\n\nalice\n carol\nx\nzed");
    // " carol" fails the filter for its leading space and "x" for being one byte. The empty line
    // is dropped before filtering.
    auto users = load_lines(dir / "users", user_like);
    ASSERT_TRUE(users);
    EXPECT_EQ(*users, (NameList{"alice", "bob", "zed"}));  // last line without a line feed counts
    auto raw = load_lines(dir / "users", nullptr);
    ASSERT_TRUE(raw);
    // Without a filter the lines are kept as read, leading space included. " carol" sorts first
    // because a space is a lower byte than any letter.
    EXPECT_EQ(*raw, (NameList{" carol", "alice", "bob", "x", "zed"}));
    EXPECT_FALSE(load_lines(dir / "missing", user_like));
}

TEST(LoadLines, CutsLongLinesIntoPiecesOf98Bytes) {
    TempDir dir;
    write_file(dir / "f", std::string(98, 'a') + "\n" + std::string(150, 'b') + "\n");
    auto lines = load_lines(dir / "f", nullptr);
    ASSERT_TRUE(lines);
    // A 98-byte line leaves only its line feed for the next read, which is empty.
    EXPECT_EQ(*lines, (NameList{std::string(98, 'a'), std::string(52, 'b'), std::string(98, 'b')}));
}

TEST(LoadLines, ReadsMoreThan9999Lines) {
    TempDir dir;
    std::string text;
    for (int i = 0; i < 10020; ++i) text += "u" + std::to_string(i) + "\n";
    write_file(dir / "users", text);
    auto lines = load_lines(dir / "users", user_like);
    ASSERT_TRUE(lines);
    // Every line is "u" plus up to five digits, 2 to 6 bytes, so all 10020 pass the filter.
    EXPECT_EQ(lines->size(), 10020u);
}

TEST(NameInList, IgnoresCaseAndAcceptsNoList) {
    NameList list{"Alice", "bob"};
    EXPECT_TRUE(name_in_list(&list, "alice"));
    EXPECT_TRUE(name_in_list(&list, "BOB"));
    // Only whole names match; a prefix of a listed name does not.
    EXPECT_FALSE(name_in_list(&list, "bo"));
    EXPECT_FALSE(name_in_list(nullptr, "bob"));
}

}  // namespace
}  // namespace qf
