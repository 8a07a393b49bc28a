// The frame of every page: the CGI header and document head, the site's
// header and footer files, the BODY colours, the end of the document, and
// the web program's fatal-error page, which finishes whatever page is under
// way and exits 0 so the web server delivers it.  Also the audit trail (one
// line per change, appended under the store lock) and small output helpers.
// Titles, messages and colours are escaped here; site files are trusted.
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "core/base/config.h"
#include "core/base/escape.h"
#include "core/base/handles.h"
#include "core/base/request.h"
#include "core/base/text.h"
#include "core/store/audit.h"
#include "core/store/change_log.h"
#include "core/store/durable.h"
#include "core/store/lock.h"
#include "web/guard.h"
#include "web/web.h"

namespace qf {
namespace {

constexpr long kAuditNameSize = 1024;
constexpr size_t kScriptUrlLimit = 900;
// The free blocks and inodes below which connections go unlogged.
constexpr fsblkcnt_t kLogRoomBlocks = 16;
constexpr fsfilcnt_t kLogRoomInodes = 4;

bool begun = false;
bool in_fatal_page = false;

const char* text_or_null(const std::string* s) { return s ? s->c_str() : "(NULL)"; }

[[noreturn]] void web_fatal_handler(const std::string& message, int saved_errno) {
    // A failure while the report itself is printed: deliver what there is.
    if (in_fatal_page) {
        std::fflush(stdout);
        _exit(0);
    }
    in_fatal_page = true;
    page_header("%s - fatal error", text_or_null(cfg_title()));
    std::printf("The system encountered a fatal error<p><b>\n");
    std::printf("<pre>\n");
    std::fputs(html_escape(message).c_str(), stdout);
    std::printf("</pre>\n");
    std::printf("</b><p>\n");
    std::printf("The last error code was: %s\n<p>", std::strerror(saved_errno));
    if (!guest_mode) std::printf("uid/gid=%d/%d\n<p>", static_cast<int>(getuid()), static_cast<int>(getgid()));
    page_footer();
    // The page goes out before the lock release, which can itself fail.
    // The request ends here: every level goes, however deep the failure.
    std::fflush(stdout);
    while (lock_depth() > 0) unlock_store();
    std::fflush(stdout);
    std::exit(0);
}

}  // namespace

void install_web_fatal_handler() { set_fatal_handler(web_fatal_handler); }

bool page_begun() { return begun; }

void page_header(const char* format, ...) {
    if (begun) return;
    // Marked first: a fatal error from here on continues this page.
    begun = true;
    va_list args;
    va_start(args, format);
    std::string title = vformat_text(format, args);
    va_end(args);
    print_security_headers();

    std::printf("Content-type: text/html; charset=UTF-8\n");
    std::printf("\n");
    std::printf("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 3.2//EN\">\n");
    std::printf("<HTML>\n<HEAD>\n<META http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\n<TITLE>\n");
    std::printf("%s", html_escape(title).c_str());
    std::printf("</TITLE>\n</HEAD>\n");

    if (include_file("/header.html", true)) return;
    // Colours may come from request variables: they must stay attribute values.
    if (!prefs.bgcolour.empty() || !prefs.textcolour.empty() || !prefs.linkcolour.empty() ||
        !prefs.vlinkcolour.empty() || !prefs.alinkcolour.empty()) {
        std::printf("<BODY bgcolor=\"%s\" text=\"%s\" link=\"%s\" vlink=\"%s\" alink=\"%s\">",
                    attr_escape(prefs.bgcolour).c_str(), attr_escape(prefs.textcolour).c_str(),
                    attr_escape(prefs.linkcolour).c_str(), attr_escape(prefs.vlinkcolour).c_str(),
                    attr_escape(prefs.alinkcolour).c_str());
    } else {
        std::printf("<BODY background=\"%s\">\n\n", text_or_null(cfg_background()));
    }
}

void page_footer() {
    include_file("/footer.html", true);
    std::printf("\n</BODY>\n</HTML>\n");
}

std::string audit_file_name(const std::string& path) {
    std::string base = base_path();
    check_length(static_cast<long>(base.size() + path.size()) + 10, kAuditNameSize);
    return !path.empty() && path.front() == '/' ? base + path + ".audit" : path + ".audit";
}

std::string audit_entry(std::string event) {
    return audit_line(request.user_name, std::move(event));
}

namespace {

// One whole line of the trail, under the lock; synced when sync is set.
// Returns where it went, for undo_append.
AppendMark write_audit_line(const std::string& path, std::string event, bool sync) {
    lock_store();
    // A message's first audit line adds a file to its directory.
    if (path.empty() || path.front() != '/') note_store_change(request.current_directory.value_or(""), "");
    std::string name = audit_file_name(path);
    AppendMark mark;
    bool opened = false;
    std::string line = audit_entry(std::move(event));
    bool written = sync ? append_durably(name, line, mark, &opened) : append_unsynced(name, line, mark, &opened);
    unlock_store();
    if (!written) {
        if (!opened) fatal_error("failed to open audit file %s.audit", path.c_str());
        fatal_error("failed to write audit file %s.audit", path.c_str());
    }
    return mark;
}

}  // namespace

void audit_log(const std::string& path, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string event = vformat_text(format, args);
    va_end(args);
    // Appended whole and synced, or not at all.
    write_audit_line(path, std::move(event), true);
}

AppendMark audit_before(const std::string& path, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string event = vformat_text(format, args);
    va_end(args);
    return write_audit_line(path, std::move(event), true);
}

void change_failed(AppendMark& mark, const char* what, const std::string& name) {
    int error = errno;
    outbox_withdraw_pending();  // the mail it owed is owed no more
    bool undone = undo_append(mark);
    errno = error;
    if (!undone)
        fatal_error("can't %s %s: %s (and its audit line could not be taken back)", what, name.c_str(),
                    std::strerror(error));
    fatal_error("can't %s %s: %s", what, name.c_str(), std::strerror(error));
}

void connection_log(const char* format, ...) {
    struct statvfs room {};
    if (!guest_mode && statvfs(".", &room) == 0 && (room.f_bavail < kLogRoomBlocks || room.f_favail < kLogRoomInodes))
        return;
    va_list args;
    va_start(args, format);
    std::string event = vformat_text(format, args);
    va_end(args);
    if (!guest_mode) {
        write_audit_line("/system", std::move(event), false);
        return;
    }
    // A guest's connection is the one line a guest's request writes: without
    // the lock, which a guest may not take (the line is appended whole or
    // not at all even so), and left out when the guest's user may not write
    // the trail.
    AppendMark mark;
    append_unsynced(audit_file_name("/system"), audit_entry(std::move(event)), mark);
}

int include_file(const std::string& path, bool raw) {
    std::string name = !path.empty() && path.front() == '/' ? base_path() + path : path;
    // Never copy a file with root's rights into a page.
    if (getuid() == 0) return 0;
    std::optional<std::string> text = load_file(name);
    if (!text) return 0;
    if (raw) {
        std::fwrite(text->data(), 1, text->size(), stdout);
        std::fputc('\n', stdout);
    } else {
        std::string escaped = html_escape(*text);
        print_preformatted(&escaped);
    }
    return 1;
}

void print_preformatted(const std::string* text) {
    std::string font = safe_font(prefs.textfont);
    std::printf("<pre>");
    if (!font.empty()) std::printf("<font %s>", font.c_str());
    if (text)
        std::fwrite(text->data(), 1, text->size(), stdout);
    else
        std::fputs("(NULL)", stdout);
    if (!font.empty()) std::printf("</font>");
    std::printf("</pre>\n");
}

std::string script_url() {
    std::string script = env_or_empty("SCRIPT_NAME");
    if (!request.escaped_directory) return script;
    if (script.size() + request.escaped_directory->size() > kScriptUrlLimit) fatal_error("string too long");
    return script + "/" + *request.escaped_directory;
}

void refuse_guest(const char* action) {
    std::printf("<b>You may not perform the action %s as a guest user</b><p>", action);
}

}  // namespace qf
