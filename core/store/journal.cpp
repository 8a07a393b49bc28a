// The exactly-once journal and the content digest (see journal.h).  Lines
// are "TIME\tDIGEST\tTARGET\tMESSAGE-ID\n", appended under the store lock
// with one write each.  The file is read as a stream, never loaded whole,
// and kept small: past kJournalCompactBytes it is rewritten with the
// records of the last seven days only, newest kept when even those are too
// many.
#include "core/store/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>

#include "core/base/fatal.h"
#include "core/base/text.h"
#include "core/store/durable.h"

namespace qf {
namespace {

constexpr size_t kMaxField = 998;

// Tabs and line ends would split a record.
std::string field(std::string_view text) {
    std::string out(text.substr(0, kMaxField));
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return out;
}

bool is_hex_digest(std::string_view text) {
    if (text.size() != 2 * SHA256_DIGEST_SIZE) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Opens a regular file for reading without waiting on a FIFO.
UniqueFd open_regular(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
    return fd;
}

// Calls each(line) for every line of the file, without its line feed.
template <typename Each>
void for_each_line(int fd, Each each) {
    std::string pending;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            each(std::string_view(pending).substr(start, nl - start));
        pending.erase(0, start);
        // A line longer than any record is damage: drop it.
        if (pending.size() > 4 * kMaxField) pending.clear();
    }
}

// Rewrites the journal with the live records (the newest kJournalKeepBytes of
// them at most).  Failure leaves the old journal as it was.
void compact(const std::string& path, time_t now) {
    UniqueFd in = open_regular(path);
    if (!in) return;
    std::deque<std::string> kept;
    size_t bytes = 0;
    for_each_line(in.fd, [&](std::string_view line) {
        auto record = parse_journal_line(line);
        if (!record || record->time + kJournalKeepSeconds < now) return;
        kept.emplace_back(line);
        kept.back() += '\n';
        bytes += kept.back().size();
        while (bytes > kJournalKeepBytes) {
            bytes -= kept.front().size();
            kept.pop_front();
        }
    });
    std::string text;
    text.reserve(bytes);
    for (const std::string& line : kept) text += line;
    const std::string temp = path + ".new";
    replace_file(path, text, Sync::data, &temp);
}

// Renames a damaged journal to a name of its own, never over an earlier
// one: each stays for the operator, and journaling goes on.
bool set_aside(const std::string& path, time_t now) {
    for (int serial = 0; serial < 100; ++serial) {
        std::string aside = format_text("%s.damaged.%lld.%ld.%d", path.c_str(), static_cast<long long>(now),
                                        static_cast<long>(getpid()), serial);
        if (rename_no_replace(path, aside)) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

}  // namespace

void digest_start(Digest& digest) {
    sha256_init(&digest.ctx);
    digest.mail = false;
    digest.envelope = 2;
    digest.pending.clear();
}

void digest_start_mail(Digest& digest) {
    digest_start(digest);
    digest.mail = true;
    digest.envelope = 0;
}

void digest_add(Digest& digest, std::string_view bytes) {
    static constexpr std::string_view kEnvelope = "From ";
    if (digest.envelope == 0) {
        size_t take = std::min(bytes.size(), kEnvelope.size() - digest.pending.size());
        digest.pending.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (kEnvelope.compare(0, digest.pending.size(), digest.pending) != 0) {
            digest.envelope = 2;
            sha256_update(&digest.ctx, digest.pending.size(), reinterpret_cast<const uint8_t*>(digest.pending.data()));
        } else if (digest.pending.size() == kEnvelope.size()) {
            digest.envelope = 1;
        }
        if (digest.envelope != 0) digest.pending.clear();
    }
    if (digest.envelope == 1) {
        size_t nl = bytes.find('\n');
        if (nl == std::string_view::npos) return;
        bytes.remove_prefix(nl + 1);
        digest.envelope = 2;
    }
    if (digest.envelope == 2)
        sha256_update(&digest.ctx, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
}

std::string digest_hex(Digest& digest) {
    // A mail shorter than an envelope line's start is digested whole.
    if (digest.envelope == 0 && !digest.pending.empty())
        sha256_update(&digest.ctx, digest.pending.size(), reinterpret_cast<const uint8_t*>(digest.pending.data()));
    digest.pending.clear();
    uint8_t raw[SHA256_DIGEST_SIZE];
    sha256_digest(&digest.ctx, sizeof raw, raw);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : raw) {
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
    }
    return hex;
}

std::optional<std::string> file_digest(const std::string& path) {
    UniqueFd fd = open_regular(path);
    if (!fd) return std::nullopt;
    Digest digest;
    digest_start_mail(digest);
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        digest_add(digest, std::string_view(buffer, static_cast<size_t>(n)));
    }
    return digest_hex(digest);
}

std::string journal_line(const JournalRecord& record) {
    return format_text("%lld\t%s\t%s\t%s\n", static_cast<long long>(record.time), field(record.digest).c_str(),
                       field(record.target).c_str(), field(record.message_id).c_str());
}

std::optional<JournalRecord> parse_journal_line(std::string_view line) {
    size_t t1 = line.find('\t');
    if (t1 == std::string_view::npos) return std::nullopt;
    size_t t2 = line.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) return std::nullopt;
    size_t t3 = line.find('\t', t2 + 1);
    if (t3 == std::string_view::npos) return std::nullopt;
    std::string_view time_text = line.substr(0, t1);
    if (time_text.empty() || time_text.size() > 18 || time_text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    JournalRecord record;
    record.time = static_cast<time_t>(parse_decimal(time_text));
    record.digest = std::string(line.substr(t1 + 1, t2 - t1 - 1));
    record.target = std::string(line.substr(t2 + 1, t3 - t2 - 1));
    record.message_id = std::string(line.substr(t3 + 1));
    if (!is_hex_digest(record.digest) || record.target.empty()) return std::nullopt;
    return record;
}

std::vector<JournalRecord> journal_find(const std::string& path, std::string_view digest,
                                        std::string_view message_id, time_t now) {
    std::vector<JournalRecord> found;
    UniqueFd fd = open_regular(path);
    if (!fd) return found;
    const std::string wanted_id = field(message_id);
    // Every filing reads the whole journal under the lock: search for the
    // digest across whole chunks (a memchr-speed scan) and parse only the
    // lines that hold it.
    const std::string needle = "\t" + std::string(digest) + "\t";
    std::string pending;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        size_t last = pending.rfind('\n');
        if (last == std::string::npos) {
            if (pending.size() > 4 * kMaxField) pending.clear();  // no record is that long
            continue;
        }
        std::string_view lines(pending.data(), last + 1);
        for (size_t hit = lines.find(needle); hit != std::string_view::npos; hit = lines.find(needle, hit)) {
            size_t begin = lines.rfind('\n', hit);
            begin = begin == std::string_view::npos ? 0 : begin + 1;
            size_t end = lines.find('\n', hit);
            auto record = parse_journal_line(lines.substr(begin, end - begin));
            hit = end;
            if (!record || record->digest != digest || record->time + kJournalKeepSeconds < now) continue;
            if (!wanted_id.empty() && record->message_id != wanted_id) continue;
            found.push_back(std::move(*record));
        }
        pending.erase(0, last + 1);
    }
    return found;
}

UniqueFd journal_append(const std::string& path, const JournalRecord& record) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        // Not a regular file: set it aside, a journal starts afresh.
        if (!S_ISREG(st.st_mode)) {
            if (!set_aside(path, record.time)) return UniqueFd();
        } else if (st.st_size > kJournalCompactBytes) {
            compact(path, record.time);
        }
    }
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!fd || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
    // A torn last line (a run killed mid-write on a full disk) must not
    // glue itself to this record.
    if (st.st_size > 0) {
        char last = '\n';
        if (::pread(fd.fd, &last, 1, st.st_size - 1) == 1 && last != '\n' && !write_all(fd.fd, "\n"))
            return UniqueFd();
    }
    if (!write_all(fd.fd, journal_line(record))) return UniqueFd();
    return fd;
}

bool journal_sync(UniqueFd& journal) { return journal && ::fdatasync(journal.fd) == 0; }

}  // namespace qf
