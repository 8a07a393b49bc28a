// The message store: the layout under the base directory, the naming rules
// for messages and users, and the operations that read messages and their
// companion files.  Operations on one message take its bare number and work
// in the current directory (the caller changes into the message's directory
// first).  Missing and empty files are not errors here: results are nullopt
// or false and the caller decides.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace qf {

// Set by the web program once its change-root step is done.
extern bool root_changed;

// The base directory as this process reaches it (chroot prefix while the root
// has not been changed), without a trailing '/'.  Fatal through check_length
// when longer than 1014 bytes.
std::string base_path();

bool is_directory(const std::string& path);
// True when the path can be examined (any kind); fills st when given.
bool file_exists(const std::string& path, struct stat* st = nullptr);

// 1 to 10 decimal digits.
bool valid_id(std::string_view id);
// 2 to 30 letters or digits.
bool valid_user(std::string_view name);
// Filters for load_name_list / load_lines.
bool valid_id_name(const std::string& id);
bool valid_user_name(const std::string& name);
bool is_directory_name(const std::string& path);

// The file's bytes (at most limit bytes, 0 = all); nullopt when missing,
// unreadable or empty.  st receives the file's status when given.
std::optional<std::string> load_file(const std::string& path, struct stat* st = nullptr, size_t limit = 0);

// The whole "<id>.<suffix>" file, or nullopt.
std::optional<std::string> load_companion(const std::string& id, const char* suffix);

// The value of the first line (anywhere in text) that starts with name,
// ignoring case; trailing white space dropped; html_escape'd when html_quote.
// nullopt when absent or on an unterminated last line.
std::optional<std::string> get_header(std::string_view text, std::string_view name, bool html_quote);

// The bare address of a header value (raw or HTML-quoted) or a plain address.
std::string extract_address(std::string_view text);

// Number of "<id>.reply.<k>" (".followup.") files from k=1 up to the first
// gap; last receives the modification time of the last one (0 when none).
int count_replies(const std::string& id, time_t* last = nullptr);
int count_followups(const std::string& id, time_t* last = nullptr);

// Path of message id in directory or, depth first in sorted order, below it.
std::optional<std::string> find_message(const std::string& directory, const std::string& id);

struct MessageInfo {
    long size = 0;          // the whole file's size, even when text holds less
    bool valid = false;
    bool is_private = false;
    std::string from;       // HTML-quoted; "unknown" when missing or empty
    std::string subject;    // HTML-quoted; "none" when missing or empty
    std::string date;       // HTML-quoted; "unknown" when missing or empty
    std::string text;       // the message as loaded (at most max_bytes)
};

// True when the message file at path is private: its ".private" mark
// exists, or a Subject field of its header block (read whole, however long)
// contains "PRIVATE".  The one rule behind every guest check.
bool message_is_private(const std::string& path);

// Whom a message is read for: a guest never sees a private one.
enum class Audience { staff, guest };

// Fills info for message id in the current directory (at most max_bytes of
// its text, 0 = all).  False for an invalid number, a missing or empty file,
// or a private message read for a guest (decided as message_is_private
// does, whatever max_bytes is).
bool get_info(const std::string& id, MessageInfo& info, size_t max_bytes, Audience audience);

// The address to send to for a user name (from "<name>_email" request
// variables or the user's preferences file), or name unchanged.
std::string user_email(const std::string& name);

// Forgets the cached users list (for tests).
void reset_store_caches();

}  // namespace qf
