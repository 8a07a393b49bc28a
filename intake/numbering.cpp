// Numbering new messages.  ".nextid" holds the next number, but it is only
// a hint: an operator may reset it, restore an old copy or put messages in
// by hand, and two messages of one number in different directories would
// be one report to every reader.  So a number is used only once it is
// proven free in every directory of the store.
//
// Proving that by looking the name up in each directory costs a directory
// lookup per directory, and in a store of many big directories that is
// most of filing a mail.  So the runs keep ".numbers": for each directory,
// its modification time and a bound on the numbers it holds, as they stood
// at a point of the record of changes.  A directory whose changes since
// then are all in the record (each line's time "before" the previous one's
// "after", ending at its time now) holds no number beyond its bound and the
// ids those lines name, since every change the programs make names the
// report it adds or moves.  Any other change (a hand edit, a run killed
// before its line) shows as a time the record cannot explain, and that
// directory alone is read again.  Only a directory whose bound reaches the
// counter is probed by name.  The file is a cache: lost, torn, stale or
// foreign, it costs one reading of the directories, never a wrong number.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/handles.h"
#include "core/base/text.h"
#include "core/store/change_log.h"
#include "core/store/durable.h"
#include "core/store/lock.h"
#include "core/store/store.h"
#include "intake/intake.h"

