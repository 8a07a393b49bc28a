// The store lock: the file ".lock" in the base directory, created
// exclusively and holding the holder's process id (4 bytes, machine order).
// Calls nest within a process.  A lock whose holder is gone is broken at
// once; a live holder's lock is never broken.  Waiting polls with short,
// growing, jittered sleeps and is bounded.
#pragma once

namespace qf {

// Takes the lock (or counts one more level).  Does nothing for guests.
// Fatal: "unable to create/remove lockfile %s : %s\n", and
// "timed out waiting for lockfile %s\n" when the bounded wait runs out.
void lock_store();

// Releases one level; removes ".lock" when the last level goes.  Does
// nothing for guests or when the lock is not held.
void unlock_store();

// How many levels this process holds.
int lock_depth();

// The bound on waiting, in milliseconds (default about 5 minutes; the
// environment variable QUILLFEN_LOCK_TIMEOUT, in seconds, shortens it for
// tests).
long lock_wait_limit_ms();

}  // namespace qf
