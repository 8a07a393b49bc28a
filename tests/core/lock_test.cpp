// Tests of the store lock with real processes: mutual exclusion under a crowd
// of takers, recovery from a killed holder, breaking only stale lock files,
// never a live holder's, nesting, guests and the fatal messages.
#include "core/store/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/config.h"
#include "core/store/store.h"
#include "tests/support/support.h"

namespace qf {
namespace {

using test::fatal_message;
using test::read_file;
using test::TempDir;
using test::write_file;

long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string pid_bytes(pid_t pid) {
    std::int32_t value = static_cast<std::int32_t>(pid);
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// The holder line this process writes.
std::string my_line() { return format_lock_holder(current_lock_holder()); }

// The pid a lock file names, or 0.
long lock_pid(const std::optional<std::string>& text) {
    auto holder = text ? parse_lock_holder(*text) : std::nullopt;
    return holder ? holder->pid : 0;
}

// Runs body in a child process and returns its pid; the child exits with
// body's result (or 99 when a fatal error ends it).
template <typename Body>
pid_t spawn(Body body) {
    pid_t pid = fork();
    if (pid == 0) {
        int status = 99;
        try {
            status = body();
        } catch (...) {
        }
        _exit(status);
    }
    return pid;
}

int wait_status(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class LockTest : public ::testing::Test {
protected:
    TempDir base;
    std::string lock_path;

    void SetUp() override {
        test::install_throwing_fatal();
        reset_config();
        set_config_option("base directory", base.path + "/", false);
        forbid_store_writes(false);
        root_changed = false;
        unsetenv("QUILLFEN_LOCK_TIMEOUT");
        lock_path = base / ".lock";
    }
    void TearDown() override {
        while (lock_depth() > 0) unlock_store();
        unsetenv("QUILLFEN_LOCK_TIMEOUT");
        forbid_store_writes(false);
    }

    void set_timeout(const char* seconds) { setenv("QUILLFEN_LOCK_TIMEOUT", seconds, 1); }
};

// Many processes each take and release the lock many times; inside it they
// increment a counter by read, +1, write and mark their presence with an
// exclusively created file.  Any overlap shows as a lost increment or a
// marker that already exists.
TEST_F(LockTest, FiftyProcessesIncrementExactly) {
    constexpr int kProcesses = 50;
    constexpr int kRounds = 40;
    const std::string counter = base / "counter";
    const std::string inside = base / "inside";
    write_file(counter, "0");

    long start = now_ms();
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        children.push_back(spawn([&] {
            for (int round = 0; round < kRounds; ++round) {
                lock_store();
                int marker = open(inside.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                if (marker < 0) return 3;
                close(marker);
                if (read_file(lock_path) != my_line()) return 4;

                int fd = open(counter.c_str(), O_RDWR);
                char buf[32] = {};
                if (fd < 0 || pread(fd, buf, sizeof buf - 1, 0) <= 0) return 5;
                std::string next = std::to_string(std::atol(buf) + 1);
                if (ftruncate(fd, 0) != 0 ||
                    pwrite(fd, next.data(), next.size(), 0) != static_cast<ssize_t>(next.size()))
                    return 6;
                close(fd);

                unlink(inside.c_str());
                unlock_store();
            }
            return 0;
        }));
    }
    int failed = 0;
    for (pid_t child : children) failed += wait_status(child) != 0;
    long elapsed = now_ms() - start;
    std::cout << "[          ] " << kProcesses * kRounds << " lock rounds took " << elapsed << " ms\n";

    EXPECT_EQ(failed, 0);
    EXPECT_EQ(read_file(counter), std::to_string(kProcesses * kRounds));
    EXPECT_FALSE(test::exists(lock_path));
}

// A holder killed with SIGKILL leaves its lock file behind; a taker that is
// already waiting gets the lock as soon as the holder is gone.
TEST_F(LockTest, KilledHolderIsReplacedQuickly) {
    int ready[2], report[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(report), 0);

    pid_t holder = spawn([&] {
        lock_store();
        (void)!write(ready[1], "x", 1);
        for (;;) pause();
        return 0;
    });
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(lock_pid(read_file(lock_path)), holder);

    pid_t waiter = spawn([&] {
        lock_store();
        long got = now_ms();
        bool mine = read_file(lock_path) == my_line();
        unlock_store();
        (void)!write(report[1], &got, sizeof got);
        return mine ? 0 : 4;
    });
    // Let the waiter find the lock taken and start polling.
    usleep(300 * 1000);

    long killed = now_ms();
    kill(holder, SIGKILL);
    EXPECT_EQ(wait_status(holder), 128 + SIGKILL);  // reaped: no zombie answers kill(pid, 0)
    long got = 0;
    ASSERT_EQ(read(report[0], &got, sizeof got), static_cast<ssize_t>(sizeof got));
    EXPECT_EQ(wait_status(waiter), 0);
    long elapsed = got - killed;
    std::cout << "[          ] waiting taker got the lock " << elapsed << " ms after the kill\n";
    EXPECT_LT(elapsed, 5000);
    EXPECT_GE(elapsed, 0);
    EXPECT_FALSE(test::exists(lock_path));
    for (int fd : {ready[0], ready[1], report[0], report[1]}) close(fd);
}

// Sets a file's times (without following a symbolic link) to now - age.
void age_file(const std::string& path, time_t age) {
    struct timespec times[2] = {{time(nullptr) - age, 0}, {time(nullptr) - age, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A holder line for this host with the given pid and start time.
std::string line_for(long pid, unsigned long long start, const std::string& host = "", const std::string& boot = "") {
    LockHolder h = current_lock_holder();
    h.pid = pid;
    h.start = start;
    if (!host.empty()) h.host = host;
    if (!boot.empty()) h.boot = boot;
    return format_lock_holder(h);
}

// What is at the lock path before a taker comes.
enum class Kind { File, DanglingSymlink, Fifo, Directory };

struct Planted {
    const char* what;
    Kind kind;
    std::string content;
    time_t age;
};

void plant(const std::string& path, const Planted& c) {
    switch (c.kind) {
        case Kind::File:
            write_file(path, c.content);
            break;
        case Kind::DanglingSymlink:
            ASSERT_EQ(symlink("nowhere/at/all", path.c_str()), 0);
            break;
        case Kind::Fifo:
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
            break;
        case Kind::Directory:
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
            break;
    }
    if (c.age) age_file(path, c.age);
}

// Lock files that no live process holds are broken at once: with a zero wait
// limit any other judgement would end in the timeout.  Each break is logged.
// (The line format replaced the binary pid; a binary pid left by an earlier
// version is still judged by its process.)
TEST_F(LockTest, StaleLockFilesAreBrokenAtOnce) {
    pid_t dead = spawn([] { return 0; });
    ASSERT_EQ(wait_status(dead), 0);
    // A live process whose start time is not the one in the lock: its pid
    // was reused since the lock was written.
    const long live = getppid();
    const LockHolder me = current_lock_holder();

    const Planted cases[] = {
        {"dead holder", Kind::File, line_for(dead, 12345), 0},
        {"pid reused", Kind::File, line_for(live, 1), 0},
        {"our own leftover", Kind::File, my_line(), 0},
        {"our pid, earlier process", Kind::File, line_for(getpid(), me.start + 1), 0},
        {"holder's host restarted", Kind::File, line_for(live, 1, "", "another-boot"), 0},
        {"other host, not renewed", Kind::File, line_for(live, 1, "elsewhere"), 200},
        {"empty and old", Kind::File, "", 200},
        {"garbled and old", Kind::File, "ab\n", 200},
        {"binary dead pid", Kind::File, pid_bytes(dead), 0},
        {"binary own pid", Kind::File, pid_bytes(getpid()), 0},
        {"dangling symlink", Kind::DanglingSymlink, "", 0},
        {"FIFO", Kind::Fifo, "", 0},
        {"empty directory", Kind::Directory, "", 0},
    };
    set_timeout("0");
    set_config_option("lock stale seconds", "120", false);
    int logged = 0;
    for (const Planted& c : cases) {
        SCOPED_TRACE(c.what);
        plant(lock_path, c);
        EXPECT_EQ(fatal_message([] { lock_store(); }), "(no fatal)");
        EXPECT_EQ(lock_depth(), 1);
        EXPECT_EQ(read_file(lock_path), my_line());
        unlock_store();
        EXPECT_FALSE(test::exists(lock_path));
        std::string log = read_file(base / kLockLogName).value_or("");
        int lines = static_cast<int>(std::count(log.begin(), log.end(), '\n'));
        EXPECT_EQ(lines, ++logged) << log;
        EXPECT_NE(log.find("broke lock"), std::string::npos);
    }
    // Nothing is left aside but the guard and the log.
    std::vector<std::string> left;
    test::walk_tree(base.path, [&](const std::string& p) { left.push_back(p.substr(base.path.size() + 1)); });
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".lock.break", ".lock.log"}));
}

// A live holder's lock is never broken, however long the wait; neither is a
// lock file just created whose line has not arrived, nor a lock of another
// host that is younger than the bound (or dated ahead by a clock in front).
TEST_F(LockTest, LiveHolderIsNeverBroken) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = spawn([&] {
        lock_store();
        (void)!write(ready[1], "x", 1);
        for (;;) pause();
        return 0;
    });
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);

    set_timeout("1");
    long start = now_ms();
    EXPECT_EQ(fatal_message([] { lock_store(); }), "timed out waiting for lockfile " + lock_path + "\n");
    EXPECT_GE(now_ms() - start, 1000);
    EXPECT_EQ(lock_depth(), 0);
    EXPECT_EQ(lock_pid(read_file(lock_path)), holder);

    kill(holder, SIGKILL);
    wait_status(holder);
    for (int fd : ready) close(fd);

    set_timeout("0");
    set_config_option("lock stale seconds", "120", false);
    const Planted cases[] = {
        {"empty, just created", Kind::File, "", 0},
        {"other host, fresh", Kind::File, line_for(1, 1, "elsewhere"), 100},
        {"other host, clock ahead", Kind::File, line_for(1, 1, "elsewhere"), -3600},
        {"binary pid of a live process", Kind::File, pid_bytes(getppid()), 0},
    };
    for (const Planted& p : cases) {
        SCOPED_TRACE(p.what);
        unlink(lock_path.c_str());
        plant(lock_path, p);
        EXPECT_EQ(fatal_message([] { lock_store(); }), "timed out waiting for lockfile " + lock_path + "\n");
        EXPECT_EQ(read_file(lock_path), p.content);
    }
    EXPECT_FALSE(test::exists(base / kLockLogName));
}

// A crowd of takers all find the same stale lock at once: exactly one breaks
// it, and nobody ever holds the lock beside another.
TEST_F(LockTest, TwoBreakersNeverBothWin) {
    constexpr int kRounds = 10;
    constexpr int kTakers = 8;
    const std::string inside = base / "inside";
    pid_t dead = spawn([] { return 0; });
    ASSERT_EQ(wait_status(dead), 0);

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        write_file(lock_path, line_for(dead, 7));
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        std::vector<pid_t> takers;
        for (int t = 0; t < kTakers; ++t) {
            takers.push_back(spawn([&] {
                close(gate[1]);
                char c;
                (void)!read(gate[0], &c, 1);  // all start together when the gate closes
                lock_store();
                int marker = open(inside.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                if (marker < 0) return 3;
                close(marker);
                usleep(2000);
                unlink(inside.c_str());
                unlock_store();
                return 0;
            }));
        }
        close(gate[0]);
        close(gate[1]);
        int failed = 0;
        for (pid_t t : takers) failed += wait_status(t) != 0;
        EXPECT_EQ(failed, 0);
        EXPECT_FALSE(test::exists(lock_path));
    }
    std::string log = read_file(base / kLockLogName).value_or("");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), kRounds) << log;
}

