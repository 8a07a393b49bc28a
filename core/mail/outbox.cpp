// The outbox (see outbox.h): recording owed mail durably under the store
// lock, sending it after the lock is released, and taking over what a dead
// run left.  An entry is renamed from "q." to "s." the moment the server
// takes its data, before anything else happens, so that a run killed
// afterwards leaves an entry that is finished (its audit lines written), not
// sent again.  The one window left is the server's own: data taken whose
// answer never reached us is sent again, under the same Message-ID.
// Entries are trusted store files; their values never become formats,
// commands or paths outside the store (message numbers are checked, names
// must be plain file names).
#include "core/mail/outbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string_view>

#include "core/base/config.h"
#include "core/base/handles.h"
#include "core/base/names.h"
#include "core/base/text.h"
#include "core/mail/message_ids.h"
#include "core/mail/notify.h"
#include "core/mail/outgoing.h"
#include "core/mail/transport.h"
#include "core/store/audit.h"
#include "core/store/durable.h"
#include "core/store/journal.h"
#include "core/store/lock.h"
#include "core/store/store.h"

namespace qf {
namespace {

constexpr const char* kMagic = "Quillfen outbox 1";

std::string outbox_user;
std::string outbox_proviso;
bool holding = false;

// Keys of the entries this run owns and has not finished with.
std::vector<std::string> own_keys;
// The entries this run queued whose "queued" lines are not written yet.
std::vector<OutboxMail> unaudited;

std::string outbox_dir() { return base_path() + "/" + kOutboxDirectory; }

// A host name as it may stand in a file name.
std::string host_part(std::string host) {
    for (char& c : host)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.'))
            c = '_';
    return host;
}

// This process as an entry's owner: "<pid>,<start>,<boot>,<host>".
const std::string& own_owner() {
    static const std::string owner = [] {
        LockHolder me = current_lock_holder();
        return format_text("%ld,%llu,%s,%s", me.pid, me.start, host_part(me.boot).c_str(), host_part(me.host).c_str());
    }();
    return owner;
}

std::optional<LockHolder> parse_owner(const std::string& owner) {
    size_t a = owner.find(','), b = owner.find(',', a + 1), c = owner.find(',', b + 1);
    if (a == std::string::npos || b == std::string::npos || c == std::string::npos) return std::nullopt;
    LockHolder holder;
    holder.pid = std::strtol(owner.substr(0, a).c_str(), nullptr, 10);
    holder.start = std::strtoull(owner.substr(a + 1, b - a - 1).c_str(), nullptr, 10);
    holder.boot = owner.substr(b + 1, c - b - 1);
    holder.host = owner.substr(c + 1);
    const LockHolder& me = current_lock_holder();
    // The file name holds the host as a file name may: compare alike.
    if (holder.host == host_part(me.host)) holder.host = me.host;
    if (holder.boot == host_part(me.boot)) holder.boot = me.boot;
    return holder;
}

// An entry's file name taken apart.
struct EntryName {
    char state = 0;  // 'h' held, 'q' owed, 's' taken by the server
    std::string key;
    std::string owner;
};

std::optional<EntryName> parse_entry_name(const std::string& name) {
    if (name.size() < 4 || (name[0] != 'q' && name[0] != 's' && name[0] != 'h') || name[1] != '.') return std::nullopt;
    size_t dot = name.find('.', 2);
    if (dot == std::string::npos || dot == 2) return std::nullopt;
    EntryName entry;
    entry.state = name[0];
    entry.key = name.substr(2, dot - 2);
    entry.owner = name.substr(dot + 1);
    for (char c : entry.key)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return std::nullopt;
    return entry;
}

std::string entry_path(char state, const std::string& key, const std::string& owner) {
    return outbox_dir() + "/" + std::string(1, state) + "." + key + "." + owner;
}

std::string body_path(const std::string& key) { return outbox_dir() + "/b." + key; }

// The recipients the server refused in a dialogue whose data it then
// took, written just before the entry becomes "s." so that a run that
// takes over a finished entry knows them: "recipient\tpermanent\treply".
std::string refusals_path(const std::string& key) { return outbox_dir() + "/r." + key; }

std::string new_key(time_t now) {
    static unsigned counter = 0;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    unsigned tag = static_cast<unsigned>(ts.tv_nsec) ^ (++counter * 2654435761u);
    return format_text("%lld-%ld-%u-%08x", static_cast<long long>(now), static_cast<long>(getpid()), counter, tag);
}

bool has_line_break(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// The entry file's text: "name: value" lines, an empty line, the mail text.
std::string format_entry(const OutboxMail& m) {
    std::string out = std::string(kMagic) + "\n";
    auto field = [&out](const char* name, const std::string& value) {
        out += name;
        out += ": ";
        out += value;
        out += '\n';
    };
    field("key", m.key);
    field("what", m.what);
    field("report", m.report);
    field("report-dir", m.report_dir);
    field("user", m.user);
    field("thread", std::to_string(m.thread));
    field("queued", std::to_string(static_cast<long long>(m.queued)));
    field("message-id", m.message_id);
    field("proviso", m.proviso);
    field("take-back", m.take_back);
    field("sender", m.sender);
    field("to", m.to);
    field("cc", m.cc);
    field("bcc", m.bcc);
    if (m.subject) field("subject", *m.subject);
    field("size", std::to_string(m.size));
    if (!m.body_file.empty()) field("body-offset", std::to_string(m.body_offset));
    field("notify", m.notify);
    for (const std::string& r : m.recipients) field("rcpt", r);
    out += '\n';
    out += m.text;
    return out;
}

std::optional<OutboxMail> parse_entry(std::string_view text) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos || text.substr(0, nl) != kMagic) return std::nullopt;
    OutboxMail m;
    size_t at = nl + 1;
    for (;;) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty()) break;
        size_t colon = line.find(": ");
        if (colon == std::string_view::npos) return std::nullopt;
        std::string name(line.substr(0, colon));
        std::string value(line.substr(colon + 2));
        if (name == "key") m.key = value;
        else if (name == "what") m.what = value;
        else if (name == "report") m.report = value;
        else if (name == "report-dir") m.report_dir = value;
        else if (name == "user") m.user = value;
        else if (name == "thread") m.thread = std::strtol(value.c_str(), nullptr, 10);
        else if (name == "queued") m.queued = static_cast<time_t>(std::strtoll(value.c_str(), nullptr, 10));
        else if (name == "message-id") m.message_id = value;
        else if (name == "proviso") m.proviso = value;
        else if (name == "take-back") m.take_back = value;
        else if (name == "sender") m.sender = value;
        else if (name == "to") m.to = value;
        else if (name == "cc") m.cc = value;
        else if (name == "bcc") m.bcc = value;
        else if (name == "subject") m.subject = value;
        else if (name == "size") m.size = std::strtol(value.c_str(), nullptr, 10);
        else if (name == "body-offset") {
            m.body_offset = std::strtoll(value.c_str(), nullptr, 10);
            m.body_file = "b." + m.key;
        } else if (name == "notify") m.notify = value;
        else if (name == "rcpt") m.recipients.push_back(value);
    }
    m.text = std::string(text.substr(at));
    if (!m.report.empty() && !valid_id(m.report)) return std::nullopt;
    return m;
}

