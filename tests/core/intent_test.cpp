// The intent record of a move and its completion when the lock is taken,
// and the durable file helpers under it: a record cut short at each point
// of a move leaves the report whole after the next lock_store, its audit
// line written exactly once; a damaged record moves nothing; appends are
// taken back whole; files are created without replacing.
#include "core/store/intent.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/config.h"
#include "core/store/durable.h"
#include "core/store/lock.h"
#include "core/store/store.h"
#include "tests/support/support.h"

namespace qf {
namespace {

using test::exists;
using test::read_file;
using test::TempDir;
using test::write_file;

class IntentTest : public ::testing::Test {
protected:
    TempDir base;
    void SetUp() override {
        test::install_throwing_fatal();
        reset_config();
        set_config_option("base directory", base.path, false);
        root_changed = false;
        test::make_dir(base / "incoming");
        test::make_dir(base / "bugs");
    }
    void TearDown() override {
        while (lock_depth() > 0) unlock_store();
    }
    MovePlan plan() {
        MovePlan p;
        p.from = "incoming";
        p.to = "bugs";
        p.audit_entry = "Mon\tbob\tmoved from incoming to bugs";
        p.names = {"7", "7.audit", "7.notes", "7.reply.1", "7.reply.2"};
        return p;
    }
};

TEST_F(IntentTest, AMoveCutShortIsCompletedByTheNextLockHolder) {
    // The kill fell after k of the five renames (0: right after the record,
    // 5: before the record was removed); the audit line was written or not.
    for (int renamed = 0; renamed <= 5; ++renamed) {
        for (bool audited : {false, true}) {
            SCOPED_TRACE(std::to_string(renamed) + (audited ? " audited" : ""));
            MovePlan p = plan();
            for (const auto& n : p.names) {
                ::unlink((base / ("bugs/" + n)).c_str());
                write_file(base / ("incoming/" + n), n == "7.audit" ? "earlier\n" : n);
            }
            if (audited) write_file(base / "incoming/7.audit", "earlier\n" + p.audit_entry + "\n");
            ASSERT_TRUE(record_move(p));
            for (int k = 0; k < renamed; ++k)
                ASSERT_EQ(::rename((base / ("incoming/" + p.names[k])).c_str(), (base / ("bugs/" + p.names[k])).c_str()), 0);

            lock_store();
            unlock_store();
            for (const auto& n : p.names) {
                EXPECT_TRUE(exists(base / ("bugs/" + n))) << n;
                EXPECT_FALSE(exists(base / ("incoming/" + n))) << n;
            }
            EXPECT_EQ(read_file(base / "bugs/7.audit"), "earlier\n" + p.audit_entry + "\n");
            EXPECT_FALSE(exists(move_intent_path()));
        }
    }
}

TEST_F(IntentTest, ACompletionNeverReplacesAFile) {
    MovePlan p = plan();
    for (const auto& n : p.names) write_file(base / ("incoming/" + n), n);
    write_file(base / "bugs/7.notes", "theirs");
    ASSERT_TRUE(record_move(p));
    lock_store();
    unlock_store();
    EXPECT_EQ(read_file(base / "bugs/7.notes"), "theirs");
    EXPECT_EQ(read_file(base / "incoming/7.notes"), "7.notes");
    EXPECT_TRUE(exists(base / "bugs/7"));
    EXPECT_FALSE(exists(move_intent_path()));
}

TEST_F(IntentTest, ADamagedRecordMovesNothing) {
    write_file(base / "incoming/7", "m");
    for (const std::string& record :
         {std::string("quillfen move\nincoming\nbugs\nline\n7"),  // cut short
          std::string("something else\nincoming\nbugs\nline\n7\n"),
          std::string("quillfen move\nincoming\n../../etc\nline\n7\n"),
          std::string("quillfen move\nincoming\nbugs\nline\n../7\n")}) {
        write_file(move_intent_path(), record);
        lock_store();
        unlock_store();
        EXPECT_TRUE(exists(base / "incoming/7"));
        EXPECT_FALSE(exists(move_intent_path()));
    }
    // A target removed since: the record goes, nothing else changes.
    MovePlan gone = plan();
    gone.to = "removed";
    ASSERT_TRUE(record_move(gone));
    lock_store();
    unlock_store();
    EXPECT_TRUE(exists(base / "incoming/7"));
    EXPECT_FALSE(exists(move_intent_path()));

    MovePlan p = plan();
    p.to = "bu\ngs";
    EXPECT_FALSE(record_move(p));
    EXPECT_FALSE(exists(move_intent_path()));
}

TEST_F(IntentTest, DurableHelpers) {
    const std::string path = base / "incoming/7.audit";
    // An append creating the file, then one to it; each taken back whole.
    AppendMark first, second;
    ASSERT_TRUE(append_durably(path, "one\n", first));
    ASSERT_TRUE(append_durably(path, "two\n", second));
    EXPECT_EQ(read_file(path), "one\ntwo\n");
    EXPECT_TRUE(undo_append(second));
    EXPECT_EQ(read_file(path), "one\n");
    EXPECT_TRUE(undo_append(first));
    EXPECT_FALSE(exists(path));
    bool opened = true;
    AppendMark none;
    EXPECT_FALSE(append_durably(base / "missing/7.audit", "x\n", none, &opened));
    EXPECT_FALSE(opened);

    // Creation never replaces, and leaves no temporary file.
    const std::string reply = base / "incoming/7.reply.1";
    ASSERT_TRUE(create_file_durably(reply, "first"));
    EXPECT_FALSE(create_file_durably(reply, "second"));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(reply), "first");
    ASSERT_TRUE(replace_file_durably(reply, "third"));
    EXPECT_EQ(read_file(reply), "third");
    std::vector<std::string> files;
    test::walk_tree(base / "incoming", [&](const std::string& f) { files.push_back(f); });
    EXPECT_EQ(files, std::vector<std::string>{reply});

    EXPECT_TRUE(rename_no_replace(reply, base / "bugs/7.reply.1"));
    write_file(reply, "again");
    EXPECT_FALSE(rename_no_replace(reply, base / "bugs/7.reply.1"));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(base / "bugs/7.reply.1"), "third");
}

}  // namespace
}  // namespace qf