// A holder renews its lock while it holds it, so a taker that judges it as
// another host's does not break it while the holder lives; once the holder
// is gone the renewals stop and the lock is broken when older than the bound.
TEST_F(LockTest, HolderOnAnotherHostIsJudgedByRenewal) {
    set_config_option("lock stale seconds", "3", false);
    set_config_option("lock refresh seconds", "1", false);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = spawn([&] {
        lock_store();
        // Name another host in the very file the renewals touch.
        std::string line = line_for(getpid(), 1, "elsewhere");
        int fd = open(lock_path.c_str(), O_WRONLY | O_TRUNC);
        if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 5;
        close(fd);
        (void)!write(ready[1], "x", 1);
        for (;;) pause();
        return 0;
    });
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    age_file(lock_path, 2);  // nearly stale already: only renewals keep it alive

    set_timeout("5");
    EXPECT_EQ(fatal_message([] { lock_store(); }), "timed out waiting for lockfile " + lock_path + "\n");
    EXPECT_EQ(lock_pid(read_file(lock_path)), holder);

    kill(holder, SIGKILL);
    EXPECT_EQ(wait_status(holder), 128 + SIGKILL);
    long killed = now_ms();
    EXPECT_EQ(fatal_message([] { lock_store(); }), "(no fatal)");
    long waited = now_ms() - killed;
    std::cout << "[          ] abandoned lock of another host broken after " << waited << " ms\n";
    EXPECT_LE(waited, 4500);
    // A lock taken after a long wait is fresh, or other hosts would judge it
    // abandoned at once.
    struct stat st;
    ASSERT_EQ(stat(lock_path.c_str(), &st), 0);
    EXPECT_LE(time(nullptr) - st.st_mtime, 1);
    unlock_store();
    std::string log = read_file(base / kLockLogName).value_or("");
    EXPECT_NE(log.find("host=elsewhere"), std::string::npos) << log;
    EXPECT_NE(log.find("not renewed"), std::string::npos) << log;
    for (int fd : ready) close(fd);
}

