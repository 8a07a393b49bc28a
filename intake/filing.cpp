// Filing one incoming mail.  Standard input is first copied, outside the
// lock, to a private file in the base directory (synced, digested, its head
// kept in memory); the refusals are made on that copy.  Under the store
// lock only the filing happens: the journal is asked whether this mail was
// filed before, the place is chosen (an existing report's next reply or
// followup, the "automatic directory", or a new number proven free in every
// directory, see numbering.cpp), the journal records it, and the copy is
// renamed into place.  A mail answered with status 0 is on stable storage first; a mail
// that cannot be filed ends the run with status 75 before anything is filed,
// so that the mail system keeps it.  Filing never replaces an existing file.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/config.h"
#include "core/base/handles.h"
#include "core/base/text.h"
#include "core/mail/message_ids.h"
#include "core/mail/mime.h"
#include "core/mail/robots.h"
#include "core/store/audit.h"
#include "core/store/change_log.h"
#include "core/store/durable.h"
#include "core/store/journal.h"
#include "core/store/lock.h"
#include "core/store/store.h"
#include "intake/intake.h"

namespace qf {

int fatal_exit_status = kExitTempFail;

void temporary_failure(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = vformat_text(format, args);
    va_end(args);
    fatal_exit_status = kExitTempFail;
    fatal_error("%s", message.c_str());
}

namespace {

constexpr long kPathSize = 1000;  // the target path's historical buffer
constexpr const char* kNewMessage = ".newmsg";
constexpr const char* kCopyPrefix = ".newmsg.";

// The private copy of this run, removed when the run ends early.
std::string active_copy;

// This host's name ends a private copy's name: a shared store is filed
// into by several hosts, and a pid means something only on its own.  The
// next holder of the lock removes the copies of runs that died.
const std::string& copy_host() {
    static const std::string host = file_name_host();
    return host;
}

// A new private file ".newmsg.<pid>.<tag>@<host>" in the base directory.
UniqueFd create_copy(std::string& path) {
    UniqueFd fd = create_unique_file(kCopyPrefix, "@" + copy_host(), O_RDWR | O_NOFOLLOW, path);
    if (!fd) temporary_failure("Can't create %s : %s\n", kNewMessage, std::strerror(errno));
    active_copy = path;
    return fd;
}

std::string directory_part(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string without_dot_slash(std::string path) {
    while (path.compare(0, 2, "./") == 0) path.erase(0, 2);
    return path;
}

std::string header_block(std::string_view text) {
    size_t end = text.find("\n\n");
    if (end == std::string_view::npos) end = text.find("\r\n\r\n");
    return std::string(end == std::string_view::npos ? text : text.substr(0, end + 1));
}

// Whether a journal record's message is still in the store with the same
// bytes: where it was filed, or (moved by staff) under the same name in
// another directory.  Numbers are never reused, so the name finds it.
// Where it is now, or nullopt.
std::optional<std::string> record_holds(const JournalRecord& record, const std::string& digest) {
    if (file_digest(record.target) == digest) return without_dot_slash(record.target);
    std::string name = record.target.substr(record.target.rfind('/') + 1);
    std::string number = name.substr(0, name.find('.'));
    if (!valid_id(number)) return std::nullopt;
    auto found = find_message(".", number);
    if (!found) return std::nullopt;
    std::string moved = without_dot_slash(directory_part(*found) + "/" + name);
    if (moved == without_dot_slash(record.target) || file_digest(moved) != digest) return std::nullopt;
    return moved;
}

// The earlier copy of this mail, when the journal knows one that is still
// in the store.
std::optional<std::string> earlier_copy(const IncomingMail& mail, time_t now) {
    auto records = journal_find(kJournalFile, mail.digest, mail.message_id, now);
    for (auto it = records.rbegin(); it != records.rend(); ++it)
        if (auto where = record_holds(*it, mail.digest)) return where;
    return std::nullopt;
}

// The last level of a missing directory is created; false when the
// directory cannot be had.  created tells whether it was made now.
bool ensure_directory(const std::string& dir, bool& created) {
    created = false;
    if (is_directory(dir)) return true;
    created = ::mkdir(dir.c_str(), 0755) == 0;
    return created || is_directory(dir);
}

}  // namespace

void discard_private_copy() {
    if (!active_copy.empty()) ::unlink(active_copy.c_str());
    active_copy.clear();
}

IncomingMail read_mail() {
    IncomingMail mail;
    mail.file = create_copy(mail.temp_path);
    Digest digest;
    digest_start_mail(digest);
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int saved = errno;
            ::unlink(mail.temp_path.c_str());
            errno = saved;
            temporary_failure("Can't read standard input : %s\n", std::strerror(errno));
        }
        if (n == 0) break;
        std::string_view piece(buffer, static_cast<size_t>(n));
        if (!write_all(mail.file.fd, piece)) {
            int saved = errno;
            ::unlink(mail.temp_path.c_str());
            temporary_failure("Can't write %s : %s\n", kNewMessage, std::strerror(saved));
        }
        digest_add(digest, piece);
        if (mail.head.size() < kMailHeadBytes) mail.head.append(piece.substr(0, kMailHeadBytes - mail.head.size()));
        mail.size += n;
    }
    // On disk before the lock: the hold then covers only the naming.
    if (::fsync(mail.file.fd) != 0) {
        int saved = errno;
        ::unlink(mail.temp_path.c_str());
        temporary_failure("Can't write %s : %s\n", kNewMessage, std::strerror(saved));
    }
    mail.digest = digest_hex(digest);
    size_t split = mail.head.find("\n\n");
    if (split != std::string::npos) {
        mail.body_offset = static_cast<long long>(split + 2);
    } else if ((split = mail.head.find("\r\n\r\n")) != std::string::npos) {
        mail.body_offset = static_cast<long long>(split + 4);
    }
    // The store keeps the bytes as they came; reading takes CR LF as LF.
    if (mail.head.find("\r\n") != std::string::npos) mail.head = without_crlf(mail.head);
    mail.message_id = get_header(header_block(mail.head), "Message-ID:", false).value_or("");
    return mail;
}

