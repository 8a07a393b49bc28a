// Notifications: reads a message's or a directory's subscriber list, leaves
// out the acting user, and sends one mail naming the event with a summary
// and the text of the message.  Delivery is the transport's; a mail that
// fails is dropped in silence, since the change that caused it stands.  The
// message is read from the current directory, which the callers set.
#include "core/mail/notify.h"

#include <cstdarg>
#include <optional>

#include "core/base/config.h"
#include "core/base/escape.h"
#include "core/base/text.h"
#include "core/mail/message_ids.h"
#include "core/mail/mime.h"
#include "core/mail/outbox.h"
#include "core/mail/robots.h"
#include "core/mail/transport.h"
#include "core/store/store.h"

namespace qf {
namespace {

constexpr size_t kEventBufferSize = 1000;
constexpr size_t kSummaryLimit = 8192;
constexpr size_t kFormattedLimit = 8191;  // what one formatted mail write keeps
constexpr long kNotificationSize = 5000;

std::string notify_user;

// A list as the transport takes it.  Stored lists are one line, but a file
// edited by hand may end with a line feed or hold one address per line; the
// transport refuses line breaks in recipient lists, so such a list is
// rejoined with commas rather than silently notifying nobody.
std::string recipient_list(const std::string& list) {
    if (list.find_first_of("\r\n") == std::string::npos) return list;
    std::string spaced = list;
    for (char& c : spaced)
        if (c == '\r' || c == '\n') c = ' ';
    std::string joined;
    for (const std::string& word : split_words(spaced)) {
        if (!joined.empty()) joined += ',';
        joined += word;
    }
    return joined;
}

// The summary of the message and its text, at most kSummaryLimit bytes of
// it; nothing when the message cannot be read.  Each formatted line is cut
// where a formatted mail write would cut it.
void append_message_summary(std::string& out, const std::string& id) {
    MessageInfo info;
    if (!get_info(id, info, kSummaryLimit, Audience::staff)) return;
    auto line = [&out](const std::string& text) { out += text.substr(0, kFormattedLimit); };
    const std::string& tag = or_empty(cfg_pr_identifier());
    line(format_text("\nMessage summary for %s%s\n", tag.c_str(), id.c_str()));
    std::string from = info.from, subject = info.subject, date = info.date;
    // A header written in encoded words is summarised as its decoded text.
    auto summary_text = [&info](const char* name, std::string quoted) {
        std::optional<std::string> raw = get_header(info.text, name, false);
        std::optional<std::string> shown = get_display_header(info.text, name);
        if (raw && shown && !shown->empty() && *raw != *shown) return *shown;
        return url_html_decode(quoted);
    };
    line(format_text("\tFrom: %s\n", summary_text("From:", from).c_str()));
    line(format_text("\tSubject: %s\n", summary_text("Subject:", subject).c_str()));
    // A Date is shown as written: its "+0100" is a zone, not an encoded space.
    line(format_text("\tDate: %s\n", entity_decode(date).c_str()));
    line(format_text("\t%d replies \t%d followups\n", count_replies(id), count_followups(id)));
    if (has_value(cfg_base_url())) line(format_text("\tURL: %s?findid=%s\n", cfg_base_url()->c_str(), id.c_str()));
    if (std::optional<std::string> notes = load_companion(id, "notes")) {
        // Whole: notes may exceed what one formatted write holds.
        out += "\tNotes: ";
        out += url_html_decode(*notes);
        out += "\n\n";
    }
    out += "\n====> ORIGINAL MESSAGE FOLLOWS <====\n\n";
    // The text ends at a NUL byte as well as at the limit.
    std::string_view text(info.text);
    text = text.substr(0, text.find('\0'));
    out += text;
    if (static_cast<size_t>(info.size) > text.size())
        out += format_text("\n====> MESSAGE TRUNCATED AT %d <====\n\n", static_cast<int>(text.size()));
}

std::string event_text(const char* format, va_list args) QF_PRINTF(1, 0);
std::string event_text(const char* format, va_list args) {
    char event[kEventBufferSize];
    size_t n = vslprintf(event, sizeof event, format, args);
    return std::string(event, n);
}

// Sends one notification now.
int send_notification(const std::string& list, const std::string& subject, bool x_notification,
                      const std::string& id, const std::string& event) {
    set_outgoing_report(valid_id(id) ? parse_decimal(id) : 0);
    MailHandle handle = mail_open(or_empty(cfg_from_address()), list, "", "", subject, kNotificationSize);
    int result = -1;
    if (handle >= 0) {
        mail_write(handle, notification_text(x_notification, id, event));
        result = mail_close(handle);
    }
    set_outgoing_report(0);
    return result;
}

// Records one notification in the outbox; it is composed when sent.
int queue_notification(const std::string& list, const std::string& subject, bool x_notification,
                       const std::string& id, const std::string& directory, const std::string& where,
                       const std::string& event) {
    OutboxMail mail;
    mail.what = x_notification ? "notification" : "notification of " + directory;
    mail.report = id;
    mail.report_dir = where;
    mail.thread = valid_id(id) ? parse_decimal(id) : 0;
    mail.sender = or_empty(cfg_from_address());
    mail.to = list;
    mail.subject = subject;
    mail.size = kNotificationSize;
    mail.notify = x_notification ? "message" : "directory";
    mail.text = event;
    return outbox_queue(mail) ? 0 : -1;
}

bool nobody(const std::string& list) { return split_words(list).empty(); }

// A list robot or mail system subscribed by mistake would answer, bounce
// or post every notification: it is left out.
std::string without_robots(const std::string& list) {
    std::string kept;
    for (const std::string& word : split_words(list)) {
        if (is_robot_address(user_email(word))) continue;
        if (!kept.empty()) kept += ',';
        kept += word;
    }
    return kept;
}

}  // namespace

void set_notify_user(const std::string& user) { notify_user = user; }

std::string drop_current_user(const std::string& list) {
    if (list.empty() || notify_user.empty()) return list;
    std::string kept;
    for (const std::string& word : split_words(list)) {
        if (equals_ignore_case(word, notify_user)) continue;
        if (!kept.empty()) kept += ',';
        kept += word;
    }
    return kept;
}

std::string message_notify_list(const std::string& id) {
    check_length(static_cast<long>(id.size()) + 10, 1000);
    return load_file(id + ".notify").value_or("");
}

std::string directory_notify_list(const std::string& directory) {
    std::string base = base_path();
    check_length(static_cast<long>(directory.size() + base.size()) + 20, 1000);
    return load_file(base + "/" + directory + "/.notify").value_or("");
}

std::string notification_text(bool x_notification, const std::string& id, const std::string& event) {
    std::string text = "Auto-Submitted: auto-generated\n";  // tells other autoresponders not to answer (RFC 3834)
    if (x_notification) text += format_text("X-Notification: %s\n", or_empty(cfg_from_address()).c_str());
    text += format_text("\n%s notification\n\n", or_empty(cfg_title()).c_str()).substr(0, kFormattedLimit);
    text += event;
    append_message_summary(text, id);
    return text;
}

namespace {

// Who is told of an event and in what words: nothing when nobody is left
// once the acting user and robots are taken off the list.
struct NotificationPlan {
    std::string list, event;
};

std::optional<NotificationPlan> plan_notification(const std::string& stored_list, const char* format, va_list args)
    QF_PRINTF(2, 0);
std::optional<NotificationPlan> plan_notification(const std::string& stored_list, const char* format, va_list args) {
    std::string list = without_robots(drop_current_user(recipient_list(stored_list)));
    if (nobody(list)) return std::nullopt;
    return NotificationPlan{list, event_text(format, args)};
}

std::string message_subject(const std::string& id) {
    check_length(static_cast<long>(id.size()) + 30, 1000);
    return "Notification: " + or_empty(cfg_pr_identifier()) + id;
}

std::string directory_subject(const std::string& directory, const std::string& id) {
    check_length(static_cast<long>(id.size() + directory.size()) + 30, 1000);
    return "Notification: " + directory + "/" + id;
}

}  // namespace

int notify_message(const std::string& id, const char* format, ...) {
    std::string stored = message_notify_list(id);
    va_list args;
    va_start(args, format);
    std::optional<NotificationPlan> plan = plan_notification(stored, format, args);
    va_end(args);
    return plan ? send_notification(plan->list, message_subject(id), true, id, plan->event) : 0;
}

int notify_directory(const std::string& directory, const std::string& id, const char* format, ...) {
    std::string stored = directory_notify_list(directory);
    va_list args;
    va_start(args, format);
    std::optional<NotificationPlan> plan = plan_notification(stored, format, args);
    va_end(args);
    return plan ? send_notification(plan->list, directory_subject(directory, id), false, id, plan->event) : 0;
}

int queue_message_notification(const std::string& id, const std::string& directory, const char* format, ...) {
    check_length(static_cast<long>(id.size()) + 10, 1000);
    std::string stored = directory.empty() ? message_notify_list(id)
                                           : load_file(base_path() + "/" + directory + "/" + id + ".notify").value_or("");
    va_list args;
    va_start(args, format);
    std::optional<NotificationPlan> plan = plan_notification(stored, format, args);
    va_end(args);
    return plan ? queue_notification(plan->list, message_subject(id), true, id, "", directory, plan->event) : 0;
}

int queue_directory_notification(const std::string& directory, const std::string& id, const std::string& where,
                                 const char* format, ...) {
    std::string stored = directory_notify_list(directory);
    va_list args;
    va_start(args, format);
    std::optional<NotificationPlan> plan = plan_notification(stored, format, args);
    va_end(args);
    return plan ? queue_notification(plan->list, directory_subject(directory, id), false, id, directory, where, plan->event) : 0;
}

}  // namespace qf
