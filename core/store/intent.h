// Moves of a message with all its files from one store directory to
// another, whole or not at all.  Before the first rename an intent record
// (".move" in the base directory) names the directories, the files and the
// audit line of the move; it is synced, and removed after the last rename.
// Whoever takes the store lock next (web program or intake) completes a
// move that was cut short.  A move never replaces a file.
#pragma once

#include <string>
#include <vector>

namespace qf {

struct MovePlan {
    std::string from;                // store directory, relative to the base
    std::string to;                  // store directory, relative to the base
    std::string audit_entry;         // the audit line of the move, without its line end
    std::vector<std::string> names;  // the files that move: the message first
};

// The files of message id in directory dir (a path the caller may open):
// the message, its audit trail (present or not), its notes, private mark
// and notification list where present, then replies and followups 1, 2, ... up to the first gap.
// Empty when the message itself is missing.
std::vector<std::string> message_file_names(const std::string& dir, const std::string& id);

// The intent record's path.
std::string move_intent_path();

// Writes and syncs the intent record.  False with errno set when it cannot
// be stored (then nothing of it remains); directory names with a line end
// are refused with EINVAL.
bool record_move(const MovePlan& plan);

// Renames every file of the plan that is still in from into to; a private
// mark is made in to before the first file and leaves from after the last,
// so no directory shows the report without it.  On failure the files
// already renamed go back; false with errno set, and rolled_back tells
// whether the report is whole in from again.  A holder whose lock was
// broken meanwhile stops at its next step (fatal, check_lock_fence),
// with no roll-back: the new holder completes the move.
bool carry_out_move(const MovePlan& plan, bool& rolled_back);

// Removes the intent record and syncs the base directory.
bool forget_move();

// Completes a move cut short, if the intent record says there is one: the
// remaining files are renamed in the same order as carry_out_move (a
// source name that shares its file with the target name, left by a
// link-and-unlink rename, is removed; another file of a name taken in the
// target stays where it is), the audit line is added when the trail lacks
// it, and the record goes.
// Called with the store lock held, right after it is taken.  Never fatal: a
// move that cannot be completed now is left for the next holder, with a
// line on standard error.
void complete_interrupted_move();

}  // namespace qf
