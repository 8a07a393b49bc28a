// Sorted name lists read from a directory (message numbers and their
// companions) or from a file of lines (the users list), and the order they
// share.  Lists grow as needed: a directory with many messages lists them
// all.  Unreadable directories and files are reported as absent, never fatal.
#include "core/base/names.h"

#include <algorithm>
#include <cstring>

#include "core/base/handles.h"
#include "core/base/text.h"

namespace qf {

std::optional<NameList> load_name_list(const std::string& directory, NameFilter filter) {
    DirPtr dir(opendir(directory.c_str()));
    if (!dir) return std::nullopt;
    NameList list;
    while (const dirent* entry = readdir(dir.get())) {
        // Hidden entries are the store's own bookkeeping (".lock", ".nextid", ".faq").
        if (entry->d_name[0] == '.') continue;
        std::string name(entry->d_name);
        if (filter && !filter(name)) continue;
        list.push_back(std::move(name));
    }
    sort_names(list);
    return list;
}

std::optional<NameList> load_lines(const std::string& path, NameFilter filter) {
    FilePtr file(std::fopen(path.c_str(), "r"));
    if (!file) return std::nullopt;
    NameList list;
    // Lines are read in pieces of at most 98 bytes; each piece counts as a
    // line, which keeps every stored name short.
    char buf[100];
    while (std::fgets(buf, 99, file.get())) {
        std::string line(buf, std::strlen(buf));
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (line.empty()) continue;
        if (filter && !filter(line)) continue;
        list.push_back(std::move(line));
    }
    sort_names(list);
    return list;
}

bool name_in_list(const NameList* list, std::string_view name) {
    if (!list) return false;
    for (const std::string& entry : *list)
        if (equals_ignore_case(entry, name)) return true;
    return false;
}

int compare_names(std::string_view a, std::string_view b) {
    long na = parse_decimal(a), nb = parse_decimal(b);
    if (na != nb) return na < nb ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void sort_names(NameList& list) {
    std::sort(list.begin(), list.end(),
              [](const std::string& a, const std::string& b) { return compare_names(a, b) < 0; });
}

}  // namespace qf