// Where message id is now, relative to the base ("" = the base itself):
// hint first, then a search of the store.
std::optional<std::string> message_directory(const std::string& id, const std::string& hint) {
    if (!valid_id(id)) return std::nullopt;
    const std::string base = base_path();
    if (!hint.empty() && hint.find("..") == std::string::npos && file_exists(base + "/" + hint + "/" + id))
        return hint;
    auto found = find_message(base, id);
    if (!found) return std::nullopt;
    std::string dir = directory_of(*found);
    if (dir.compare(0, base.size(), base) == 0) dir.erase(0, base.size());
    while (!dir.empty() && dir.front() == '/') dir.erase(0, 1);
    return dir;
}

std::string message_path(const std::string& dir, const std::string& name) {
    return base_path() + "/" + (dir.empty() ? std::string() : dir + "/") + name;
}

// Appends one line per event to the audit trail of the mail's message;
// the caller holds the lock.
bool write_audit(const OutboxMail& m, const std::vector<std::string>& events) {
    if (m.report.empty() || events.empty()) return true;
    auto dir = message_directory(m.report, m.report_dir);
    if (!dir) return false;
    std::string lines;
    for (const std::string& event : events) lines += audit_line(m.user, event);
    AppendMark mark;
    return append_durably(message_path(*dir, m.report + ".audit"), lines, mark);
}

