// Helpers for the intake tests: fixture mails, the mails the tracker sent
// (the fixture's mailer appends each one to "mailbox"), and starting
// fenpost with any standard input, optionally as the store's owner, without
// waiting for it.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/tracker.h"

namespace qf::test {

// A mail from address with the given subject; extra header lines (each
// ending in "\n") go before the Subject line.
std::string make_mail(const std::string& from, const std::string& subject, const std::string& body = "It broke.\n",
                      const std::string& extra_headers = "");

struct SentMail {
    std::string headers;  // the header block, each line ending in "\n"
    std::string body;
};

// The mails in the fixture's mailbox, in the order they were sent.
std::vector<SentMail> sent_mails(const Tracker& tracker);

// The value of the first header line "name: value" of a sent mail.
std::optional<std::string> header_of(const SentMail& mail, const std::string& name);

// The first sent mail whose Subject equals subject (nullptr when none).
const SentMail* find_sent(const std::vector<SentMail>& mails, const std::string& subject);

struct Spawn {
    std::vector<std::string> args;               // after the configuration name
    std::map<std::string, std::string> env;      // besides QUILLFEN_CONFIG_DIR and PATH
    std::string stdin_path = "/dev/null";        // opened read-only (a directory is allowed)
    std::string stderr_path = "/dev/null";
    bool as_store_owner = false;                 // drop root to the store's owner first
};

// Starts fenpost for the tracker's "tracker.cfg" and returns its pid.
pid_t spawn_fenpost(const Tracker& tracker, const Spawn& how);

// Waits for pid: the exit status, or 128 + signal.
int wait_status(pid_t pid);

// Runs fenpost to its end; err receives standard error.
RunResult run_fenpost(const Tracker& tracker, Spawn how);

// Every regular file below the store whose name is a message number or a
// reply or followup ("17", "17.reply.2"), relative to the store, sorted.
std::vector<std::string> stored_messages(const Tracker& tracker);

}  // namespace qf::test
