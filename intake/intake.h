// fenpost's private header: filing one incoming mail (filing.cpp), passing it
// on by forwarding and the automatic reply (autoreply.cpp), and the exit
// statuses the mail system reads.  The mail text comes from outside and is
// only ever inspected, never used as a format or a command.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/fatal.h"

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

// Copies standard input into the store as one new message, reply or
// followup below the base directory (the working directory) and passes it
// on.  directory is where a new message goes.  Returns 0 when filed, 1 when
// refused ("Can't read .newmsg\n", "Corrupt mail headers\n", "Mail loop -
// discarding mail\n" on standard error); temporary failures exit 75 through
// temporary_failure.  Expects the store lock to be held.
int file_mail(const std::string& directory);

// The report number named in the first Subject line (after a line feed)
// that carries the "pr identifier" followed by a non-zero number; 0 when
// there is none.
long find_pr_number(std::string_view text);

// The value of the first "Subject:" line that follows a line feed, with
// spaces trimmed at both ends; nullopt when there is none.
std::optional<std::string> mail_subject(std::string_view text);

// The sender of a mail: the bare address of its Reply-To, else From, else
// Return-Path header; nullopt when it has none of them.
std::optional<std::string> mail_sender(std::string_view text);

// Sends the mail's body on to recipients (a list as mail_open takes it)
// under the reporter's address, its subject tagged with number.  Returns
// mail_close's result (0 sent), -1 when mail_open fails, 1 when nothing was
// to be sent (no subject, no sender, or a staff answer).
int forward_mail(std::string_view text, const std::string& recipients, long number);

// True when the mail must get no automatic reply because it is itself
// automatic: "Auto-Submitted:" other than "no", "Precedence:" bulk, list or
// junk, an empty "Return-Path:", or a MAILER-DAEMON or postmaster sender.
bool is_automatic_mail(std::string_view text);

// "autoreply.txt" with its first "%PRNUM%" replaced by number, padded with
// spaces to the placeholder's seven characters; a longer number is written
// whole and the text grows.
std::string fill_autoreply(std::string text, long number);

// Answers a new report with "autoreply.txt" (in the working directory) under
// "Re: <subject> (<tag><number>)".  Returns mail_close's result (0 sent), -1
// when mail_open fails, 1 when nothing was to be sent.
int send_auto_reply(std::string_view text, long number);

}  // namespace qf
