// The store lock: ".lock" in the base directory, taken by exclusive create and
// holding the holder's process id (4 bytes, machine order).  A lock whose
// holder is gone is broken at once; a live holder's lock is never broken.
// Breakers are serialised with flock() on ".lock.break" and judge the lock
// file again under it, so two waiters never both break, and nobody removes a
// lock that a live process has just created.  Waiting is a bounded poll.
#include "core/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "core/fatal.h"
#include "core/handles.h"
#include "core/intent.h"
#include "core/store.h"
#include "core/text.h"

namespace qf {

namespace {

constexpr long kPathSize = 1000;
constexpr long kDefaultWaitMs = 5 * 60 * 1000;
// A lock file without a whole pid is a creator that died between create and
// write, unless it is younger than this (the creator may be writing now).
constexpr time_t kShortFileGraceSeconds = 2;
constexpr long kFirstSleepUs = 2000;
constexpr long kMaxSleepUs = 100000;

int depth = 0;
// The path the lock was taken under, so the matching release removes the
// same file even if base_path() would now answer differently.
std::string held_path;

long monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

[[noreturn]] void lock_failure(const std::string& path, int error) {
    fatal_error("unable to create/remove lockfile %s : %s\n", path.c_str(), std::strerror(error));
}

enum class Holder { Gone, Live, Stale };

// Judges an open lock file: Gone when it holds a whole pid of a process that
// no longer exists (or our own pid, which we do not hold), Stale when it is
// too short and old enough, else Live.
Holder judge(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return Holder::Live;
    std::int32_t pid = 0;
    ssize_t n = ::pread(fd, &pid, sizeof pid, 0);
    if (n == static_cast<ssize_t>(sizeof pid)) {
        if (pid <= 0) return Holder::Stale;
        if (pid == getpid()) return Holder::Gone;  // left by us; depth says we do not hold it
        if (::kill(pid, 0) != 0 && errno == ESRCH) return Holder::Gone;
        return Holder::Live;
    }
    if (time(nullptr) - st.st_mtime >= kShortFileGraceSeconds) return Holder::Stale;
    return Holder::Live;
}

// Removes the lock file at path when its holder is gone.  Returns true when
// the caller should try to create the lock again at once (removed, or already
// gone); false when a live holder keeps it.
bool break_if_stale(const std::string& path) {
    // Cheap look first, so waiting on a live holder takes no extra lock.
    {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) {
            if (errno == ENOENT) return true;
            lock_failure(path, errno);
        }
        if (judge(fd.fd) == Holder::Live) return false;
    }

    const std::string guard_path = path + ".break";
    UniqueFd guard(::open(guard_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!guard) lock_failure(path, errno);
    while (::flock(guard.fd, LOCK_EX) != 0) {
        if (errno != EINTR) lock_failure(path, errno);
    }

    // Under the guard: another breaker may have removed it and a live taker
    // created a new one since the look above, so judge the file again and
    // remove only the very file judged.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return true;
        lock_failure(path, errno);
    }
    if (judge(fd.fd) == Holder::Live) return false;
    struct stat judged, current;
    if (::fstat(fd.fd, &judged) != 0) return false;
    if (::stat(path.c_str(), &current) != 0) return true;
    if (judged.st_dev != current.st_dev || judged.st_ino != current.st_ino) return true;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) lock_failure(path, errno);
    return true;
}

bool write_pid(int fd) {
    std::int32_t pid = static_cast<std::int32_t>(getpid());
    for (;;) {
        ssize_t n = ::write(fd, &pid, sizeof pid);
        if (n == static_cast<ssize_t>(sizeof pid)) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n >= 0) errno = ENOSPC;
        return false;
    }
}

}  // namespace

long lock_wait_limit_ms() {
    const char* value = secure_getenv("QUILLFEN_LOCK_TIMEOUT");
    if (!value || !*value) return kDefaultWaitMs;
    char* end = nullptr;
    errno = 0;
    long seconds = std::strtol(value, &end, 10);
    if (errno != 0 || *end != '\0' || seconds < 0 || seconds > kDefaultWaitMs / 1000) return kDefaultWaitMs;
    return seconds * 1000;
}

void lock_store() {
    if (guest_mode) return;
    if (depth > 0) {
        ++depth;
        return;
    }

    const std::string base = base_path();
    check_length(static_cast<long>(base.size()) + 16, kPathSize);
    const std::string path = base + "/.lock";

    const long limit = lock_wait_limit_ms();
    const long start = monotonic_ms();
    std::minstd_rand jitter(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(start));
    long sleep_us = kFirstSleepUs;

    for (;;) {
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (fd) {
            if (!write_pid(fd.fd) || fd.close_now() != 0) {
                int error = errno;
                ::unlink(path.c_str());
                lock_failure(path, error);
            }
            depth = 1;
            held_path = path;
            complete_interrupted_move();
            return;
        }
        if (errno != EEXIST) lock_failure(path, errno);
        if (break_if_stale(path)) continue;

        if (monotonic_ms() - start >= limit) fatal_error("timed out waiting for lockfile %s\n", path.c_str());
        // Sleep between half and all of the current step, so that a crowd
        // of waiters spreads out instead of retrying in step.
        long pause = sleep_us / 2 + static_cast<long>(jitter() % static_cast<unsigned long>(sleep_us / 2 + 1));
        ::usleep(static_cast<useconds_t>(pause));
        sleep_us = std::min(kMaxSleepUs, sleep_us * 3 / 2);
    }
}

void unlock_store() {
    if (guest_mode) return;
    if (depth > 1) {
        --depth;
        return;
    }
    if (depth == 0) return;
    ::unlink(held_path.c_str());
    held_path.clear();
    depth = 0;
}

int lock_depth() { return depth; }

}  // namespace qf
