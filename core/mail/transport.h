// Outgoing mail: one way out for both programs.  A mail is opened with its
// sender, recipients and subject, written in pieces and closed.  It goes to
// the SMTP server ("smtp address", "a.b.c.d" or "a.b.c.d:port", port 25 by
// default) or, when the "mailer" option is set, into that command's
// standard input.  Every SMTP wait is bounded (QUILLFEN_SMTP_TIMEOUT seconds
// overrides the bound for tests).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/fatal.h"

namespace qf {

using MailHandle = int;  // -1: opening failed

// to is required; cc and bcc may be empty.  A null subject means the caller
// writes every header itself; otherwise From/To/Subject/(CC) (and BCC and
// Date on the mailer path) are written and the header block is left open.
// Returns -1 for CR or LF in sender, a recipient list or the subject (before
// anything is sent), or when the server or mailer refuses.
MailHandle mail_open(const std::string& sender, const std::string& to, const std::string& cc,
                     const std::string& bcc, const std::optional<std::string>& subject, long size);

// What a caller that must know each recipient's fate gives mail_open: the
// SMTP path then sends RCPT TO for each recipient on its own, goes on with
// those the server takes, and fails only when it takes none.  The local
// mailer takes its recipients from the header lines: it knows no refusals.
struct Envelope {
    std::vector<std::string> recipients;  // the RCPT TO list; empty: the words of to, cc and bcc
    std::string message_id;               // what a mail without its own Message-ID gets
    struct Refusal {
        std::string recipient;
        std::string reply;                // the server's reply, or why none came
        bool permanent = false;           // a 5xx reply
    };
    std::vector<Refusal> refused;         // out: the recipients refused
    bool accepted = false;                // out: the server took the data
    std::function<void()> on_accepted;    // called the moment it does, before QUIT
};

MailHandle mail_open(const std::string& sender, const std::string& to, const std::string& cc,
                     const std::string& bcc, const std::optional<std::string>& subject, long size,
                     Envelope* envelope);

// 1 when everything was written, 0 otherwise.
int mail_printf(MailHandle handle, const char* format, ...) QF_PRINTF(2, 3);
int mail_write(MailHandle handle, std::string_view text);

// The rest of the mail: the bytes of the open file fd from offset to its
// end, typically a stored mail's body after the header block written so
// far.  They are read in pieces, once to learn what the header block's
// rules need to know of the body and once to send it, so memory stays flat
// whatever the file's size; what goes out is what mail_write of the same
// bytes would send.  It ends the mail's text: only mail_close follows.
// 1 when everything was written, 0 otherwise.
int mail_write_file(MailHandle handle, int fd, long long offset);

// 0 on success, -1 on failure; the handle is closed in every case.
int mail_close(MailHandle handle);

// "After command: %s\nReceived: %s\n" of the last command and reply.
std::string smtp_error_text();

// Bound on each SMTP wait in seconds.
int smtp_timeout_seconds();

// One deadline shared by every mail a run sends from now on: each SMTP wait
// ends by it, nothing is opened after it, and a local mailer still running
// at it is killed together with its process group (mail_close then fails).
// Without a deadline (the default) only the per-wait bound applies.
void set_send_deadline(std::chrono::steady_clock::time_point deadline);

// The seconds a run may spend sending: QUILLFEN_SEND_DEADLINE, else 60.
int send_deadline_seconds();

}  // namespace qf
