// The directory index against the per-message functions it stands in for:
// the same names in the same order as load_name_list with the valid_id
// filter, and for each the counts of count_replies and count_followups and
// the notes and private marks as file_exists finds them.
#include "core/store/dir_scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/names.h"
#include "core/store/store.h"
#include "tests/support/support.h"

namespace qf {
namespace {

using test::make_dir;
using test::TempDir;
using test::write_file;

class DirScanTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string old_cwd;
    void SetUp() override {
        test::install_throwing_fatal();
        char buf[PATH_MAX];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        old_cwd = buf;
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
    }
    void TearDown() override { EXPECT_EQ(chdir(old_cwd.c_str()), 0); }

    // The index of "." compared entry by entry with the reference functions.
    void expect_index_matches_reference() {
        auto names = load_name_list(".", valid_id_name);
        ASSERT_TRUE(names);
        auto index = scan_directory(".", true);
        ASSERT_TRUE(index);
        ASSERT_EQ(index->size(), names->size());
        for (size_t i = 0; i < names->size(); ++i) {
            const std::string& name = (*names)[i];
            const ScannedMessage& m = (*index)[i];
            SCOPED_TRACE(name);
            EXPECT_EQ(message_name(m), name);
            EXPECT_EQ(static_cast<int>(m.replies), count_replies(name));
            EXPECT_EQ(static_cast<int>(m.followups), count_followups(name));
            EXPECT_EQ(static_cast<bool>(m.has_notes), file_exists(name + ".notes"));
            EXPECT_EQ(static_cast<bool>(m.has_private), file_exists(name + ".private"));
        }
        auto plain = scan_directory(".", false);
        ASSERT_TRUE(plain);
        ASSERT_EQ(plain->size(), names->size());
        for (size_t i = 0; i < names->size(); ++i) {
            EXPECT_EQ(message_name((*plain)[i]), (*names)[i]);
            EXPECT_EQ((*plain)[i].replies, 0u);
        }
    }
};

TEST_F(DirScanTest, AgreesWithTheReferenceOnAwkwardNames) {
    // Numbers with leading zeros (the number 0 among them), the longest
    // number, names that only look like messages or companions.
    for (const char* name : {"7", "007", "07", "0", "00", "000", "10", "9", "9999999999", "12345678901", "5", "12"})
        write_file(name, "From: a\n\nx\n");
    for (const char* name : {"5.reply.1", "5.reply.2", "5.reply.4",        // a gap ends the run at 2
                             "5.followup.2",                                // no first followup: none
                             "7.reply.1", "007.reply.1", "007.reply.2",     // companions of each spelling
                             "9.reply.01", "9.reply.+1", "9.reply.1x",      // not how numbers are written
                             "10.reply.1000", "10.followup.1",              // beyond the numbering
                             "12.notes", "12.private", "12.notesx", "12.reply.", "12.audit",
                             "0.notes", "00.private", "9999999999.followup.1", "44.reply.1", "x.reply.1"})
        write_file(name, "r");
    for (int k = 1; k <= 999; ++k) write_file("10.reply." + std::to_string(k), "r");
    write_file(".123", "hidden");
    make_dir("13");                   // a directory with a message's name counts as one
    make_dir("12.followup.1");        // and a companion that is a directory exists
    ASSERT_EQ(symlink("nowhere", "7.followup.1"), 0);   // a dangling link does not
    ASSERT_EQ(symlink("12", "7.notes"), 0);             // a link to a file does
    expect_index_matches_reference();
}

TEST_F(DirScanTest, AgreesWithTheReferenceOnAGeneratedDirectory) {
    unsigned seed = 12345;
    auto next = [&seed]() { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (int id = 1; id <= 400; ++id) {
        std::string name = next() % 10 == 0 ? "0" + std::to_string(id) : std::to_string(id);
        write_file(name, "m");
        int replies = static_cast<int>(next() % 5), followups = static_cast<int>(next() % 4);
        for (int k = 1; k <= replies; ++k)
            if (next() % 7 != 0) write_file(name + ".reply." + std::to_string(k), "r");
        for (int k = 1; k <= followups; ++k) write_file(name + ".followup." + std::to_string(k), "f");
        if (next() % 3 == 0) write_file(name + ".notes", "n");
        if (next() % 9 == 0) write_file(name + ".private", "");
    }
    expect_index_matches_reference();
}

TEST_F(DirScanTest, MissingDirectoryIsNullopt) {
    EXPECT_FALSE(scan_directory("no-such-directory", true));
    EXPECT_FALSE(scan_directory("no-such-directory", false));
}

}  // namespace
}  // namespace qf
