// The bridge to the reader program "quillfen-mime": the only arguments are
// fixed words and a number.  The reader's output is trusted as far as its
// format: every field is checked before use, and a reader that fails only
// means the mail is shown as stored, with a word to staff.
#include "core/mail/mime_bridge.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <utility>
#include <vector>

#include "core/base/charset.h"
#include "core/base/helper.h"
#include "core/base/text.h"
#include "core/store/durable.h"
#include "core/store/store.h"

namespace qf {
namespace {

// Seconds of processor time one reader may use (it serves a whole request),
// and its address space.  The reader bounds its own work per mail (parts,
// nesting); the limits catch what a library fault might still make of
// hostile mail.  The space covers reading a mail of tens of megabytes, its
// copy in the parser and its largest part decoded.
constexpr long kReaderCpuSeconds = 10;
#if defined(__SANITIZE_ADDRESS__)
// A sanitizer build reserves terabytes of address space for its shadow.
constexpr size_t kReaderMemory = 0;
#else
constexpr size_t kReaderMemory = size_t{256} << 20;
#endif

std::string& program_path() {
    static std::string path;
    return path;
}

// The reader in "serve" mode, started at the first MIME mail of the process
// and kept for the rest of it: a page that shows or searches many such
// mails pays for one start.  Ended when the process ends.
HelperServer& server() {
    static HelperServer s;
    return s;
}

bool parse_long(std::string_view s, long& value) {
    if (s.empty() || s.size() > 18) return false;
    long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    value = v;
    return true;
}

// "<count>\n", then count lines "<k>\t<size>\t<type>\t<filename>\n", then
// the rendered mail.
std::optional<MimeRendering> parse_rendering(std::string output) {
    MimeRendering r;
    size_t nl = output.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    std::string_view first = std::string_view(output).substr(0, nl);
    constexpr std::string_view kIncomplete = " incomplete";
    if (first.size() > kIncomplete.size() && first.substr(first.size() - kIncomplete.size()) == kIncomplete) {
        r.incomplete = true;
        first.remove_suffix(kIncomplete.size());
    }
    long count = 0;
    if (!parse_long(first, count)) return std::nullopt;
    size_t pos = nl + 1;
    for (long i = 0; i < count; ++i) {
        nl = output.find('\n', pos);
        if (nl == std::string::npos) return std::nullopt;
        std::string_view line = std::string_view(output).substr(pos, nl - pos);
        pos = nl + 1;
        size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1), t3 = line.find('\t', t2 + 1);
        if (t1 == std::string_view::npos || t2 == std::string_view::npos || t3 == std::string_view::npos)
            return std::nullopt;
        MimeAttachment a;
        long k = 0;
        if (!parse_long(line.substr(0, t1), k) || k < 1 || k > INT_MAX ||
            !parse_long(line.substr(t1 + 1, t2 - t1 - 1), a.size))
            return std::nullopt;
        a.number = static_cast<int>(k);
        a.type = std::string(line.substr(t2 + 1, t3 - t2 - 1));
        a.filename = without_bidi_controls(line.substr(t3 + 1));
        r.attachments.push_back(std::move(a));
    }
    r.text = output.substr(pos);
    return r;
}

HelperLimits reader_limits() {
    HelperLimits limits;
    limits.cpu_seconds = kReaderCpuSeconds;
    limits.memory_bytes = kReaderMemory;
    return limits;
}

}  // namespace

const std::string& mime_program() {
    std::string& path = program_path();
    if (path.empty()) path = program_beside_self("quillfen-mime");
    return path;
}

namespace {
// Found at start-up, before the web program changes its root: afterwards
// /proc may be out of reach.
const std::string& program_at_start = mime_program();
}  // namespace

void set_mime_program(const std::string& path) {
    stop_helper(server());
    server().problem.clear();
    program_path() = path;
}

namespace {

// The reader's answer for the mail: empty when it could not read it,
// nullopt when it could not be started or failed (problem says which).
std::optional<std::string> reader_answer(std::string_view mail) {
    HelperServer& s = server();
    if (s.program != mime_program()) {
        stop_helper(s);
        s.program = mime_program();
        s.args = {"serve"};
        s.limits = reader_limits();
    }
    std::optional<std::string> answer = ask_helper(s, mail);
    if (!answer)
        s.problem = s.could_not_start ? "The MIME reader could not be started (" + s.problem +
                                            "): this mail is shown as stored."
                                      : "The MIME reader failed on this mail: it is shown as stored.";
    return answer;
}

}  // namespace

std::optional<MimeRendering> render_mime(std::string_view mail) {
    std::optional<std::string> answer = reader_answer(mail);
    if (!answer || answer->empty()) return std::nullopt;
    return parse_rendering(std::move(*answer));
}

const std::string& mime_reader_problem() { return server().problem; }

// ---- The cache of big mails' renderings --------------------------------

