// The messages of one directory as a single pass over its entries tells
// them: each message's number and, when asked for, which of its companion
// files exist (notes, private mark, the unbroken runs of replies and
// followups).  A listing sorts, counts and selects on this compact scan and
// builds full records (get_info) only for the rows it shows; the search
// learns which files to read without probing for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qf {

// Eight bytes a message: a directory of 100,000 is indexed in under a megabyte.
struct ScannedMessage {
    uint64_t number : 34;     // the decimal value of the name (at most ten digits)
    uint64_t length : 4;      // the name's length: the number, zero-padded to this many digits
    uint64_t replies : 10;    // "<name>.reply.<k>" exist for k = 1..replies (as count_replies counts)
    uint64_t followups : 10;  // likewise "<name>.followup.<k>"
    uint64_t has_notes : 1;
    uint64_t has_private : 1;
};

// The message's file name.
std::string message_name(const ScannedMessage& message);

// The listing order of message names (compare_names on the names): by
// number, then by the names' bytes.  A strict weak order for std::sort; a
// newest-first listing is this order reversed.
bool listing_before(const ScannedMessage& a, const ScannedMessage& b);

// The entries of directory whose names are message numbers (valid_id), in
// listing order when sorted, in directory order otherwise.  With
// companions, the companion fields are filled too; without, they stay empty
// and the pass keeps nothing but the messages.  nullopt when the directory
// cannot be opened.  A companion entry that is a symbolic link (or of an
// unknown type) counts only when stat finds its target, as file_exists would.
std::optional<std::vector<ScannedMessage>> scan_directory(const std::string& directory, bool companions,
                                                              bool sorted = true);

}  // namespace qf