// A holder whose lock was broken under it leaves the successor's file alone
// when it releases, and says so in the log.
TEST_F(LockTest, ReleaseAfterBreakKeepsSuccessorsLock) {
    lock_store();
    lock_store();
    EXPECT_TRUE(lock_still_ours());
    EXPECT_EQ(fatal_message([] { check_lock_fence(); }), "(no fatal)");
    ASSERT_EQ(unlink(lock_path.c_str()), 0);
    // The fence: a holder that lost its lock stops before any change.
    EXPECT_FALSE(lock_still_ours());
    EXPECT_EQ(fatal_message([] { check_lock_fence(); }),
              "lost the store lock " + lock_path + " : it was broken while held\n");
    unlock_store();
    const std::string successor = line_for(1, 1, "elsewhere");
    write_file(lock_path, successor);
    unlock_store();
    EXPECT_EQ(lock_depth(), 0);
    EXPECT_EQ(read_file(lock_path), successor);
    std::string log = read_file(base / kLockLogName).value_or("");
    EXPECT_NE(log.find("lock broken while held: " + my_line().substr(0, my_line().size() - 1)), std::string::npos)
        << log;
}

// The private files of dead runs go when the lock is next taken; those of
// live processes, of other hosts (until a day old), and the lock's own
// files stay.  At most kMaxLeftoversPerTake go per take.
TEST_F(LockTest, NextHolderRemovesDeadRunsLeftovers) {
    const std::string host = current_lock_holder().host;
    const std::string dead = "2147483000";  // beyond any pid: no such process
    const std::string live = std::to_string(getppid());
    struct Case {
        std::string name;
        time_t age;
        bool stays;
    } cases[] = {
        {".lock." + host + "." + dead, 0, false},
        {".lock." + host + "." + live, 0, true},
        {".lock.other-host." + dead, 0, true},
        {".lock.other-host." + dead + "x", 2 * kLeftoverSeconds, true},
        {".lock.other-host.7", 2 * kLeftoverSeconds, false},
        {".lock.stale." + host + "." + live + ".3", 0, false},
        {".lock.stale.other-host.7.1", 0, false},
        {".autoreplies." + dead, 0, false},
        {".autoreplies." + live, 0, true},
        {".autoreplies." + live, 2 * kLeftoverSeconds, false},
        {".move.new", 0, false},
        {".newmsg." + dead + ".0000abcd@" + file_name_host(), 0, false},
        {".newmsg." + dead + ".0000abcd", 0, false},
        {".newmsg." + live + ".0000abcd@" + file_name_host(), 0, true},
        {".newmsg." + dead + ".0000abcd@other-host", 0, true},
        {".newmsg." + dead + ".0000abce@other-host", 2 * kLeftoverSeconds, false},
        {".newmsg", 2 * kLeftoverSeconds, true},
        {std::string(kLockLogName), 2 * kLeftoverSeconds, true},
        {".lock.break", 2 * kLeftoverSeconds, true},
        {".nextid", 2 * kLeftoverSeconds, true},
    };
    for (const Case& c : cases) {
        // A name twice in the table differs in age only: the older wins.
        write_file(base / c.name, "x");
        if (c.age) age_file(base / c.name, c.age);
    }
    lock_store();
    unlock_store();
    for (const Case& c : cases) {
        bool aged_twin = false;
        for (const Case& other : cases) aged_twin |= other.name == c.name && other.age > c.age;
        if (aged_twin) continue;
        EXPECT_EQ(test::exists(base / c.name), c.stays) << c.name;
    }

    for (int k = 0; k < kMaxLeftoversPerTake + 20; ++k) write_file(base / (".lock.other-host." + std::to_string(k + 1)), "");
    for (int k = 0; k < kMaxLeftoversPerTake + 20; ++k) age_file(base / (".lock.other-host." + std::to_string(k + 1)), 2 * kLeftoverSeconds);
    auto count = [&] {
        int n = 0;
        test::walk_tree(base.path, [&](const std::string& p) { n += p.find("/.lock.other-host.") != std::string::npos; });
        return n;
    };
    int before = count();
    lock_store();
    unlock_store();
    EXPECT_EQ(before - count(), kMaxLeftoversPerTake);
    lock_store();
    unlock_store();
    EXPECT_EQ(count(), 2);  // the young one and the one that is no pid
}

