// Tests of the store lock with real processes: mutual exclusion under a crowd
// of takers, recovery from a killed holder, breaking only stale lock files,
// never a live holder's, nesting, guests and the fatal messages.
#include "core/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/store.h"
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
        guest_mode = false;
        root_changed = false;
        unsetenv("QUILLFEN_LOCK_TIMEOUT");
        lock_path = base / ".lock";
    }
    void TearDown() override {
        while (lock_depth() > 0) unlock_store();
        unsetenv("QUILLFEN_LOCK_TIMEOUT");
        guest_mode = false;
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
                if (read_file(lock_path) != pid_bytes(getpid())) return 4;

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
    ASSERT_EQ(read_file(lock_path), pid_bytes(holder));

    pid_t waiter = spawn([&] {
        lock_store();
        long got = now_ms();
        bool mine = read_file(lock_path) == pid_bytes(getpid());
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

// Lock files that no live process holds are broken at once: with a zero wait
// limit any other judgement would end in the timeout.
TEST_F(LockTest, StaleLockFilesAreBrokenAtOnce) {
    pid_t dead = spawn([] { return 0; });
    ASSERT_EQ(wait_status(dead), 0);

    struct Case {
        const char* what;
        std::string content;
        time_t age;
    };
    const Case cases[] = {
        {"dead holder", pid_bytes(dead), 0},
        {"our own leftover", pid_bytes(getpid()), 0},
        {"empty and old", "", 60},
        {"short and old", "ab", 60},
    };
    set_timeout("0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(lock_path, c.content);
        if (c.age) {
            struct timespec times[2] = {{time(nullptr) - c.age, 0}, {time(nullptr) - c.age, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, lock_path.c_str(), times, 0), 0);
        }
        EXPECT_EQ(fatal_message([] { lock_store(); }), "(no fatal)");
        EXPECT_EQ(lock_depth(), 1);
        EXPECT_EQ(read_file(lock_path), pid_bytes(getpid()));
        unlock_store();
        EXPECT_FALSE(test::exists(lock_path));
    }
}

// A live holder's lock is never broken, however long the wait; neither is a
// lock file just created whose pid is not written yet.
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
    EXPECT_EQ(read_file(lock_path), pid_bytes(holder));

    kill(holder, SIGKILL);
    wait_status(holder);
    for (int fd : ready) close(fd);

    set_timeout("0");
    write_file(lock_path, "");
    EXPECT_EQ(fatal_message([] { lock_store(); }), "timed out waiting for lockfile " + lock_path + "\n");
    EXPECT_EQ(read_file(lock_path), "");
}

TEST_F(LockTest, NestedCallsAndGuests) {
    lock_store();
    lock_store();
    EXPECT_EQ(lock_depth(), 2);
    unlock_store();
    EXPECT_EQ(lock_depth(), 1);
    EXPECT_EQ(read_file(lock_path), pid_bytes(getpid()));
    unlock_store();
    EXPECT_EQ(lock_depth(), 0);
    EXPECT_FALSE(test::exists(lock_path));
    unlock_store();  // not held: nothing happens
    EXPECT_EQ(lock_depth(), 0);

    // Guests never lock, and never remove somebody else's lock.
    guest_mode = true;
    lock_store();
    EXPECT_EQ(lock_depth(), 0);
    EXPECT_FALSE(test::exists(lock_path));
    guest_mode = false;
    lock_store();
    guest_mode = true;
    unlock_store();
    EXPECT_TRUE(test::exists(lock_path));
    guest_mode = false;
    unlock_store();
    EXPECT_FALSE(test::exists(lock_path));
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
