// Changes submitted from the message view and the directory page: a
// message's notes, privacy mark and notification list, a directory's
// notification list, and moves of messages with all their files to another
// directory; also the move selectors those pages print.  Everything runs
// under the store lock and is audited; notes and moves are announced to the
// subscribers.  Guests are refused.  Each change is whole or reported as
// failed: its audit line is written and synced first and taken back when the
// change then fails, files are replaced through a synced temporary file, and
// a move goes whole through an intent record (core/store/intent).  Moves never
// replace a file, and targets must be directories of the store's list.
// Pages go stale: a change for a message that has left the page's directory
// is refused with a way to find it, and the message view's form carries what
// it showed (a version of the notes and of the notification list, the
// privacy mark), so a field the user left alone never overwrites a
// colleague's change and a field both changed is refused with both texts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/base/config.h"
#include "core/base/escape.h"
#include "core/base/handles.h"
#include "core/base/request.h"
#include "core/base/text.h"
#include "core/mail/notify.h"
#include "core/mail/outbox.h"
#include "core/mail/outgoing.h"
#include "core/store/change_log.h"
#include "core/store/durable.h"
#include "core/store/intent.h"
#include "core/store/lock.h"
#include "core/store/store.h"
#include "web/web.h"

namespace qf {
namespace {

constexpr long kNameSize = 100;  // companion and target paths

const std::string& current_dir() {
    static const std::string none;
    return request.current_directory ? *request.current_directory : none;
}

std::string without_cr(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\r') out += c;
    return out;
}

size_t info_limit() { return static_cast<size_t>(prefs.maxmessagesize > 0 ? prefs.maxmessagesize : 0); }

ChangeReport report;

// A text's version as a form carries it: 64-bit FNV-1a in hex.  Not a
// secret: it only tells whether the text changed since the page was made.
std::string text_version(std::string_view text) {
    unsigned long long h = 14695981039346656037ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return format_text("%016llx", h);
}

// Stored notes as the view shows them in its form: wrapped as the save
// wraps what comes back, in UTF-8 as the browser returns it.
std::string notes_as_shown(std::string notes) {
    wrap_text(notes, 80);
    return text_to_utf8(notes);
}

// The message's notes as the view shows them.
std::string shown_notes(const std::string& id) {
    auto stored = load_companion(id, "notes");
    return notes_as_shown(stored ? *stored : std::string());
}

// The refusal of a change for a message that is not (or no longer) in the
// page's directory, once per message and request, with a link that finds it.
void refuse_stale(const std::string& id) {
    for (const auto& refused : report.stale_ids)
        if (refused == id) return;
    report.stale_ids.push_back(id);
    report.refused = true;
    std::string directory = request.current_directory ? *request.current_directory : std::string();
    std::printf("<b>message %s is no longer in %s</b><p>\n", id.c_str(), html_escape(directory).c_str());
    std::printf("<A HREF=\"%s?findid=%s;%s\">Find message %s</A><p>\n", env_or_empty("SCRIPT_NAME").c_str(), id.c_str(),
                state_query().c_str(), id.c_str());
}

enum class Edit { Keep, Refuse, Save };

// What to do with a text field of the message view's form: keep the stored
// text when the submitted one equals it or is what the page showed (only
// others changed it since); refuse when the user and someone else both
// changed it since the page was made; else save.  A form that sends no
// version is judged against the stored text alone.
Edit judge_edit(const std::string& submitted, const std::string& current, const std::string* shown_version) {
    if (submitted == current) return Edit::Keep;
    if (!shown_version) return Edit::Save;
    if (text_version(submitted) == *shown_version) return Edit::Keep;
    return text_version(current) == *shown_version ? Edit::Save : Edit::Refuse;
}

// A text of the user's that was not saved, shown so that nothing typed is lost.
void show_unsaved(const char* label, const std::string& text) {
    std::string escaped = html_escape(text);
    std::printf("%s<br>\n", label);
    print_preformatted(&escaped);
}

// The path prefix that leads from the current directory to a directory of
// the store's top level: one "../" per level of the current directory.  The
// request path may spell a level with a trailing or doubled '/' or a "."
// part ("incoming/", "a//b", "./a"); those are no levels, and counting them
// would climb out of the store.  No level at all ("."): the base itself.
std::string to_base_prefix() {
    std::string prefix;
    std::string_view rest = current_dir();
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        if (!part.empty() && part != ".") prefix += "../";
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return prefix;
}

void report_refused(const std::string& target, const std::string& name) {
    report.refused = true;
    std::printf("<b>Not moved: %s/%s already exists</b><br>\n", html_escape(target).c_str(),
                html_escape(name).c_str());
}

// Moves message id with all its files into the top-level directory target,
// whole or not at all.  A name already taken in the target refuses the
// whole move (said on the page); false when it did not move.
bool move_message(const std::string& id, const std::string& target) {
    std::string target_dir = to_base_prefix() + target + "/";
    note_store_change(current_dir(), id);
    note_store_change(target, id);
    // The longest path of the move: a followup with a three-digit number.
    check_length(static_cast<long>((target_dir + id + ".followup.999").size()) + 1, kNameSize);

    MovePlan plan;
    plan.from = current_dir();
    plan.to = target;
    plan.names = message_file_names("", id);
    if (plan.names.empty()) return false;
    // Nothing of the report moves when any of its names is taken there.
    for (const std::string& name : plan.names) {
        if (file_exists(target_dir + name)) {
            report_refused(target, name);
            return false;
        }
    }
    plan.audit_entry = audit_entry(format_text("moved from %s to %s", current_dir().c_str(), target.c_str()));
    plan.audit_entry.pop_back();  // the record keeps it as one line

    // The notifications the move owes are recorded first, held, and
    // released once the move's intent record makes it certain.  Should this
    // process die between the two, the held mail is owed if the move
    // happened, which its audit line at the trail's present end shows.
    const std::string& tag = or_empty(cfg_pr_identifier());
    const char* user = request.user_name.c_str();
    outbox_hold(true);
    outbox_set_proviso(audited_proviso(audit_file_name(id), plan.audit_entry));
    queue_directory_notification(target, id, current_dir(), "%s moved %s%s from %s to %s", user, tag.c_str(),
                                 id.c_str(), current_dir().c_str(), target.c_str());
    queue_directory_notification(current_dir(), id, current_dir(), "%s moved %s%s from %s to %s", user, tag.c_str(),
                                 id.c_str(), current_dir().c_str(), target.c_str());
    queue_message_notification(id, current_dir(), "%s moved %s%s from %s to %s", user, tag.c_str(), id.c_str(),
                               current_dir().c_str(), target.c_str());
    outbox_set_proviso("");
    outbox_hold(false);

    // The record first: from here on the move is completed by whoever takes
    // the lock next, even if this process dies.
    if (!record_move(plan)) {
        int error = errno;
        outbox_withdraw_pending();
        fatal_error("can't move %s to %s: %s", id.c_str(), target.c_str(), std::strerror(error));
    }
    // The move is certain now (whoever completes it): so is its mail.
    outbox_release();
    // The line goes into the message's audit file before the file moves.
    AppendMark mark;
    bool opened = false;
    if (!append_durably(audit_file_name(id), plan.audit_entry + "\n", mark, &opened)) {
        int error = errno;
        forget_move();
        outbox_withdraw_pending();
        errno = error;
        fatal_error("failed to %s audit file %s.audit", opened ? "write" : "open", id.c_str());
    }

    bool rolled_back = false;
    if (!carry_out_move(plan, rolled_back)) {
        int error = errno;
        // Not rolled back: the record stays, and the next holder of the lock
        // completes the move (and this run's death hands on its mail).
        if (!rolled_back)
            fatal_error("can't move %s to %s: %s; the move will be completed later", id.c_str(), target.c_str(),
                        std::strerror(error));
        errno = error;
        forget_move();
        change_failed(mark, "move", id + " to " + target);
    }
    forget_move();
    outbox_audit_queued();
    return true;
}

// Saves a companion file of a change whose audit line is written, or
// removes it when remove is set.
void store_companion(AppendMark& mark, const std::string& name, const std::string& text, bool remove,
                     const char* what, const std::string& id) {
    bool ok = remove ? remove_durably(name) : replace_file_durably(name, text);
    if (!ok) change_failed(mark, what, id);
}

// The refusal of a field that the user and someone else both changed,
// with both texts, so that the user can merge them.
void refuse_edit(const char* what, const char* yours_label, const std::string& yours, const char* now_label,
                 const std::string& now) {
    report.refused = true;
    std::printf("<b>%s after your page was made.</b><br>\n", what);
    show_unsaved(yours_label, yours);
    show_unsaved(now_label, now);
}

}  // namespace

const ChangeReport& change_report() { return report; }

void print_change_versions(const std::string& stored_notes, const std::string& notify, bool is_private) {
    std::printf("<input type=hidden name=notesversion value=\"%s\">\n",
                text_version(notes_as_shown(stored_notes)).c_str());
    std::printf("<input type=hidden name=notifyversion value=\"%s\">\n", text_version(notify).c_str());
    std::printf("<input type=hidden name=privateshown value=\"%d\">\n", is_private ? 1 : 0);
}

void print_move_select(const std::string& id) {
    std::printf("<select name=moveto.%s>\n", id.c_str());
    const std::string* current = request.current_directory ? &*request.current_directory : nullptr;
    bool listed = false;
    for (const auto& dir : request.directory_list)
        if (current && *current == dir) listed = true;
    // A nested directory is not in the list; unless it comes first and is
    // chosen, the browser sends the first directory and moves the message.
    if (current && !listed)
        std::printf("<option SELECTED value=\"%s\">%s\n", attr_escape(*current).c_str(),
                    html_escape(*current).c_str());
    for (const auto& dir : request.directory_list) {
        std::printf("<option %s value=\"%s\">%s\n", current && *current == dir ? "SELECTED" : "",
                    attr_escape(dir).c_str(), html_escape(dir).c_str());
    }
    std::printf("</select>");
}

void do_msg_changes() {
    const std::string* changeid = cgi_var("changeid");
    const std::string* notes = cgi_var("notes");
    const std::string* priv = cgi_var("private");
    const std::string* notification = cgi_var("msg_notification");
    // What the page showed; absent from a form that does not send them.
    const std::string* notes_version = cgi_var("notesversion");
    const std::string* notify_version = cgi_var("notifyversion");
    const std::string* private_shown = cgi_var("privateshown");
    if (guest_mode) {
        refuse_guest("do_msg_changes");
        return;
    }
    lock_store();
    outbox_settle_held();  // before any audit line of ours
    // Without a message number there is nothing to refer to.
    if (!changeid || !valid_id(*changeid)) return;
    const std::string& id = *changeid;
    note_store_change(current_dir(), id);
    std::string submitted_notes;
    if (notes) {
        // Browsers send CR LF; stored notes have none.  Drop them before
        // wrapping and comparing, so unchanged notes compare equal.
        submitted_notes = without_cr(*notes);
        wrap_text(submitted_notes, 80);
    }
    MessageInfo info;
    // Checked under the lock: a colleague may have moved the message since
    // the page was made.  The request's end releases the lock.
    if (!file_exists(id) || !get_info(id, info, info_limit(), request_audience())) {
        if (file_exists(id)) {
            report.refused = true;
            std::printf("<b>message %s cannot be read; nothing was changed</b><p>\n", id.c_str());
        } else {
            refuse_stale(id);
        }
        if (notes && !submitted_notes.empty()) show_unsaved("Your notes, not saved:", submitted_notes);
        return;
    }

    if (notes) {
        const std::string& submitted = submitted_notes;
        // The page shows the stored notes wrapped and in UTF-8: notes
        // stored unwrapped or in 8-bit and sent back as shown are unchanged.
        std::string shown = shown_notes(id);
        Edit edit = judge_edit(submitted, shown, notes_version);
        if (edit == Edit::Refuse) {
            refuse_edit("Notes not saved: someone changed them", "Your notes:", submitted, "The notes as they are now:",
                        shown);
        } else if (edit == Edit::Save) {
            check_length(static_cast<long>(id.size()) + 10, kNameSize);
            // The notifications first, held until the notes are saved;
            // composed when sent, so they carry the new notes.
            outbox_hold(true);
            outbox_set_proviso(audited_proviso(audit_file_name(id), "\t" + request.user_name + "\tchanged notes"));
            queue_message_notification(id, current_dir(), "%s changed notes\n", request.user_name.c_str());
            queue_directory_notification(current_dir(), id, current_dir(), "%s changed notes\n",
                                         request.user_name.c_str());
            outbox_set_proviso("");
            outbox_hold(false);
            AppendMark mark = audit_before(id, "changed notes");
            store_companion(mark, id + ".notes", submitted, submitted.empty(), "save the notes of", id);
            outbox_release();
            outbox_audit_queued();
            report.saved.push_back(submitted.empty() ? "notes removed" : "notes changed");
        }
    }

    if (priv) {
        bool make_private = parse_decimal(*priv) != 0;
        // A mark the user left as the page showed it is no change of theirs.
        bool untouched = private_shown && (parse_decimal(*private_shown) != 0) == make_private;
        if (!untouched && make_private != info.is_private) {
            check_length(static_cast<long>(id.size()) + 20, kNameSize);
            std::string name = id + ".private";
            AppendMark mark = audit_before(id, "marked %s", make_private ? "private" : "public");
            if (make_private) {
                UniqueFd fd(open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0444));
                bool created = static_cast<bool>(fd);
                if (!created || fd.close_now() != 0 || !sync_directory("")) {
                    int error = errno;
                    if (created) unlink(name.c_str());
                    undo_append(mark);
                    errno = error;
                    fatal_error("can't create private file");
                }
            } else if (!remove_durably(name)) {
                change_failed(mark, "mark public", id);
            }
            report.saved.push_back(make_private ? "marked private" : "marked public");
        }
    }

