// Appending to the record of changes (see change_log.h).  The notes of one
// lock holding are kept in this process and written in one append when the
// lock goes, so a run that changes a report several times writes one line,
// and filing a mail costs one small write, never a wait for the index.
#include "core/store/change_log.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/base/handles.h"
#include "core/store/durable.h"
#include "core/store/lock.h"
#include "core/store/store.h"

namespace qf {
namespace {

// One directory noted in the current lock holding: its name as normalized by note_store_change,
// its modification time when first noted, and the distinct ids noted for it in the order they
// came.
struct NotedDirectory {
    std::string name;
    std::string before;
    std::vector<std::string> ids;
};

// The notes of this process, filled by note_store_change and emptied by flush_store_changes.
std::vector<NotedDirectory>& noted() {
    static std::vector<NotedDirectory> list;
    return list;
}

// "0" when stat fails, as for a directory not yet created; otherwise, for example, 12 seconds and
// 5 nanoseconds give "12.000000005".
std::string directory_time(const std::string& directory) {
    struct stat st;
    std::string path = base_path() + "/" + directory;
    if (::stat(path.c_str(), &st) != 0) return "0";
    return change_log_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// Sixteen hex digits from getrandom; when it returns fewer bytes than asked, for instance because
// GRND_NONBLOCK finds no entropy ready, the time mixed with the process id shifted into the high
// half stands in.
std::string record_header() {
    unsigned long long random = 0;
    if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random))
        random = static_cast<unsigned long long>(::time(nullptr)) ^ (static_cast<unsigned long long>(::getpid()) << 32);
    char line[64];
    std::snprintf(line, sizeof line, "quillfen changes 1 %016llx\n", random);
    return line;
}

}  // namespace

// A name a line can carry and a reader can trust: no tab, line end or
// control byte, no ".." part, not absolute.
bool recordable_directory(std::string_view name) {
    if (name.empty() || name.front() == '/') return false;
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    // Each part between slashes is checked; the bound includes name.size() so a trailing part is
    // seen too. "a/../b" is refused, while "a/..b" and "a/b/" pass.
    size_t start = 0;
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "..") return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

// Nanoseconds are zero-padded to nine digits, so 5 ns reads ".000000005", not ".5".
std::string change_log_time(long long seconds, long nanoseconds) {
    char text[48];
    std::snprintf(text, sizeof text, "%lld.%09ld", seconds, nanoseconds);
    return text;
}

