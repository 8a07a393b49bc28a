// Web changes and mail deliveries on a full store: the store is a small
// tmpfs mounted by the test (so it needs root), filled until 0 or 1 block
// and 0 or 1 inode are free, and a notes change, a reply and a move, or a
// delivery, are tried on it.  Each must be
// done whole or reported as failed with nothing half-written: no temporary
// file, no empty reply, no audit line for what did not happen, no report
// split between two directories.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/tracker.h"

namespace qf::test {
namespace {

constexpr long kPage = 4096;

// A tmpfs mounted over the tracker's store for the life of the object.
struct SmallStore {
    Tracker t;
    bool mounted = false;
    SmallStore() {
        mounted = ::mount("tmpfs", t.base.c_str(), "tmpfs", 0, "size=512k,nr_inodes=200,mode=0755") == 0;
    }
    ~SmallStore() {
        if (mounted) ::umount2(t.base.c_str(), MNT_DETACH);
    }
};

struct statvfs free_space(const std::string& path) {
    struct statvfs v {};
    statvfs(path.c_str(), &v);
    return v;
}

// Fills the file system of dir until exactly blocks blocks and inodes
// inodes are free.  The fillers live in dir/.fill, which no page lists.
void fill(const std::string& dir, unsigned long blocks, unsigned long inodes) {
    std::string fill_dir = dir + "/.fill";
    ASSERT_EQ(::mkdir(fill_dir.c_str(), 0755), 0);
    std::string big = fill_dir + "/big";
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Inodes first (empty files take no blocks), then every block.
    std::vector<std::string> spare;
    for (int k = 0;; ++k) {
        std::string name = fill_dir + "/i" + std::to_string(k);
        int f = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (f < 0) break;
        ::close(f);
        spare.push_back(name);
    }
    for (unsigned long k = 0; k < inodes; ++k) {
        ASSERT_FALSE(spare.empty());
        ::unlink(spare.back().c_str());
        spare.pop_back();
    }
    std::string chunk(kPage, 'f');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    off_t size = ::lseek(fd, 0, SEEK_END);
    ASSERT_EQ(::ftruncate(fd, size - static_cast<off_t>(blocks) * kPage), 0);
    ::close(fd);
    struct statvfs v = free_space(dir);
    ASSERT_EQ(v.f_bfree, blocks);
    ASSERT_EQ(v.f_ffree, inodes);
}

// Every file of a directory tree whose name says it is a temporary file
// or an intent left behind.
std::vector<std::string> leftovers(const std::string& base) {
    std::vector<std::string> out;
    walk_tree(base, [&](const std::string& p) {
        std::string name = p.substr(p.rfind('/') + 1);
        if (p.find("/.fill") != std::string::npos) return;
        if (name.rfind(".new.", 0) == 0 || name.find(".tmp") != std::string::npos || name == ".move" ||
            name == ".lock")
            out.push_back(p);
    });
    return out;
}

int count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

TEST(FullDisk, EveryChangeIsWholeOrReportedAsFailed) {
    if (getuid() != 0) GTEST_SKIP() << "mounting the small tmpfs store needs root (CI runs as root)";
    enum Op { kNotes, kReply, kMove };
    const char* op_names[] = {"notes", "reply", "move"};
    int done = 0, failed = 0;
    for (Op op : {kNotes, kReply, kMove}) {
        // Taking the store lock uses one block and one inode itself, so 2
        // leaves the change the 0 or 1 of the other counts.
        for (bool with_audit : {false, true})
        for (unsigned long blocks : {0ul, 1ul, 2ul, 3ul}) {
            for (unsigned long inodes : {0ul, 1ul, 2ul, 3ul}) {
                SCOPED_TRACE(std::string(op_names[op]) + (with_audit ? " with audit" : "") + " blocks=" + std::to_string(blocks) +
                             " inodes=" + std::to_string(inodes));
                SmallStore s;
                ASSERT_TRUE(s.mounted) << "mount tmpfs: " << std::strerror(errno);
                Tracker& t = s.t;
                t.put("users", "bob\n");
                t.put("bob.prefs", "fullname=Bob&");
                t.put("incoming/12", "From: ann@example.org\nSubject: crash\n\nIt crashes.\n");
                t.put("incoming/12.notes", "old notes\n");
                if (with_audit) t.put("incoming/12.audit", "earlier\n");
                t.put("incoming/12.reply.1", "From: bob\n\nfirst\n");
                t.put("incoming/12.followup.1", "From: ann\n\nmore\n");
                t.mkdir("bugs");
                fill(t.base, blocks, inodes);

                CgiRequest r;
                r.path_info = "/incoming";
                if (op == kNotes) r.body = "user=bob&msg_change=1&changeid=12&notes=new+notes&moveto.12=incoming";
                if (op == kReply)
                    r.body = "user=bob&send=1&id=12&from=bob%40example.org&to=ann%40example.org&subject=Re&body=fixed";
                if (op == kMove) r.body = "user=bob&dir_change=1&moveto.12=bugs";
                std::string page = t.web(r).out;
                bool reported = page.find("fatal error") != std::string::npos;
                std::string mailbox = read_file(t.root / "mailbox").value_or("");

                bool whole = false;
                if (op == kNotes) {
                    std::string audit = t.get("incoming/12.audit");
                    bool changed = t.get("incoming/12.notes") == "new notes";
                    EXPECT_TRUE(changed || t.get("incoming/12.notes") == "old notes\n");
                    EXPECT_EQ(count(audit, "changed notes"), changed ? 1 : 0) << audit;
                    whole = changed;
                } else if (op == kReply) {
                    std::string audit = t.get("incoming/12.audit");
                    bool stored = t.has("incoming/12.reply.2");
                    if (stored) {
                        EXPECT_NE(t.get("incoming/12.reply.2").find("\n\nfixed"), std::string::npos);
                    }
                    EXPECT_EQ(count(audit, "sent reply 2"), stored ? 1 : 0) << audit;
                    // Sent exactly when stored: never a mail without its copy.
                    EXPECT_EQ(mailbox.find("fixed") != std::string::npos, stored) << mailbox;
                    EXPECT_EQ(page.find("Mail sent successfully") != std::string::npos, stored);
                    whole = stored;
                } else {
                    const char* names[] = {"12", "12.notes", "12.reply.1", "12.followup.1"};
                    int in_bugs = 0, in_incoming = 0;
                    for (const char* n : names) {
                        in_bugs += t.has(std::string("bugs/") + n);
                        in_incoming += t.has(std::string("incoming/") + n);
                    }
                    EXPECT_TRUE((in_bugs == 4 && in_incoming == 0) || (in_bugs == 0 && in_incoming == 4))
                        << in_bugs << " in bugs, " << in_incoming << " in incoming";
                    whole = in_bugs == 4;
                    std::string audit = t.get(whole ? "bugs/12.audit" : "incoming/12.audit");
                    EXPECT_EQ(count(audit, "moved from incoming to bugs"), whole ? 1 : 0) << audit;
                }
                EXPECT_NE(whole, reported) << page;
                EXPECT_EQ(leftovers(t.base), std::vector<std::string>{});
                (whole ? done : failed) += 1;
                std::string reason;
                if (auto p = page.find("<pre>\n"); reported && p != std::string::npos)
                    reason = page.substr(p + 6, page.find("</pre>", p) - p - 6);
                std::printf("%s%s blocks=%lu inodes=%lu: %s %s\n", op_names[op], with_audit ? " (audit file)" : "",
                            blocks, inodes, whole ? "done" : "failed:", reason.c_str());
            }
        }
    }
    // Both outcomes occur: the store really was full for some changes.
    EXPECT_GT(failed, 0);
    EXPECT_GT(done, 0);
    std::printf("full store: %d changes done whole, %d reported as failed\n", done, failed);
}

// Mails delivered on a nearly full store: each run either files the mail
// with its journal record and answers 0, or answers 75 with nothing filed.
// Then the space comes back and the mail system delivers the same mail
// again: it is filed exactly once in all (a duplicate when the first run
// filed it).  The journal ends on a page boundary (its next record needs a
// new block), has room, or is missing (it needs an inode).
TEST(FullDisk, JournalSweepFilesEachMailExactlyOnce) {
    if (getuid() != 0) GTEST_SKIP() << "mounting the small tmpfs store needs root (CI runs as root)";
    const std::string small = "From: ann@example.org\nSubject: crash\nMessage-ID: <s@example.org>\n\nIt crashes.\n";
    const std::string large = "From: ann@example.org\nSubject: log\nMessage-ID: <l@example.org>\n\n" +
                              std::string(6000, 'x') + "\n";
    enum Journal { kAligned, kRoom, kMissing };
    const char* journal_names[] = {"journal on a page boundary", "journal with room", "no journal"};
    int filed = 0, deferred = 0;
    for (Journal journal : {kAligned, kRoom, kMissing})
    for (const std::string* mail : {&small, &large})
    // The run's own copy of the mail and its lock take a block and an inode
    // each; the record may need one more of each.
    for (unsigned long blocks : {1ul, 2ul, 3ul, 4ul, 5ul})
    for (unsigned long inodes : {1ul, 2ul, 3ul}) {
        std::string what = std::string(journal_names[journal]) + (mail == &small ? ", 1-page mail" : ", 2-page mail") +
                           " blocks=" + std::to_string(blocks) + " inodes=" + std::to_string(inodes);
        SCOPED_TRACE(what);
        SmallStore s;
        ASSERT_TRUE(s.mounted) << "mount tmpfs: " << std::strerror(errno);
        Tracker& t = s.t;
        t.mkdir("incoming");
        t.put(".nextid", "5");
        // Whole lines of no record: skipped when read, and as many bytes as
        // the case wants.
        if (journal == kAligned) t.put(".journal", std::string(kPage, '\n'));
        if (journal == kRoom) t.put(".journal", std::string(kPage - 400, '\n'));
        fill(t.base, blocks, inodes);

        auto copies = [&] {
            int n = 0;
            walk_tree(t.base, [&](const std::string& p) {
                if (p.find("/.fill") == std::string::npos && read_file(p).value_or("") == *mail) ++n;
            });
            return n;
        };
        RunResult first = t.fenpost(*mail);
        ASSERT_TRUE(first.status == 0 || first.status == 75) << first.status << " " << first.err;
        if (first.status == 0) {
            EXPECT_EQ(copies(), 1);
            EXPECT_NE(t.get(".journal").find("\tincoming/5\t"), std::string::npos) << "filed without its record";
            ++filed;
        } else {
            EXPECT_EQ(copies(), 0) << "answered 75 but filed";
            ++deferred;
        }

        // The space comes back; the mail system delivers again.
        std::filesystem::remove_all(t.base + "/.fill");
        RunResult again = t.fenpost(*mail);
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(copies(), 1) << "after redelivery";
        if (first.status == 0) {
            EXPECT_EQ(again.err, "duplicate of incoming/5\n");
        }
        std::vector<std::string> left;
        walk_tree(t.base, [&](const std::string& p) {
            if (p.find("/.newmsg.") != std::string::npos || p.find(".new") + 4 == p.size()) left.push_back(p);
        });
        EXPECT_EQ(left, std::vector<std::string>{});
        std::printf("%s: %s\n", what.c_str(), first.status == 0 ? "filed" : ("75: " + first.err).c_str());
    }
    // Both outcomes occur: the store really was full for some mails.
    EXPECT_GT(filed, 0);
    EXPECT_GT(deferred, 0);
    std::printf("nearly full store: %d mails filed with their record, %d answered 75 and filed on redelivery\n",
                filed, deferred);
}

// Creating a directory, a FAQ or a user on a full store: the page reports
// failure exactly when nothing was created, and the trail names exactly
// what was.  Entering the system needs no room at all.
TEST(FullDisk, CreationsReportWhatReallyHappenedAndEntryNeedsNoRoom) {
    if (getuid() != 0) GTEST_SKIP() << "mounting the small tmpfs store needs root (CI runs as root)";
    enum Op { kDirectory, kFaq, kUser };
    const char* op_names[] = {"directory", "FAQ", "user"};
    int done = 0, failed = 0;
    for (Op op : {kDirectory, kFaq, kUser}) {
        for (unsigned long blocks : {0ul, 1ul, 2ul, 3ul}) {
            for (unsigned long inodes : {0ul, 1ul, 2ul, 3ul}) {
                SCOPED_TRACE(std::string(op_names[op]) + " blocks=" + std::to_string(blocks) +
                             " inodes=" + std::to_string(inodes));
                SmallStore s;
                ASSERT_TRUE(s.mounted) << "mount tmpfs: " << std::strerror(errno);
                Tracker& t = s.t;
                t.put("users", "bob\n");
                t.put("bob.prefs", "fullname=Bob&");
                t.put("system.audit", "earlier\n");
                t.put("incoming/12", "From: ann@example.org\nSubject: crash\n\nIt crashes.\n");
                t.mkdir(".faq");
                fill(t.base, blocks, inodes);

                CgiRequest r;
                if (op == kDirectory) r.body = "user=bob&createdir=1&newdir=closed";
                if (op == kFaq) {
                    r.path_info = "/incoming";
                    r.body = "user=bob&compose=12&createfaq=1&newfaq=greeting&body=Hello";
                }
                if (op == kUser) r.body = "createuser=1&newuser=carol";
                std::string page = t.web(r).out;
                bool reported = page.find("fatal error") != std::string::npos;
                std::string audit = t.get("system.audit");
                bool created = op == kDirectory ? t.has("closed")
                               : op == kFaq     ? t.get(".faq/greeting") == "Hello"
                                                : t.get("users") == "bob\ncarol\n";
                if (op == kUser) {
                    EXPECT_TRUE(created || t.get("users") == "bob\n") << t.get("users");
                }
                const char* line = op == kDirectory ? "created directory closed"
                                   : op == kFaq     ? "created FAQ greeting"
                                                    : "created user carol";
                EXPECT_EQ(count(audit, line), created ? 1 : 0) << audit;
                EXPECT_TRUE(audit.rfind("earlier\n", 0) == 0) << audit;
                EXPECT_NE(created, reported) << page;
                EXPECT_EQ(leftovers(t.base), std::vector<std::string>{});
                (created ? done : failed) += 1;
            }
        }
    }
    EXPECT_GT(failed, 0);
    EXPECT_GT(done, 0);
    std::printf("full store: %d creations done, %d reported as failed\n", done, failed);

    // Staff enter a store with no room left at all.
    SmallStore s;
    ASSERT_TRUE(s.mounted);
    s.t.put("users", "bob\n");
    s.t.put("bob.prefs", "fullname=Bob&");
    fill(s.t.base, 0, 0);
    CgiRequest login;
    std::string page = s.t.web(login).out;
    EXPECT_EQ(page.find("fatal error"), std::string::npos) << page;
    EXPECT_NE(page.find("Select your username"), std::string::npos) << page;
    CgiRequest enter;
    enter.body = "user=bob&enter=Enter+System";
    page = s.t.web(enter).out;
    EXPECT_EQ(page.find("fatal error"), std::string::npos) << page;
    EXPECT_NE(page.find("main page"), std::string::npos) << page;
}

}  // namespace
}  // namespace qf::test
