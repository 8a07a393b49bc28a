// Listings from derived files: for each directory of the store, a file in
// the index directory that knows its messages in listing order and which of
// them are replied and pending, so that a listing page, its count and the
// message-type selection cost time in proportion to the rows shown, not to
// the directory.  The files are kept by quillfen-index update (and caught up
// in place by a page when that is cheap); a file is used only while it is
// current: the directory's modification time is the one it was made for,
// and the record of changes holds no line for the directory beyond the
// offset it has applied.  Otherwise the caller lists the directory itself.
// The layout is described in listings.cpp.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/handles.h"

namespace qf {

// The message-type selection a listing file answers.
enum class ListingState { All, Pending, Replied, Unreplied };

struct ListingPlace {
    std::string base;   // the store's base directory
    std::string index;  // the index directory
};

// One consistent look at a directory's listing file.
struct ListingView {
    UniqueFd fd;
    unsigned long long sequence = 0;
    unsigned long long entries = 0;  // slots, vanished messages included
    unsigned long long blocks = 0;   // capacity of the block counts
    std::vector<unsigned> counts;    // per used block: live, replied, pending
    long long live = 0, replied = 0, pending = 0;
};

// The listing of directory (relative to the base directory) when it is
// current.  With may_write, a file that is behind by a few changes the
// record names is first caught up in place (never waiting for another
// writer); nullopt when the directory must be listed instead, with the
// reason in why when given.
std::optional<ListingView> open_listing(const ListingPlace& place, const std::string& directory, bool may_write,
                                        std::string* why = nullptr);

// The number of messages the state selects.
long long listing_count(const ListingView& view, ListingState state);

// The names of the messages the state selects at positions [first, last)
// of the listing order (by number; newest_first reverses it).  nullopt when
// the file changed meanwhile.
std::optional<std::vector<std::string>> listing_names(const ListingView& view, ListingState state, bool newest_first,
                                                      long long first, long long last);

// Where message name stands among the messages the state selects, counted
// from the start of the listing order (by number), and whether the state
// selects it (found false: the position it would have).  nullopt when the
// file changed meanwhile.
std::optional<long long> listing_position(const ListingView& view, ListingState state, const std::string& name,
                                          bool& found);

// Brings the listing files of these directories up to date, making again
// those that cannot be caught up, and removes the files of directories not
// among them.  Waits for another writer.  progress: say so on standard
// error for each directory made again.
void update_listings(const ListingPlace& place, const std::vector<std::string>& directories, bool progress);

// Every directory of the store below the base directory (names beginning
// with '.' are not part of it), relative to it.
std::vector<std::string> store_directories(const std::string& base);

}  // namespace qf
