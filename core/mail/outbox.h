// The outbox: every mail the tracker owes (automatic replies, forwards,
// notifications, staff replies) is written to the store, one file per mail
// in ".outbox", under the store lock and in the same step as the change that
// owes it; it is sent after the lock is released and removed only once the
// server has taken it.  A run that dies or stalls leaves its entries behind,
// and the next run of either program that finds an entry whose owner is
// provably gone takes it over (by renaming it to its own name, under the
// lock) and sends it, once.  Each mail gets its Message-ID when recorded, so
// a resend after an answer that was lost is the same mail downstream.  The
// message's audit trail says "queued", then "sent" or "refused (reason)",
// for each recipient.
//
// Entry files: "h.<key>.<owner>" (held: owed only once released),
// "q.<key>.<owner>" (owed), "s.<key>.<owner>" (taken by the
// server, its audit lines still to write), "b.<key>" (the rest of a big mail,
// a second link to the stored message).  The owner names a process as the
// store lock does (pid, start time, boot id, host).
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace qf {

constexpr const char* kOutboxDirectory = ".outbox";

// Owed mail that no server took within this long is given up (refused).
constexpr time_t kOutboxGiveUpSeconds = 5 * 24 * 60 * 60;

// The web program's bound on a request's sending, in seconds (the intake's
// is send_deadline_seconds()).  A smaller QUILLFEN_SEND_DEADLINE wins.
constexpr int kWebSendSeconds = 20;

struct OutboxMail {
    std::string what;        // "automatic reply", "forward", "notification", "reply 3", ...
    std::string report;      // the message whose audit trail records it ("": none)
    std::string report_dir;  // where that message is, relative to the base (a hint)
    std::string user;        // the audit lines' user name
    long thread = 0;         // the report the mail is about (its Reply-To and Message-ID map); 0 none
    std::string sender, to, cc, bcc;
    std::optional<std::string> subject;  // none: text carries every header line
    std::string text;        // what follows mail_open: header lines, empty line, body
    long size = 0;           // the size hint for mail_open
    std::string body_file;   // a file whose bytes from body_offset end the mail ("": none)
    long long body_offset = 0;
    // A notification is composed when it is sent, from the message as it is
    // then: notify is "message" or "directory", text holds the event line.
    std::string notify;
    // When set, an entry taken over from a dead run is sent only if the
    // change that owes it happened:
    //   "filed NAME DIGEST": file NAME beside message report has that digest;
    //   "audited OFFSET TEXT": message report's audit trail has a line at
    //   OFFSET that ends with TEXT;
    std::string proviso;
    // When no recipient takes the mail, this file beside the message goes
    // (a stored reply whose mail was refused).
    std::string take_back;

    // Filled by outbox_queue.
    std::string message_id;               // "<...>"
    std::vector<std::string> recipients;  // still owed
    time_t queued = 0;
    std::string key;
};

// What became of one recipient of one mail in this run.
struct OutboxOutcome {
    std::string key;
    std::string what;
    std::string recipient;
    enum State { sent, refused, deferred } state = deferred;
    std::string reason;  // the server's reply for refused and deferred
};

// Who writes the audit lines of the mails queued from now on.
void outbox_set_user(const std::string& user);

// The proviso given to every mail queued from now on ("" none).
void outbox_set_proviso(const std::string& proviso);

// "audited OFFSET TEXT": the proviso of a change whose audit line is about
// to be appended to the trail file (OFFSET is its size now); the line must
// end with TEXT (the whole line, or "\t<user>\t<event>").
std::string audited_proviso(const std::string& trail, std::string line);

// Settles the held entries of dead runs (outbox_hold): owed if their
// change happened, else dropped.  A run that may append an audit line the
// same as another's (a move or notes change within the same second) calls
// it under the lock before its change.
void outbox_settle_held();

// "filed NAME DIGEST" for a file's text (the digest filing uses).
std::string filed_proviso(const std::string& name, const std::string& text);

// Records mail in the outbox, durably; the caller holds the store lock.
// Gives it a Message-ID (unless its text names one), its recipients and its
// key.  False with errno set when it cannot be stored (nothing remains);
// EINVAL for a line break in a header value or no recipient.  Writes no
// audit line: see outbox_audit_queued.
bool outbox_queue(OutboxMail& mail);

// The "queued" audit lines of the mails this run queued since the last
// call, once the change that owes them is made; the caller holds the lock.
// False when a trail could not take them.
bool outbox_audit_queued();

// While holding is set, mails are queued held: a change that cannot be
// proven afterwards (a move, whose completion may fall to another run)
// records its mail first, held, then makes itself certain (the move's
// intent record), then releases the mail.  Held entries of a dead run are
// dropped: its change never became certain.  The caller holds the lock.
void outbox_hold(bool hold);
// Releases what this run holds (queued since the last outbox_audit_queued);
// false when an entry could not be renamed.
bool outbox_release();

// Takes back an entry this run queued and has not sent (the change that
// owed it did not happen).  The caller holds the lock.
void outbox_withdraw(const std::string& key);
// All queued since the last outbox_audit_queued (the change that owed them
// failed, or the run ends before making it).
void outbox_withdraw_pending();

// True when this run queued mail it has not yet tried to send.
bool outbox_has_own();

// Sends, with the store lock released, what this run queued (only the entry
// key when it is not empty), then, when leftovers is set, what dead runs
// left, until the transport's sending deadline.  The store lock is taken
// for a moment after each mail to write its audit lines and remove or
// update its entry.  The outcomes of this run's own mails, per recipient.
// Does nothing while the caller holds the lock; never for guests (the
// web program does not call it for them).
std::vector<OutboxOutcome> outbox_send(bool leftovers, const std::string& key = "");

// True when the outbox holds entries a run could take over now.
bool outbox_has_leftovers();

}  // namespace qf
