// Listing files (see listings.h): derived, per host, never the truth.
//
// LAYOUT.  "<index directory>/listings/<name>.list", the name being the
// directory's path relative to the base directory with '%', '/' and a
// leading '.' written as "%25", "%2F" and "%2E".  One file:
//
//   header   128 bytes (ListingHeader): the magic "qflist1\n"; a sequence
//            number, odd while the file is being changed in place; the
//            record of changes it has applied (the record's id and the
//            offset after the last line read); the directory's
//            modification time it is exact for; the number of entry slots;
//            the capacity of the block counts; and the totals of live,
//            replied and pending messages
//   counts   16 bytes per block of 1024 slots (BlockCounts): how many of
//            the block's slots are live, replied and pending; room for
//            more blocks than are used, so that new messages are appended
//            in place
//   entries  8 bytes a slot, in listing order (the number, then the name's
//            bytes): bits 8.. the number, bits 4..7 the name's length (its
//            leading zeros), bit 0 live, bit 1 replied (it has a first
//            reply), bit 2 pending (its last followup is later than its
//            last reply and its notes)
//
// A message that goes keeps its slot, no longer live, until the file is
// made again; one whose number sorts after the last slot is appended.  Any
// other change to the set of messages (a message moved in below the last
// number, a directory changed by hand) makes the file again from one pass
// over the directory.
//
// The k-th message of a selection is found from the block counts (one read
// of 16 bytes a block: 16 KB for a million messages) and one block of
// entries (8 KB), so a page costs the same at any size and any position.
// Unreplied is live less replied.
//
// CURRENT.  A file is used when the directory's time is the one in its
// header and the record holds no line for the directory after the header's
// offset.  A writer catches a file up by the record's lines for its
// directory: each line's time before must be the time reached so far, and
// the last line's time after the directory's time now; then each report the
// lines name is looked at again (a few stat calls) and its slot changed in
// place.  A time that does not follow means a change the record does not
// tell (a hand edit, a run killed before its line): the file is made again.
//
// CONCURRENCY.  One writer at a time (flock of "listings/.lock"); a page
// never waits for it.  Readers never lock: they read the header, then what
// they need, then the header again, and trust what they read only when the
// sequence number is even and unchanged.  A writer makes the number odd
// before it changes anything in place and even after; a file made again is
// written beside and renamed over the old one.  A writer killed half-way
// leaves an odd number: readers list the directory, and the next writer
// makes the file again.
#include "core/store/listings.h"

#include <fcntl.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "core/store/change_log.h"
#include "core/store/dir_scan.h"
#include "core/store/durable.h"
#include "core/store/store.h"

