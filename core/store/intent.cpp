// Whole moves of a message and its files, and the completion of a move that
// a kill or a power loss cut short.  The intent record is plain text:
//   quillfen move
//   <from directory>
//   <to directory>
//   <audit line>
//   <file name>...
// one item a line, all directories relative to the base directory.  Only
// the store's own programs write it, under the store lock; it is read back
// with the same checks a request's names get, so a damaged record moves
// nothing outside the store.
#include "core/store/intent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/base/handles.h"
#include "core/base/text.h"
#include "core/store/durable.h"
#include "core/store/lock.h"
#include "core/store/store.h"

namespace qf {
namespace {

constexpr const char* kMagic = "quillfen move";
constexpr int kMaxSequence = 999;

std::string in_store(const std::string& dir, const std::string& name) {
    return base_path() + "/" + dir + "/" + name;
}

// A directory or file name from the record: relative, no ".." part, no
// empty part, no control character.
bool safe_relative(const std::string& path, bool allow_slash) {
    if (path.empty() || path.front() == '/') return false;
    if (!allow_slash && path.find('/') != std::string::npos) return false;
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f) return false;
    size_t start = 0;
    for (;;) {
        size_t slash = path.find('/', start);
        std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "..") return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

bool parse_record(const std::string& text, MovePlan& plan) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) return false;  // cut short: never synced whole
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    if (lines.size() < 5 || lines[0] != kMagic) return false;
    plan.from = lines[1];
    plan.to = lines[2];
    plan.audit_entry = lines[3];
    plan.names.assign(lines.begin() + 4, lines.end());
    if (!safe_relative(plan.from, true) || !safe_relative(plan.to, true)) return false;
    for (const std::string& name : plan.names)
        if (!safe_relative(name, false) || name == ".") return false;
    return true;
}

bool ends_with_line(const std::string& path, const std::string& line) {
    auto text = load_file(path);
    if (!text) return false;
    std::string tail = line + "\n";
    return text->size() >= tail.size() && text->compare(text->size() - tail.size(), tail.size(), tail) == 0;
}

// The plan's private mark ("<id>.private"), or nullptr.
const std::string* private_mark(const MovePlan& plan) {
    static constexpr std::string_view kSuffix = ".private";
    for (const std::string& name : plan.names)
        if (name.size() > kSuffix.size() && name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
            return &name;
    return nullptr;
}

// A private report is never shown without its mark, in either directory,
// at any moment of its move: the mark is made in the target (and synced)
// before the first file arrives there, and leaves the source only after the
// last file has gone.  It is an empty file, so a new one is as good as the
// old.  made tells whether this call created it.
bool mark_target_private(const MovePlan& plan, const std::string& mark, bool& made) {
    made = false;
    const std::string from = in_store(plan.from, mark);
    const std::string to = in_store(plan.to, mark);
    if (!file_exists(from) || file_exists(to)) return true;
    check_lock_fence();
    UniqueFd fd(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444));
    if (!fd) return errno == EEXIST;
    made = true;
    if (fd.close_now() == 0 && sync_directory(base_path() + "/" + plan.to)) return true;
    int error = errno;
    ::unlink(to.c_str());
    made = false;
    errno = error;
    return false;
}

// The source's mark goes once the target has one and the message has left
// (a message kept back by a name taken in the target keeps its mark).
bool unmark_source_private(const MovePlan& plan, const std::string* mark) {
    if (!mark || !file_exists(in_store(plan.to, *mark)) || file_exists(in_store(plan.from, plan.names.front())))
        return true;
    return remove_durably(in_store(plan.from, *mark));
}

}  // namespace

std::vector<std::string> message_file_names(const std::string& dir, const std::string& id) {
    std::vector<std::string> names;
    std::string prefix = dir.empty() ? std::string() : dir + "/";
    if (!valid_id(id) || !file_exists(prefix + id)) return names;
    names.push_back(id);
    // The audit trail is always named: a move writes its line there just
    // before the renames, creating the file when the message had none.
    for (const char* suffix : {".notes", ".audit", ".private", ".notify"})
        if (file_exists(prefix + id + suffix) || std::string(suffix) == ".audit") names.push_back(id + suffix);
    for (const char* kind : {".reply.", ".followup."}) {
        for (int k = 1; k <= kMaxSequence; ++k) {
            std::string name = id + kind + std::to_string(k);
            if (!file_exists(prefix + name)) break;
            names.push_back(name);
        }
    }
    return names;
}

std::string move_intent_path() { return base_path() + "/.move"; }

