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
// An answer up to this size is held whole until the request ends, so that
// its status and title can still follow what the page turned out to show.
// A longer one (a big download, a whole large mail) streams from here on.
constexpr size_t kHoldLimit = size_t{1} << 20;
// The free blocks and inodes below which connections go unlogged.
constexpr fsblkcnt_t kLogRoomBlocks = 16;
constexpr fsfilcnt_t kLogRoomInodes = 4;

bool begun = false;
bool in_fatal_page = false;

const char* text_or_null(const std::string* s) { return s ? s->c_str() : "(NULL)"; }

// ---- the answer, held until it is whole

struct HeldAnswer {
    bool holding = false;
    bool released = false;
    FILE* downstream = nullptr;  // where the answer goes (the real output)
    FILE* front = nullptr;       // what the pages print to while it is held
    std::string held;
    int status = 0;              // 0: the web server's own 200
    std::string headers;         // further CGI header lines, each ended by '\n'
};
HeldAnswer answer;

const char* reason_phrase(int status) {
    switch (status) {
        case 303: return "See Other";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 409: return "Conflict";
        default: return status >= 500 ? "Internal Server Error" : "Error";
    }
}

void write_down(std::string_view bytes) {
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), answer.downstream);
}

// Sends what is held, with the status and header lines in front; from here
// on everything passes straight through.  A page that printed its own
// "Status:" line keeps it.
void release_held() {
    if (answer.released) return;
    answer.released = true;
    bool own_status = answer.held.compare(0, 7, "Status:") == 0;
    if (answer.status != 0 && !own_status)
        write_down(format_text("Status: %d %s\n", answer.status, reason_phrase(answer.status)));
    write_down(answer.headers);
    write_down(answer.held);
    std::string().swap(answer.held);
}

ssize_t held_write(void*, const char* data, size_t size) {
    if (!answer.released) {
        answer.held.append(data, size);
        if (answer.held.size() > kHoldLimit) release_held();
        return static_cast<ssize_t>(size);
    }
    return static_cast<ssize_t>(std::fwrite(data, 1, size, answer.downstream));
}

// At the end of the process, however it ends: the held answer goes out
// and standard output is the real one again.
void finish_answer() {
    if (!answer.holding) return;
    std::fflush(answer.front);
    release_held();
    std::fflush(answer.downstream);
    stdout = answer.downstream;
    answer.holding = false;
}

// The fitting status of a fatal end: the request's fault (a name that names
// nothing, a malformed or refused request) or the server's (everything
// else).  Matched on the start of the message, which callers never vary.
int fatal_status(const std::string& message, int saved_errno) {
    struct Row {
        const char* start;
        int status;
    };
    static const Row kRows[] = {
        {"cross-site request refused", 403},
        {"guest download has been disabled", 403},
        {"invalid username", 400},
        {"invalid message id", 400},
        {"invalid character in expression", 400},
        {"no message specified", 400},
        {"no message to send", 400},
        {"no message to resend", 400},
        {"internal overflow", 400},
        {"you must ", 400},
        {"string too long", 400},
        {"buffer overflow", 400},
        {"illegal filename", 404},
        {"unable to open file", 404},
        {"can't get info", 404},
        {"can't load file in get_quote", 404},
        {"can't open file in resend_reply", 404},
        {"error finding message", 404},
        {"invalid directory in find_id", 404},
        {"can't change directory", 404},
    };
    for (const Row& row : kRows)
        if (message.compare(0, std::strlen(row.start), row.start) == 0) return row.status;
    if (message.compare(0, 24, "error creating directory") == 0) {
        if (saved_errno == EEXIST) return 409;
        bool server = saved_errno == EACCES || saved_errno == EROFS || saved_errno == ENOSPC ||
                      saved_errno == EIO || saved_errno == EDQUOT;
        return server ? 500 : 400;
    }
    return 500;
}

[[noreturn]] void web_fatal_handler(const std::string& message, int saved_errno) {
    // A failure while the report itself is printed: deliver what there is.
    if (in_fatal_page) {
        std::fflush(stdout);
        finish_answer();
        _exit(0);
    }
    in_fatal_page = true;
    set_answer_status(fatal_status(message, saved_errno));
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

void hold_answer() {
    if (answer.holding) return;
    static const cookie_io_functions_t functions = {nullptr, held_write, nullptr, nullptr};
    std::fflush(stdout);
    FILE* front = fopencookie(nullptr, "w", functions);
    if (!front) return;  // the answer then streams as it comes
    static char buffer[65536];
    std::setvbuf(front, buffer, _IOFBF, sizeof buffer);
    answer.downstream = stdout;
    answer.front = front;
    answer.holding = true;
    // Pages print to stdout, as the C library lets it be set.
    stdout = front;
    std::atexit(finish_answer);
}

void send_answer_now() {
    std::fflush(stdout);
    if (!answer.holding) return;
    release_held();
    std::fflush(answer.downstream);
}

void set_answer_status(int status) {
    // Only a plain answer takes a new status: a redirection or an error
    // already chosen is what the page says.
    if (answer.status == 0 || answer.status < 300) answer.status = status;
}

void add_answer_header(const std::string& line) { answer.headers += line + "\n"; }

void page_title(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string title = vformat_text(format, args);
    va_end(args);
    if (!answer.holding || answer.released) return;
    std::fflush(stdout);
    static const std::string open = "<TITLE>\n", close = "</TITLE>";
    size_t start = answer.held.find(open);
    if (start == std::string::npos) return;
    start += open.size();
    size_t end = answer.held.find(close, start);
    if (end == std::string::npos) return;
    answer.held.replace(start, end - start, html_escape(title));
}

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
