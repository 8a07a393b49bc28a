// Notifications: one mail to a directory's or a message's subscribers about
// an event, with a summary and the message's text.  The acting user (web
// program) is left out of the list; the intake has no current user.
#pragma once

#include <string>

#include "core/base/fatal.h"

namespace qf {

// The user whose changes are being notified (empty: none, as in the intake).
void set_notify_user(const std::string& user);

// Both return 0 when nobody was to be notified or the mail went out, -1 when
// the mail failed.  The working directory must be the message's directory.
int notify_directory(const std::string& directory, const std::string& id, const char* format, ...)
    QF_PRINTF(3, 4);
int notify_message(const std::string& id, const char* format, ...) QF_PRINTF(2, 3);

// The same notifications recorded in the outbox (outbox.h) instead, to be
// composed and sent once the lock is released; the caller holds the store
// lock.  where: the message's directory, relative to the base (the list of
// message id is read from the working directory).  0 when nobody was to be
// notified or the mail is recorded, -1 when it could not be.
int queue_message_notification(const std::string& id, const std::string& where, const char* format, ...)
    QF_PRINTF(3, 4);
int queue_directory_notification(const std::string& directory, const std::string& id, const std::string& where,
                                 const char* format, ...) QF_PRINTF(4, 5);

// The text of a notification mail after the header lines mail_open writes:
// the loop guard lines, the title, the event line and the summary of
// message id, read from the working directory.
std::string notification_text(bool x_notification, const std::string& id, const std::string& event);

// The whole "<id>.notify" file (current directory), or "" when unreadable.
std::string message_notify_list(const std::string& id);
// The whole "<base>/<directory>/.notify" file, or "" when unreadable.
std::string directory_notify_list(const std::string& directory);

// The list minus the current user's name (any case), joined by commas; the
// list unchanged when empty or when there is no current user.
std::string drop_current_user(const std::string& list);

}  // namespace qf
