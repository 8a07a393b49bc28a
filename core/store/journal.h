// The exactly-once journal: a bounded record, in the store, of the mails the
// intake filed in the last seven days, so that a mail the mail system
// delivers again (after a run was killed, or a lost answer) is recognised
// and not filed twice.  Also the content digest (SHA-256, from the system's
// nettle library) that names a mail in it.
//
// Reading trusts nothing: bad lines are skipped, a journal that is not a
// regular file is set aside under a fresh name, and a record is trusted
// only when the message it names still holds the same bytes.  Writing is
// the one demand: a mail whose record cannot be written is not filed (the
// intake answers 75), as a mail filed without its record could be filed
// twice.  The caller holds
// the store lock for every call that reads or changes it.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nettle/sha2.h>

#include "core/base/handles.h"

namespace qf {

// A digest computed over pieces fed in order.  A mail's digest leaves out
// a leading envelope line ("From sender time"): a local delivery agent
// writes it anew, with the time of that attempt, on every delivery.
struct Digest {
    sha256_ctx ctx;
    bool mail = false;
    int envelope = 0;     // mail only: 0 deciding, 1 inside the line, 2 past it
    std::string pending;  // the first bytes while deciding
};
void digest_start(Digest& digest);
void digest_start_mail(Digest& digest);
void digest_add(Digest& digest, std::string_view bytes);
// Lower-case hex of the SHA-256 of everything added.
std::string digest_hex(Digest& digest);

// The mail digest (digest_start_mail) of a regular file's bytes; nullopt
// when it cannot be read or is not a regular file (never waits on a FIFO).
std::optional<std::string> file_digest(const std::string& path);

struct JournalRecord {
    time_t time = 0;
    std::string digest;      // 64 hex digits
    std::string target;      // where the mail was filed, relative to the base
    std::string message_id;  // "" when the mail had none
};

constexpr const char* kJournalFile = ".journal";
constexpr time_t kJournalKeepSeconds = 7 * 24 * 60 * 60;
// Past kJournalCompactBytes the journal is rewritten with its live records,
// at most the newest kJournalKeepBytes of them (some 20,000 mails): a bound
// on what every filing reads under the lock.
constexpr long kJournalCompactBytes = 4 << 20;
constexpr size_t kJournalKeepBytes = 2 << 20;

// The records younger than kJournalKeepSeconds that describe the same mail:
// the same digest, and the same Message-ID when message_id is not empty.
// Newest last.  A missing or unreadable journal gives none.
std::vector<JournalRecord> journal_find(const std::string& path, std::string_view digest,
                                        std::string_view message_id, time_t now);

// Appends one record (one write, so a killed run leaves a whole line or
// none) and returns the open journal for journal_sync; an empty fd when
// it could not be written.  A journal grown past its bound is first
// rewritten with its live records only; one that is not a regular file is
// first renamed to ".journal.damaged.<time>.<pid>.<n>", never over another.
UniqueFd journal_append(const std::string& path, const JournalRecord& record);

// Puts the appended record on stable storage; false when that failed.
bool journal_sync(UniqueFd& journal);

// One record as a journal line and back; nullopt for a damaged line.
std::string journal_line(const JournalRecord& record);
std::optional<JournalRecord> parse_journal_line(std::string_view line);

}  // namespace qf
