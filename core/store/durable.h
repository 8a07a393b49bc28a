// Durable changes to store files: creating a new file whole or not at all,
// appending a line that can be taken back, renaming without replacing, and
// making a directory's entries survive a crash.  Every function reports
// failure through its result with errno set and leaves nothing half-written;
// the caller decides what a failure means.  The one fatal end is the lock's
// fence: a holder whose lock was broken meanwhile stops before the change
// (check_lock_fence).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/handles.h"

namespace qf {

// Writes all of data to fd, retrying short writes and interrupted calls.
// False with errno set (ENOSPC when the device takes no more).
bool write_all(int fd, std::string_view data);

// Writes size bytes of buffer to fd at offset, retrying short writes and
// interrupted calls; the file position stays where it was.  False with
// errno set (ENOSPC when the device takes no more).
bool write_all_at(int fd, const void* buffer, size_t size, uint64_t offset);

// Reads exactly size bytes of fd at offset into buffer, retrying short
// reads and interrupted calls.  False on an error (errno set) or when the
// file ends first.
bool read_all_at(int fd, void* buffer, size_t size, uint64_t offset);

// Makes the entries of directory path ("" = the current directory) survive
// a crash.  False with errno set when it cannot be opened or synced.
bool sync_directory(const std::string& path);

// The directory part of path ("" when it has no '/').
std::string directory_of(const std::string& path);

// Creates a new file (0644 less the umask) under a name no other process
// holds: prefix, this process's id, '.', eight hex digits, then suffix.
// flags (O_WRONLY or O_RDWR, and any others) join O_CREAT | O_EXCL |
// O_CLOEXEC.  The descriptor, with the name in path; an invalid one with
// errno set when no name could be had.
UniqueFd create_unique_file(const std::string& prefix, const std::string& suffix, int flags, std::string& path);

// How much of a whole-file write must survive a crash.  Every file that
// people wrote or that says where a message is gets Sync::full.  The few
// files the programs keep for themselves sync less on purpose, each for the
// reason given here, so that filing one mail costs no more syncs than it
// must:
enum class Sync {
    // The data, then the name: after a crash the file holds the old content
    // or the new, whole.
    full,
    // The data is synced, the directory is not: after a crash the file holds
    // the old content or the new, whole, never a torn mix.  The filing
    // journal's compaction: the new journal only drops stale records, so
    // losing the rename loses nothing.
    data,
    // Nothing is synced: after a crash the file may hold the old content,
    // the new, or nothing.  The next-number counter (".nextid", a hint: a
    // stale or empty value names a number the probe then finds taken) and
    // the automatic-reply breaker (".autoreplies": forgetting an hour costs
    // at most a few more replies).
    none,
};

// Creates path with exactly data, never replacing an existing file: a
// temporary file beside it is written and synced, renamed to path as
// rename_no_replace does (EEXIST when path exists), and the directory synced.  On any failure
// nothing of it remains.  A caller that holds the store lock may name the
// temporary file (fixed_temp), so that one left by a killed run is found
// and replaced instead of piling up.
bool create_file_durably(const std::string& path, std::string_view data, const std::string* fixed_temp = nullptr);

// Gives path exactly data, replacing its old content in one step: a
// temporary file beside it is written, renamed over path, and synced as
// sync says.  On failure path keeps its old content and no temporary file
// remains.  fixed_temp as for create_file_durably.  The new file's mode is
// 0644 less the umask, whatever the old file's was.
bool replace_file(const std::string& path, std::string_view data, Sync sync, const std::string* fixed_temp = nullptr);

// replace_file with every step synced.
bool replace_file_durably(const std::string& path, std::string_view data);

// Saves text typed into a form as the whole of path: carriage returns are
// dropped (browsers send CR LF), then it is replaced durably.  False with
// errno set when it could not be saved, the old content then staying;
// never fatal, the caller says what failed.
bool save_file(const std::string& path, std::string_view text);

// Renames from to to unless to exists (EEXIST); never replaces a file.
// Falls back to link and unlink where the file system lacks a no-replace
// rename (FUSE, the NFS client); a run killed between the two leaves both
// names on one file (see same_file), and from is left as it was when it
// cannot be unlinked.  Syncs neither directory.
bool rename_no_replace(const std::string& from, const std::string& to);

// True when both paths name one file (device and inode); false when either
// is missing.
bool same_file(const std::string& a, const std::string& b);

// Removes path (absent counts as removed) and syncs its directory.
bool remove_durably(const std::string& path);

// What an append changed, so that it can be taken back.
struct AppendMark {
    std::string path;
    off_t old_size = 0;
    bool created = false;  // the file did not exist before
    bool done = false;
};

// Appends text to path (created 0644 when missing) and syncs it (and the
// directory when the file was created).  On failure the file is cut back
// to what it held (or removed when the append created it) and opened tells
// whether it could be opened at all.
bool append_durably(const std::string& path, std::string_view text, AppendMark& mark, bool* opened = nullptr);

// append_durably without the syncs: the text is appended whole or not at
// all, but a crash may lose it.  For records whose loss harms no one (who
// connected when), where a sync on every page would cost more than they
// are worth.
bool append_unsynced(const std::string& path, std::string_view text, AppendMark& mark, bool* opened = nullptr);

// Takes back one line appended earlier to path, when other lines may have
// been appended after it (so cutting the file back would lose them): the
// line is looked for where it was appended (at, as the AppendMark gave it)
// and else from the end, and the file is rewritten without it (as
// replace_file_durably).  True when the line is gone or was never there.
// The caller holds the store lock.
bool remove_appended_line(const std::string& path, off_t at, std::string_view line);

// Takes a successful append back: the file is cut to its old size, or
// removed when the append created it.  True when nothing of it remains.
bool undo_append(AppendMark& mark);

}  // namespace qf