// Whether the change that owes an entry happened (see OutboxMail::proviso).
bool proviso_holds(const OutboxMail& m) {
    if (m.proviso.empty()) return true;
    auto dir = message_directory(m.report, m.report_dir);
    if (m.proviso.compare(0, 6, "filed ") == 0) {
        std::string rest = m.proviso.substr(6);
        size_t space = rest.rfind(' ');
        if (space == std::string::npos) return false;
        std::string name = rest.substr(0, space);
        if (name.find('/') != std::string::npos) return false;
        // A new message not yet in place has no directory to be found in.
        std::optional<std::string> where = dir;
        if (!where && file_exists(message_path(m.report_dir, name))) where = m.report_dir;
        if (!where) return false;
        auto digest = file_digest(message_path(*where, name));
        return digest && *digest == rest.substr(space + 1);
    }
    if (m.proviso.compare(0, 8, "audited ") == 0) {
        if (!dir) return false;
        auto trail = load_file(message_path(*dir, m.report + ".audit"));
        if (!trail) return false;
        // The line was to be appended at offset, the trail's size then:
        // nothing else writes to the trail before it (this run holds the
        // lock; a move cut short is completed by the next holder first
        // thing), and held entries are settled before any later change.
        // The same text elsewhere (a move back and forth within one
        // second) is another change.
        std::string rest = m.proviso.substr(8);
        size_t space = rest.find(' ');
        if (space == std::string::npos) return false;
        size_t offset = static_cast<size_t>(std::strtoull(rest.substr(0, space).c_str(), nullptr, 10));
        // The line there ends with the text (all of the line, or its user
        // and event, when the date is written by another hand).
        std::string text = rest.substr(space + 1);
        if (offset > trail->size() || (offset > 0 && (*trail)[offset - 1] != '\n')) return false;
        size_t end = trail->find('\n', offset);
        if (end == std::string::npos) return false;
        std::string_view line(trail->data() + offset, end - offset);
        return line.size() >= text.size() && line.substr(line.size() - text.size()) == text;
    }
    return false;
}

void forget_own(const std::string& key) { own_keys.erase(std::remove(own_keys.begin(), own_keys.end(), key), own_keys.end()); }

// Removes an entry file and its body; the caller holds the lock.
void remove_entry(const std::string& path, const std::string& key) {
    remove_durably(path);
    ::unlink(body_path(key).c_str());
    ::unlink(refusals_path(key).c_str());
}

// The first digit of the last SMTP reply ('\0' when none came).
char last_reply_class() {
    std::string text = smtp_error_text();
    size_t at = text.find("Received: ");
    if (at == std::string::npos || at + 10 >= text.size()) return '\0';
    return text[at + 10];
}

// The server's last reply, for an audit line: one line, no line end.
std::string last_reply_reason() {
    std::string text = smtp_error_text();
    size_t at = text.find("Received: ");
    std::string reply = at == std::string::npos ? std::string() : text.substr(at + 10);
    while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.pop_back();
    for (char& c : reply)
        if (c == '\n' || c == '\r') c = ' ';
    if (reply.empty()) return has_value(cfg_mailer()) ? "the mailer failed" : "no answer from the mail server";
    return reply;
}

// One attempt at one entry this run owns.
struct Attempt {
    std::vector<OutboxOutcome> outcomes;
    bool server_down = false;  // no dialogue at all: try no more now
};