namespace qf {
namespace {

constexpr const char* kNextId = ".nextid";
constexpr const char* kNextIdTemp = ".nextid.new";
constexpr const char* kNumbersName = ".numbers";
constexpr size_t kMaxDigits = 10;  // a message number's longest name
constexpr long kMaxNumber = 9999999999L;
constexpr int kMaxDepth = 32;

// The number a directory entry's name stands for, or 0 when it names no
// message (not all digits, or longer than any message number).
long entry_number(std::string_view name) {
    if (name.empty() || name.size() > kMaxDigits) return 0;
    long value = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool entry_is_directory(DIR* dir, const struct dirent* entry) {
    if (entry->d_type == DT_DIR) return true;
    if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_LNK) return false;
    struct stat st;
    return ::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// What the store knows about numbers: whether any directory holds a file
// of the wanted name, the highest message number anywhere and, when asked
// for, every number in use.
struct NumberScan {
    bool in_use = false;
    long highest = 0;
    bool collect = false;
    std::vector<long> used;
};

// One pass over the store's directories (names beginning with "." are not
// part of it), reading entries without examining files.  Only needed when
// the counter's number is found taken.
void scan_numbers(int dir_fd, const std::string& wanted, NumberScan& scan, int depth) {
    DirPtr dir(::fdopendir(dir_fd));
    if (!dir) {
        ::close(dir_fd);
        return;
    }
    while (struct dirent* entry = ::readdir(dir.get())) {
        const char* name = entry->d_name;
        if (name[0] == '.') continue;
        if (long value = entry_number(name)) {
            if (wanted == name) scan.in_use = true;
            if (value > scan.highest) scan.highest = value;
            if (scan.collect) scan.used.push_back(value);
        }
        if (depth < kMaxDepth && entry_is_directory(dir.get(), entry)) {
            int sub = ::openat(::dirfd(dir.get()), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (sub >= 0) scan_numbers(sub, wanted, scan, depth + 1);
        }
    }
}

// One directory of the store as this run found it.
struct StoreDirectory {
    std::string path;   // relative to the base directory, "." for the base
    std::string time;   // modification time before it was read, "" when unknown
    bool known = false; // bound holds every number in it
    long bound = 0;     // no message number in it is higher
};

// Reads directory d's entries for the highest number among them, and
// (when subdirectories is given) its subdirectories.
void read_directory(StoreDirectory& d, std::vector<std::string>* subdirectories) {
    DirPtr dir(::opendir(d.path.c_str()));
    if (!dir) return;  // gone meanwhile, or unreadable: probed by name
    long highest = 0;
    while (struct dirent* entry = ::readdir(dir.get())) {
        if (entry->d_name[0] == '.') continue;
        highest = std::max(highest, entry_number(entry->d_name));
        if (subdirectories && entry_is_directory(dir.get(), entry))
            subdirectories->push_back(d.path == "." ? std::string(entry->d_name) : d.path + "/" + entry->d_name);
    }
    d.known = true;
    d.bound = highest;
}

// Every directory of the store, the base first, each with its time.  A
// directory whose link count shows no subdirectories is not read here: in
// a store of many messages that spares reading the big directories entry
// by entry.  File systems that do not count links (count 1) are read.
void collect_directories(const std::string& path, std::vector<StoreDirectory>& out, int depth) {
    StoreDirectory d;
    d.path = path;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        out.push_back(std::move(d));
        return;
    }
    d.time = change_log_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (depth >= kMaxDepth || st.st_nlink == 2) {
        out.push_back(std::move(d));
        return;
    }
    std::vector<std::string> subdirectories;
    read_directory(d, &subdirectories);
    out.push_back(std::move(d));
    for (const std::string& sub : subdirectories) collect_directories(sub, out, depth + 1);
}

// ".numbers": a header naming the record of changes and the offset it was
// read to, one line per directory, and a checksum of all that.
//   "quillfen numbers 1 <record id> <offset>\n"
//   "<time>\t<bound>\t<directory>\n" ...
//   "end <FNV-1a 64 of the lines above, hex>\n"
constexpr std::string_view kNumbersMagic = "quillfen numbers 1 ";

struct NumbersMark {
    std::string record_id;
    long long offset = 0;
    struct Entry {
        std::string time;
        long bound = 0;
    };
    std::unordered_map<std::string, Entry> directories;
};

// text as a decimal number of at most max_digits digits, into value.
bool read_digits(std::string_view text, size_t max_digits, long long& value) {
    if (text.empty() || text.size() > max_digits || text.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    return true;
}

uint64_t fnv1a(std::string_view text) {
    uint64_t hash = 14695981039346656037ULL;
    for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ULL;
    return hash;
}

std::string checksum_line(std::string_view body) {
    char line[40];
    std::snprintf(line, sizeof line, "end %016llx\n", static_cast<unsigned long long>(fnv1a(body)));
    return line;
}

// The mark, when the file is whole and ours; nullopt otherwise.
std::optional<NumbersMark> load_numbers_mark() {
    auto text = load_file(kNumbersName);
    if (!text || text->empty() || text->back() != '\n') return std::nullopt;
    std::string_view all(*text);
    size_t last = all.rfind('\n', all.size() - 2);
    if (last == std::string_view::npos) return std::nullopt;
    std::string_view body = all.substr(0, last + 1);
    if (all.substr(last + 1) != checksum_line(body)) return std::nullopt;
    size_t nl = body.find('\n');
    std::string_view header = body.substr(0, nl);
    if (header.substr(0, kNumbersMagic.size()) != kNumbersMagic) return std::nullopt;
    header.remove_prefix(kNumbersMagic.size());
    size_t space = header.find(' ');
    if (space == std::string_view::npos || space == 0) return std::nullopt;
    NumbersMark mark;
    mark.record_id = std::string(header.substr(0, space));
    if (!read_digits(header.substr(space + 1), 18, mark.offset)) return std::nullopt;
    for (size_t at = nl + 1; at < body.size();) {
        size_t end = body.find('\n', at);
        std::string_view line = body.substr(at, end - at);
        at = end + 1;
        size_t t1 = line.find('\t'), t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
        if (t2 == std::string_view::npos) return std::nullopt;
        long long bound = 0;
        if (!read_digits(line.substr(t1 + 1, t2 - t1 - 1), kMaxDigits, bound)) return std::nullopt;
        NumbersMark::Entry entry;
        entry.time = std::string(line.substr(0, t1));
        entry.bound = static_cast<long>(bound);
        mark.directories[std::string(line.substr(t2 + 1))] = std::move(entry);
    }
    return mark;
}

// A directory the record of changes can speak for: not the base (whose
// entries change with every run's private copy), and a name its lines carry.
bool recorded_directory(const std::string& path) { return path != "." && recordable_directory(path); }

// Where the record of changes ends now, with its id; nullopt when there is
// no record.
struct RecordEnd {
    std::string id;
    long long size = 0;
};

// Learns each directory's bound from the mark and the record's lines since
// it, reading the directories they cannot speak for.  The record's id and
// end as read go to end, for the next mark.
void learn_bounds(std::vector<StoreDirectory>& directories, std::optional<RecordEnd>& end) {
    std::optional<NumbersMark> mark = load_numbers_mark();
    ChangeRecord record = read_change_record(".", mark ? mark->offset : 0, mark ? kWholeChangeRecord : 0);
    struct stat st;
    if (record.exists && ::stat(kChangeLogName, &st) == 0) end = RecordEnd{record.id, static_cast<long long>(st.st_size)};
    // A mark of another record, or of a longer one, says nothing of now.
    if (mark && (!record.exists || record.id != mark->record_id || !end || end->size < mark->offset)) mark.reset();
    if (mark && end) end->size = record.end;  // the lines not yet whole wait for the next run

    struct Chain {
        std::string time;
        long bound = 0;
        std::string before, after;  // the last line applied
        bool broken = false;
    };
    std::unordered_map<std::string, Chain> chains;
    if (mark) {
        for (auto& [path, entry] : mark->directories) chains[path] = Chain{entry.time, entry.bound, "", "", false};
        for (const ChangeLine& line : record.lines) {
            // A directory new since the mark starts out missing ("0").
            auto [it, added] = chains.try_emplace(line.directory, Chain{"0", 0, "", "", false});
            Chain& c = it->second;
            if (c.broken) continue;
            if (line.before == c.time) {
                c.before = line.before;
                c.after = line.after;
                c.time = line.after;
            } else if (line.before != c.before || line.after != c.after) {
                c.broken = true;  // one more id of the same holding passes above
                continue;
            }
            if (!line.id.empty()) c.bound = std::max(c.bound, entry_number(line.id));
        }
    }
    for (StoreDirectory& d : directories) {
        if (d.known || d.time.empty()) continue;
        if (recorded_directory(d.path)) {
            auto it = chains.find(d.path);
            if (it != chains.end() && !it->second.broken && it->second.time == d.time) {
                d.known = true;
                d.bound = it->second.bound;
                continue;
            }
        }
        read_directory(d, nullptr);
    }
}

// Keeps this run's view for the next: the directories whose bounds hold,
// as of the record's end that was read.  Written in place and not synced
// (renaming a new file over it would cost a flush of its data on every
// mail): the file is only a cache, and one torn by a crash fails its
// checksum.
void save_numbers_mark(const std::vector<StoreDirectory>& directories, const std::optional<RecordEnd>& end) {
    check_lock_fence();
    if (!end) {
        // Without a record nothing can vouch for a directory later.
        ::unlink(kNumbersName);
        return;
    }
    std::string body = format_text("%.*s%s %lld\n", static_cast<int>(kNumbersMagic.size()), kNumbersMagic.data(),
                                   end->id.c_str(), end->size);
    for (const StoreDirectory& d : directories)
        if (d.known && !d.time.empty() && recorded_directory(d.path))
            body += d.time + "\t" + std::to_string(d.bound) + "\t" + d.path + "\n";
    body += checksum_line(body);
    UniqueFd fd(::open(kNumbersName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    struct stat st;
    if (!fd || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        !write_all_at(fd.fd, body.data(), body.size(), 0) ||
        ::ftruncate(fd.fd, static_cast<off_t>(body.size())) != 0)
        ::unlink(kNumbersName);
}

// True when path (a directory of the store) has an entry named number.
bool has_entry(const std::string& path, const std::string& number) {
    struct stat st;
    return ::lstat((path + "/" + number).c_str(), &st) == 0 || errno != ENOENT;
}

// The smallest number from 1 that no directory uses.
long lowest_free_number(std::vector<long> used) {
    std::sort(used.begin(), used.end());
    long candidate = 1;
    for (long n : used) {
        if (n == candidate) ++candidate;
        if (n > candidate) break;
    }
    return candidate;
}

// Rewrites an existing ".nextid" in place when the new text is at least as
// long as the old (numbers only grow, so that is the usual case).  False,
// with nothing changed, when the file is missing, not a plain file we may
// write, or longer than text; the caller then replaces it.  The counter is
// only a hint and is not synced: a torn or stale value can at worst name a
// number that is taken, and the proof then finds it so.
bool overwrite_next_id(const std::string& text) {
    UniqueFd fd(::open(kNextId, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;
    struct stat st;
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(text.size()))
        return false;
    int error = write_all_at(fd.fd, text.data(), text.size(), 0) ? 0 : errno;
    if (fd.close_now() != 0 && error == 0) error = errno;
    if (error != 0) temporary_failure("Can't write %s : %s\n", kNextId, std::strerror(error));
    return true;
}

}  // namespace

long next_free_number(bool force_scan) {
    long n = 1;
    if (auto text = load_file(kNextId)) n = parse_decimal(*text);
    // Numbers start at 1; 0 never names a report, and a counter beyond ten
    // digits names no message the tracker could show (nor may n + 1 overflow).
    if (n < 1 || n > kMaxNumber) n = 1;
    const std::string wanted = std::to_string(n);
    if (!force_scan) {
        std::vector<StoreDirectory> directories;
        collect_directories(".", directories, 0);
        std::optional<RecordEnd> end;
        learn_bounds(directories, end);
        save_numbers_mark(directories, end);
        bool taken = false;
        for (const StoreDirectory& d : directories)
            if (!d.known || d.bound >= n) taken = taken || has_entry(d.path, wanted);
        if (!taken) return n;
    }
    NumberScan scan;
    int base = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base < 0) temporary_failure("Can't read the store : %s\n", std::strerror(errno));
    scan_numbers(base, wanted, scan, 0);
    if (!scan.in_use && !force_scan) return n;
    if (scan.highest < kMaxNumber) return scan.highest + 1;
    NumberScan all;
    all.collect = true;
    base = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base < 0) temporary_failure("Can't read the store : %s\n", std::strerror(errno));
    scan_numbers(base, "", all, 0);
    long lowest = lowest_free_number(std::move(all.used));
    if (lowest > kMaxNumber) temporary_failure("No free message number\n");
    return lowest;
}

void save_next_id(long value) {
    check_lock_fence();
    std::string text = std::to_string(value);
    if (overwrite_next_id(text)) return;
    const std::string temp = kNextIdTemp;
    if (!replace_file(kNextId, text, Sync::none, &temp))
        temporary_failure("Can't write %s : %s\n", kNextId, std::strerror(errno));
}

}  // namespace qf
