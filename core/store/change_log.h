// The record of changes: the file ".changes" in the base directory, to
// which both programs append, under the store lock, one line for each
// report they changed, so that a full-text index kept outside the store
// (on any host sharing it) can catch up by reading only what was added
// since it last looked.  The record is a hint, never the truth: the index
// also compares each directory's modification time with the one the
// record's lines promise, and rescans a directory whose time it cannot
// explain (a hand edit, a run killed before it wrote its line).
//
// Format: a first line "quillfen changes 1 <random hex>\n" (the hex tells
// one record from a recreated one), then one line per change:
//   "<directory>\t<id>\t<before>\t<after>\n"
// directory relative to the base directory, id the message number ("-"
// when only the directory changed), before and after the directory's
// modification time ("<seconds>.<nanoseconds>", "0" when it did not exist)
// when this process first noted it while holding the lock, and when it let
// the lock go.  Lines are written whole in one append; a line torn by a
// crash is ended by the next writer and skipped by readers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

constexpr const char* kChangeLogName = ".changes";

// Notes, while the store lock is held (or about to be changed under it),
// that report id of directory (relative to the base directory; a leading
// "./" is ignored) changes or changed; id empty when only the directory's
// entries change (an audit trail created).  Call it before the change: the
// first note of a directory in a lock holding takes its time "before".
// Does nothing for names a line cannot carry.
void note_store_change(std::string_view directory, std::string_view id);

// Appends the lines of the changes noted and forgets them; called when the
// store lock is let go (unlock_store).  Failures are silent: the index
// notices the directory's new time and rescans it.
void flush_store_changes();

// Whether a line can carry directory and a reader trust it: no tab, line
// end or control byte, no ".." part, not absolute.
bool recordable_directory(std::string_view directory);

// A file time as the record writes it.
std::string change_log_time(long long seconds, long nanoseconds);

// Reading the record: its lines from an offset on.
struct ChangeLine {
    std::string directory, id;  // id empty for "-"
    std::string before, after;
    long long offset = 0;       // where the line begins
};

struct ChangeRecord {
    bool exists = false;
    std::string id;         // the header's random hex
    long long end = 0;      // the offset after the last whole line read
    bool complete = true;   // false when max_bytes stopped the reading
    std::vector<ChangeLine> lines;
};

// max_bytes that reads the record to its end, however long.
constexpr size_t kWholeChangeRecord = static_cast<size_t>(-1);

// The whole lines of the record in the base directory from offset on (from
// its first line when offset is before it), reading at most max_bytes.
// Torn lines and lines naming no directory a reader can trust are skipped.
// max_bytes 0 reads the header alone (exists and id; end is where the lines
// from offset would begin).  exists false when there is no record or its
// header is not one.
ChangeRecord read_change_record(const std::string& base, long long offset, size_t max_bytes);

}  // namespace qf