// Every early return gives exists false, with no lines.
ChangeRecord read_change_record(const std::string& base, long long offset, size_t max_bytes) {
    ChangeRecord r;
    UniqueFd fd(::open((base + "/" + kChangeLogName).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return r;
    struct stat st;
    if (::fstat(fd.fd, &st) != 0) return r;
    // The header line must end within the first 128 bytes.
    char head[128];
    ssize_t n = ::pread(fd.fd, head, sizeof head, 0);
    if (n <= 0) return r;
    std::string_view h(head, static_cast<size_t>(n));
    size_t nl = h.find('\n');
    const std::string_view magic = "quillfen changes 1 ";
    if (nl == std::string_view::npos || h.substr(0, magic.size()) != magic) return r;
    r.exists = true;
    r.id = std::string(h.substr(magic.size(), nl - magic.size()));
    // An offset at or before the header's line end starts at the first line after it.
    long long start = offset > static_cast<long long>(nl) ? offset : static_cast<long long>(nl + 1);
    r.end = start;
    if (st.st_size <= start) return r;
    long long want = st.st_size - start;
    // With kWholeChangeRecord no file size reaches the cap; a smaller max_bytes cuts the read and
    // marks it incomplete.
    if (static_cast<unsigned long long>(want) > max_bytes) {
        want = static_cast<long long>(max_bytes);
        r.complete = false;
    }
    std::string text(static_cast<size_t>(want), '\0');
    size_t got = 0;
    // A short or failed read stops the loop, and only the bytes read are parsed.
    while (got < text.size()) {
        ssize_t k = ::pread(fd.fd, &text[got], text.size() - got, start + static_cast<long long>(got));
        if (k <= 0) break;
        got += static_cast<size_t>(k);
    }
    text.resize(got);
    size_t pos = 0;
    for (;;) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) break;
        std::string_view line(text.data() + pos, end - pos);
        long long at = start + static_cast<long long>(pos);
        pos = end + 1;
        // Each search starts only if the previous tab was found. Fewer than three tabs leave t3
        // npos. Anything after the third tab, tabs included, is "after".
        size_t t1 = line.find('\t'), t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1),
               t3 = t2 == std::string_view::npos ? t2 : line.find('\t', t2 + 1);
        if (t3 == std::string_view::npos) continue;  // a torn line
        ChangeLine l;
        l.directory = std::string(line.substr(0, t1));
        l.id = std::string(line.substr(t1 + 1, t2 - t1 - 1));
        l.before = std::string(line.substr(t2 + 1, t3 - t2 - 1));
        l.after = std::string(line.substr(t3 + 1));
        l.offset = at;
        if (!recordable_directory(l.directory)) continue;
        // "-" becomes an empty id. Any other id must pass valid_id or the line is dropped.
        if (l.id == "-") l.id.clear();
        else if (!valid_id(l.id)) continue;
        r.lines.push_back(std::move(l));
    }
    // end stops after the last newline, so a trailing partial line is read again by the next call,
    // while skipped lines before it are passed for good.
    r.end = start + static_cast<long long>(pos);
    return r;
}

// "./a/" is reduced to "a". "." and the empty name are refused.
void note_store_change(std::string_view directory, std::string_view id) {
    while (directory.substr(0, 2) == "./") directory.remove_prefix(2);
    while (!directory.empty() && directory.back() == '/') directory.remove_suffix(1);
    if (!recordable_directory(directory) || directory == ".") return;
    if (!id.empty() && !valid_id(id)) return;
    // A repeated id or directory adds nothing, so each id gives one line per flush.
    for (auto& d : noted()) {
        if (d.name != directory) continue;
        if (!id.empty()) {
            for (const auto& known : d.ids)
                if (known == id) return;
            d.ids.emplace_back(id);
        }
        return;
    }
    NotedDirectory d;
    d.name = std::string(directory);
    // Taken only at a directory's first note in the holding, before the change it announces.
    d.before = directory_time(d.name);
    if (!id.empty()) d.ids.emplace_back(id);
    noted().push_back(std::move(d));
}

void flush_store_changes() {
    // The list is cleared after the move, so nothing noted survives even when writing fails below.
    std::vector<NotedDirectory> list = std::move(noted());
    noted().clear();
    if (list.empty()) return;
    std::string lines;
    for (const auto& d : list) {
        std::string after = directory_time(d.name);
        // A directory with ids writes one line per id, all sharing its before and after times; one
        // without ids writes a single "-" line.
        if (d.ids.empty()) lines += d.name + "\t-\t" + d.before + "\t" + after + "\n";
        for (const auto& id : d.ids) lines += d.name + "\t" + id + "\t" + d.before + "\t" + after + "\n";
    }
    std::string path = base_path() + "/" + kChangeLogName;
    // O_APPEND puts the single write at the end, after whatever others appended.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) return;
    struct stat st;
    if (::fstat(fd.fd, &st) != 0) return;
    // A new or empty record gets its header line first.
    if (st.st_size == 0) {
        lines = record_header() + lines;
    } else {
        // A line torn by a crash is ended first, so that ours stands alone.
        char last = '\n';
        if (::pread(fd.fd, &last, 1, st.st_size - 1) == 1 && last != '\n') lines = "\n" + lines;
    }
    write_all(fd.fd, lines);
}

}  // namespace qf
