// The store lock: the file ".lock" in the base directory, created
// exclusively and naming its holder by host name, process id, the process's
// start time and the host's boot id, so that it can be judged from any host
// that shares the store.  Calls nest within a process.  A holder on this host
// is judged by its process: gone or replaced means stale at once, alive means
// never broken.  A holder on another host is judged by the lock's age: it
// renews the lock's time while it holds it, and a lock older than the stale
// bound counts as abandoned.  Waiting polls with short, growing, jittered
// sleeps and is bounded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qf {

// Takes the lock (or counts one more level).  Fatal: "unable to create/remove lockfile %s : %s\n", and
// "timed out waiting for lockfile %s\n" when the bounded wait runs out.
// While the lock is held an interval timer (SIGALRM, SA_RESTART) renews the
// lock file's time every "lock refresh seconds"; the holder must leave
// SIGALRM and ITIMER_REAL to it meanwhile.  Fatal as well, before anything
// else, once store writes are forbidden: "store change attempted in a
// request that may not change the store\n".
void lock_store();

// Every change to the store takes the lock: from now on taking it is a bug
// that ends the process (for the web program, a guest's request, which runs
// as a user that may not write the store).  false lifts it again, for tests.
void forbid_store_writes(bool forbid = true);

// Releases one level; removes ".lock" when the last level goes, unless the
// file there is no longer the one this process created (its lock was broken
// meanwhile: that is logged, and the other holder's file is left alone).
// Does nothing when the lock is not held.
void unlock_store();

// How many levels this process holds.
int lock_depth();

// The bound on waiting, in milliseconds (default about 5 minutes; the
// environment variable QUILLFEN_LOCK_TIMEOUT, in seconds, shortens it for
// tests).
long lock_wait_limit_ms();

// Who holds a lock, as the lock file names it.
struct LockHolder {
    std::string host;
    long pid = 0;
    unsigned long long start = 0;  // the process's start time, in clock ticks after boot
    std::string boot;              // the host's boot id; empty when unknown
};

// The text a lock file holds for holder: one line of "key=value" words.
std::string format_lock_holder(const LockHolder& holder);

// Reads a lock file's text; nullopt when it is not a whole holder line.
std::optional<LockHolder> parse_lock_holder(std::string_view text);

// This process as a lock holder.
LockHolder current_lock_holder();

// The log of broken locks, one line each, in the base directory.
constexpr const char* kLockLogName = ".lock.log";

}  // namespace qf
