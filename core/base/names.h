// Sorted lists of names read from a directory or from a file.
//
// Lists are sorted with compare_names: by the decimal number a name begins
// with (names without one count as 0), then byte order, so message numbers
// sort numerically.  A list has no fixed size limit.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

using NameList = std::vector<std::string>;

// Keeps a name when it returns true.  Sees the bare name only, never a path.
using NameFilter = bool (*)(const std::string& name);

// Entries of a directory, skipping names that begin with '.', filtered and
// sorted.  nullopt when the directory cannot be opened; an empty directory
// gives an empty list.
std::optional<NameList> load_name_list(const std::string& directory, NameFilter filter = nullptr);

// Non-empty lines of a file (one trailing LF removed, lines longer than 98
// bytes are cut into pieces that count as lines), filtered and sorted.
// nullopt when the file cannot be opened.
std::optional<NameList> load_lines(const std::string& path, NameFilter filter);

// True when some entry equals name ignoring case.  A null list holds nothing.
bool name_in_list(const NameList* list, std::string_view name);

// The list order: negative, zero or positive.
int compare_names(std::string_view a, std::string_view b);

void sort_names(NameList& list);

}  // namespace qf