TEST(LockHolderLine, FormatAndParse) {
    LockHolder h{"mx1.example", 4242, 987654321, "0f1e"};
    EXPECT_EQ(format_lock_holder(h), "host=mx1.example pid=4242 start=987654321 boot=0f1e\n");
    auto back = parse_lock_holder(format_lock_holder(h));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->host, h.host);
    EXPECT_EQ(back->pid, h.pid);
    EXPECT_EQ(back->start, h.start);
    EXPECT_EQ(back->boot, h.boot);
    EXPECT_EQ(format_lock_holder({"odd host=x", 1, 2, ""}), "host=odd_host_x pid=1 start=2\n");

    const char* refused[] = {
        "", "host=a pid=1 start=2", "host=a pid=0 start=2\n", "host=a start=2\n", "host=a pid=1x start=2\n",
        "host= pid=1 start=2\n", "pid=1 start=2\n", "host=a pid=1 start=-2\n", "junk\n",
    };
    for (const char* text : refused) EXPECT_FALSE(parse_lock_holder(text)) << text;
    EXPECT_TRUE(parse_lock_holder("host=a pid=1 start=2 later=yes\n"));
}

TEST_F(LockTest, NestedCallsAndGuests) {
    lock_store();
    lock_store();
    EXPECT_EQ(lock_depth(), 2);
    unlock_store();
    EXPECT_EQ(lock_depth(), 1);
    EXPECT_EQ(read_file(lock_path), my_line());
    unlock_store();
    EXPECT_EQ(lock_depth(), 0);
    EXPECT_FALSE(test::exists(lock_path));
    unlock_store();  // not held: nothing happens
    EXPECT_EQ(lock_depth(), 0);

    // Where store writes are forbidden (a guest's request), taking the lock
    // is a bug that stops the process: it is never skipped in silence, and
    // nobody else's lock is touched.
    test::write_file(lock_path, "held by another\n");
    forbid_store_writes();
    EXPECT_EQ(test::fatal_message([] { lock_store(); }),
              "store change attempted in a request that may not change the store\n");
    EXPECT_EQ(lock_depth(), 0);
    unlock_store();
    EXPECT_EQ(read_file(lock_path), "held by another\n");
    forbid_store_writes(false);
    ASSERT_EQ(unlink(lock_path.c_str()), 0);
    lock_store();
    EXPECT_EQ(lock_depth(), 1);
    unlock_store();
}

