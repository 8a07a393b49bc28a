// Passing a filed mail on: forwarding it to the configured lists and
// answering a new report with the automatic reply.  Both go out through the
// mail transport and carry the tracker's "X-Loop" header; both stay silent
// for the tracker's own traffic, and the reply also for mail that is itself
// automatic, so that no two robots answer each other without end.  Nothing
// here reports a failure: the caller's answer to the mail system stands.
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "core/config.h"
#include "core/outgoing.h"
#include "core/store.h"
#include "core/text.h"
#include "core/transport.h"
#include "intake/intake.h"

namespace qf {
namespace {

constexpr std::string_view kPlaceholder = "%PRNUM%";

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

// The text after the first empty line; the whole text when there is none.
std::string_view mail_body(std::string_view text) {
    size_t p = text.find("\n\n");
    if (p != std::string_view::npos) return text.substr(p + 2);
    p = text.find("\r\n\r\n");
    if (p != std::string_view::npos) return text.substr(p + 4);
    return text;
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
    std::string subject(rest.substr(0, rest.find('\n')));
    trim_string(subject, " ", " ");
    return subject;
}

std::optional<std::string> mail_sender(std::string_view text) {
    for (const char* name : {"Reply-To:", "From:", "Return-Path:"}) {
        if (auto value = get_header(text, name, false)) return extract_address(*value);
    }
    return std::nullopt;
}

int forward_mail(std::string_view text, const std::string& recipients, long number) {
    auto subject = mail_subject(text);
    if (!subject) return 1;
    auto sender = mail_sender(text);
    if (!sender) return 1;
    // Staff answers reach the lists from the web program already.
    if (starts_with_ignore_case(*subject, "Re:") && matches_any_word(*sender, or_empty(cfg_reply_strings())))
        return 1;

    const std::string& tag = or_empty(cfg_pr_identifier());
    std::string outgoing = subject->find(tag) != std::string::npos
                               ? *subject
                               : format_text("%s (%s%ld)", subject->c_str(), tag.c_str(), number);

    // From the reporter, so that the lists answer the reporter; the tracker
    // is named in CC only.
    MailHandle mail = mail_open(*sender, recipients, "", "", outgoing, static_cast<long>(text.size()) + 1024);
    if (mail == -1) return -1;
    const std::string& self = or_empty(cfg_from_address());
    mail_printf(mail, "CC: %s\n", self.c_str());
    mail_printf(mail, "X-Loop: %s\n", self.c_str());
    // The body goes on as it came: so must the headers that say how to read it.
    mail_write(mail, mime_header_lines(text));
    mail_printf(mail, "\n");
    mail_write(mail, mail_body(text));
    return mail_close(mail);
}

bool is_automatic_mail(std::string_view text) {
    std::string_view headers = header_block(text);
    if (auto v = get_header(headers, "Auto-Submitted:", false); v && first_token(*v) != "no") return true;
    if (auto v = get_header(headers, "Precedence:", false)) {
        std::string p = first_token(*v);
        if (p == "bulk" || p == "list" || p == "junk") return true;
    }
    if (auto v = get_header(headers, "Return-Path:", false)) {
        std::string path = extract_address(*v);
        trim_string(path, " ", " ");
        if (path.empty()) return true;  // "<>": a bounce or another robot
        if (is_mail_system_address(path)) return true;
    }
    // The address the reply would go to, and the From line behind it.
    if (auto v = get_header(headers, "From:", false); v && is_mail_system_address(extract_address(*v))) return true;
    if (auto sender = mail_sender(text); sender && is_mail_system_address(*sender)) return true;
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

int send_auto_reply(std::string_view text, long number) {
    struct stat st;
    if (!file_exists("autoreply.txt", &st)) return 1;
    auto subject = mail_subject(text);
    if (!subject) return 1;
    if (starts_with_ignore_case(*subject, "Re:")) return 1;
    if (names_tracker(text, "X-Loop: ")) return 1;
    if (is_automatic_mail(text)) return 1;
    auto sender = mail_sender(text);
    if (!sender) return 1;
    // One reply to one sender: a header naming a list of addresses must not
    // turn the tracker into a mass mailer.
    std::string recipient = sender->substr(0, sender->find_first_of(" ,\t"));
    if (recipient.empty()) return 1;

    const std::string& self = or_empty(cfg_from_address());
    std::string outgoing = format_text("Re: %s (%s%ld)", subject->c_str(), or_empty(cfg_pr_identifier()).c_str(), number);
    MailHandle mail = mail_open(self, recipient, "", "", outgoing, static_cast<long>(st.st_size) + 1024);
    if (mail == -1) return -1;
    mail_printf(mail, "X-Loop: %s\n", self.c_str());
    mail_printf(mail, "Auto-Submitted: auto-replied\n");
    mail_printf(mail, "\n");
    if (auto body = load_file("autoreply.txt")) mail_write(mail, fill_autoreply(std::move(*body), number));
    return mail_close(mail);
}

}  // namespace qf
