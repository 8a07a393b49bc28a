// Answering a message by mail: the compose page with its proposed header
// fields, quoting, canned answers (FAQs) and signature; sending, which
// stores a copy as the message's next reply file under the store lock and
// then delivers the mail with the tracker's X-Loop header; and re-sending a
// stored reply.  Guests are refused.  Every request value shown on the compose page
// is escaped; FAQ names never leave the FAQ directory; "followup" is used
// only when it is a decimal number.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "core/base/config.h"
#include "core/base/escape.h"
#include "core/base/handles.h"
#include "core/base/request.h"
#include "core/base/text.h"
#include "core/mail/message_ids.h"
#include "core/mail/mime.h"
#include "core/mail/outbox.h"
#include "core/mail/outgoing.h"
#include "core/mail/transport.h"
#include "core/store/change_log.h"
#include "core/store/durable.h"
#include "core/store/lock.h"
#include "core/store/store.h"
#include "web/web.h"

namespace qf {
namespace {

constexpr long kNameSize = 100;       // followup and reply file names
constexpr long kFaqPathSize = 200;    // a FAQ file's path
constexpr long kFaqDirSize = 1024;    // the FAQ directory's path
constexpr size_t kFieldLimit = 500;   // longest header field sent
constexpr int kMaxReplies = 999;

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string without_cr(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\r') out += c;
    return out;
}

// The "followup" request value when it is a decimal number, else null.
const std::string* followup_number() {
    const std::string* f = cgi_var("followup");
    return f && all_digits(*f) ? f : nullptr;
}

// The followup file answered, "<id>.followup.<k>".
std::string followup_name(const std::string& id, const std::string& k) {
    check_length(static_cast<long>(id.size() + k.size()) + 20, kNameSize);
    return id + ".followup." + k;
}

// A FAQ name names a file directly inside the FAQ directory: not empty, no
// "..", no '/', no NUL.
bool faq_name_ok(const std::string& name) {
    return !name.empty() && name.find("..") == std::string::npos && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::string faq_path(const std::string& dir, const std::string& name) {
    check_length(static_cast<long>(dir.size() + name.size()) + 10, kFaqPathSize);
    return dir + "/" + name;
}

bool starts_with_re(const std::string& subject) {
    return subject.size() >= 3 && equals_ignore_case(std::string_view(subject).substr(0, 3), "Re:");
}

void print_field_row(const char* label, const char* name, const std::string& value) {
    std::printf("<tr><td>%s: </td><td><input type=text size=60 name=%s value=\"%s\"></td></tr>\n", label, name,
                field_escape(value).c_str());
}

// The stored copy of a reply: its header fields, a blank line, the body and
// the signature.
std::string reply_file_text(time_t now, const std::string& from, const std::string& to,
                            const std::string& subject, const std::string* cc, const std::string& body,
                            const std::string* signature, const std::string& thread) {
    std::string text = format_text("From: %s\nTo: %s\nSubject: %s\nDate: %s\n", from.c_str(), to.c_str(),
                                   subject.c_str(), rfc5322_date(now).c_str());
    if (cc && !cc->empty()) text += format_text("CC: %s\n", cc->c_str());
    text += thread;
    text += "\n";
    text += body;
    if (signature) text += *signature;
    return text;
}

// Hands the mail to the transport; false with the exchange's description
// in error when it was not accepted.
bool deliver_reply_mail(const std::string& from, const std::string& to, const std::string* cc,
                        const std::string* bcc, const std::string* subject, const std::string& body,
                        const std::string* signature, const std::string& extra_headers, std::string& error) {
    std::optional<std::string> header_subject;
    if (subject) header_subject = *subject;
    MailHandle mail = mail_open(from, to, cc ? *cc : std::string(), bcc ? *bcc : std::string(), header_subject,
                                static_cast<long>(body.size()) + 2000);
    if (mail < 0) {
        error = smtp_error_text();
        return false;
    }
    if (subject) {
        mail_write(mail, extra_headers);
        mail_printf(mail, "X-Loop: %s\n", or_empty(cfg_from_address()).c_str());
        mail_printf(mail, "\n");
    }
    mail_write(mail, body);
    if (signature) mail_write(mail, *signature);
    if (mail_close(mail) != 0) {
        error = smtp_error_text();
        return false;
    }
    return true;
}

// The refusal of a reply sent from a page whose message has moved on (a
// stale page, or a colleague's move in between), with a link that finds it.
void refuse_stale_reply(const std::string& id) {
    std::string directory = request.current_directory ? *request.current_directory : std::string();
    std::printf("<b>message %s is no longer in %s</b><p>\n", id.c_str(), html_escape(directory).c_str());
    std::printf("<A HREF=\"%s?findid=%s;%s\">Find message %s</A><p>\n", env_or_empty("SCRIPT_NAME").c_str(),
                id.c_str(), state_query().c_str(), id.c_str());
}

// The first "<...>" of a message's Message-ID header, when it is one that
// can go into a header of ours unchanged.
std::optional<std::string> message_id_of(const std::string& name) {
    auto text = load_file(name);
    if (!text) return std::nullopt;
    auto value = get_header(*text, "Message-ID:", false);
    if (!value) return std::nullopt;
    size_t open = value->find('<');
    size_t close = value->find('>', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos || close - open > 250) return std::nullopt;
    std::string id = value->substr(open, close - open + 1);
    for (char c : id)
        if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7F) return std::nullopt;
    return id;
}

// The reply's own Message-ID, and In-Reply-To and References naming the
// report (and the followup answered) so that mail clients thread the
// conversation.
std::string thread_headers(const std::string& id, const std::string& own_id) {
    std::string headers = "Message-ID: " + own_id + "\n";
    std::vector<std::string> references;
    if (auto report = message_id_of(id)) references.push_back(*report);
    if (const std::string* k = followup_number())
        if (auto followup = message_id_of(followup_name(id, *k))) references.push_back(*followup);
    if (references.empty()) return headers;
    headers += "In-Reply-To: " + references.back() + "\n";
    headers += "References:";
    for (const std::string& r : references) headers += " " + r;
    return headers + "\n";
}

// The text without the characters of set at either end.
std::string trimmed_of(std::string text, std::string_view set) {
    size_t start = text.find_first_not_of(set);
    if (start == std::string::npos) return std::string();
    size_t end = text.find_last_not_of(set);
    return text.substr(start, end - start + 1);
}

// The sender's name as the mail gives it: the display name of From
// ("Ada Lindqvist <ada@example.org>", "ada@example.org (Ada)"), else the
// bare address; "" without a From.
std::string sender_name(std::string_view mail) {
    auto from = mime_header_field(mail, "From");
    if (!from) return std::string();
    std::string value = decode_header_words(*from);
    std::string name;
    size_t lt = value.find('<');
    size_t open = value.find('(');
    size_t close = value.rfind(')');
    if (lt != std::string::npos && lt > 0)
        name = value.substr(0, lt);
    else if (open != std::string::npos && close != std::string::npos && close > open)
        name = value.substr(open + 1, close - open - 1);
    name = trimmed_of(name, " \t\"");
    if (!name.empty()) return name;
    return trimmed_of(value, " \t<>");
}

// "On DATE, NAME wrote:" in the answered mail's own terms (its Date as
// written, its sender's name); the parts it lacks are left out.
std::string attribution_line(std::string_view mail) {
    std::string name = sender_name(mail);
    auto date = mime_header_field(mail, "Date");
    std::string when = date ? trimmed_of(decode_header_words(*date), " \t") : std::string();
    if (name.empty()) name = "the reporter";
    if (when.empty()) return name + " wrote:";
    return "On " + when + ", " + name + " wrote:";
}

}  // namespace

std::string faq_directory() {
    std::string base = base_path();
    check_length(static_cast<long>(base.size()) + 14, kFaqDirSize);
    return base + "/.faq";
}

std::string reply_address(const MessageInfo& info, const std::string& id) {
    auto reply_to = get_header(info.text, "Reply-To:", true);
    std::string own = extract_address(reply_to ? *reply_to : info.from);
    const std::string* k = followup_number();
    if (!k) return own;
    auto text = load_file(followup_name(id, *k));
    if (!text) return own;
    std::optional<std::string> header;
    for (const char* name : {"Reply-To:", "From:", "Return-Path:"}) {
        header = get_header(*text, name, true);
        if (header) break;
    }
    if (!header) fatal_error("can't parse from address");
    return extract_address(*header);
}

std::string get_quote(const MessageInfo& info, const std::string& id) {
    if (guest_mode || !cgi_var("doquote")) return std::string();
    std::string quoted;
    if (const std::string* k = followup_number()) {
        auto text = load_file(followup_name(id, *k));
        if (!text) fatal_error("can't load file in get_quote");
        quoted = attribution_line(*text) + quote_email(*text);
    } else {
        quoted = attribution_line(info.text) + quote_email(info.text);
    }
    // Keep the attribution line and the first N quoted lines.
    int lines = view.numquotelines;
    if (lines > 0) {
        size_t pos = 0;
        for (int n = 0; n <= lines; ++n) {
            pos = quoted.find('\n', pos);
            if (pos == std::string::npos) return quoted;
            ++pos;
        }
        quoted.erase(pos);
    }
    return quoted;
}

std::string reply_body(const MessageInfo& info, const std::string& id) {
    const std::string* body = cgi_var("body");
    std::string typed = body ? *body : std::string();
    if (cgi_var("doquote")) {
        // The quote joins what is typed, below it; it never replaces it.
        std::string quote = get_quote(info, id);
        std::string kept = without_cr(typed);
        while (!kept.empty() && (kept.back() == '\n' || kept.back() == ' ')) kept.pop_back();
        if (kept.empty()) return quote;
        // Pressed twice, Quote adds nothing new.
        std::string core = trimmed_of(quote, "\n ");
        if (!core.empty() && kept.find(core) != std::string::npos) return kept + "\n";
        return kept + "\n\n" + quote;
    }
    const std::string* faq = cgi_var("faq");
    if (cgi_var("loadfaq") && faq && faq_name_ok(*faq)) {
        if (auto text = load_file(faq_path(faq_directory(), *faq))) return *text;
    }
    if (cgi_var("savefaq") && faq && faq_name_ok(*faq)) {
        AppendMark mark = audit_before("/system", "saved FAQ %s", faq->c_str());
        if (!save_file(faq_path(faq_directory(), *faq), typed)) change_failed(mark, "save FAQ", *faq);
    }
    return typed;
}

namespace {

// "Send and move to [directory]": the reply goes out and the message
// moves in one step.  The first other directory is proposed.
void print_send_and_move() {
    const std::string current = request.current_directory ? *request.current_directory : std::string();
    bool chosen = false;
    std::string options;
    for (const auto& dir : request.directory_list) {
        if (dir == current) continue;
        options += format_text("<option %s value=\"%s\">%s\n", chosen ? "" : "SELECTED", attr_escape(dir).c_str(),
                               html_escape(dir).c_str());
        chosen = true;
    }
    if (!chosen) return;
    std::printf("<span class=\"qf-sendmove\"><input type=submit name=sendmove Value=\"Send and move to\">"
                "<select name=sendmoveto>\n%s</select></span>\n",
                options.c_str());
}

}  // namespace

void compose_reply() {
    const std::string* compose = cgi_var("compose");
    const std::string* subject = cgi_var("subject");
    const std::string* to = cgi_var("to");
    const std::string* from = cgi_var("from");
    const std::string* cc = cgi_var("cc");
    const std::string* bcc = cgi_var("bcc");
    const std::string* newfaq = cgi_var("newfaq");
    if (guest_mode) {
        refuse_guest("compose_reply");
        return;
    }
    if (!compose) fatal_error("no message specified");
    const std::string& id = *compose;
    MessageInfo info;
    if (!get_info(id, info, 0, request_audience())) fatal_error("can't get info");

    std::string to_value = to ? *to : reply_address(info, id);
    // The address comes from the HTML-escaped header text; the field escapes
    // it once more, so it goes in as the header has it.
    if (!to) entity_decode(to_value);
    std::string from_value = from ? *from : prefs.fullname + " <" + or_empty(cfg_from_address()) + ">";

    print_navigation();
    std::printf("<form method=POST action=\"%s\" accept-charset=\"UTF-8\">\n", script_url().c_str());
    std::printf("<input type=hidden name=id value=\"%s\">\n", id.c_str());
    std::printf("<p>Replying to %s/%s<p>\n",
                html_escape(request.current_directory ? *request.current_directory : std::string()).c_str(),
                id.c_str());
    std::printf("<table border=0>\n");
    print_field_row("From", "from", from_value);
    print_field_row("To", "to", to_value);
    print_field_row("CC", "cc", cc ? *cc : std::string());
    print_field_row("BCC", "bcc", bcc ? *bcc : std::string());
    if (subject) {
        print_field_row("Subject", "subject", *subject);
    } else {
        const char* prefix = starts_with_re(info.subject) ? "" : "Re: ";
        const std::string& tag = or_empty(cfg_pr_identifier());
        if (info.subject.find(tag) != std::string::npos)
            std::printf("<tr><td>Subject: </td><td><input type=text size=60 name=subject value=\"%s%s\"></td></tr>\n",
                        prefix, attr_escape(info.subject).c_str());
        else
            std::printf(
                "<tr><td>Subject: </td><td><input type=text size=60 name=subject value=\"%s%s (%s%s)\"></td></tr>\n",
                prefix, attr_escape(info.subject).c_str(), attr_escape(tag).c_str(), id.c_str());
    }
    std::printf("</table>\n");

    std::string faq_dir = faq_directory();
    if (!is_directory(faq_dir)) mkdir(faq_dir.c_str(), 0777);
    std::optional<std::string> chosen;
    if (const std::string* faq = cgi_var("faq")) chosen = *faq;
    if (cgi_var("createfaq") && newfaq && faq_name_ok(*newfaq)) {
        const std::string* body = cgi_var("body");
        AppendMark mark = audit_before("/system", "created FAQ %s", newfaq->c_str());
        if (!save_file(faq_path(faq_dir, *newfaq), body ? *body : std::string()))
            change_failed(mark, "create FAQ", *newfaq);
        chosen = *newfaq;
    }
    std::printf("<br>FAQ: ");
    {
        auto faqs = load_name_list(faq_dir);
        print_name_select(faqs ? &*faqs : nullptr, "faq", chosen ? &*chosen : nullptr);
    }
    std::printf("<input type=submit name=loadfaq Value=Load>\n");
    std::printf("<input type=submit name=savefaq Value=Save>\n");
    std::printf("&nbsp; New FAQ: <input type=text size=15 name=newfaq>\n");
    std::printf("<input type=submit name=createfaq Value=Create>\n");
    std::printf("<br>");

    std::printf("<input type=submit name=send Value=Send>\n");
    print_send_and_move();
    std::printf("<input type=submit name=doquote Value=Quote>\n");
    std::printf("&nbsp; Quote lines: <input type=text size=5 name=numquotelines Value=");
    if (view.numquotelines != 0)
        std::printf("%d>\n", view.numquotelines);
    else
        std::printf("\"\">\n");
    std::printf("&nbsp; Add signature<input type=checkbox name=addsignature value=1 %s>\n",
                view.addsignature ? "CHECKED" : "");
    std::printf("<br>");

    print_textarea("body", prefs.maily, prefs.mailx, field_escape(reply_body(info, id)));
    std::printf("<br><input type=hidden name=compose value=\"%s\">\n", id.c_str());
    if (const std::string* k = followup_number())
        std::printf("<input type=hidden name=followup value=\"%s\">\n", k->c_str());
    if (chosen && !chosen->empty())
        std::printf("<input type=hidden name=faq value=\"%s\">\n", attr_escape(*chosen).c_str());

    // Only the box's own value carries "addsignature".
    view.addsignature = 0;
    print_state_fields();
    std::printf("</form>\n");
}

void send_reply_mail(const std::string& from, const std::string& to, const std::string* cc,
                     const std::string* bcc, const std::string* subject, const std::string& body,
                     const std::string* signature, const std::string& extra_headers) {
    std::string error;
    // The exchange's description comes from outside: never a format.
    if (!deliver_reply_mail(from, to, cc, bcc, subject, body, signature, extra_headers, error))
        fatal_error("%s", error.c_str());
}

bool send_reply() {
    const std::string* to = cgi_var("to");
    const std::string* from = cgi_var("from");
    const std::string* subject = cgi_var("subject");
    const std::string* cc = cgi_var("cc");
    const std::string* bcc = cgi_var("bcc");
    const std::string* body = cgi_var("body");
    const std::string* id = cgi_var("id");
    if (guest_mode) {
        refuse_guest("send_reply");
        return true;
    }
    if (!to || !from || !body || !subject || !id || !valid_id(*id)) fatal_error("no message to send");
    if (from->size() > kFieldLimit || to->size() > kFieldLimit || subject->size() > kFieldLimit ||
        (cc && cc->size() > kFieldLimit) || (bcc && bcc->size() > kFieldLimit))
        fatal_error("internal overflow while sending message");

    // Browsers send CR LF; the mail loses the CRs anyway and store files
    // have none, so drop them before wrapping.
    std::string text = without_cr(*body);
    wrap_text(text, 80);
    std::optional<std::string> signature;
    if (view.addsignature != 0) signature = without_cr(prefs.signature);
    const std::string* sig = signature ? &*signature : nullptr;
    time_t sent = time(nullptr);
    // The mail is about this report: its Message-ID names it, it carries
    // the report's reply address, and answers to it find the report.
    set_outgoing_report(parse_decimal(*id));
    const std::string own_id = make_message_id(sent);
    std::string thread = thread_headers(*id, own_id);

    // The reply file and the mail it owes are stored together, under the
    // lock, before the mail goes out: the message must still be here, and
    // both must fit on the disk.  The mail goes out after the lock is
    // released, so a slow mail server holds up no one else; its audit
    // lines say "queued" now and "sent" only once the server has taken it.
    // A mail refused takes the reply file back, so a user who retries never
    // sends twice; a mail the server did not answer stays owed and is sent
    // by a later run.
    lock_store();
    struct stat st;
    if (!file_exists(*id, &st) || !S_ISREG(st.st_mode)) {
        refuse_stale_reply(*id);
        unlock_store();
        set_outgoing_report(0);
        return false;
    }
    note_store_change(request.current_directory.value_or(""), *id);

    // The reply number is claimed by exclusive creation, so concurrent
    // senders and the intake never share a reply file.
    check_length(static_cast<long>(id->size()) + 20, kNameSize);
    const std::string stored = reply_file_text(sent, *from, *to, *subject, cc, text, sig, thread);
    OutboxMail mail;
    mail.report = *id;
    mail.report_dir = request.current_directory ? *request.current_directory : std::string();
    mail.sender = *from;
    mail.to = *to;
    mail.cc = cc ? *cc : std::string();
    mail.bcc = bcc ? *bcc : std::string();
    mail.subject = *subject;
    mail.size = static_cast<long>(text.size()) + 2000;
    mail.text = thread + format_text("X-Loop: %s\n", or_empty(cfg_from_address()).c_str()) + "\n" + text;
    if (sig) mail.text += *sig;
    mail.message_id = own_id;
    mail.thread = parse_decimal(*id);
    std::string name;
    int k = 1;
    for (; k <= kMaxReplies; ++k) {
        name = *id + ".reply." + std::to_string(k);
        if (file_exists(name)) continue;
        mail.what = "reply " + std::to_string(k);
        mail.take_back = name;
        // Sent by a later run only if this reply file is the one stored.
        mail.proviso = filed_proviso(name, stored);
        if (!outbox_queue(mail))
            fatal_error("can't store the reply to %s: %s; nothing was sent", id->c_str(), std::strerror(errno));
        if (create_file_durably(name, stored)) break;
        int error = errno;
        outbox_withdraw(mail.key);
        if (error != EEXIST)
            fatal_error("can't store the reply to %s: %s; nothing was sent", id->c_str(), std::strerror(error));
    }
    if (k > kMaxReplies) fatal_error("no reply number left for %s; nothing was sent", id->c_str());
    if (!outbox_audit_queued()) {
        int error = errno;
        outbox_withdraw(mail.key);
        remove_durably(name);
        errno = error;
        fatal_error("failed to write audit file %s.audit; nothing was sent", id->c_str());
    }
    unlock_store();

    std::vector<OutboxOutcome> outcomes = send_owed_mail(mail.key);
    bool any_sent = false, any_owed = false;
    std::string refusals;
    for (const OutboxOutcome& o : outcomes) {
        if (o.state == OutboxOutcome::sent) any_sent = true;
        if (o.state == OutboxOutcome::deferred) any_owed = true;
        if (o.state == OutboxOutcome::refused) refusals += o.recipient + ": " + o.reason + "\n";
    }
    if (!any_sent && !any_owed) {
        // Refused by the server: the reply file is gone again, and the
        // page shows the server's answer.
        std::string error = smtp_error_text();
        fatal_error("%s", error.c_str());
    }
    set_outgoing_report(0);
    if (any_sent)
        std::printf("<b>Mail sent successfully</b><p>\n");
    else
        std::printf("<b>Mail queued: the mail server did not take it yet; it will be sent later</b><p>\n");
    print_outcomes(outcomes);
    return true;
}

void resend_reply() {
    const std::string* resend = cgi_var("resend");
    const std::string* id = cgi_var("id");
    if (guest_mode) {
        refuse_guest("resend_reply");
        return;
    }
    // Only one of this message's reply files: "<id>.reply.<k>".
    bool ok = resend && id && valid_id(*id);
    if (ok) {
        std::string prefix = *id + ".reply.";
        ok = resend->compare(0, prefix.size(), prefix) == 0 && resend->size() - prefix.size() <= 3 &&
             all_digits(std::string_view(*resend).substr(prefix.size()));
    }
    if (!ok) fatal_error("no message to resend");

    auto text = load_file(*resend);
    if (!text) fatal_error("can't open file in resend_reply");
    auto to = get_header(*text, "To:", false);
    auto cc = get_header(*text, "CC:", false);
    auto from = get_header(*text, "From:", false);
    if (cc) {
        if (!cc->empty() && cc->front() == '<') cc->erase(0, 1);
        if (!cc->empty() && cc->back() == '>') cc->pop_back();
    }
    if (!to || !from) fatal_error("can't parse message in resend_reply");
    set_outgoing_report(parse_decimal(*id));
    send_reply_mail(*from, *to, cc ? &*cc : nullptr, nullptr, nullptr, *text, nullptr);
    set_outgoing_report(0);
    // The mail is gone: a trail that cannot take the line must not make
    // the page deny it.
    lock_store();
    AppendMark mark;
    bool audited = append_durably(audit_file_name(*id), audit_entry("resent " + *resend), mark);
    int error = errno;
    unlock_store();
    std::printf("<b>Mail resent successfully</b><p>\n");
    if (!audited)
        std::printf("<b>but its audit line could not be written to %s.audit: %s</b><p>\n", id->c_str(),
                    std::strerror(error));
}

}  // namespace qf
