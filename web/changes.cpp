// Changes submitted from the message view and the directory page: a
// message's notes, privacy mark and notification list, a directory's
// notification list, and moves of messages with all their files to another
// directory.  Everything runs under the store lock and is audited; notes and
// moves are announced to the subscribers.  Guests are refused.  Moves never
// replace a file that already exists in the target directory, and targets
// must be directories of the store's list.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/config.h"
#include "core/escape.h"
#include "core/handles.h"
#include "core/lock.h"
#include "core/notify.h"
#include "core/request.h"
#include "core/store.h"
#include "core/text.h"
#include "web/web.h"

namespace qf {
namespace {

constexpr long kNameSize = 100;  // companion and target paths
constexpr int kMaxSequence = 999;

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

// Renames from to to unless to already exists; the existing file is never
// replaced.  Falls back to link+unlink where the file system has no
// no-replace rename.  False with errno set on failure (EEXIST: refused).
bool move_file(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (link(from.c_str(), to.c_str()) != 0) return false;
    if (unlink(from.c_str()) != 0) {
        int saved = errno;
        unlink(to.c_str());
        errno = saved;
        return false;
    }
    return true;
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
    std::printf("<b>Not moved: %s/%s already exists</b><br>\n", html_escape(target).c_str(),
                html_escape(name).c_str());
}

// Moves one file when it exists; a name taken in the target is reported and
// left alone.  True when the file moved.
bool move_if_present(const std::string& name, const std::string& target_dir, const std::string& target) {
    if (!file_exists(name)) return false;
    if (move_file(name, target_dir + name)) return true;
    if (errno == EEXIST) report_refused(target, name);
    return false;
}

// Moves reply or followup files 1, 2, ... up to the first that is missing or
// cannot be moved.
void move_sequence(const std::string& id, const char* kind, const std::string& target_dir,
                   const std::string& target) {
    for (int k = 1; k <= kMaxSequence; ++k) {
        std::string name = id + "." + kind + "." + std::to_string(k);
        if (!move_file(name, target_dir + name)) {
            if (errno == EEXIST) report_refused(target, name);
            return;
        }
    }
}

void move_message(const std::string& id, const std::string& target) {
    std::string target_dir = to_base_prefix() + target + "/";
    // The longest path of the move: a followup with a three-digit number.
    check_length(static_cast<long>((target_dir + id + ".followup.999").size()) + 1, kNameSize);
    // A message of the same number already in the target stays untouched,
    // and so does everything of this one.
    if (file_exists(target_dir + id)) {
        report_refused(target, id);
        return;
    }

    audit_log(id, "moved from %s to %s", current_dir().c_str(), target.c_str());
    const std::string& tag = or_empty(cfg_pr_identifier());
    const char* user = request.user_name.c_str();
    notify_directory(target, id, "%s moved %s%s from %s to %s", user, tag.c_str(), id.c_str(),
                     current_dir().c_str(), target.c_str());
    notify_directory(current_dir(), id, "%s moved %s%s from %s to %s", user, tag.c_str(), id.c_str(),
                     current_dir().c_str(), target.c_str());
    notify_message(id, "%s moved %s%s from %s to %s", user, tag.c_str(), id.c_str(), current_dir().c_str(),
                   target.c_str());

    if (!move_if_present(id, target_dir, target)) return;
    for (const char* suffix : {".notes", ".audit", ".private", ".notify"})
        move_if_present(id + suffix, target_dir, target);
    move_sequence(id, "reply", target_dir, target);
    move_sequence(id, "followup", target_dir, target);
}

}  // namespace

void do_msg_changes() {
    const std::string* changeid = cgi_var("changeid");
    const std::string* notes = cgi_var("notes");
    const std::string* priv = cgi_var("private");
    const std::string* notification = cgi_var("msg_notification");
    if (guest_mode) {
        refuse_guest("do_msg_changes");
        return;
    }
    lock_store();
    MessageInfo info;
    // An unknown message changes nothing; the request's end releases the lock.
    if (!changeid || !valid_id(*changeid) ||
        !get_info(*changeid, info, static_cast<size_t>(prefs.maxmessagesize > 0 ? prefs.maxmessagesize : 0)))
        return;
    const std::string& id = *changeid;

    if (notes) {
        // Browsers send CR LF; stored notes have none.  Drop them before
        // wrapping and comparing, so unchanged notes compare equal.
        std::string submitted = without_cr(*notes);
        wrap_text(submitted, 80);
        auto stored = load_companion(id, "notes");
        // The page shows the stored notes wrapped: notes stored unwrapped
        // and sent back as shown are unchanged.
        std::string shown = stored ? *stored : std::string();
        wrap_text(shown, 80);
        if (submitted != shown) {
            check_length(static_cast<long>(id.size()) + 10, kNameSize);
            std::string name = id + ".notes";
            if (submitted.empty())
                unlink(name.c_str());
            else
                save_file(name, submitted);
            if (stored || !submitted.empty()) {
                audit_log(id, "changed notes");
                notify_message(id, "%s changed notes\n", request.user_name.c_str());
                notify_directory(current_dir(), id, "%s changed notes\n", request.user_name.c_str());
            }
        }
    }

    if (priv) {
        bool make_private = parse_decimal(*priv) != 0;
        if (make_private != info.is_private) {
            check_length(static_cast<long>(id.size()) + 20, kNameSize);
            std::string name = id + ".private";
            if (make_private) {
                UniqueFd fd(open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0444));
                if (!fd) fatal_error("can't create private file");
                fd.close_now();
            } else {
                unlink(name.c_str());
            }
            audit_log(id, "marked %s", make_private ? "private" : "public");
        }
    }

    if (notification && *notification != message_notify_list(id)) {
        check_length(static_cast<long>(id.size()) + 10, kNameSize);
        save_file(id + ".notify", *notification);
        audit_log(id, "changed notification");
    }
    unlock_store();
}

void do_dir_changes() {
    if (guest_mode) {
        refuse_guest("do_dir_changes");
        return;
    }
    lock_store();

    const std::string* notification = cgi_var("dir_notification");
    if (notification && *notification != directory_notify_list(current_dir())) {
        save_file(".notify", *notification);
        audit_log("/system", "changed notification on %s", current_dir().c_str());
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
        if (!get_info(id, info, static_cast<size_t>(prefs.maxmessagesize > 0 ? prefs.maxmessagesize : 0)))
            continue;
        move_message(id, *target);
    }
    unlock_store();
}

}  // namespace qf