    if (notification) {
        std::string submitted = without_cr(*notification);
        std::string current = message_notify_list(id);
        Edit edit = judge_edit(submitted, current, notify_version);
        if (edit == Edit::Refuse) {
            refuse_edit("Notification list not saved: someone changed it", "Your list:", submitted,
                        "The list as it is now:", current);
        } else if (edit == Edit::Save) {
            check_length(static_cast<long>(id.size()) + 10, kNameSize);
            AppendMark mark = audit_before(id, "changed notification");
            store_companion(mark, id + ".notify", submitted, false, "save the notification list of", id);
            report.saved.push_back("notification list changed");
        }
    }
    unlock_store();
    print_outcomes(send_owed_mail());
}

void do_dir_changes() {
    if (guest_mode) {
        refuse_guest("do_dir_changes");
        return;
    }
    lock_store();
    note_store_change(current_dir(), "");
    outbox_settle_held();  // before any audit line of ours

    const std::string* notification = cgi_var("dir_notification");
    if (notification && *notification != directory_notify_list(current_dir())) {
        AppendMark mark = audit_before("/system", "changed notification on %s", current_dir().c_str());
        store_companion(mark, ".notify", without_cr(*notification), false, "save the notification list of",
                        current_dir());
    }

    static const std::string prefix = "moveto.";
    std::string name;
    for (int index = 0;; ++index) {
        const std::string* target = cgi_var_at(index, &name);
        if (!target) break;
        if (*target == current_dir()) continue;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        std::string id = name.substr(prefix.size());
        if (!valid_id(id)) continue;
        bool known = false;
        for (const auto& dir : request.directory_list)
            if (dir == *target) known = true;
        if (!known) continue;
        MessageInfo info;
        // Moved away by a colleague since the page was made: said, not passed over.
        if (!get_info(id, info, info_limit(), request_audience())) {
            refuse_stale(id);
            continue;
        }
        if (move_message(id, *target)) report.saved.push_back("moved to " + *target);
    }
    unlock_store();
    print_outcomes(send_owed_mail());
}

bool move_one_message(const std::string& id, const std::string& target) {
    if (guest_mode) {
        refuse_guest("do_dir_changes");
        return false;
    }
    bool known = false;
    for (const auto& dir : request.directory_list)
        if (dir == target) known = true;
    if (!known || target == current_dir() || !valid_id(id)) return false;
    lock_store();
    MessageInfo info;
    bool moved = false;
    if (get_info(id, info, info_limit(), request_audience())) {
        move_message(id, target);
        moved = !file_exists(id);
    }
    unlock_store();
    return moved;
}

}  // namespace qf
