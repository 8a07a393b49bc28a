// The message store: the base path, the naming rules for message numbers and
// user names, reading store files, message headers, reply and followup
// counts, the store-wide message search, get_info and the user-to-address
// lookup.  Names that reach a path are checked by valid_id / valid_user here
// or by the caller; missing files are never errors here, the caller decides.
// Writing lives in durable.cpp, the lock in lock.cpp.
#include "core/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <map>

#include "core/base/config.h"
#include "core/base/escape.h"
#include "core/base/fatal.h"
#include "core/base/handles.h"
#include "core/base/names.h"
#include "core/base/request.h"
#include "core/base/text.h"
#include "core/mail/mime.h"

namespace qf {

bool root_changed = false;

namespace {

// Historical buffer sizes; exceeding them stays fatal ("buffer overflow").
constexpr long kBasePathSize = 1024;
constexpr long kSmallPathSize = 100;
constexpr long kPathSize = 1000;

// Longest message number and user-name spans.
constexpr size_t kMaxIdLength = 10;
constexpr size_t kMinUserLength = 2;
constexpr size_t kMaxUserLength = 30;

// Replies and followups are numbered 1..kMaxReplies at most.
constexpr int kMaxReplies = 999;

// The "users" file as loaded by user_email; kept once loaded.
std::optional<NameList> users_cache;
// Each user's address as read from that user's preferences file (lower-cased
// name; "" for none), so a process reads each file once.
std::map<std::string, std::string> email_cache;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// dir + "/" + name, without doubling the separator of the root directory.
std::string join_path(const std::string& dir, const std::string& name) {
    if (dir == "/") return "/" + name;
    return dir + "/" + name;
}

}  // namespace

std::string base_path() {
    std::string result;
    const std::string* chroot_dir = cfg_chroot_directory();
    if (!root_changed && has_value(chroot_dir)) result = *chroot_dir;
    result += or_empty(cfg_base_directory());
    check_length(static_cast<long>(result.size()) + 10, kBasePathSize);
    if (!result.empty() && result.back() == '/') result.pop_back();
    return result;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool file_exists(const std::string& path, struct stat* st) {
    struct stat local;
    if (::stat(path.c_str(), &local) != 0) return false;
    if (st) *st = local;
    return true;
}

bool valid_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxIdLength) return false;
    for (char c : id)
        if (!is_digit(c)) return false;
    return true;
}

bool valid_user(std::string_view name) {
    if (name.size() < kMinUserLength || name.size() > kMaxUserLength) return false;
    for (char c : name)
        if (!is_alnum(c)) return false;
    return true;
}

bool valid_id_name(const std::string& id) { return valid_id(id); }
bool valid_user_name(const std::string& name) { return valid_user(name); }
bool is_directory_name(const std::string& path) { return is_directory(path); }

