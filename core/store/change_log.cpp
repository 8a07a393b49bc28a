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

struct NotedDirectory {
    std::string name;
    std::string before;
    std::vector<std::string> ids;
};

std::vector<NotedDirectory>& noted() {
    static std::vector<NotedDirectory> list;
    return list;
}

// A name a line can carry and a reader can trust: no tab, line end or
// control byte, no ".." part, not absolute.
bool recordable(std::string_view name) {
    if (name.empty() || name.front() == '/') return false;
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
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

std::string directory_time(const std::string& directory) {
    struct stat st;
    std::string path = base_path() + "/" + directory;
    if (::stat(path.c_str(), &st) != 0) return "0";
    return change_log_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

std::string record_header() {
    unsigned long long random = 0;
    if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random))
        random = static_cast<unsigned long long>(::time(nullptr)) ^ (static_cast<unsigned long long>(::getpid()) << 32);
    char line[64];
    std::snprintf(line, sizeof line, "quillfen changes 1 %016llx\n", random);
    return line;
}

}  // namespace

std::string change_log_time(long long seconds, long nanoseconds) {
    char text[48];
    std::snprintf(text, sizeof text, "%lld.%09ld", seconds, nanoseconds);
    return text;
}

void note_store_change(std::string_view directory, std::string_view id) {
    while (directory.substr(0, 2) == "./") directory.remove_prefix(2);
    while (!directory.empty() && directory.back() == '/') directory.remove_suffix(1);
    if (!recordable(directory) || directory == ".") return;
    if (!id.empty() && !valid_id(id)) return;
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
    d.before = directory_time(d.name);
    if (!id.empty()) d.ids.emplace_back(id);
    noted().push_back(std::move(d));
}

void flush_store_changes() {
    std::vector<NotedDirectory> list = std::move(noted());
    noted().clear();
    if (list.empty()) return;
    std::string lines;
    for (const auto& d : list) {
        std::string after = directory_time(d.name);
        if (d.ids.empty()) lines += d.name + "\t-\t" + d.before + "\t" + after + "\n";
        for (const auto& id : d.ids) lines += d.name + "\t" + id + "\t" + d.before + "\t" + after + "\n";
    }
    std::string path = base_path() + "/" + kChangeLogName;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) return;
    struct stat st;
    if (::fstat(fd.fd, &st) != 0) return;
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
