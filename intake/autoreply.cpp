// Passing a filed mail on, after the store lock is released: forwarding it
// to the configured lists, answering a new report with the automatic reply,
// and notifying subscribers, all within one sending deadline.  Mail goes out
// through the mail transport and carries the tracker's "X-Loop" header; the
// tracker's own traffic is passed on to nobody, the reply is withheld from
// mail that is itself automatic and, past a few an hour, from any one
// sender, so that no two robots answer each other without end.  A failure
// is written to the message's audit trail and to standard error; the
// caller's answer to the mail system stands.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/config.h"
#include "core/base/handles.h"
#include "core/base/links.h"
#include "core/base/text.h"
#include "core/mail/message_ids.h"
#include "core/mail/notify.h"
#include "core/mail/outbox.h"
#include "core/mail/outgoing.h"
#include "core/mail/robots.h"
#include "core/mail/transport.h"
#include "core/store/durable.h"
#include "core/store/lock.h"
#include "core/store/store.h"
#include "intake/intake.h"

namespace qf {
namespace {

constexpr std::string_view kPlaceholder = "%PRNUM%";
constexpr const char* kAutoReplies = ".autoreplies";
constexpr time_t kBreakerWindow = 60 * 60;

// What could not be queued while filing, for the trail once the message
// is in place.
std::vector<std::string> queue_failures;

bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equals_ignore_case(text.substr(0, prefix.size()), prefix);
}

// The header lines only: up to and including the line end before the first
// empty line.  The checks on automatic mail must not be fooled (or
// triggered) by a quoted header in the body.
std::string_view header_block(std::string_view text) {
    size_t end = text.find("\n\n");
    if (end == std::string_view::npos) end = text.find("\r\n\r\n");
    return end == std::string_view::npos ? text : text.substr(0, end + 1);
}

// The first token of a header value, lower-cased: "no" of "No (comment)".
std::string first_token(std::string_view value) {
    size_t begin = value.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return std::string();
    size_t end = value.find_first_of(" \t;(", begin);
    return lowercased(value.substr(begin, end == std::string_view::npos ? end : end - begin));
}

// MAILER-DAEMON and postmaster speak for mail systems, not people.
bool is_mail_system_address(std::string_view address) {
    std::string_view local = address.substr(0, address.find('@'));
    return equals_ignore_case(local, "mailer-daemon") || equals_ignore_case(local, "postmaster");
}

// A delivery or read report: "Content-Type: multipart/report".
bool is_report(std::string_view headers) {
    auto v = get_header(headers, "Content-Type:", false);
    return v && starts_with_ignore_case(first_token(*v), "multipart/report");
}

// True when the text holds "<header> " and the first one goes on with the
// tracker's own address: the mail passed through this tracker already.
bool names_tracker(std::string_view text, std::string_view header) {
    size_t p = text.find(header);
    if (p == std::string_view::npos) return false;
    const std::string& self = or_empty(cfg_from_address());
    return text.substr(p + header.size(), self.size()) == self;
}

}  // namespace