int refuse_mail(IncomingMail& mail) {
    const char* reason = nullptr;
    if (mail.size == 0) {
        reason = "Can't read .newmsg\n";
    } else if (auto sender = mail_sender(mail.head); !sender) {
        reason = "Corrupt mail headers\n";
    } else if (*sender == or_empty(cfg_from_address())) {
        reason = "Mail loop - discarding mail\n";
    }
    if (!reason) return 0;
    // The last refused mail stays for the operator to look at.
    if (::rename(mail.temp_path.c_str(), kNewMessage) != 0) ::unlink(mail.temp_path.c_str());
    std::fputs(reason, stderr);
    return kExitRefused;
}

FiledMail file_mail(IncomingMail& mail, const std::string& directory) {
    FiledMail filed;
    const time_t now = std::time(nullptr);

    // Delivered again: the earlier copy stands.
    if (auto earlier = earlier_copy(mail, now)) {
        ::unlink(mail.temp_path.c_str());
        filed.duplicate = true;
        filed.target = *earlier;
        return filed;
    }

    const std::string sender = mail_sender(mail.head).value_or("");
    const std::string headers = header_block(mail.head);
    filed.own_loop = carries_own_loop(mail.head);
    filed.report = find_pr_number(mail.head);
    filed.list_mail = is_list_mail(headers);
    filed.spam = is_spam_mail(headers);
    const std::string* divert = nullptr;
    if (filed.spam) divert = has_value(cfg_spam_directory()) ? cfg_spam_directory() : cfg_automatic_directory();
    if (!has_value(divert) && is_machine_mail(mail.head)) divert = cfg_automatic_directory();
    filed.automatic = has_value(divert);

    // A reply or followup when the mail names an existing report: by the
    // Subject's tag first, then by the report's own address it was sent
    // to, then by the mail it answers.  Mail from machines never is one.
    std::optional<std::string> report_path;
    if (filed.report != 0) report_path = find_message(".", std::to_string(filed.report));
    ThreadMatch thread;
    if (!report_path && !filed.automatic) {
        for (const std::string& recipient : mail.recipients) {
            long by_address = report_of_address(recipient);
            if (by_address != 0 && (report_path = find_message(".", std::to_string(by_address)))) {
                filed.report = by_address;
                break;
            }
        }
        if (!report_path && (thread = report_by_headers(headers)).report != 0) {
            report_path = find_message(".", std::to_string(thread.report));
            if (report_path) filed.report = thread.report;
        }
    }
    if (report_path && !filed.automatic) {
        check_length(static_cast<long>(report_path->size()) + 20, kPathSize);
        bool staff = matches_any_word(sender, or_empty(cfg_reply_strings()));
        filed.sequence = (staff ? count_replies(*report_path) : count_followups(*report_path)) + 1;
        filed.target = format_text(staff ? "%s.reply.%d" : "%s.followup.%d", report_path->c_str(), filed.sequence);
        filed.number = filed.report;
    }

    // Otherwise a new message with the next free number.
    const std::string& new_directory = filed.automatic ? *divert : directory;

    // The automatic reply is decided before filing, to be recorded with the
    // other mails owed; it is counted against the sender only once the mail
    // is filed, so deliveries of one mail killed before that (and tried
    // again by the mail system) do not use up the sender's hour.
    std::string reply_recipient;
    bool reply_withheld = false;
    if (filed.sequence == 0 && filed.report == 0 && !filed.automatic && !filed.own_loop && !filed.spam &&
        !filed.list_mail && new_directory == or_empty(cfg_incoming()) && wants_auto_reply(mail.head)) {
        reply_recipient = sender.substr(0, sender.find_first_of(" ,\t"));
        filed.auto_reply = allow_auto_reply(reply_recipient, now);
        reply_withheld = !filed.auto_reply;
    }
    bool force_scan = false;
    for (int attempt = 0;; ++attempt) {
        if (filed.sequence == 0) {
            check_length(static_cast<long>(new_directory.size()) + 20, kPathSize);
            filed.number = next_free_number(force_scan);
            filed.target = format_text("%s/%ld", new_directory.c_str(), filed.number);
        }
        filed.target_dir = directory_part(filed.target);
        // The index learns of the mail from the record of changes.
        note_store_change(filed.target_dir, std::to_string(filed.number));
        if (report_path) note_store_change(directory_part(*report_path), "");
        bool created_dir = false;
        if (!ensure_directory(filed.target_dir, created_dir))
            temporary_failure("rename .newmsg %s failed\n", filed.target.c_str());

        // The counter moves first: a kill after it costs a number, never a
        // message.  Then the journal learns where the mail goes, before the
        // name exists: a record whose message never arrived is recognised
        // as such (the bytes differ or are missing), while a name without
        // its record could be filed twice.  So a record that cannot be
        // written (a full disk) leaves the mail unfiled, with the answer 75.
        if (filed.sequence == 0) save_next_id(filed.number + 1);
        JournalRecord record;
        record.time = now;
        record.digest = mail.digest;
        record.target = without_dot_slash(filed.target);
        record.message_id = mail.message_id;
        check_lock_fence();
        UniqueFd journal = journal_append(kJournalFile, record);
        if (!journal) temporary_failure("Can't write %s : %s\n", kJournalFile, std::strerror(errno));

        // The mails it owes are recorded before the mail is in place: a
        // run killed after filing leaves them for the next run, which a
        // delivery of the same mail again would not give (it is a
        // duplicate then).
        queue_pass_on(mail, filed);

        if (!rename_no_replace(mail.temp_path, filed.target)) {
            int error = errno;
            forget_queued_pass_on();
            errno = error;
            // A number taken behind the counter's back: count again.
            if (errno == EEXIST && filed.sequence == 0 && attempt < 3) {
                force_scan = true;
                continue;
            }
            temporary_failure("rename .newmsg %s failed\n", filed.target.c_str());
        }
        if (!sync_directory(filed.target_dir) ||
            (created_dir && !sync_directory(directory_part(filed.target_dir)))) {
            ::unlink(filed.target.c_str());
            forget_queued_pass_on();
            temporary_failure("rename .newmsg %s failed\n", filed.target.c_str());
        }
        // Both reach the disk before the answer 0.  Synced after the name,
        // the record costs next to nothing: the file system's commit for
        // the directory has carried the appended bytes already.  A record
        // that cannot be made durable takes the mail back.
        if (!journal_sync(journal)) {
            int error = errno;
            ::unlink(filed.target.c_str());
            sync_directory(filed.target_dir);
            temporary_failure("Can't write %s : %s\n", kJournalFile, std::strerror(error));
        }
        break;
    }
    // Filed for good: nothing after this point may change the answer.
    fatal_exit_status = kExitFiled;
    if (filed.auto_reply) count_auto_reply(reply_recipient, now);

    // Answers to this mail find its report by its Message-ID.
    for (const std::string& id : message_ids_in(mail.message_id)) {
        record_message_id(id, filed.number);
        break;
    }
    if (!thread.others.empty() && filed.sequence != 0) {
        std::string others;
        for (long other : thread.others) others += (others.empty() ? "" : ", ") + std::to_string(other);
        intake_audit(*report_path, "In-Reply-To and References name reports %s and %ld: %s filed under %ld, the newest",
                     others.c_str(), filed.report, without_dot_slash(filed.target).c_str(), filed.report);
    }

    // Decisions that change store state stay under the lock.
    if (filed.automatic && report_path)
        intake_audit(*report_path, "automatic mail filed as %s", without_dot_slash(filed.target).c_str());
    if (reply_withheld)
        intake_audit(filed.target, "no automatic reply to %s: %d sent within the hour", reply_recipient.c_str(),
                     kAutoRepliesPerHour);
    audit_queued_pass_on(filed);
    return filed;
}