TEST_F(LockTest, CreateFailureIsFatal) {
    reset_config();
    set_config_option("base directory", base / "missing", false);
    EXPECT_EQ(fatal_message([] { lock_store(); }),
              "unable to create/remove lockfile " + base / "missing/.lock" + " : No such file or directory\n");
    EXPECT_EQ(lock_depth(), 0);

    reset_config();
    set_config_option("base directory", "/" + std::string(990, 'b'), false);
    EXPECT_EQ(fatal_message([] { lock_store(); }), "buffer overflow 1007 1000\n");
}

TEST(LockWaitLimit, ReadsSecondsFromEnvironment) {
    struct Case {
        const char* value;
        long want;
    };
    const Case cases[] = {
        {nullptr, 300000}, {"", 300000}, {"3", 3000}, {"0", 0}, {"-1", 300000}, {"2s", 300000}, {"100000", 300000},
    };
    for (const Case& c : cases) {
        if (c.value)
            setenv("QUILLFEN_LOCK_TIMEOUT", c.value, 1);
        else
            unsetenv("QUILLFEN_LOCK_TIMEOUT");
        EXPECT_EQ(lock_wait_limit_ms(), c.want) << (c.value ? c.value : "(unset)");
    }
    unsetenv("QUILLFEN_LOCK_TIMEOUT");
}

}  // namespace
}  // namespace qf