// The notification's text, composed in its message's directory.
std::string notification_for(const OutboxMail& m) {
    auto dir = message_directory(m.report, m.report_dir);
    UniqueFd here(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    bool moved = dir && ::chdir(message_path(*dir, "").c_str()) == 0;
    std::string text = notification_text(m.notify == "message", m.report, m.text);
    if (moved && here && ::fchdir(here.fd) != 0) {
        // the working directory is only a convenience of the callers
    }
    return text;
}

Attempt send_entry(OutboxMail& m, const std::string& path) {
    Attempt attempt;
    Envelope envelope;
    envelope.recipients = m.recipients;
    envelope.message_id = m.message_id;
    const std::string sent_path = entry_path('s', m.key, own_owner());
    // The moment the server takes the data, the entry stops being owed.
    envelope.on_accepted = [&] {
        if (!envelope.refused.empty()) {
            std::string lines;
            for (const Envelope::Refusal& r : envelope.refused)
                lines += r.recipient + "\t" + (r.permanent ? "1" : "0") + "\t" + r.reply + "\n";
            UniqueFd fd(::open(refusals_path(m.key).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            if (fd) write_all(fd.fd, lines);
        }
        ::rename(path.c_str(), sent_path.c_str());
    };

    std::string text = m.notify.empty() ? m.text : notification_for(m);
    // The report's reply address goes into the header as it is completed.
    set_outgoing_report(m.thread);
    MailHandle handle = mail_open(m.sender, m.to, m.cc, m.bcc, m.subject, m.size, &envelope);
    int result = -1;
    if (handle >= 0) {
        mail_write(handle, text);
        if (!m.body_file.empty()) {
            UniqueFd body(::open(body_path(m.key).c_str(), O_RDONLY | O_CLOEXEC));
            if (body) mail_write_file(handle, body.fd, m.body_offset);
        }
        result = mail_close(handle);
    }
    set_outgoing_report(0);
    (void)result;
    std::vector<std::string> refused_now;
    for (const Envelope::Refusal& r : envelope.refused) {
        OutboxOutcome o;
        o.recipient = r.recipient;
        o.reason = r.reply;
        o.state = r.permanent ? OutboxOutcome::refused : OutboxOutcome::deferred;
        attempt.outcomes.push_back(o);
        refused_now.push_back(r.recipient);
    }
    const char klass = last_reply_class();
    const std::string reason = envelope.accepted ? std::string() : last_reply_reason();
    if (handle < 0 && envelope.refused.empty() && klass != '5') attempt.server_down = true;
    for (const std::string& r : m.recipients) {
        if (std::find(refused_now.begin(), refused_now.end(), r) != refused_now.end()) continue;
        OutboxOutcome o;
        o.recipient = r;
        if (envelope.accepted) {
            o.state = OutboxOutcome::sent;
        } else {
            o.reason = reason;
            o.state = klass == '5' ? OutboxOutcome::refused : OutboxOutcome::deferred;
        }
        attempt.outcomes.push_back(o);
    }
    // Owed too long: what is still owed is given up.
    const time_t now = std::time(nullptr);
    for (OutboxOutcome& o : attempt.outcomes) {
        o.key = m.key;
        o.what = m.what;
        if (o.state == OutboxOutcome::deferred && now - m.queued > kOutboxGiveUpSeconds) {
            o.state = OutboxOutcome::refused;
            o.reason = "not taken within " + std::to_string(kOutboxGiveUpSeconds / 86400) + " days: " + o.reason;
        }
    }
    return attempt;
}

// After an attempt, under the lock: the audit lines, then the entry goes
// (or keeps the recipients still owed), and a stored reply nobody got goes.
void record_attempt(OutboxMail& m, const std::string& path, const Attempt& attempt) {
    const std::string sent_path = entry_path('s', m.key, own_owner());
    std::vector<std::string> events, owed;
    bool any_sent = false;
    for (const OutboxOutcome& o : attempt.outcomes) {
        if (o.state == OutboxOutcome::sent) {
            events.push_back(format_text("sent %s %s to %s", m.what.c_str(), m.message_id.c_str(), o.recipient.c_str()));
            any_sent = true;
        } else if (o.state == OutboxOutcome::refused) {
            events.push_back(format_text("refused %s %s to %s (%s)", m.what.c_str(), m.message_id.c_str(),
                                         o.recipient.c_str(), o.reason.c_str()));
        } else {
            owed.push_back(o.recipient);
        }
    }
    // A staff reply keeps its one summary line, which means "the mail went".
    if (any_sent && m.what.compare(0, 6, "reply ") == 0) events.insert(events.begin(), "sent " + m.what);
    lock_store();
    if (!write_audit(m, events))
        std::fprintf(stderr, "outbox: the audit trail of %s could not take: %s\n", m.report.c_str(),
                     events.empty() ? "" : events.front().c_str());
    const std::string& current = file_exists(sent_path) ? sent_path : path;
    if (owed.empty()) {
        if (!any_sent && !m.take_back.empty() && m.take_back.find('/') == std::string::npos) {
            if (auto dir = message_directory(m.report, m.report_dir)) remove_durably(message_path(*dir, m.take_back));
        }
        remove_entry(current, m.key);
    } else {
        m.recipients = owed;
        ::unlink(refusals_path(m.key).c_str());
        std::string text = format_entry(m);
        // Back to owed, with only the recipients still owed.
        if (!replace_file_durably(current, text) || (current != path && ::rename(current.c_str(), path.c_str()) != 0))
            std::fprintf(stderr, "outbox: can't update %s : %s\n", current.c_str(), std::strerror(errno));
    }
    unlock_store();
}

// Files of dead runs that no entry needs: a temporary file of a write cut
// short (only the lock holder writes here, so under the lock any is
// another's leftover), a body or refusal list whose entry is gone.
std::vector<std::string> garbage_files() {
    std::vector<std::string> out;
    DirPtr dir(::opendir(outbox_dir().c_str()));
    if (!dir) return out;
    std::set<std::string> keys, companions;
    while (struct dirent* e = ::readdir(dir.get())) {
        std::string name = e->d_name;
        if (name.rfind(".new.", 0) == 0) out.push_back(name);
        else if (auto entry = parse_entry_name(name)) keys.insert(entry->key);
        else if (name.rfind("b.", 0) == 0 || name.rfind("r.", 0) == 0) companions.insert(name);
    }
    for (const std::string& name : companions)
        if (!keys.count(name.substr(2))) out.push_back(name);
    return out;
}

// A held entry of a dead run: owed when its change happened (it becomes
// an owed entry of that run, taken over as any other), else dropped.
void settle_held(const std::string& path, const EntryName& entry) {
    auto text = load_file(path);
    auto mail = text ? parse_entry(*text) : std::nullopt;
    if (mail && proviso_holds(*mail) &&
        ::rename(path.c_str(), entry_path('q', entry.key, entry.owner).c_str()) == 0)
        return;
    remove_entry(path, entry.key);
}

// Under the lock: what a dead run left in state "s" (sent, audit lines
// unwritten) is finished; an owed entry is renamed to this run, unless the
// change that owed it never happened.  Returns the keys taken.
std::vector<std::string> take_leftovers() {
    std::vector<std::string> taken;
    auto names = load_name_list(outbox_dir());
    if (!names) return taken;
    const time_t now = std::time(nullptr);
    // Another host's run stops sending by its deadline; only after that and
    // the lock's stale bound is its silence proof.
    const long grace = send_deadline_seconds();
    bool locked = false;
    for (const std::string& name : *names) {
        auto entry = parse_entry_name(name);
        if (!entry || entry->owner == own_owner()) continue;
        auto owner = parse_owner(entry->owner);
        const std::string path = outbox_dir() + "/" + name;
        struct stat st;
        if (!owner || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!holder_gone(*owner, static_cast<long>(now - st.st_mtime) - grace)) continue;
        if (!locked) {
            lock_store();
            locked = true;
        }
        if (!file_exists(path)) continue;  // another run was first
        if (entry->state == 'h') {
            settle_held(path, *entry);
            continue;
        }
        auto text = load_file(path);
        auto mail = text ? parse_entry(*text) : std::nullopt;
        if (!mail) {
            std::fprintf(stderr, "outbox: %s is damaged; set aside\n", name.c_str());
            ::rename(path.c_str(), (outbox_dir() + "/.damaged." + name).c_str());
            continue;
        }
        if (entry->state == 's') {
            // Sent: only the trail is left to write.
            std::vector<std::string> events;
            std::string refusals = load_file(refusals_path(mail->key)).value_or("");
            for (const std::string& r : mail->recipients) {
                size_t at = refusals.rfind(r + "\t", 0) == 0 ? 0 : refusals.find("\n" + r + "\t");
                if (at == std::string::npos) {
                    events.push_back(format_text("sent %s %s to %s", mail->what.c_str(), mail->message_id.c_str(), r.c_str()));
                    continue;
                }
                if (at != 0) ++at;
                size_t end = refusals.find('\n', at);
                std::string reply = refusals.substr(at + r.size() + 3, end == std::string::npos ? end : end - at - r.size() - 3);
                events.push_back(format_text("refused %s %s to %s (%s)", mail->what.c_str(), mail->message_id.c_str(),
                                             r.c_str(), reply.c_str()));
            }
            if (mail->what.compare(0, 6, "reply ") == 0) events.insert(events.begin(), "sent " + mail->what);
            // Its run may have died between writing these lines and
            // removing the entry: the Message-ID tells lines written.
            if (auto dir = message_directory(mail->report, mail->report_dir)) {
                std::string trail = load_file(message_path(*dir, mail->report + ".audit")).value_or("");
                events.erase(std::remove_if(events.begin(), events.end(),
                                            [&trail](const std::string& e) {
                                                return trail.find("\t" + e + "\n") != std::string::npos;
                                            }),
                             events.end());
            }
            write_audit(*mail, events);
            remove_entry(path, mail->key);
            continue;
        }
        if (!proviso_holds(*mail)) {
            // The change that owed it never happened (its run died first).
            remove_entry(path, mail->key);
            continue;
        }
        const std::string mine = entry_path('q', mail->key, own_owner());
        if (::rename(path.c_str(), mine.c_str()) != 0) continue;
        ::utimensat(AT_FDCWD, mine.c_str(), nullptr, 0);  // the claim's time, for other hosts
        taken.push_back(mail->key);
    }
    if (!locked) {
        lock_store();
        locked = true;
    }
    for (const std::string& name : garbage_files()) ::unlink((outbox_dir() + "/" + name).c_str());
    unlock_store();
    return taken;
}

}  // namespace

void outbox_set_user(const std::string& user) { outbox_user = user; }

void outbox_set_proviso(const std::string& proviso) { outbox_proviso = proviso; }

void outbox_hold(bool hold) { holding = hold; }

bool outbox_release() {
    bool ok = true;
    for (const OutboxMail& m : unaudited) {
        const std::string held = entry_path('h', m.key, own_owner());
        if (file_exists(held) && ::rename(held.c_str(), entry_path('q', m.key, own_owner()).c_str()) != 0) ok = false;
    }
    return ok;
}

std::string filed_proviso(const std::string& name, const std::string& text) {
    Digest digest;
    digest_start_mail(digest);
    digest_add(digest, text);
    return "filed " + name + " " + digest_hex(digest);
}

std::string audited_proviso(const std::string& trail, std::string line) {
    while (!line.empty() && line.back() == '\n') line.pop_back();
    struct stat st;
    long long size = ::stat(trail.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
    return format_text("audited %lld %s", size, line.c_str());
}

void outbox_settle_held() {
    auto names = load_name_list(outbox_dir());
    if (!names) return;
    const time_t now = std::time(nullptr);
    for (const std::string& name : *names) {
        auto entry = parse_entry_name(name);
        if (!entry || entry->state != 'h' || entry->owner == own_owner()) continue;
        auto owner = parse_owner(entry->owner);
        const std::string path = outbox_dir() + "/" + name;
        struct stat st;
        if (!owner || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (holder_gone(*owner, static_cast<long>(now - st.st_mtime) - send_deadline_seconds()))
            settle_held(path, *entry);
    }
}

bool outbox_queue(OutboxMail& m) {
    for (const std::string* value : {&m.what, &m.report, &m.report_dir, &m.user, &m.sender, &m.to, &m.cc, &m.bcc,
                                     &m.notify, &m.take_back})
        if (has_line_break(*value)) {
            errno = EINVAL;
            return false;
        }
    if (m.subject && has_line_break(*m.subject)) {
        errno = EINVAL;
        return false;
    }
    m.queued = std::time(nullptr);
    m.key = new_key(m.queued);
    if (m.user.empty()) m.user = outbox_user;
    if (m.proviso.empty()) m.proviso = outbox_proviso;
    for (char& c : m.proviso)
        if (c == '\n' || c == '\r') c = ' ';
    // Its identity, now: a resend is then the same mail downstream, and
    // an answer to it finds its report.
    if (m.message_id.empty()) {
        const long before = outgoing_report();
        set_outgoing_report(m.thread);
        m.message_id = make_message_id(m.queued);
        set_outgoing_report(before);
    }
    m.recipients.clear();
    for (const std::string* list : {&m.to, &m.cc, &m.bcc})
        for (std::string& word : split_words(*list)) m.recipients.push_back(std::move(word));
    if (m.recipients.empty()) {
        errno = EINVAL;
        return false;
    }

    const std::string dir = outbox_dir();
    if (!is_directory(dir)) {
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
        if (!sync_directory(base_path())) return false;
    }
    // The rest of a big mail stays where it is and gains a second name.
    if (!m.body_file.empty()) {
        const std::string body = body_path(m.key);
        if (::link(m.body_file.c_str(), body.c_str()) != 0) {
            auto copy = load_file(m.body_file);
            if (!copy || !create_file_durably(body, *copy)) return false;
        }
    }
    if (!create_file_durably(entry_path(holding ? 'h' : 'q', m.key, own_owner()), format_entry(m))) {
        int error = errno;
        if (!m.body_file.empty()) ::unlink(body_path(m.key).c_str());
        errno = error;
        return false;
    }
    own_keys.push_back(m.key);
    unaudited.push_back(m);
    if (m.thread > 0) record_message_id(m.message_id, m.thread);  // an aid: never fatal
    return true;
}

bool outbox_audit_queued() {
    bool ok = true;
    for (const OutboxMail& m : unaudited) {
        std::vector<std::string> events;
        for (const std::string& r : m.recipients)
            events.push_back(format_text("queued %s %s to %s", m.what.c_str(), m.message_id.c_str(), r.c_str()));
        ok = write_audit(m, events) && ok;
    }
    unaudited.clear();
    return ok;
}

void outbox_withdraw(const std::string& key) {
    remove_entry(entry_path('q', key, own_owner()), key);
    ::unlink(entry_path('h', key, own_owner()).c_str());
    forget_own(key);
    unaudited.erase(std::remove_if(unaudited.begin(), unaudited.end(),
                                   [&key](const OutboxMail& m) { return m.key == key; }),
                    unaudited.end());
}

void outbox_withdraw_pending() {
    std::vector<OutboxMail> pending = unaudited;
    for (const OutboxMail& m : pending) outbox_withdraw(m.key);
}

bool outbox_has_own() { return !own_keys.empty(); }

bool outbox_has_leftovers() {
    auto names = load_name_list(outbox_dir());
    if (!names) return false;
    const time_t now = std::time(nullptr);
    for (const std::string& name : *names) {
        auto entry = parse_entry_name(name);
        if (!entry || entry->owner == own_owner()) continue;
        auto owner = parse_owner(entry->owner);
        struct stat st;
        if (owner && ::lstat((outbox_dir() + "/" + name).c_str(), &st) == 0 &&
            holder_gone(*owner, static_cast<long>(now - st.st_mtime) - send_deadline_seconds()))
            return true;
    }
    return !garbage_files().empty();
}

std::vector<OutboxOutcome> outbox_send(bool leftovers, const std::string& only) {
    std::vector<OutboxOutcome> own;
    if (lock_depth() > 0) return own;
    std::vector<std::string> keys;
    for (const std::string& key : own_keys)
        if (only.empty() || key == only) keys.push_back(key);
    const size_t own_count = keys.size();
    if (leftovers && outbox_has_leftovers())
        for (std::string& key : take_leftovers()) {
            own_keys.push_back(key);
            keys.push_back(std::move(key));
        }
    bool server_down = false;
    for (size_t i = 0; i < keys.size(); ++i) {
        const std::string& key = keys[i];
        const std::string path = entry_path('q', key, own_owner());
        auto text = load_file(path);
        auto mail = text ? parse_entry(*text) : std::nullopt;
        if (!mail) {
            forget_own(key);
            continue;
        }
        Attempt attempt;
        if (server_down) {
            // The server answered nobody just now: the rest stays owed.
            for (const std::string& r : mail->recipients) {
                OutboxOutcome o;
                o.key = key;
                o.what = mail->what;
                o.recipient = r;
                o.reason = "not tried: the mail server did not answer";
                attempt.outcomes.push_back(o);
            }
        } else {
            attempt = send_entry(*mail, path);
            server_down = attempt.server_down;
            record_attempt(*mail, path, attempt);
        }
        forget_own(key);
        if (i < own_count) own.insert(own.end(), attempt.outcomes.begin(), attempt.outcomes.end());
    }
    return own;
}

}  // namespace qf