namespace {

// Smaller mails are read in milliseconds: keeping them would only fill the
// directory.  The bound on files keeps the directory small whatever the
// store holds; the oldest entries go first.
constexpr off_t kCacheFrom = 256 * 1024;
constexpr size_t kCacheFiles = 256;
constexpr off_t kCacheEntryLimit = off_t{64} << 20;

std::optional<std::string>& cache_setting() {
    static std::optional<std::string> path;
    return path;
}

std::string cache_directory() {
    if (cache_setting()) return *cache_setting();
    return base_path() + "/.mime-cache";
}

// The first line of an entry: what it was made from.
std::string cache_key(const struct stat& st) {
    char key[160];
    std::snprintf(key, sizeof key, "quillfen-mime-cache 1 %llu %llu %lld %lld.%09ld\n",
                  static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                  static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                  static_cast<long>(st.st_mtim.tv_nsec));
    return key;
}

std::string cache_name(const struct stat& st) {
    return format_text("%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                       static_cast<unsigned long long>(st.st_ino));
}

// Ours alone: owned by this user and writable by no one else.
bool private_to_us(const struct stat& st) {
    return st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

// The cache directory, made when missing; empty when it cannot be trusted.
std::string usable_cache_directory() {
    std::string dir = cache_directory();
    if (dir.empty()) return dir;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !private_to_us(st)) return std::string();
    return dir;
}

std::optional<std::string> cached_answer(const std::string& dir, const struct stat& mail) {
    UniqueFd fd(::open((dir + "/" + cache_name(mail)).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st;
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || !private_to_us(st) || st.st_size > kCacheEntryLimit)
        return std::nullopt;
    std::string entry(static_cast<size_t>(st.st_size), '\0');
    if (!read_all_at(fd.fd, entry.data(), entry.size(), 0)) return std::nullopt;
    std::string key = cache_key(mail);
    if (entry.compare(0, key.size(), key) != 0) return std::nullopt;
    return entry.substr(key.size());
}

// Keeps at most kCacheFiles entries: the least recently written go.
void trim_cache(const std::string& dir) {
    DirPtr d(::opendir(dir.c_str()));
    if (!d) return;
    std::vector<std::pair<time_t, std::string>> entries;
    while (struct dirent* e = ::readdir(d.get())) {
        if (e->d_name[0] == '.') continue;
        struct stat st;
        if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            entries.emplace_back(st.st_mtime, e->d_name);
    }
    if (entries.size() <= kCacheFiles) return;
    std::sort(entries.begin(), entries.end());
    for (size_t i = 0; i + kCacheFiles < entries.size(); ++i) ::unlinkat(::dirfd(d.get()), entries[i].second.c_str(), 0);
}

// Writes the entry beside its name and renames it into place, so that a
// reader never sees half of one.  Any failure only means no entry.
void keep_answer(const std::string& dir, const struct stat& mail, std::string_view answer) {
    std::string name = dir + "/" + cache_name(mail);
    std::string temp = dir + "/.new." + std::to_string(::getpid());
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return;
    bool ok = write_all(fd.fd, cache_key(mail)) && write_all(fd.fd, answer) && fd.close_now() == 0;
    if (!ok || ::rename(temp.c_str(), name.c_str()) != 0) {
        ::unlink(temp.c_str());
        return;
    }
    trim_cache(dir);
}

}  // namespace

void set_mime_cache_directory(const std::string& path) { cache_setting() = path; }

std::optional<MimeRendering> kept_mime_rendering(const struct stat& st) {
    if (st.st_size < kCacheFrom || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string dir = usable_cache_directory();
    if (dir.empty()) return std::nullopt;
    std::optional<std::string> answer = cached_answer(dir, st);
    if (!answer) return std::nullopt;
    return parse_rendering(std::move(*answer));
}

std::optional<MimeRendering> render_mime_file(std::string_view mail, const struct stat& st) {
    if (st.st_size < kCacheFrom || static_cast<off_t>(mail.size()) != st.st_size) return render_mime(mail);
    if (std::optional<MimeRendering> r = kept_mime_rendering(st)) return r;
    std::string dir = usable_cache_directory();
    if (dir.empty()) return render_mime(mail);
    std::optional<std::string> answer = reader_answer(mail);
    if (!answer || answer->empty()) return std::nullopt;
    std::optional<MimeRendering> r = parse_rendering(*answer);
    // Kept as the reader gave it, and only when it was in form.
    if (r) keep_answer(dir, st, *answer);
    return r;
}

std::optional<MimePartStream> open_mime_part(int mail_fd, int number) {
    auto reader = start_helper(mime_program(), {"part", std::to_string(number)}, mail_fd, reader_limits());
    if (!reader) return std::nullopt;
    // The first line names the part: "<type>\t<filename>\n".
    std::string line;
    bool complete = false;
    char c;
    while (line.size() < 4096) {
        ssize_t n = ::read(reader->from_child.fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (c == '\n') {
            complete = true;
            break;
        }
        line += c;
    }
    size_t tab = line.find('\t');
    if (!complete || tab == std::string::npos) {
        reader->from_child.reset();
        wait_helper(reader->pid);
        return std::nullopt;
    }
    MimePartStream part;
    part.type = line.substr(0, tab);
    part.filename = without_bidi_controls(std::string_view(line).substr(tab + 1));
    part.pid = reader->pid;
    part.fd = reader->from_child.release();
    return part;
}

void finish_mime_part(MimePartStream& part) {
    if (part.fd >= 0) ::close(part.fd);
    part.fd = -1;
    if (part.pid > 0) wait_helper(part.pid);
    part.pid = -1;
}

std::string safe_attachment_name(std::string_view name, int number) {
    size_t slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    std::string out;
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == '"' || c == '\\' || c == ';') continue;
        out += c;
    }
    trim_string(out, " ", " ");
    while (!out.empty() && out.front() == '.') out.erase(0, 1);
    if (out.empty() || !valid_utf8(out)) return "part" + std::to_string(number);
    return out;
}

}  // namespace qf