namespace {

// The first non-zero number that follows the tag in value, else 0.  One
// pass from the right first marks where parse_decimal would give a
// non-zero number, so that an empty tag (found at every position) costs no
// more than a long one.
long tag_number(std::string_view value, const std::string& id) {
    auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    const size_t n = value.size();
    std::vector<char> nonzero(n + 1, 0), digit_nonzero(n + 1, 0);
    for (size_t i = n; i-- > 0;) {
        char c = value[i];
        digit_nonzero[i] = is_digit(c) && (c != '0' || digit_nonzero[i + 1]);
        if (is_space(c))
            nonzero[i] = nonzero[i + 1];
        else if (c == '+' || c == '-')
            nonzero[i] = digit_nonzero[i + 1];
        else
            nonzero[i] = digit_nonzero[i];
    }
    // An empty tag occurs at every position, so any number on a Subject
    // line names a report: that is what a site without a tag asked for.
    for (size_t at = value.find(id); at != std::string_view::npos; at = value.find(id, at + 1)) {
        if (!nonzero[at + id.size()]) continue;
        long number = parse_decimal(value.substr(at + id.size()));
        if (number != 0) return number;
    }
    return 0;
}

}  // namespace

ThreadMatch report_by_headers(std::string_view head) {
    // The ids this mail answers: its In-Reply-To, then its References from
    // the newest back.  A long chain is cut: its oldest ids add nothing.
    constexpr size_t kMaxIds = 40;
    std::vector<std::string> ids = message_ids_in(header_field(head, "In-Reply-To"));
    std::vector<std::string> references = message_ids_in(header_field(head, "References"));
    for (auto it = references.rbegin(); it != references.rend() && ids.size() < kMaxIds; ++it) ids.push_back(*it);
    std::vector<long> reports;
    for (const std::string& id : ids) {
        long report = report_of_message_id(id);
        if (report == 0 || std::find(reports.begin(), reports.end(), report) != reports.end()) continue;
        if (find_message(".", std::to_string(report))) reports.push_back(report);
    }
    ThreadMatch match;
    if (reports.empty()) return match;
    std::sort(reports.begin(), reports.end());
    match.report = reports.back();
    reports.pop_back();
    match.others = reports;
    return match;
}

