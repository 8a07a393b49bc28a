// The store lock: ".lock" in the base directory, taken by hard-linking a
// finished private file to that name (the exclusive create that works on
// shared file systems) and holding one line that names the holder (host,
// pid, the process's start time and the host's boot id).  Judging: a holder
// on this host is stale the moment its process is gone or its pid belongs to
// another process; a holder on another host is stale once the lock has not
// been renewed for the stale bound.  Breaking renames the stale file to a
// unique name under a byte-range lock on ".lock.break" (which works on shared
// file systems and is dropped when its owner dies), checks that the renamed
// file is the very one judged, and puts it back when it is not.  Every break
// goes to ".lock.log".  Anything at ".lock" that is not a regular file is
// stale.
#include "core/store/lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "core/base/config.h"
#include "core/base/fatal.h"
#include "core/base/handles.h"
#include "core/base/text.h"
#include "core/store/change_log.h"
#include "core/store/durable.h"
#include "core/store/intent.h"
#include "core/store/store.h"

namespace qf {

namespace {

constexpr long kPathSize = 1000;
constexpr long kDefaultWaitMs = 5 * 60 * 1000;
constexpr long kDefaultStaleSeconds = 120;
constexpr long kDefaultRefreshSeconds = 10;
// A lock file without a holder line is left alone this long.
constexpr time_t kShortFileGraceSeconds = 2;
// On a local file system an attempt costs a few microseconds, so waiters
// look again often: a lock is free again within milliseconds, and a waiter
// that sleeps longer than the holds ahead of it makes the queue slower than
// the work in it.
constexpr long kFirstSleepUs = 1000;
constexpr long kMaxSleepUs = 10000;
// On a shared file system every attempt is several round trips to the
// server, and a crowd of waiters polling at local speed keeps the server too
// busy to serve the holder.  Waiters sleep at least this many times as long
// as their last attempt took, up to a second.
constexpr long kAttemptCostFactor = 10;
constexpr long kMaxSharedSleepUs = 1000000;
// More than any holder line; a longer file is not ours.
constexpr size_t kMaxLockText = 512;

int depth = 0;
// Set for a process that must change nothing: taking the lock is then fatal.
bool writes_forbidden = false;
// The path the lock was taken under, so the matching release removes the
// same file even if base_path() would now answer differently; the identity
// and text of the file created, to tell it from a successor's.
std::string held_path;
std::string held_text;
dev_t held_dev = 0;
ino_t held_ino = 0;

long monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

long monotonic_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

[[noreturn]] void lock_failure(const std::string& path, int error) {
    fatal_error("unable to create/remove lockfile %s : %s\n", path.c_str(), std::strerror(error));
}

long stale_seconds() {
    int value = cfg_lock_stale_seconds();
    return value > 0 ? value : kDefaultStaleSeconds;
}

// Several renewals fit in the stale bound whatever the settings say, so one
// late renewal never makes a live holder look abandoned.
long refresh_seconds() {
    int value = cfg_lock_refresh_seconds();
    long seconds = value > 0 ? value : kDefaultRefreshSeconds;
    return std::max(1L, std::min(seconds, stale_seconds() / 3));
}

// A small file of /proc or /sys, or "" when it cannot be read.
std::string read_small(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return "";
    char buf[1024];
    ssize_t n;
    do n = ::read(fd.fd, buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

struct ProcessState {
    bool exists = false;
    bool zombie = false;
    unsigned long long start = 0;
};

// The state and start time of a process of this host, from /proc/<pid>/stat
// (the fields after the command name, which may itself hold spaces and ')').
ProcessState process_state(long pid) {
    ProcessState state;
    std::string stat = read_small("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return state;
    const char* p = stat.c_str() + close + 1;
    // Field 3 is the state; field 22 the start time.
    for (int field = 3; field <= 22; ++field) {
        while (*p == ' ') ++p;
        if (!*p) return state;
        if (field == 3) state.zombie = *p == 'Z' || *p == 'X';
        if (field == 22) {
            state.start = std::strtoull(p, nullptr, 10);
            state.exists = true;
            return state;
        }
        while (*p && *p != ' ') ++p;
    }
    return state;
}

// Host names are one word in the lock line.
std::string host_word(std::string name) {
    for (char& c : name)
        if (static_cast<unsigned char>(c) <= ' ' || c == '=' || c == 0x7f) c = '_';
    return name.empty() ? "unknown" : name;
}

std::string trimmed(const std::string& text) {
    size_t first = text.find_first_not_of(" \t\n");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

// What the lock file at a path looked like when judged.
struct Seen {
    bool regular = false;
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    struct timespec mtime = {};
    std::string text;
};

bool same_file(const Seen& a, const Seen& b) {
    return a.dev == b.dev && a.ino == b.ino && a.mode == b.mode && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec && a.text == b.text;
}

enum class Verdict { Absent, Live, Stale };

// Looks at path without following a symbolic link and without blocking on a
// FIFO.  Absent when nothing is there (or it changed kind while looked at).
Verdict look(const std::string& path, Seen& seen) {
    seen = Seen();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return Verdict::Absent;
        lock_failure(path, errno);
    }
    seen.dev = st.st_dev;
    seen.ino = st.st_ino;
    seen.mode = st.st_mode;
    seen.mtime = st.st_mtim;
    if (!S_ISREG(st.st_mode)) return Verdict::Stale;

    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT || errno == ELOOP) return Verdict::Absent;
        lock_failure(path, errno);
    }
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return Verdict::Absent;
    seen.regular = true;
    seen.dev = st.st_dev;
    seen.ino = st.st_ino;
    seen.mode = st.st_mode;
    seen.mtime = st.st_mtim;
    char buf[kMaxLockText];
    ssize_t n;
    do n = ::pread(fd.fd, buf, sizeof buf, 0);
    while (n < 0 && errno == EINTR);
    if (n > 0) seen.text.assign(buf, static_cast<size_t>(n));
    return Verdict::Live;
}

// Judges what look() saw; reason says why a lock is stale.
Verdict judge(const Seen& seen, std::string& reason) {
    if (!seen.regular) {
        reason = "not a regular file";
        return Verdict::Stale;
    }
    const LockHolder& me = current_lock_holder();
    const time_t age = time(nullptr) - seen.mtime.tv_sec;

    // The binary pid of earlier versions, which only ever ran on one host.
    // (Pids stay below 2^22, so its last byte is 0, which no holder line has.)
    if (seen.text.size() == sizeof(std::int32_t) && seen.text[3] == '\0') {
        std::int32_t pid = 0;
        std::memcpy(&pid, seen.text.data(), sizeof pid);
        if (pid <= 0) reason = "no holder";
        else if (pid == getpid()) reason = "our own leftover";
        else if (::kill(pid, 0) != 0 && errno == ESRCH) reason = "holder gone";
        else return Verdict::Live;
        return Verdict::Stale;
    }

    std::optional<LockHolder> holder = parse_lock_holder(seen.text);
    if (!holder) {
        // Never written by a taker, which links a finished file into place.
        // A short grace lets a writer of earlier versions finish its line.
        if (age < kShortFileGraceSeconds) return Verdict::Live;
        reason = "no holder line for " + std::to_string(age) + " s";
        return Verdict::Stale;
    }
    if (holder->host == me.host && !(holder->boot.empty() || me.boot.empty() || holder->boot == me.boot)) {
        reason = "holder's host restarted";
        return Verdict::Stale;
    }
    if (holder->host == me.host) {
        if (holder->pid == me.pid) {
            // depth says we do not hold it: a leftover of ours, or of an
            // earlier process with our pid.
            reason = holder->start == me.start ? "our own leftover" : "pid reused";
            return Verdict::Stale;
        }
        ProcessState state = process_state(holder->pid);
        if (!state.exists || state.zombie) reason = "holder gone";
        else if (state.start != holder->start) reason = "pid reused";
        else return Verdict::Live;
        return Verdict::Stale;
    }
    if (age <= stale_seconds()) return Verdict::Live;
    reason = "not renewed for " + std::to_string(age) + " s";
    return Verdict::Stale;
}

std::string lock_log_path(const std::string& lock_path) {
    return lock_path.substr(0, lock_path.size() - std::strlen(".lock")) + kLockLogName;
}

// Appends one line to the lock log.  Called with the break guard held, so
// that lines from several hosts never interleave even where O_APPEND is not
// atomic across hosts.  A log that cannot be written costs nothing else.
void log_lock_event(const std::string& lock_path, const std::string& event) {
    std::string path = lock_log_path(lock_path);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    struct stat st;
    if (!fd || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    char when[64] = "";
    time_t now = time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm)) strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    std::string line = std::string(when) + "\t" + trimmed(format_lock_holder(current_lock_holder())) + "\t" + event;
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    line += "\n";
    (void)!::write(fd.fd, line.data(), line.size());
}

// The byte-range lock that serialises breakers (and log writers).  Returns
// an invalid fd, with errno set, when it cannot be had: EAGAIN when another
// process holds it and wait is false.
UniqueFd take_break_guard(const std::string& lock_path, bool wait) {
    const std::string guard_path = lock_path + ".break";
    UniqueFd guard(::open(guard_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!guard) return guard;
    struct stat st;
    if (::fstat(guard.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return UniqueFd();
    }
    struct flock range = {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    while (::fcntl(guard.fd, wait ? F_SETLKW : F_SETLK, &range) != 0) {
        if (errno == EINTR) continue;
        if (errno == EACCES) errno = EAGAIN;
        return UniqueFd();
    }
    return guard;
}

std::string describe(const Seen& seen) {
    if (!seen.regular) return "(not a regular file)";
    std::string text = trimmed(seen.text.substr(0, 200));
    return text.empty() ? "(empty)" : text;
}

// Breaks the lock at path when it is stale.  Returns true when the caller
// should try to create the lock again at once (broken, or already gone);
// false when a live holder keeps it or another breaker is at work.
bool break_if_stale(const std::string& path) {
    // Cheap look first, so waiting on a live holder takes no other lock.
    Seen seen;
    std::string reason;
    Verdict verdict = look(path, seen);
    if (verdict == Verdict::Absent) return true;
    if (judge(seen, reason) == Verdict::Live) return false;

    UniqueFd guard = take_break_guard(path, false);
    if (!guard) {
        if (errno == EAGAIN) return false;
        if (errno == EINVAL) fatal_error("unable to create/remove lockfile %s : not a regular file\n", (path + ".break").c_str());
        lock_failure(path + ".break", errno);
    }

    // Under the guard: another breaker may have broken it and a live taker
    // created a new one since the look above, so judge again.
    verdict = look(path, seen);
    if (verdict == Verdict::Absent) return true;
    if (judge(seen, reason) == Verdict::Live) return false;

    // Rename rather than remove: only one rename of the file can succeed, and
    // the renamed file can be checked, and put back if it is not the one
    // judged (its holder renewed it or replaced it in the meantime).
    static unsigned serial = 0;
    const std::string aside = path + ".stale." + current_lock_holder().host + "." +
                              std::to_string(getpid()) + "." + std::to_string(++serial);
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        if (errno == ENOENT) return true;
        lock_failure(path, errno);
    }
    Seen moved;
    look(aside, moved);
    if (!same_file(moved, seen)) {
        bool restored = moved.regular ? ::link(aside.c_str(), path.c_str()) == 0 && ::unlink(aside.c_str()) == 0
                                      : ::rename(aside.c_str(), path.c_str()) == 0;
        log_lock_event(path, std::string(restored ? "put back" : "could not put back") + " a lock that changed while judged: " +
                                 describe(moved) + (restored ? "" : " (left at " + aside + ")"));
        return false;
    }
    // A holder killed between linking and removing its private name leaves
    // that name on the same file.
    if (std::optional<LockHolder> dead = parse_lock_holder(seen.text)) {
        const std::string own = path + "." + host_word(dead->host) + "." + std::to_string(dead->pid);
        struct stat st;
        if (::lstat(own.c_str(), &st) == 0 && st.st_dev == seen.dev && st.st_ino == seen.ino) ::unlink(own.c_str());
    }
    if (S_ISDIR(seen.mode)) {
        ::rmdir(aside.c_str());  // a non-empty one stays aside for the operator
    } else {
        ::unlink(aside.c_str());
    }
    log_lock_event(path, "broke lock " + describe(seen) + ": " + reason);
    return true;
}

// While the lock is held, an interval timer renews the lock file's time
// from a signal handler: no process or thread of its own, and nothing at all
// for the many holds that end before the first renewal is due.  The handler
// only calls futimens, which is async-signal-safe, on the very file created,
// so it can never keep a successor's lock alive.  It is installed with
// SA_RESTART, and the holders' own waits (poll, waitpid, usleep) already
// retry on EINTR.  Forked children inherit no interval timer.
volatile sig_atomic_t renewed_fd = -1;
UniqueFd held_fd;
struct sigaction saved_alarm_action;
bool alarm_installed = false;

void renew_lock_time(int) {
    int saved = errno;
    int fd = renewed_fd;
    if (fd >= 0) ::futimens(fd, nullptr);
    errno = saved;
}

// Starts the renewals of the open lock file fd, which the lock keeps until
// it is released.  Without a timer the lock is held without renewal, and a
// hold longer than the stale bound may be broken from another host.
void start_refresher(UniqueFd fd) {
    held_fd = std::move(fd);
    renewed_fd = held_fd.fd;
    struct sigaction action {};
    action.sa_handler = renew_lock_time;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    alarm_installed = ::sigaction(SIGALRM, &action, &saved_alarm_action) == 0;
    if (!alarm_installed) return;
    struct itimerval every {};
    every.it_interval.tv_sec = static_cast<time_t>(refresh_seconds());
    every.it_value = every.it_interval;
    ::setitimer(ITIMER_REAL, &every, nullptr);
}

void stop_refresher() {
    if (alarm_installed) {
        struct itimerval off {};
        ::setitimer(ITIMER_REAL, &off, nullptr);
        ::sigaction(SIGALRM, &saved_alarm_action, nullptr);
        alarm_installed = false;
    }
    renewed_fd = -1;
    held_fd.reset();
}

// Links own to path.  True when path is now own's file; false with errno
// EEXIST when another file is there.  A link whose reply was lost on a
// network file system fails with EEXIST on its retry although it was made:
// own's link count and path's identity tell.
bool linked_into_place(const std::string& own, const std::string& path) {
    if (::link(own.c_str(), path.c_str()) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat mine, there;
    if (::lstat(own.c_str(), &mine) == 0 && mine.st_nlink == 2 && ::lstat(path.c_str(), &there) == 0 &&
        there.st_dev == mine.st_dev && there.st_ino == mine.st_ino)
        return true;
    errno = EEXIST;
    return false;
}

}  // namespace

std::string format_lock_holder(const LockHolder& holder) {
    std::string line = "host=" + host_word(holder.host) + " pid=" + std::to_string(holder.pid) +
                       " start=" + std::to_string(holder.start);
    if (!holder.boot.empty()) line += " boot=" + host_word(holder.boot);
    return line + "\n";
}

std::optional<LockHolder> parse_lock_holder(std::string_view text) {
    if (text.empty() || text.back() != '\n') return std::nullopt;
    LockHolder holder;
    bool has_host = false, has_pid = false, has_start = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of(" \n", pos);
        std::string_view word = text.substr(pos, end - pos);
        pos = end + 1;
        if (word.empty()) continue;
        size_t eq = word.find('=');
        if (eq == std::string_view::npos || eq == 0 || eq + 1 == word.size()) return std::nullopt;
        std::string_view key = word.substr(0, eq);
        std::string value(word.substr(eq + 1));
        auto number = [&](unsigned long long& out) {
            if (value.find_first_not_of("0123456789") != std::string::npos || value.size() > 19) return false;
            out = std::strtoull(value.c_str(), nullptr, 10);
            return true;
        };
        unsigned long long n = 0;
        if (key == "host") {
            holder.host = value;
            has_host = true;
        } else if (key == "pid") {
            if (!number(n) || n == 0 || n > 0x7fffffff) return std::nullopt;
            holder.pid = static_cast<long>(n);
            has_pid = true;
        } else if (key == "start") {
            if (!number(n)) return std::nullopt;
            holder.start = n;
            has_start = true;
        } else if (key == "boot") {
            holder.boot = value;
        }
        // Other keys belong to later versions and are passed over.
    }
    if (!has_host || !has_pid || !has_start) return std::nullopt;
    return holder;
}

LockHolder current_lock_holder() {
    // Computed once per process, but again after a fork: the pid changes.
    static LockHolder cached;
    if (cached.pid != getpid()) {
        LockHolder me;
        struct utsname names;
        me.host = host_word(::uname(&names) == 0 ? names.nodename : "");
        me.pid = getpid();
        me.start = process_state(me.pid).start;
        me.boot = trimmed(read_small("/proc/sys/kernel/random/boot_id"));
        cached = me;
    }
    return cached;
}

long lock_wait_limit_ms() {
    const char* value = secure_getenv("QUILLFEN_LOCK_TIMEOUT");
    if (!value || !*value) return kDefaultWaitMs;
    char* end = nullptr;
    errno = 0;
    long seconds = std::strtol(value, &end, 10);
    if (errno != 0 || *end != '\0' || seconds < 0 || seconds > kDefaultWaitMs / 1000) return kDefaultWaitMs;
    return seconds * 1000;
}

void forbid_store_writes(bool forbid) { writes_forbidden = forbid; }

void lock_store() {
    if (writes_forbidden) fatal_error("store change attempted in a request that may not change the store\n");
    if (depth > 0) {
        ++depth;
        return;
    }

    const std::string base = base_path();
    check_length(static_cast<long>(base.size()) + 16, kPathSize);
    const std::string path = base + "/.lock";
    const std::string text = format_lock_holder(current_lock_holder());

    const long limit = lock_wait_limit_ms();
    const long start = monotonic_ms();
    std::minstd_rand jitter(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(start));
    long sleep_us = kFirstSleepUs;

    // The lock file appears whole: the holder line is written to a private
    // file first and then linked to ".lock", which fails when ".lock" exists.
    // So no reader ever sees a lock without its holder, and the link is the
    // exclusive create that works on every shared file system.
    const std::string own = base + "/.lock." + current_lock_holder().host + "." + std::to_string(getpid());
    {
        UniqueFd fd(::open(own.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd || !write_all(fd.fd, text) || fd.close_now() != 0) {
            int error = errno;
            ::unlink(own.c_str());
            lock_failure(path, error);
        }
    }

    // The lock takes the private file's time: a waiter keeps it fresh, or a
    // lock taken after a long wait would look abandoned to other hosts the
    // moment it appears.
    long own_touched_ms = monotonic_ms();
    const long touch_every_ms = refresh_seconds() * 1000 / 2;
    for (;;) {
        const long attempt_start_us = monotonic_us();
        if (monotonic_ms() - own_touched_ms >= touch_every_ms) {
            ::utimensat(AT_FDCWD, own.c_str(), nullptr, 0);
            own_touched_ms = monotonic_ms();
        }
        if (linked_into_place(own, path)) {
            // Keep the created file open for its renewals; it is the same
            // file as the private one, which goes now.  Opened by the
            // private name: a process stalled right after the link may find
            // ".lock" broken and taken by another already.
            UniqueFd fd(::open(own.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat st;
            if (!fd || ::fstat(fd.fd, &st) != 0) {
                int error = errno;
                if (same_file(own, path)) ::unlink(path.c_str());
                ::unlink(own.c_str());
                lock_failure(path, error);
            }
            ::unlink(own.c_str());
            held_dev = st.st_dev;
            held_ino = st.st_ino;
            held_text = text;
            start_refresher(std::move(fd));
            depth = 1;
            held_path = path;
            check_lock_fence();
            // The lock has just been obtained: first what a run before us
            // began and could not finish, then what dead runs left.
            complete_interrupted_move();
            remove_dead_leftovers(base);
            return;
        }
        if (errno != EEXIST) {
            int error = errno;
            ::unlink(own.c_str());
            lock_failure(path, error);
        }
        if (break_if_stale(path)) continue;

        if (monotonic_ms() - start >= limit) {
            ::unlink(own.c_str());
            fatal_error("timed out waiting for lockfile %s\n", path.c_str());
        }
        // Sleep between half and all of the current step, so that a crowd
        // of waiters spreads out instead of retrying in step.
        const long floor_us = std::min(kMaxSharedSleepUs, (monotonic_us() - attempt_start_us) * kAttemptCostFactor);
        sleep_us = std::max(sleep_us, floor_us);
        long pause = sleep_us / 2 + static_cast<long>(jitter() % static_cast<unsigned long>(sleep_us / 2 + 1));
        ::usleep(static_cast<useconds_t>(pause));
        sleep_us = std::min(std::max(kMaxSleepUs, floor_us), sleep_us * 3 / 2);
    }
}

void unlock_store() {
    if (depth > 1) {
        --depth;
        return;
    }
    if (depth == 0) return;
    // The index's record of what this holding changed, while still ours.
    flush_store_changes();
    stop_refresher();
    // Remove only the file this process created: if it was broken (judged
    // abandoned while we still held it), the file there now is a successor's.
    // Nothing here is fatal: the web program's fatal routine comes here too.
    struct stat st;
    bool ours = false;
    if (::lstat(held_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == held_dev &&
        st.st_ino == held_ino) {
        UniqueFd fd(::open(held_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        char buf[kMaxLockText];
        ssize_t n = fd ? ::pread(fd.fd, buf, sizeof buf, 0) : -1;
        ours = n > 0 && std::string(buf, static_cast<size_t>(n)) == held_text;
    }
    if (ours) {
        ::unlink(held_path.c_str());
    } else {
        UniqueFd guard = take_break_guard(held_path, true);
        log_lock_event(held_path, "lock broken while held: " + trimmed(held_text));
    }
    held_path.clear();
    held_text.clear();
    depth = 0;
}

int lock_depth() { return depth; }

bool holder_gone(const LockHolder& holder, long age_seconds) {
    const LockHolder& me = current_lock_holder();
    if (holder.host != me.host) return age_seconds > stale_seconds();
    if (!(holder.boot.empty() || me.boot.empty() || holder.boot == me.boot)) return true;
    if (holder.pid == me.pid) return holder.start != me.start;
    ProcessState state = process_state(holder.pid);
    return !state.exists || state.zombie || state.start != holder.start;
}

bool lock_still_ours() {
    if (depth == 0) return false;
    // The open lock file keeps its inode from being reused, so the same
    // device and inode at ".lock" mean the very file this process created.
    struct stat st;
    return ::lstat(held_path.c_str(), &st) == 0 && st.st_dev == held_dev && st.st_ino == held_ino;
}

void check_lock_fence() {
    if (depth == 0 || lock_still_ours()) return;
    fatal_error("lost the store lock %s : it was broken while held\n", held_path.c_str());
}

std::string file_name_host() {
    std::string name = current_lock_holder().host;
    for (char& c : name)
        if (c == '/' || c == '@') c = '_';
    return name;
}

namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The decimal number text is made of, or 0.
long whole_number(std::string_view text) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    return std::strtol(std::string(text).c_str(), nullptr, 10);
}

// A process of this host with that pid is gone (a live pid that now names
// another process keeps the file: that only delays its removal).
bool gone_here(long pid) { return pid > 0 && pid != getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

}  // namespace

void remove_dead_leftovers(const std::string& base) {
    DirPtr dir(::opendir(base.empty() ? "." : base.c_str()));
    if (!dir) return;
    const std::string host = current_lock_holder().host;
    const std::string copy_host = file_name_host();
    const time_t now = time(nullptr);
    UniqueFd guard;
    bool guard_tried = false;
    int removed = 0;
    while (removed < kMaxLeftoversPerTake) {
        struct dirent* entry = ::readdir(dir.get());
        if (!entry) break;
        const std::string_view name = entry->d_name;
        if (name.size() < 6 || name[0] != '.') continue;
        bool dead = false;
        struct stat st;
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        const bool old = st.st_mtime + kLeftoverSeconds < now;
        if (name == ".move.new") {
            // Only a holder of the lock writes it, and this process holds it.
            dead = true;
        } else if (starts_with(name, ".lock.stale.") && std::count(name.begin() + 12, name.end(), '.') >= 2) {
            // ".lock.stale.<host>.<pid>.<serial>", a stale lock set aside.
            // A breaker holds the guard from its rename to its unlink.
            if (!guard_tried) {
                guard = take_break_guard(base + "/.lock", false);
                guard_tried = true;
            }
            dead = static_cast<bool>(guard) || old;
        } else if (starts_with(name, ".lock.")) {
            // ".lock.<host>.<pid>": a taker's private file; a waiter keeps
            // its time fresh.  (".lock.log" and ".lock.break" end in no pid.)
            std::string_view rest = name.substr(6);
            size_t dot = rest.rfind('.');
            long pid = dot == std::string_view::npos ? 0 : whole_number(rest.substr(dot + 1));
            if (pid == 0) continue;
            dead = (rest.substr(0, dot) == host && gone_here(pid)) || old;
        } else if (starts_with(name, ".newmsg.")) {
            // ".newmsg.<pid>.<tag>@<host>": a mail being read, outside the
            // lock; another host's pid says nothing here.
            std::string_view rest = name.substr(8);
            size_t at = rest.find('@');
            bool own_host = at == std::string_view::npos || rest.substr(at + 1) == copy_host;
            dead = (own_host && gone_here(whole_number(rest.substr(0, rest.find('.'))))) || old;
        } else if (starts_with(name, ".autoreplies.")) {
            dead = gone_here(whole_number(name.substr(13))) || old;
        }
        if (dead && ::unlinkat(::dirfd(dir.get()), entry->d_name, 0) == 0) ++removed;
    }
}

}  // namespace qf