namespace qf {
namespace {

constexpr char kMagic[8] = {'q', 'f', 'l', 'i', 's', 't', '1', '\n'};
constexpr uint64_t kBlock = 1024;           // slots per block
constexpr uint64_t kMinBlocks = 16;         // capacity of a new file's counts
constexpr size_t kMaxTail = 1 << 20;        // bytes of the record a page reads at most
constexpr size_t kMaxCatchUp = 64;          // reports a page catches up at most
constexpr unsigned kMaxNumbered = 999;      // replies and followups, as count_replies
constexpr uint64_t kLive = 1, kReplied = 2, kPending = 4;

struct ListingHeader {
    char magic[8];
    uint64_t sequence;
    uint64_t record_offset;
    char record_id[32];
    int64_t dir_seconds;
    int64_t dir_nanoseconds;
    uint64_t entries;
    uint64_t blocks;
    uint64_t live, replied, pending;
    char unused[128 - 8 - 8 - 8 - 32 - 16 - 16 - 24];
};
static_assert(sizeof(ListingHeader) == 128, "the header is 128 bytes");

struct BlockCounts {
    uint32_t live, replied, pending, unused;
};
static_assert(sizeof(BlockCounts) == 16, "block counts are 16 bytes");

uint64_t entry_number(uint64_t e) { return e >> 8; }
unsigned entry_length(uint64_t e) { return static_cast<unsigned>((e >> 4) & 0xF); }

// Listing order on two entries (as listing_before on the names).
bool entry_before(uint64_t a, uint64_t b) {
    ScannedMessage x{}, y{};
    x.number = entry_number(a);
    x.length = entry_length(a);
    y.number = entry_number(b);
    y.length = entry_length(b);
    return listing_before(x, y);
}

bool same_name(uint64_t a, uint64_t b) { return (a >> 4) == (b >> 4); }

std::string entry_name(uint64_t e) {
    ScannedMessage m{};
    m.number = entry_number(e);
    m.length = entry_length(e);
    return message_name(m);
}

bool selects(uint64_t e, ListingState state) {
    if (!(e & kLive)) return false;
    switch (state) {
        case ListingState::Pending: return (e & kPending) != 0;
        case ListingState::Replied: return (e & kReplied) != 0;
        case ListingState::Unreplied: return (e & kReplied) == 0;
        default: return true;
    }
}

unsigned block_count(const unsigned* c, ListingState state) {
    switch (state) {
        case ListingState::Pending: return c[2];
        case ListingState::Replied: return c[1];
        case ListingState::Unreplied: return c[0] - c[1];
        default: return c[0];
    }
}

uint64_t counts_offset() { return sizeof(ListingHeader); }
uint64_t entries_offset(uint64_t blocks) { return sizeof(ListingHeader) + blocks * sizeof(BlockCounts); }

std::string listings_directory(const ListingPlace& place) { return place.index + "/listings"; }

std::string listing_file_name(const std::string& directory) {
    std::string name;
    for (size_t i = 0; i < directory.size(); ++i) {
        char c = directory[i];
        if (c == '%') name += "%25";
        else if (c == '/') name += "%2F";
        else if (c == '.' && i == 0) name += "%2E";
        else name += c;
    }
    return name + ".list";
}

std::string listing_path(const ListingPlace& place, const std::string& directory) {
    return listings_directory(place) + "/" + listing_file_name(directory);
}

std::string normal_directory(std::string directory) {
    while (directory.compare(0, 2, "./") == 0) directory.erase(0, 2);
    while (!directory.empty() && directory.back() == '/') directory.pop_back();
    return directory;
}

bool header_valid(const ListingHeader& h) {
    return std::memcmp(h.magic, kMagic, sizeof kMagic) == 0 && h.blocks >= 1 &&
           h.entries <= h.blocks * kBlock && h.record_id[sizeof h.record_id - 1] == '\0';
}

std::string header_time(const ListingHeader& h) { return change_log_time(h.dir_seconds, static_cast<long>(h.dir_nanoseconds)); }

// The directory's modification time as the record writes it; "0" when it
// is not there.
std::string directory_time(const ListingPlace& place, const std::string& directory, struct stat* out = nullptr) {
    struct stat st;
    if (::stat((place.base + "/" + directory).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "0";
    if (out) *out = st;
    return change_log_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// The record, read once per process from the lowest offset asked for: a
// main page asks for every directory's lines.
struct RecordCache {
    ChangeRecord record;
    std::string base;
    long long offset = -1;
    size_t max_bytes = 0;
    long long size = -1;  // the record's size when read
};

RecordCache& record_cache() {
    static RecordCache cache;
    return cache;
}

const ChangeRecord& record_from(const std::string& base, long long offset, size_t max_bytes) {
    RecordCache& c = record_cache();
    // Read again when asked from before what was read, or for more, or from
    // beyond it (a writer has read further since), or when it has grown.
    struct stat st;
    long long size = ::stat((base + "/" + kChangeLogName).c_str(), &st) == 0 ? st.st_size : -1;
    if (c.offset < 0 || c.base != base || offset < c.offset || max_bytes > c.max_bytes || offset > c.record.end ||
        size != c.size) {
        c.size = size;
        c.record = read_change_record(base, offset, max_bytes);
        c.base = base;
        c.offset = offset;
        c.max_bytes = max_bytes;
    }
    return c.record;
}

void forget_record() { record_cache().offset = -1; }

// The record's lines for directory after the file's offset.  False when
// they cannot all be read.
bool lines_for(const ListingPlace& place, const ListingHeader& h, const std::string& directory, size_t max_bytes,
               const ChangeRecord*& record, std::vector<const ChangeLine*>& lines) {
    long long from = static_cast<long long>(h.record_offset);
    record = &record_from(place.base, from, max_bytes);
    // A record other than the one applied is read from its first line.
    if (record->id != h.record_id) {
        from = 0;
        record = &record_from(place.base, 0, max_bytes);
    }
    if (!record->complete) return false;
    for (const auto& line : record->lines)
        if (line.offset >= from && line.directory == directory) lines.push_back(&line);
    return true;
}

// The record's id and the offset after its last whole line, without
// reading it.
ChangeRecord record_end(const std::string& base) {
    ChangeRecord r;
    UniqueFd fd(::open((base + "/" + kChangeLogName).c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.fd, &st) != 0) return r;
    char tail[4096];
    long long at = st.st_size > static_cast<off_t>(sizeof tail) ? st.st_size - static_cast<off_t>(sizeof tail) : 0;
    ssize_t n = ::pread(fd.fd, tail, static_cast<size_t>(st.st_size - at), at);
    long long end = 0;
    for (ssize_t i = n - 1; i >= 0; --i)
        if (tail[i] == '\n') {
            end = at + i + 1;
            break;
        }
    // Its header, read as a reader reads it: lines before end are ignored.
    r = read_change_record(base, end, 0);
    r.lines.clear();
    r.complete = true;
    if (r.exists && end > r.end) r.end = end;
    return r;
}

// ---- Reading

bool load_view(ListingView& v, ListingHeader& h) {
    if (!read_all_at(v.fd.fd, &h, sizeof h, 0) || !header_valid(h) || (h.sequence & 1)) return false;
    v.sequence = h.sequence;
    v.entries = h.entries;
    v.blocks = h.blocks;
    v.live = static_cast<long long>(h.live);
    v.replied = static_cast<long long>(h.replied);
    v.pending = static_cast<long long>(h.pending);
    uint64_t used = (h.entries + kBlock - 1) / kBlock;
    std::vector<BlockCounts> counts(used);
    if (used > 0 && !read_all_at(v.fd.fd, counts.data(), used * sizeof(BlockCounts), counts_offset())) return false;
    v.counts.clear();
    v.counts.reserve(used * 3);
    for (const auto& c : counts) {
        if (c.replied > c.live || c.pending > c.live) return false;
        v.counts.insert(v.counts.end(), {c.live, c.replied, c.pending});
    }
    return true;
}

bool still_same(const ListingView& v) {
    ListingHeader h;
    return read_all_at(v.fd.fd, &h, sizeof h, 0) && h.sequence == v.sequence;
}

// ---- Looking at one report again

struct ReportLook {
    bool exists = false;
    uint64_t entry = 0;
};

time_t mtime_of(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

// The entry the listing's own pass and type test would give the message
// name in the directory at path (prefix "path/").
uint64_t entry_for(const std::string& prefix, const ScannedMessage& m) {
    uint64_t e = (static_cast<uint64_t>(m.number) << 8) | (static_cast<uint64_t>(m.length) << 4) | kLive;
    if (m.replies != 0) e |= kReplied;
    if (m.followups != 0) {
        std::string name = message_name(m);
        time_t last_followup = mtime_of(prefix + name + ".followup." + std::to_string(m.followups));
        time_t last_reply = m.replies == 0 ? 0 : mtime_of(prefix + name + ".reply." + std::to_string(m.replies));
        time_t notes = m.has_notes ? mtime_of(prefix + name + ".notes") : 0;
        if (last_followup > last_reply && last_followup > notes) e |= kPending;
    }
    return e;
}

unsigned run_of(const std::string& path, const char* kind) {
    unsigned k = 0;
    struct stat st;
    while (k < kMaxNumbered && ::stat((path + "." + kind + "." + std::to_string(k + 1)).c_str(), &st) == 0) ++k;
    return k;
}

ReportLook look_at(const ListingPlace& place, const std::string& directory, const std::string& id) {
    ReportLook look;
    std::string prefix = place.base + "/" + directory + "/";
    struct stat st;
    if (::lstat((prefix + id).c_str(), &st) != 0) return look;
    look.exists = true;
    ScannedMessage m{};
    m.number = std::strtoull(id.c_str(), nullptr, 10);
    m.length = static_cast<unsigned>(id.size());
    m.replies = run_of(prefix + id, "reply");
    m.followups = run_of(prefix + id, "followup");
    m.has_notes = ::stat((prefix + id + ".notes").c_str(), &st) == 0;
    look.entry = entry_for(prefix, m);
    return look;
}

// ---- Making a file again

bool make_listing(const ListingPlace& place, const std::string& directory) {
    std::string path = listing_path(place, directory);
    // The time and the record's end before the pass: a change made
    // meanwhile is caught up next time.
    struct stat st;
    std::string time = directory_time(place, directory, &st);
    if (time == "0") {
        ::unlink(path.c_str());
        return false;
    }
    ChangeRecord record = record_end(place.base);
    std::string prefix = place.base + "/" + directory + "/";
    auto messages = scan_directory(place.base + "/" + directory, true);
    if (!messages) {
        ::unlink(path.c_str());
        return false;
    }
    uint64_t used = (messages->size() + kBlock - 1) / kBlock;
    ListingHeader h{};
    std::memcpy(h.magic, kMagic, sizeof kMagic);
    h.record_offset = static_cast<uint64_t>(record.end);
    std::snprintf(h.record_id, sizeof h.record_id, "%s", record.id.c_str());
    h.dir_seconds = st.st_mtim.tv_sec;
    h.dir_nanoseconds = st.st_mtim.tv_nsec;
    h.entries = messages->size();
    h.blocks = std::max(kMinBlocks, used * 2);
    std::vector<BlockCounts> counts(h.blocks, BlockCounts{0, 0, 0, 0});
    std::string fresh = path + ".new";
    UniqueFd fd(::open(fresh.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return false;
    std::vector<uint64_t> chunk;
    chunk.reserve(kBlock);
    uint64_t at = entries_offset(h.blocks);
    for (size_t i = 0; i < messages->size(); ++i) {
        uint64_t e = entry_for(prefix, (*messages)[i]);
        BlockCounts& c = counts[i / kBlock];
        ++c.live;
        ++h.live;
        if (e & kReplied) ++c.replied, ++h.replied;
        if (e & kPending) ++c.pending, ++h.pending;
        chunk.push_back(e);
        if (chunk.size() == kBlock || i + 1 == messages->size()) {
            if (!write_all_at(fd.fd, chunk.data(), chunk.size() * sizeof(uint64_t), at)) return false;
            at += chunk.size() * sizeof(uint64_t);
            chunk.clear();
        }
    }
    messages.reset();
    if (!write_all_at(fd.fd, counts.data(), counts.size() * sizeof(BlockCounts), counts_offset()) ||
        !write_all_at(fd.fd, &h, sizeof h, 0) || fd.close_now() != 0 || ::rename(fresh.c_str(), path.c_str()) != 0) {
        ::unlink(fresh.c_str());
        return false;
    }
    return true;
}

// ---- Catching up in place

struct OpenFile {
    UniqueFd fd;
    ListingHeader h{};
};

bool read_entry(int fd, const ListingHeader& h, uint64_t slot, uint64_t& e) {
    return read_all_at(fd, &e, sizeof e, entries_offset(h.blocks) + slot * sizeof e);
}

// The slot of the entry named like e, or the slot before which it belongs.
bool find_slot(int fd, const ListingHeader& h, uint64_t e, uint64_t& slot, bool& found) {
    uint64_t lo = 0, hi = h.entries;
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        uint64_t x;
        if (!read_entry(fd, h, mid, x)) return false;
        if (entry_before(x, e)) lo = mid + 1;
        else hi = mid;
    }
    slot = lo;
    found = false;
    if (lo < h.entries) {
        uint64_t x;
        if (!read_entry(fd, h, lo, x)) return false;
        found = same_name(x, e);
    }
    return true;
}

void add(BlockCounts& c, ListingHeader& h, uint64_t e, int sign) {
    if (!(e & kLive)) return;
    auto step = [sign](auto& field) { field = sign > 0 ? field + 1 : field - 1; };
    step(c.live);
    step(h.live);
    if (e & kReplied) step(c.replied), step(h.replied);
    if (e & kPending) step(c.pending), step(h.pending);
}

// Changes the slots of the reports the lines name.  False when the file
// cannot take the change in place (it must be made again).
bool apply_in_place(const ListingPlace& place, const std::string& directory, OpenFile& f,
                    const std::vector<const ChangeLine*>& lines, const std::string& now_time, const ChangeRecord& record,
                    size_t max_reports) {
    std::string reached = header_time(f.h);
    std::set<std::string> ids;
    for (const ChangeLine* line : lines) {
        if (line->before != reached) return false;
        reached = line->after;
        if (!line->id.empty()) ids.insert(line->id);
    }
    if (reached != now_time || ids.size() > max_reports) return false;
    // Everything is looked at before anything is written: a report that
    // cannot be placed in place leaves the file as it is.
    struct Change {
        uint64_t slot, old_entry, new_entry;
    };
    std::vector<Change> changes;
    std::vector<uint64_t> appended;
    for (const auto& id : ids) {
        ReportLook look = look_at(place, directory, id);
        uint64_t name = (std::strtoull(id.c_str(), nullptr, 10) << 8) | (static_cast<uint64_t>(id.size()) << 4);
        uint64_t slot, old;
        bool found;
        if (!find_slot(f.fd.fd, f.h, name, slot, found)) return false;
        uint64_t wanted = look.exists ? look.entry : name;  // a vanished message keeps its slot, not live
        if (found) {
            if (!read_entry(f.fd.fd, f.h, slot, old)) return false;
            if (old != wanted) changes.push_back({slot, old, wanted});
        } else if (look.exists) {
            if (slot != f.h.entries) return false;  // it belongs among the others
            appended.push_back(wanted);
        }
    }
    std::sort(appended.begin(), appended.end(), entry_before);
    for (size_t i = 0; i < appended.size(); ++i) changes.push_back({f.h.entries + i, 0, appended[i]});
    uint64_t entries = f.h.entries + appended.size();
    if ((entries + kBlock - 1) / kBlock > f.h.blocks) return false;
    struct stat st;
    if (directory_time(place, directory, &st) != now_time) return false;
    if (changes.empty() && f.h.record_offset == static_cast<uint64_t>(record.end) && record.id == f.h.record_id)
        return true;

    ListingHeader h = f.h;
    ++h.sequence;
    if (!write_all_at(f.fd.fd, &h, sizeof h, 0)) return false;
    std::map<uint64_t, BlockCounts> blocks;
    for (const auto& c : changes) {
        uint64_t b = c.slot / kBlock;
        auto it = blocks.find(b);
        if (it == blocks.end()) {
            BlockCounts bc{0, 0, 0, 0};
            if (!read_all_at(f.fd.fd, &bc, sizeof bc, counts_offset() + b * sizeof bc)) return false;
            it = blocks.emplace(b, bc).first;
        }
        add(it->second, h, c.old_entry, -1);
        add(it->second, h, c.new_entry, +1);
        if (!write_all_at(f.fd.fd, &c.new_entry, sizeof c.new_entry, entries_offset(h.blocks) + c.slot * sizeof(uint64_t)))
            return false;
    }
    for (const auto& b : blocks)
        if (!write_all_at(f.fd.fd, &b.second, sizeof b.second, counts_offset() + b.first * sizeof(BlockCounts))) return false;
    h.entries = entries;
    h.record_offset = static_cast<uint64_t>(record.end);
    std::snprintf(h.record_id, sizeof h.record_id, "%s", record.id.c_str());
    h.dir_seconds = st.st_mtim.tv_sec;
    h.dir_nanoseconds = st.st_mtim.tv_nsec;
    ++h.sequence;
    if (!write_all_at(f.fd.fd, &h, sizeof h, 0)) return false;
    f.h = h;
    return true;
}

// The lock that makes one writer of the listing files at a time.
UniqueFd writer_lock(const ListingPlace& place, bool wait) {
    std::string dir = listings_directory(place);
    ::mkdir(place.index.c_str(), 0755);
    ::mkdir(dir.c_str(), 0755);
    UniqueFd fd(::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) return fd;
    int r;
    do {
        r = ::flock(fd.fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (r != 0 && errno == EINTR);
    if (r != 0) fd.reset();
    return fd;
}

// Brings one directory's file up to date in place; false when it must be
// made again (or cannot be written).
bool catch_up(const ListingPlace& place, const std::string& directory, size_t max_bytes, size_t max_reports) {
    OpenFile f;
    f.fd = UniqueFd(::open(listing_path(place, directory).c_str(), O_RDWR | O_CLOEXEC));
    if (!f.fd || !read_all_at(f.fd.fd, &f.h, sizeof f.h, 0) || !header_valid(f.h) || (f.h.sequence & 1)) return false;
    std::string now_time = directory_time(place, directory);
    const ChangeRecord* record = nullptr;
    std::vector<const ChangeLine*> lines;
    if (!lines_for(place, f.h, directory, max_bytes, record, lines)) return false;
    return apply_in_place(place, directory, f, lines, now_time, *record, max_reports);
}

std::string directory_of_file(const std::string& file) {
    std::string directory;
    for (size_t i = 0; i < file.size(); ++i) {
        if (file[i] == '%' && i + 2 < file.size()) {
            std::string code = file.substr(i + 1, 2);
            directory += code == "2F" ? '/' : code == "2E" ? '.' : '%';
            i += 2;
        } else {
            directory += file[i];
        }
    }
    return directory;
}

// The files of the other directories are caught up too when the record
// has grown far past them, so that a directory nobody changes does not
// leave its readers an ever longer part of the record to read.
void catch_up_the_rest(const ListingPlace& place, const std::string& done, long long behind) {
    constexpr long long kFarBehind = 64 * 1024;
    if (behind < kFarBehind) return;
    DirPtr dir(::opendir(listings_directory(place).c_str()));
    if (!dir) return;
    const std::string suffix = ".list";
    while (const dirent* e = ::readdir(dir.get())) {
        std::string name = e->d_name;
        if (name[0] == '.' || name.size() <= suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        std::string directory = directory_of_file(name.substr(0, name.size() - suffix.size()));
        if (directory != done) catch_up(place, directory, kMaxTail, kMaxCatchUp);
    }
}

}  // namespace

std::optional<ListingView> open_listing(const ListingPlace& place, const std::string& directory_in, bool may_write,
                                        std::string* why) {
    auto fail = [why](const char* reason) -> std::optional<ListingView> {
        if (why) *why = reason;
        return std::nullopt;
    };
    std::string directory = normal_directory(directory_in);
    if (directory.empty() || place.index.empty()) return fail("no index");
    std::string path = listing_path(place, directory);
    for (int attempt = 0; attempt < 2; ++attempt) {
        ListingView v;
        ListingHeader h;
        v.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!v.fd) return fail("no listing file");
        if (!load_view(v, h)) return fail("listing file being changed or damaged");
        const ChangeRecord* record = nullptr;
        std::vector<const ChangeLine*> lines;
        bool current = directory_time(place, directory) == header_time(h) &&
                       lines_for(place, h, directory, kMaxTail, record, lines) && lines.empty();
        if (current && still_same(v)) return v;
        if (!may_write || attempt > 0) return fail("listing file behind the directory");
        UniqueFd lock = writer_lock(place, false);
        if (!lock) return fail("listing file being written");
        if (!catch_up(place, directory, kMaxTail, kMaxCatchUp)) return fail("listing file cannot be caught up in place");
        long long was = static_cast<long long>(h.record_offset);
        catch_up_the_rest(place, directory, record_from(place.base, was, kMaxTail).end - was);
    }
    return fail("listing file behind the directory");
}

long long listing_count(const ListingView& view, ListingState state) {
    switch (state) {
        case ListingState::Pending: return view.pending;
        case ListingState::Replied: return view.replied;
        case ListingState::Unreplied: return view.live - view.replied;
        default: return view.live;
    }
}

std::optional<std::vector<std::string>> listing_names(const ListingView& view, ListingState state, bool newest_first,
                                                      long long first, long long last) {
    std::vector<std::string> names;
    long long n = listing_count(view, state);
    first = std::max(0LL, first);
    last = std::min(n, last);
    if (first >= last) return names;
    // The positions in the order of the file.
    long long from = newest_first ? n - last : first, to = newest_first ? n - first : last;
    uint64_t used = (view.entries + kBlock - 1) / kBlock;
    long long before = 0;
    uint64_t b = 0;
    for (; b < used; ++b) {
        long long here = block_count(&view.counts[b * 3], state);
        if (before + here > from) break;
        before += here;
    }
    std::vector<uint64_t> block;
    for (; b < used && before < to; ++b) {
        if (block_count(&view.counts[b * 3], state) == 0) continue;
        uint64_t slots = std::min<uint64_t>(kBlock, view.entries - b * kBlock);
        block.resize(slots);
        if (!read_all_at(view.fd.fd, block.data(), slots * sizeof(uint64_t), entries_offset(view.blocks) + b * kBlock * sizeof(uint64_t)))
            return std::nullopt;
        for (uint64_t e : block) {
            if (!selects(e, state)) continue;
            if (before >= from && before < to) names.push_back(entry_name(e));
            ++before;
        }
    }
    if (!still_same(view) || static_cast<long long>(names.size()) != to - from) return std::nullopt;
    if (newest_first) std::reverse(names.begin(), names.end());
    return names;
}

std::optional<long long> listing_position(const ListingView& view, ListingState state, const std::string& name,
                                          bool& found) {
    found = false;
    if (name.empty() || name.size() > 15) return std::nullopt;
    const uint64_t key = (static_cast<uint64_t>(std::strtoull(name.c_str(), nullptr, 10)) << 8) |
                         (static_cast<uint64_t>(name.size()) << 4);
    const uint64_t base = entries_offset(view.blocks);
    // The first slot not before the name: a binary search of single reads.
    uint64_t lo = 0, hi = view.entries;
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2, e;
        if (!read_all_at(view.fd.fd, &e, sizeof e, base + mid * sizeof e)) return std::nullopt;
        if (entry_before(e, key)) lo = mid + 1;
        else hi = mid;
    }
    // The blocks before its own by their counts, its own block up to it.
    const uint64_t b = lo / kBlock;
    long long position = 0;
    for (uint64_t k = 0; k < b; ++k) position += block_count(&view.counts[k * 3], state);
    const uint64_t slots = std::min<uint64_t>(kBlock, view.entries - b * kBlock);
    std::vector<uint64_t> block(lo < view.entries ? slots : lo - b * kBlock);
    if (!block.empty() && !read_all_at(view.fd.fd, block.data(), block.size() * sizeof(uint64_t), base + b * kBlock * sizeof(uint64_t)))
        return std::nullopt;
    for (uint64_t k = 0; k < lo - b * kBlock; ++k) position += selects(block[k], state);
    if (lo < view.entries) {
        uint64_t e = block[lo - b * kBlock];
        found = same_name(e, key) && selects(e, state);
    }
    if (!still_same(view)) return std::nullopt;
    return position;
}

void update_listings(const ListingPlace& place, const std::vector<std::string>& directories, bool progress) {
    UniqueFd lock = writer_lock(place, true);
    if (!lock) return;
    forget_record();
    std::set<std::string> files;
    for (const auto& d : directories) {
        std::string directory = normal_directory(d);
        if (directory.empty()) continue;
        files.insert(listing_file_name(directory));
        if (catch_up(place, directory, static_cast<size_t>(1) << 40, static_cast<size_t>(-1))) {
            // Many vanished slots: made again, smaller.
            OpenFile f;
            f.fd = UniqueFd(::open(listing_path(place, directory).c_str(), O_RDONLY | O_CLOEXEC));
            if (!f.fd || !read_all_at(f.fd.fd, &f.h, sizeof f.h, 0) || f.h.entries < 4 * kBlock ||
                f.h.live * 2 >= f.h.entries)
                continue;
        }
        if (progress) std::fprintf(stderr, "listing %s\n", directory.c_str());
        make_listing(place, directory);
    }
    // Files of directories no longer there.
    DirPtr dir(::opendir(listings_directory(place).c_str()));
    if (!dir) return;
    while (const dirent* e = ::readdir(dir.get())) {
        std::string name = e->d_name;
        if (name[0] == '.' || files.count(name)) continue;
        ::unlinkat(::dirfd(dir.get()), name.c_str(), 0);
    }
}

namespace {

void collect(const std::string& base, const std::string& relative, std::vector<std::string>& out, int depth) {
    std::string path = relative.empty() ? base : base + "/" + relative;
    // A directory whose link count shows no subdirectories is not read:
    // the big message directories are not listed entry by entry.
    struct stat st;
    if (depth > 32 || ::stat(path.c_str(), &st) != 0 || (depth > 0 && st.st_nlink == 2)) return;
    DirPtr dir(::opendir(path.c_str()));
    if (!dir) return;
    std::vector<std::string> found;
    while (const dirent* e = ::readdir(dir.get())) {
        if (e->d_name[0] == '.') continue;
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK)
            is_dir = ::fstatat(::dirfd(dir.get()), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        if (is_dir) found.push_back(relative.empty() ? std::string(e->d_name) : relative + "/" + e->d_name);
    }
    dir.reset();
    for (const auto& sub : found) {
        out.push_back(sub);
        collect(base, sub, out, depth + 1);
    }
}

}  // namespace

std::vector<std::string> store_directories(const std::string& base) {
    std::vector<std::string> out;
    collect(base, "", out, 0);
    return out;
}

}  // namespace qf