std::vector<std::string> envelope_recipients(const char* argument) {
    std::vector<std::string> recipients;
    if (argument && *argument) recipients.emplace_back(argument);
    for (const char* name : {"ORIGINAL_RECIPIENT", "RECIPIENT"}) {
        const char* value = ::secure_getenv(name);
        if (value && *value) recipients.emplace_back(value);
    }
    return recipients;
}

long find_pr_number(std::string_view text) {
    static constexpr std::string_view kTag = "\nSubject:";
    const std::string& id = or_empty(cfg_pr_identifier());
    for (size_t pos = text.find(kTag); pos != std::string_view::npos; pos = text.find(kTag, pos + 1)) {
        size_t start = pos + kTag.size();
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) return 0;
        if (long number = tag_number(text.substr(start, end - start), id)) return number;
    }
    // A client may have encoded the first Subject line or folded it over
    // several lines: that line is read again, unfolded and decoded.
    size_t first = text.find(kTag);
    if (first == std::string_view::npos) return 0;
    if (auto subject = decoded_subject(text.substr(first + 1))) return tag_number(*subject, id);
    return 0;
}

bool intake_audit(const std::string& id, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string event = vformat_text(format, args);
    va_end(args);
    std::string line = audit_line("", std::move(event));
    std::string path = id + ".audit";
    check_lock_fence();
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    struct stat st;
    if (!fd || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return write_all(fd.fd, line);
}

}  // namespace qf
