// Durable changes to store files: creating a new file whole or not at all,
// appending a line that can be taken back, renaming without replacing, and
// making a directory's entries survive a crash.  Every function reports
// failure through its result with errno set and leaves nothing half-written;
// the caller decides what a failure means.  The one fatal end is the lock's
// fence: a holder whose lock was broken meanwhile stops before the change
// (check_lock_fence).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace qf {

// Writes all of data to fd, retrying short writes and interrupted calls.
// False with errno set (ENOSPC when the device takes no more).
bool write_all(int fd, std::string_view data);

// Makes the entries of directory path ("" = the current directory) survive
// a crash.  False with errno set when it cannot be opened or synced.
bool sync_directory(const std::string& path);

// The directory part of path ("" when it has no '/').
std::string directory_of(const std::string& path);

// Creates path with exactly data, never replacing an existing file: a
// temporary file beside it is written and synced, linked to path (EEXIST
// when path exists), removed, and the directory synced.  On any failure
// nothing of it remains.  A caller that holds the store lock may name the
// temporary file (fixed_temp), so that one left by a killed run is found
// and replaced instead of piling up.
bool create_file_durably(const std::string& path, std::string_view data, const std::string* fixed_temp = nullptr);

// Gives path exactly data, replacing its old content in one step: a
// temporary file beside it is written and synced, renamed over path, and the
// directory synced.  On failure path keeps its old content and no temporary
// file remains.
bool replace_file_durably(const std::string& path, std::string_view data);

// Renames from to to unless to exists (EEXIST); never replaces a file.
// Falls back to link and unlink where the file system lacks a no-replace
// rename (FUSE, the NFS client); a run killed between the two leaves both
// names on one file (see same_file).  Syncs neither directory.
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
