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

// True while this process holds the lock and ".lock" is still the file it
// created: one lstat, cheap enough to ask before every change.
bool lock_still_ours();

// The fence, asked before each step that changes the store: when this
// process holds the lock but another process has broken it (this one was
// frozen or stalled past the stale bound), the run stops at once, with no
// roll-back and no further write; the new holder completes what was begun.
// Fatal: "lost the store lock %s : it was broken while held\n".  Does
// nothing when the lock is not held.
void check_lock_fence();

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

// Whether a process named as a holder is provably gone: on this host, its
// process has ended or its pid is another's (or the host has restarted);
// on another host, nothing is known but time, so age_seconds (how long it
// has been silent) must pass the stale bound.
bool holder_gone(const LockHolder& holder, long age_seconds);

// This host's name as the private files of runs end with it: the holder's
// host word with '/' and '@' replaced.
std::string file_name_host();

// The log of broken locks, one line each, in the base directory.
constexpr const char* kLockLogName = ".lock.log";

// Private files that runs leave in the base directory for a moment, and a
// killed run for ever: the lock taker's ".lock.<host>.<pid>", a breaker's
// ".lock.stale.*", the intake's ".newmsg.<pid>.<tag>@<host>" and
// ".autoreplies.<pid>", and the move record's ".move.new".  A file whose
// writer is provably gone (its pid is dead on this host, no breaker is at
// work, no other holder exists) or that is older than any wait is removed.
// Called by each new holder of the lock; reads the base directory once and
// removes at most kMaxLeftoversPerTake files.
constexpr int kMaxLeftoversPerTake = 100;
constexpr long kLeftoverSeconds = 24 * 60 * 60;
void remove_dead_leftovers(const std::string& base);

}  // namespace qf