std::optional<std::string> load_file(const std::string& path, struct stat* st, size_t limit) {
    // Never waits on a FIFO or reads a device: only a regular file counts.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat local;
    if (::fstat(fd.fd, &local) != 0 || !S_ISREG(local.st_mode)) return std::nullopt;
    if (st) *st = local;

    size_t size = local.st_size > 0 ? static_cast<size_t>(local.st_size) : 0;
    size_t want = (limit == 0 || limit > size) ? size : limit;
    std::string text(want, '\0');
    // A file that grows or shrinks while we read gives what was there; a
    // short read is not an error.
    size_t got = 0;
    while (got < want) {
        ssize_t n = ::read(fd.fd, &text[got], want - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got == 0) return std::nullopt;
    text.resize(got);
    return text;
}

std::optional<std::string> load_companion(const std::string& id, const char* suffix) {
    check_length(static_cast<long>(id.size() + std::strlen(suffix)) + 10, kSmallPathSize);
    return load_file(id + "." + suffix);
}

std::optional<std::string> get_header(std::string_view text, std::string_view name, bool html_quote) {
    size_t line = 0;
    while (line <= text.size()) {
        if (text.size() - line >= name.size() && equals_ignore_case(text.substr(line, name.size()), name)) {
            size_t start = line + name.size();
            while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
            size_t end = text.find_first_of("\n\r", start);
            // An unterminated last line may be a header cut short by a limit.
            if (end == std::string_view::npos) return std::nullopt;
            while (end > start && is_space(text[end - 1])) --end;
            std::string_view value = text.substr(start, end - start);
            if (html_quote) return html_escape(value);
            return std::string(value);
        }
        size_t nl = text.find('\n', line);
        if (nl == std::string_view::npos) break;
        line = nl + 1;
    }
    return std::nullopt;
}

std::string extract_address(std::string_view text) {
    if (text.size() >= 100) return std::string(text);

    // The address between the last opener before the first closer that
    // follows an opener: "Name <a@b>" and its HTML-quoted form.
    auto bracketed = [&](std::string_view open, std::string_view close) -> std::optional<std::string> {
        size_t first_open = text.find(open);
        if (first_open == std::string_view::npos) return std::nullopt;
        size_t first_close = text.find(close, first_open + open.size());
        if (first_close == std::string_view::npos) return std::nullopt;
        size_t last_open = text.rfind(open, first_close - open.size());
        size_t start = last_open + open.size();
        return std::string(text.substr(start, first_close - start));
    };
    if (auto a = bracketed("&lt;", "&gt;")) return *a;
    if (auto a = bracketed("<", ">")) return *a;

    size_t at = text.find('@');
    if (at != std::string_view::npos) {
        size_t start = at;
        while (start > 0 && !is_space(text[start - 1])) --start;
        size_t end = at;
        while (end < text.size() && !is_space(text[end])) ++end;
        return std::string(text.substr(start, end - start));
    }

    size_t start = 0;
    while (start < text.size() && is_space(text[start])) ++start;
    size_t end = start;
    while (end < text.size() && !is_space(text[end])) ++end;
    return std::string(text.substr(start, end - start));
}

namespace {

int count_numbered(const std::string& id, const char* kind, time_t* last) {
    if (last) *last = 0;
    int found = 0;
    for (int k = 1; k <= kMaxReplies; ++k) {
        struct stat st;
        if (!file_exists(format_text("%s.%s.%d", id.c_str(), kind, k), &st)) break;
        found = k;
        if (last) *last = st.st_mtime;
    }
    return found;
}

}  // namespace

int count_replies(const std::string& id, time_t* last) {
    check_length(static_cast<long>(id.size()) + 20, kSmallPathSize);
    return count_numbered(id, "reply", last);
}

int count_followups(const std::string& id, time_t* last) {
    check_length(static_cast<long>(id.size()) + 30, kPathSize);
    return count_numbered(id, "followup", last);
}

namespace {

// find_message in directory and, in name order, its subdirectories.  Only
// subdirectories are wanted from a listing: a directory below the top whose
// link count shows it has none is not read (a directory of a million
// reports would cost a pass over its entries), and the entries' types spare
// a stat for each name that is plainly no directory.  File systems that do
// not count links (count 1) are read.
std::optional<std::string> find_message_below(const std::string& directory, const std::string& id, bool top) {
    std::string here = join_path(directory, id);
    if (file_exists(here)) return here;
    struct stat st;
    if (!top && ::stat(directory.c_str(), &st) == 0 && st.st_nlink == 2) return std::nullopt;
    DirPtr dir(::opendir(directory.c_str()));
    if (!dir) return std::nullopt;
    NameList subdirectories;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (entry->d_name[0] == '.') continue;
        bool maybe = entry->d_type == DT_DIR || entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN;
        if (maybe && is_directory(join_path(directory, entry->d_name))) subdirectories.emplace_back(entry->d_name);
    }
    dir.reset();
    sort_names(subdirectories);
    for (const std::string& name : subdirectories)
        if (auto found = find_message_below(join_path(directory, name), id, false)) return found;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> find_message(const std::string& directory, const std::string& id) {
    // The number becomes part of a path: anything but digits (a '/' or "..")
    // could reach outside the store.
    if (!valid_id(id)) return std::nullopt;
    return find_message_below(directory, id, true);
}

namespace {

// Where the header block of text ends (the blank line that follows it), or
// npos when text holds no blank line.
size_t header_block_end(std::string_view text) {
    if (!text.empty() && (text[0] == '\n' || (text[0] == '\r' && text.size() > 1 && text[1] == '\n'))) return 0;
    size_t lf = text.find("\n\n");
    size_t crlf = text.find("\n\r\n");
    return std::min(lf, crlf);
}

// The whole header block of the file at path, of which loaded holds the
// first bytes (read with a size limit): read on from there until the blank
// line or the end of the file, however long the block is.
std::string whole_header_block(const std::string& path, std::string_view loaded) {
    size_t end = header_block_end(loaded);
    if (end != std::string_view::npos) return std::string(loaded.substr(0, end + 1));
    std::string header(loaded);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return header;
    char buffer[65536];
    off_t offset = static_cast<off_t>(header.size());
    for (;;) {
        ssize_t n = ::pread(fd.fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Look again a little before the new bytes: the blank line may
        // straddle two reads.
        size_t from = header.size() > 3 ? header.size() - 3 : 0;
        header.append(buffer, static_cast<size_t>(n));
        offset += n;
        end = from == 0 ? header_block_end(header)
                        : std::min(header.find("\n\n", from), header.find("\n\r\n", from));
        if (end != std::string::npos) {
            header.resize(end + 1);
            break;
        }
    }
    return header;
}

// True when a Subject field of the header block, with its continuation
// lines, contains "PRIVATE", as written or with its encoded words decoded
// (the listing shows the decoded Subject, so both must hide the mail).
bool subject_says_private(std::string_view header) {
    size_t line = 0;
    bool in_subject = false;
    std::string subject;  // the Subject fields' lines, unfolded
    while (line < header.size()) {
        size_t nl = header.find('\n', line);
        std::string_view text = header.substr(line, nl == std::string_view::npos ? std::string_view::npos : nl - line);
        bool continuation = !text.empty() && (text[0] == ' ' || text[0] == '\t');
        if (!continuation) in_subject = text.size() >= 8 && equals_ignore_case(text.substr(0, 8), "Subject:");
        if (in_subject && text.find("PRIVATE") != std::string_view::npos) return true;
        if (in_subject) {
            std::string_view value = continuation ? text : text.substr(8);
            if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
            subject.append(value);
        }
        if (nl == std::string_view::npos) break;
        line = nl + 1;
    }
    return subject.find("=?") != std::string::npos &&
           decode_header_words(subject).find("PRIVATE") != std::string::npos;
}

// The privacy test of the message file at path of which loaded holds the
// first bytes and which is size bytes long.  The usual header block ends
// within loaded and is looked at in place.
bool header_says_private(const std::string& path, std::string_view loaded, off_t size) {
    size_t end = header_block_end(loaded);
    if (end != std::string_view::npos) return subject_says_private(loaded.substr(0, end + 1));
    if (static_cast<off_t>(loaded.size()) >= size) return subject_says_private(loaded);
    return subject_says_private(whole_header_block(path, loaded));
}

}  // namespace

bool message_is_private(const std::string& path) {
    if (file_exists(path + ".private")) return true;
    return subject_says_private(whole_header_block(path, std::string_view()));
}

bool get_info(const std::string& id, MessageInfo& info, size_t max_bytes, Audience audience) {
    info = MessageInfo{};
    if (!valid_id(id)) return false;

    if (file_exists(id + ".private")) {
        if (audience == Audience::guest) return false;
        info.is_private = true;
    }

    struct stat st;
    std::optional<std::string> text = load_file(id, &st, max_bytes);
    if (!text) return false;

    // From and Subject as people wrote them: encoded words decoded.
    std::optional<std::string> from = get_display_header(*text, "From:");
    std::optional<std::string> subject = get_display_header(*text, "Subject:");
    // A decoded name must not change the address a reply goes to: where it
    // would, the header shows as written.
    if (from) {
        std::optional<std::string> raw = get_header(*text, "From:", false);
        if (raw && extract_address(*raw) != extract_address(*from)) from = raw;
    }
    if (from) from = html_escape(*from);
    if (subject) subject = html_escape(*subject);
    std::optional<std::string> date = get_header(*text, "Date:", true);

    // Privacy is decided on the whole header block, never on the part the
    // size limit let in: long trace and signature fields come first.
    if ((subject && subject->find("PRIVATE") != std::string::npos) ||
        header_says_private(id, *text, st.st_size)) {
        if (audience == Audience::guest) return false;
        info.is_private = true;
    }

    info.size = static_cast<long>(st.st_size);
    info.text = std::move(*text);
    info.subject = (subject && !subject->empty()) ? std::move(*subject) : "none";
    info.from = (from && !from->empty()) ? std::move(*from) : "unknown";
    info.date = (date && !date->empty()) ? std::move(*date) : "unknown";
    info.valid = true;
    return true;
}

std::string user_email(const std::string& name) {
    // Anything that is not a user name is taken to be an address already.
    if (!valid_user(name)) return name;

    check_length(static_cast<long>(name.size()) + 10, kSmallPathSize);
    const std::string variable = name + "_email";
    // Only the user's own preferences file names the user's address.  A
    // request could carry a variable of the same name; trusting it would let
    // a crafted link send mail meant for a user to any address.
    if (auto known = email_cache.find(lowercased(name)); known != email_cache.end())
        return known->second.empty() ? name : known->second;

    if (!users_cache) {
        std::string base = base_path();
        check_length(static_cast<long>(base.size()) + 10, kPathSize);
        users_cache = load_lines(base + "/users", valid_user_name);
        if (!users_cache) return name;
    }

    const std::string* entry = nullptr;
    for (const std::string& user : *users_cache) {
        if (equals_ignore_case(user, name)) {
            entry = &user;
            break;
        }
    }
    if (!entry) return name;

    std::string prefs_path = base_path() + "/" + *entry + ".prefs";
    FilePtr prefs(std::fopen(prefs_path.c_str(), "re"));
    if (!prefs) return name;
    // Loaded under the name as a prefix so that another user's settings never
    // shadow this request's own variables; only the entries this load added
    // are read back.
    const int first = cgi_var_count();
    load_cgi_vars(prefs.get(), name.c_str());
    prefs.reset();

    std::string email;
    std::string loaded_name;
    for (int i = first; i < cgi_var_count(); ++i) {
        const std::string* value = cgi_var_at(i, &loaded_name);
        if (value && loaded_name == variable) {
            email = *value;
            break;
        }
    }
    email_cache[lowercased(name)] = email;
    return email.empty() ? name : email;
}

void reset_store_caches() {
    users_cache.reset();
    email_cache.clear();
}

}  // namespace qf
