// Which report a mail belongs to when its Subject does not say: the store's
// map from Message-ID to report number, the tracker's own Message-IDs (which
// name their report), and the per-report reply address.  The map lives in
// ".message-ids" in the base directory as 4096 small shard files ("ids-XYZ",
// never a name a message could have) chosen by a hash of the id, so a
// lookup reads one small file whatever the store's size; it is written
// under the store lock, bounded per shard (the oldest entries go first),
// and can be rebuilt from the stored mail.  Ids and addresses come from
// outside: they are checked before use and never become paths or formats.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qf {

constexpr const char* kMessageIdDirectory = ".message-ids";
// A shard past this many bytes keeps only its newer half.
constexpr size_t kMessageIdShardLimit = 64 * 1024;

// The ids "<...>" of a header value (Message-ID, In-Reply-To, References),
// in order of appearance; text outside angle brackets is ignored, and an id
// that is longer than 250 bytes or holds blanks or control bytes is
// skipped.
std::vector<std::string> message_ids_in(std::string_view value);

// The unfolded value of the first header field name (without its ':',
// any case) in the header block of mail; "" when absent.
std::string header_field(std::string_view mail, std::string_view name);

// Records that the mail with id belongs to report.  The caller holds the
// store lock.  False when the id is not well formed or the shard cannot be
// written; never fatal (the map is an aid, and a lost entry only leaves a
// mail unthreaded).
bool record_message_id(std::string_view id, long report);

// The report a Message-ID belongs to: the newest map entry, else the number
// a Message-ID of the tracker's own making names; 0 when neither.  Takes no
// lock.  The report may since have moved or gone: the caller finds it.
long report_of_message_id(std::string_view id);

// Rebuilds the map from the stored mail (every message, reply and followup
// of every directory) and replaces the old map whole.  The caller holds the
// store lock.  The number of ids recorded, or -1 when the new map could not
// be written (the old one then stays).
long rebuild_message_ids();

// The report the mail the process is about to compose concerns; 0 for none.
// While it is set, composed mail carries the report's reply address as its
// Reply-To (unless it has one) and its Message-ID is recorded in the map.
void set_outgoing_report(long report);
long outgoing_report();

// Called where an outgoing mail's header block is completed: records
// message_id for the current outgoing report (taking the store lock for the
// write) unless the map has it already.
void note_outgoing_message_id(std::string_view message_id);

// The domain the tracker's own Message-IDs end in: that of the "from
// address", "localhost" when it names none a header could carry.
std::string own_message_id_domain();

// The report's own address ("bugs+17@example.org"); "" when the option is
// unset.  The pattern is filled by text replacement, never as a format.
std::string report_address(long report);

// An address as "a@b": a display name, angle brackets and blanks around it
// removed.
std::string bare_address(std::string_view address);

// The report a recipient address names through the reply address pattern
// (any case; "<...>" allowed); 0 when it names none.
long report_of_address(std::string_view address);

}  // namespace qf