std::optional<std::string> mail_subject(std::string_view text) {
    static constexpr std::string_view kTag = "\nSubject:";
    size_t p = text.find(kTag);
    if (p == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(p + kTag.size());
    size_t nl = rest.find('\n');
    std::string subject(rest.substr(0, nl));
    // A long Subject folded over several lines is one subject: its folds
    // are undone, not its later lines lost.
    while (nl != std::string_view::npos && nl + 1 < rest.size() && (rest[nl + 1] == ' ' || rest[nl + 1] == '\t')) {
        size_t next = rest.find('\n', nl + 1);
        subject.append(rest.substr(nl + 1, next == std::string_view::npos ? next : next - nl - 1));
        nl = next;
    }
    if (!subject.empty() && subject.back() == '\r') subject.pop_back();
    trim_string(subject, " ", " ");
    return subject;
}

std::optional<std::string> mail_sender(std::string_view text) {
    for (const char* name : {"Reply-To:", "From:", "Return-Path:"}) {
        if (auto value = get_header(text, name, false)) return extract_address(*value);
    }
    return std::nullopt;
}

int queue_forward(const IncomingMail& mail, const FiledMail& filed, const std::string& recipients, long number) {
    std::string_view head = mail.head;
    auto subject = mail_subject(head);
    if (!subject) return 1;
    auto sender = mail_sender(head);
    if (!sender) return 1;
    // Staff answers reach the lists from the web program already.
    if (starts_with_ignore_case(*subject, "Re:") && matches_any_word(*sender, or_empty(cfg_reply_strings())))
        return 1;

    // The tracker is never a recipient of its own forward: that copy would
    // come straight back.
    const std::string& self = or_empty(cfg_from_address());
    std::string to;
    for (const std::string& word : split_words(recipients)) {
        if (equals_ignore_case(extract_address(user_email(word)), self)) continue;
        if (is_robot_address(user_email(word))) continue;
        if (!to.empty()) to += ',';
        to += word;
    }
    if (to.empty()) return 1;

    const std::string& tag = or_empty(cfg_pr_identifier());
    std::string outgoing = subject->find(tag) != std::string::npos
                               ? *subject
                               : format_text("%s (%s%ld)", subject->c_str(), tag.c_str(), number);

    // From the reporter, so that the lists answer the reporter.  Over SMTP
    // the tracker is named in CC, so that answers to the forward come back,
    // but gets no copy; a local mailer takes its recipients from the
    // header, so there it is left out.
    OutboxMail out;
    out.what = "forward";
    out.report = std::to_string(filed.number);
    out.report_dir = filed.target_dir;
    out.thread = number;
    out.sender = *sender;
    out.to = to;
    out.subject = outgoing;
    out.size = static_cast<long>(mail.size) + 1024;
    if (!has_value(cfg_mailer())) out.text += format_text("CC: %s\n", self.c_str());
    out.text += format_text("X-Loop: %s\n", self.c_str());
    // The body goes on as it came: so must the headers that say how to read it.
    out.text += mime_header_lines(head);
    out.text += "\n";
    // The body stays in the stored mail and is streamed from there when
    // sent, never held whole: the mail may be big.
    out.body_file = mail.temp_path;
    out.body_offset = mail.body_offset;
    return outbox_queue(out) ? 0 : -1;
}

bool is_automatic_mail(std::string_view text) {
    if (is_machine_mail(text)) return true;
    // List traffic, and what a filter upstream took for spam.
    if (is_list_mail(header_block(text)) || is_spam_mail(header_block(text))) return true;
    // Besides machines: mail to many, which no one wants answered.
    if (auto v = get_header(header_block(text), "Precedence:", false)) {
        std::string p = first_token(*v);
        if (p == "bulk" || p == "list" || p == "junk") return true;
    }
    return false;
}

bool is_machine_mail(std::string_view text) {
    std::string_view headers = header_block(text);
    if (auto v = get_header(headers, "Auto-Submitted:", false); v && first_token(*v) != "no") return true;
    if (auto v = get_header(headers, "Return-Path:", false)) {
        std::string path = extract_address(*v);
        trim_string(path, " ", " ");
        if (path.empty()) return true;  // "<>": a bounce or another robot
        if (is_mail_system_address(path)) return true;
    }
    // The address the reply would go to, and the From line behind it.
    if (auto v = get_header(headers, "From:", false); v && is_mail_system_address(extract_address(*v))) return true;
    if (auto sender = mail_sender(headers); sender && is_mail_system_address(*sender)) return true;
    return is_report(headers);
}

bool carries_own_loop(std::string_view text) {
    std::string_view headers = header_block(text);
    const std::string& self = or_empty(cfg_from_address());
    if (self.empty()) return false;
    for (size_t line = 0; line < headers.size();) {
        size_t end = headers.find('\n', line);
        if (end == std::string_view::npos) end = headers.size();
        std::string_view l = headers.substr(line, end - line);
        if (starts_with_ignore_case(l, "X-Loop:") && equals_ignore_case(extract_address(l.substr(7)), self)) return true;
        line = end + 1;
    }
    return false;
}

std::string fill_autoreply(std::string text, long number) {
    size_t p = text.find(kPlaceholder);
    if (p == std::string::npos) return text;
    std::string digits = std::to_string(number);
    // Padding keeps the reply's layout; a number too long for the
    // placeholder is written whole rather than cut to a wrong one.
    if (digits.size() < kPlaceholder.size()) digits.append(kPlaceholder.size() - digits.size(), ' ');
    text.replace(p, kPlaceholder.size(), digits);
    return text;
}

bool wants_auto_reply(std::string_view text) {
    struct stat st;
    if (!file_exists("autoreply.txt", &st) || !S_ISREG(st.st_mode)) return false;
    auto subject = mail_subject(text);
    if (!subject) return false;
    if (starts_with_ignore_case(*subject, "Re:")) return false;
    if (names_tracker(text, "X-Loop: ") || carries_own_loop(text)) return false;
    if (is_automatic_mail(text)) return false;
    auto sender = mail_sender(text);
    if (!sender) return false;
    std::string recipient = sender->substr(0, sender->find_first_of(" ,\t"));
    return !recipient.empty() && !is_robot_address(recipient);
}

namespace {

// The lines of ".autoreplies" still within the hour, and how many of them
// name who.
std::string recent_auto_replies(const std::string& who, time_t now, int& count) {
    std::string kept;
    count = 0;
    if (auto text = load_file(kAutoReplies)) {
        std::string_view rest = *text;
        while (!rest.empty()) {
            size_t nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            size_t tab = line.find('\t');
            if (tab == std::string_view::npos) continue;
            long when = parse_decimal(line.substr(0, tab));
            if (when + kBreakerWindow <= now || when > now + kBreakerWindow) continue;
            if (line.substr(tab + 1) == who) ++count;
            kept.append(line);
            kept += '\n';
        }
    }
    return kept;
}

}  // namespace

bool allow_auto_reply(const std::string& sender, time_t now) {
    // ".autoreplies": one "TIME\tADDRESS" line per reply of the last hour.
    int count = 0;
    recent_auto_replies(lowercased(sender), now, count);
    return count < kAutoRepliesPerHour;
}

void count_auto_reply(const std::string& sender, time_t now) {
    const std::string who = lowercased(sender);
    int count = 0;
    std::string kept = recent_auto_replies(who, now, count);
    kept += format_text("%lld\t%s\n", static_cast<long long>(now), who.c_str());
    // Replaced whole, so a killed run leaves the old state or the new; not
    // synced (see Sync::none).  The caller holds the lock: one temporary name.
    const std::string temp = std::string(kAutoReplies) + ".new";
    replace_file(kAutoReplies, kept, Sync::none, &temp);
}

int queue_auto_reply(const IncomingMail& mail, const FiledMail& filed) {
    std::string_view text = mail.head;
    const long number = filed.number;
    struct stat st;
    if (!file_exists("autoreply.txt", &st) || !S_ISREG(st.st_mode)) return 1;
    auto subject = mail_subject(text);
    if (!subject) return 1;
    auto sender = mail_sender(text);
    if (!sender) return 1;
    // One reply to one sender: a header naming a list of addresses must not
    // turn the tracker into a mass mailer.
    std::string recipient = sender->substr(0, sender->find_first_of(" ,\t"));
    if (recipient.empty() || is_robot_address(recipient)) return 1;

    const std::string& self = or_empty(cfg_from_address());
    OutboxMail out;
    out.what = "automatic reply";
    out.report = std::to_string(number);
    out.report_dir = filed.target_dir;
    out.thread = number;
    out.sender = self;
    out.to = recipient;
    out.subject = format_text("Re: %s (%s%ld)", subject->c_str(), or_empty(cfg_pr_identifier()).c_str(), number);
    out.size = static_cast<long>(st.st_size) + 1024;
    out.text = format_text("X-Loop: %s\nAuto-Submitted: auto-replied\n\n", self.c_str());
    if (auto body = load_file("autoreply.txt"))
        out.text += fill_report_link(fill_autoreply(std::move(*body), number), std::to_string(number));
    return outbox_queue(out) ? 0 : -1;
}

void queue_pass_on(const IncomingMail& mail, const FiledMail& filed) {
    // Our own forward come back: filed, and passed on to nobody.
    if (filed.own_loop) return;
    const std::string& head = mail.head;
    std::vector<std::string> failures;
    // Sent only if this mail is filed: a run that dies first leaves
    // entries that the next run drops.
    const std::string name = filed.target.substr(filed.target.rfind('/') + 1);
    outbox_set_proviso("filed " + name + " " + mail.digest);

    // Passing it on, under the number the Subject names (even one that
    // does not exist), else the new message's own.  Mail from machines
    // diverted to the "automatic directory", list traffic and spam are
    // neither forwarded nor answered: lists and robots must not hear back.
    if (!filed.automatic && !filed.list_mail && !filed.spam) {
        const long forward_number = filed.report != 0 ? filed.report : filed.number;
        if (has_value(cfg_forward_all()) && queue_forward(mail, filed, *cfg_forward_all(), forward_number) < 0)
            failures.push_back(format_text("forward to %s failed", cfg_forward_all()->c_str()));
        if (has_value(cfg_forward_public())) {
            auto subject = get_header(head, "Subject:", false);
            if (subject && subject->find("PRIVATE") == std::string::npos &&
                queue_forward(mail, filed, *cfg_forward_public(), forward_number) < 0)
                failures.push_back(format_text("forward to %s failed", cfg_forward_public()->c_str()));
        }
        if (filed.auto_reply && queue_auto_reply(mail, filed) < 0) failures.push_back("automatic reply failed");
    }

    bool from_tracker = false;
    size_t mark = head.find("X-Notification: ");
    if (mark != std::string::npos) {
        const std::string& self = or_empty(cfg_from_address());
        from_tracker = head.compare(mark + 16, self.size(), self) == 0;
    }
    if (!from_tracker) {
        const std::string number_text = std::to_string(filed.number);
        if (queue_directory_notification(filed.target_dir, number_text, filed.target_dir, "new message %s\n",
                                         filed.target.c_str()) < 0)
            failures.push_back("notification of the directory's subscribers failed");
        if (filed.sequence != 0 &&
            queue_message_notification(number_text, filed.target_dir, "new followup %d\n", filed.sequence) < 0)
            failures.push_back("notification of the message's subscribers failed");
    }
    outbox_set_proviso("");
    // A mail that cannot even be recorded is reported as before: on
    // standard error and, once filed, in the trail.
    for (std::string& failure : failures) queue_failures.push_back(std::move(failure));
}

void audit_queued_pass_on(const FiledMail& filed) {
    outbox_audit_queued();
    for (const std::string& failure : queue_failures) {
        std::fprintf(stderr, "%s: %s\n", filed.target.c_str(), failure.c_str());
        intake_audit(filed.target, "%s", failure.c_str());
    }
    queue_failures.clear();
}

void forget_queued_pass_on() {
    outbox_withdraw_pending();
    queue_failures.clear();
}

void pass_on_mail() {
    set_send_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(send_deadline_seconds()));
    // This run's mails, then what killed or stalled runs left.
    for (const OutboxOutcome& o : outbox_send(true)) {
        if (o.state == OutboxOutcome::sent) continue;
        std::fprintf(stderr, "%s to %s %s: %s\n", o.what.c_str(), o.recipient.c_str(),
                     o.state == OutboxOutcome::refused ? "refused" : "not sent yet", o.reason.c_str());
    }
}

}  // namespace qf