bool record_move(const MovePlan& plan) {
    for (const std::string* line : {&plan.from, &plan.to, &plan.audit_entry}) {
        if (line->find('\n') != std::string::npos) {
            errno = EINVAL;
            return false;
        }
    }
    std::string text = std::string(kMagic) + "\n" + plan.from + "\n" + plan.to + "\n" + plan.audit_entry + "\n";
    for (const std::string& name : plan.names) text += name + "\n";
    const std::string temp = move_intent_path() + ".new";
    return create_file_durably(move_intent_path(), text, &temp);
}

bool carry_out_move(const MovePlan& plan, bool& rolled_back) {
    rolled_back = true;
    const std::string* mark = private_mark(plan);
    bool marked = false;
    std::vector<const std::string*> moved;
    int error = 0;
    if (mark && !mark_target_private(plan, *mark, marked)) error = errno;
    for (const std::string& name : plan.names) {
        if (error != 0) break;
        if (&name == mark) continue;
        std::string from = in_store(plan.from, name);
        if (!file_exists(from)) continue;
        if (!rename_no_replace(from, in_store(plan.to, name))) {
            error = errno;
            break;
        }
        moved.push_back(&name);
    }
    if (error == 0) {
        // The names reach the disk in the target before they leave the
        // source, and the source's private mark goes last.
        if (sync_directory(base_path() + "/" + plan.to) && sync_directory(base_path() + "/" + plan.from) &&
            unmark_source_private(plan, mark))
            return true;
        error = errno;
    }
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        if (!rename_no_replace(in_store(plan.to, **it), in_store(plan.from, **it))) rolled_back = false;
    }
    if (rolled_back && marked && !remove_durably(in_store(plan.to, *mark))) rolled_back = false;
    if (rolled_back) {
        rolled_back = sync_directory(base_path() + "/" + plan.from) && sync_directory(base_path() + "/" + plan.to);
    }
    errno = error;
    return false;
}

bool forget_move() {
    check_lock_fence();
    if (::unlink(move_intent_path().c_str()) != 0 && errno != ENOENT) return false;
    return sync_directory(base_path());
}

void complete_interrupted_move() {
    const std::string path = move_intent_path();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        // The usual case: nothing to do.  A record still being written when
        // its writer died never began a move; the next writer replaces it.
        return;
    }
    auto text = load_file(path);
    MovePlan plan;
    if (!text || !parse_record(*text, plan)) {
        // Written whole and synced before any rename, so a record that does
        // not parse belongs to a move that never began.
        forget_move();
        return;
    }
    // A directory removed since (by hand) leaves nothing to complete; the
    // record must not block every later move.
    if (!is_directory(base_path() + "/" + plan.from) || !is_directory(base_path() + "/" + plan.to)) {
        std::fprintf(stderr, "can't complete the move from %s to %s : a directory is gone\n", plan.from.c_str(),
                     plan.to.c_str());
        forget_move();
        return;
    }
    auto cannot = [&](const std::string& name) {
        std::fprintf(stderr, "can't complete the move of %s from %s to %s : %s\n", name.c_str(), plan.from.c_str(),
                     plan.to.c_str(), std::strerror(errno));
    };
    const std::string* mark = private_mark(plan);
    bool marked = false;
    if (mark && !mark_target_private(plan, *mark, marked)) return cannot(*mark);
    for (const std::string& name : plan.names) {
        if (&name == mark) continue;
        std::string from = in_store(plan.from, name);
        std::string to = in_store(plan.to, name);
        if (!file_exists(from)) continue;
        if (file_exists(to)) {
            // Both names on one file: a link-and-unlink rename stopped
            // half-way.  Another file of that name stays where it is.
            if (same_file(from, to) && !remove_durably(from) && errno != ENOENT) return cannot(name);
            continue;
        }
        if (!rename_no_replace(from, to) && errno != ENOENT && errno != EEXIST) return cannot(name);
    }
    if (!sync_directory(base_path() + "/" + plan.to) || !sync_directory(base_path() + "/" + plan.from)) return;
    if (!unmark_source_private(plan, mark)) return cannot(*mark);
    if (!plan.names.empty()) {
        std::string audit = in_store(plan.to, plan.names.front() + ".audit");
        if (!plan.audit_entry.empty() && !ends_with_line(audit, plan.audit_entry)) {
            AppendMark mark;
            append_durably(audit, plan.audit_entry + "\n", mark);  // the move stands even without its line
        }
    }
    forget_move();
}

}  // namespace qf
