// fenpost's private header: reading and filing one incoming mail
// (filing.cpp, numbering.cpp), passing it on by forwarding, the automatic
// reply and notifications after the lock (autoreply.cpp), and the exit
// statuses the mail system reads.  The mail text comes from outside and is
// only ever inspected, never used as a format or a command.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/fatal.h"
#include "core/base/handles.h"

namespace qf {

// What the mail system reads from the exit status.
constexpr int kExitFiled = 0;       // the mail is in the store for good
constexpr int kExitRefused = 1;     // refused for good (empty, corrupt, loop)
constexpr int kExitTempFail = 75;   // keep the mail and deliver it again later

// The status the intake's fatal handler exits with.  1 by default; 75 while
// a failure would only be temporary (waiting for the lock); 0 once the mail
// is filed, since what follows (forwarding, the reply, notifications) never
// changes the answer to the mail system.
extern int fatal_exit_status;

// Ends the run with exit status 75 after writing the message to standard
// error: the mail system keeps the mail and retries.  Nothing has been filed.
[[noreturn]] void temporary_failure(const char* format, ...) QF_PRINTF(1, 2);

// The bytes of the mail kept in memory: enough for any header block.  The
// rest stays in the private copy and is streamed from there when sent on.
constexpr size_t kMailHeadBytes = 512 * 1024;

// One incoming mail, read whole into a private file in the store before the
// lock is taken, so that a slow or stalled sender never holds the store.
struct IncomingMail {
    std::string temp_path;    // the private copy, relative to the base directory
    UniqueFd file;            // open on it
    long long size = 0;       // bytes in the copy
    std::string head;         // its first kMailHeadBytes bytes
    long long body_offset = 0;  // where the body begins in the copy
    std::string digest;       // SHA-256 of the whole mail, hex
    std::string message_id;   // the Message-ID header's value, "" when none
    std::vector<std::string> recipients;  // the envelope recipient as the mail system named it
};

// The envelope recipient of this delivery, in the order they are tried: the
// "--recipient" argument when given, then ORIGINAL_RECIPIENT and RECIPIENT
// from the environment (Postfix's local delivery sets both, Exim's pipe
// transport the second).  Empty when the mail system named none.
std::vector<std::string> envelope_recipients(const char* argument);

// Copies standard input to a new private file in the base directory and
// syncs it.  Temporary failures (the file cannot be made, written or
// synced; standard input cannot be read) exit 75 through temporary_failure.
IncomingMail read_mail();

// Removes this run's private copy, if any (a run that ends before its mail
// is filed; after filing it is only a second name of the message).
void discard_private_copy();

// The refusals made before the lock: 0 when the mail may be filed, else 1
// after writing "Can't read .newmsg\n", "Corrupt mail headers\n" or "Mail
// loop - discarding mail\n" to standard error and keeping the mail as
// ".newmsg" for the operator.
int refuse_mail(IncomingMail& mail);

// What filing did, for what happens after the lock.
struct FiledMail {
    bool duplicate = false;      // filed before: target names the earlier copy
    std::string target;          // relative to the base directory
    std::string target_dir;
    long report = 0;             // the report the Subject names (0: none)
    long number = 0;             // the message number filed under
    int sequence = 0;            // reply or followup number, 0 for a new message
    bool own_loop = false;       // carries the tracker's own X-Loop: passed on to nobody
    bool automatic = false;      // diverted to the "automatic directory" (or "spam directory")
    bool auto_reply = false;     // an automatic reply is due
    bool list_mail = false;      // from a mailing list: neither answered nor forwarded
    bool spam = false;           // marked as spam upstream: neither answered nor forwarded
};

// The report an untagged mail belongs to by its headers: the reports that
// the ids of its In-Reply-To and References belong to (followed where they
// moved); the newest of them, and in others the other reports it names.
// 0 when none exists.
struct ThreadMatch {
    long report = 0;
    std::vector<long> others;
};
ThreadMatch report_by_headers(std::string_view head);

// Files the mail under the store lock: recognises a mail filed before (the
// journal), picks the place (an existing report's next reply or followup,
// found by the Subject's tag, else the envelope recipient's reply address,
// else the In-Reply-To and References headers; the "automatic directory";
// or a new number in directory), records its Message-ID for threading, records it in
// the journal and links it into place, all on stable storage.  Temporary
// failures exit 75.
FiledMail file_mail(IncomingMail& mail, const std::string& directory);

// Under the lock, before the mail is put in place: records in the outbox
// the forwards, the automatic reply and the notifications the mail owes,
// each to be sent only if the mail is filed.  What cannot be recorded is
// kept for audit_queued_pass_on.
void queue_pass_on(const IncomingMail& mail, const FiledMail& filed);

// Under the lock, once the mail is in place: the "queued" audit lines, and
// the mails that could not be recorded (standard error and the trail).
void audit_queued_pass_on(const FiledMail& filed);

// Under the lock: takes back what queue_pass_on recorded (the mail was not
// put in place after all).
void forget_queued_pass_on();

// After the lock: sends this run's mails and what dead runs left, within
// one sending deadline.  What is refused is in the audit trails; what is
// not sent yet stays in the outbox.  The answer to the mail system is 0
// whatever happens here.
void pass_on_mail();

// Under the lock: the number for a new message.  ".nextid" (missing or
// empty means 1) when no directory of the store has it, else past the
// highest number in the store, else, once the ten digits are used up, the
// lowest number used nowhere.  force_scan: the counter's number was found
// taken after all; count the store again.  Keeps ".numbers" (see
// numbering.cpp).  Temporary failures exit 75.
long next_free_number(bool force_scan);

// Under the lock: sets ".nextid" to value.
void save_next_id(long value);

// The report number named in the first Subject line (after a line feed)
// that carries the "pr identifier" followed by a non-zero number; 0 when
// there is none.  Linear in the text's length.
long find_pr_number(std::string_view text);

// The value of the first "Subject:" line that follows a line feed, with
// spaces trimmed at both ends; nullopt when there is none.
std::optional<std::string> mail_subject(std::string_view text);

// The sender of a mail: the bare address of its Reply-To, else From, else
// Return-Path header; nullopt when it has none of them.
std::optional<std::string> mail_sender(std::string_view text);

// Records a forward of the mail to recipients (a list as mail_open takes
// it) under the reporter's address, its subject tagged with number; the
// body is sent from the stored mail.  The tracker stays in the CC line but
// is never a recipient.  0 recorded, -1 when it could not be, 1 when
// nothing was to be sent (no subject, no sender, or a staff answer).
int queue_forward(const IncomingMail& mail, const FiledMail& filed, const std::string& recipients, long number);

// True when the mail must get no automatic reply because it is itself
// automatic: "Auto-Submitted:" other than "no", "Precedence:" bulk, list or
// junk, an empty "Return-Path:", a MAILER-DAEMON or postmaster sender, or a
// multipart/report (a delivery or read report).
bool is_automatic_mail(std::string_view text);

// The narrower test for the "automatic directory": mail from machines,
// never from people: Auto-Submitted other than "no", a null or
// MAILER-DAEMON/postmaster sender, or multipart/report.
bool is_machine_mail(std::string_view text);

// True when the header block has an "X-Loop:" line naming the tracker.
bool carries_own_loop(std::string_view text);

// "autoreply.txt" with its first "%PRNUM%" replaced by number, padded with
// spaces to the placeholder's seven characters; a longer number is written
// whole and the text grows.
std::string fill_autoreply(std::string text, long number);

// True when a new report from this mail is to be answered: "autoreply.txt"
// exists, the mail has a subject that is no "Re:", a sender, no X-Loop of
// the tracker's, and is not automatic.
bool wants_auto_reply(std::string_view text);

// The per-sender circuit breaker, under the store lock: true while the
// sender had fewer than kAutoRepliesPerHour automatic replies (the lines of
// ".autoreplies") in the last hour.
constexpr int kAutoRepliesPerHour = 5;
bool allow_auto_reply(const std::string& sender, time_t now);
// Counts one automatic reply to sender against its hour; called once the
// mail that earns it is filed.
void count_auto_reply(const std::string& sender, time_t now);

// Records the answer to a new report: "autoreply.txt" (in the working
// directory) under "Re: <subject> (<tag><number>)".  0 recorded, -1 when
// it could not be, 1 when nothing was to be sent.
int queue_auto_reply(const IncomingMail& mail, const FiledMail& filed);

// Appends one line to the audit trail of message id in the current
// directory (the intake's user name is empty).  False when it could not.
bool intake_audit(const std::string& id, const char* format, ...) QF_PRINTF(2, 3);

}  // namespace qf
