// One web request from start to finish: run_request is the program's
// checklist (configuration, identity, variables, view state, users and
// preferences, the request-wide actions, one page, clean-up), and the
// dispatch table below chooses that one page.  The pages themselves live in
// their own files; this file decides only which runs, under which title,
// and whether the request's directory is entered first.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <new>

#include "core/base/config.h"
#include "core/base/request.h"
#include "core/base/text.h"
#include "core/mail/notify.h"
#include "core/store/durable.h"
#include "core/store/lock.h"
#include "web/guard.h"
#include "web/web.h"

namespace qf {
namespace {

// ---- helpers of the table

const char* title() { return cfg_title() ? cfg_title()->c_str() : "(NULL)"; }
const char* directory() { return request.current_directory->c_str(); }
const char* var_text(const char* name) {
    const std::string* v = cgi_var(name);
    return v ? v->c_str() : "(NULL)";
}
bool in_directory() { return request.current_directory.has_value(); }

// The pages that work on the request's directory run inside it.
void enter_directory() {
    if (chdir(request.current_directory->c_str()) != 0) fatal_error("can't change directory");
}

// ---- the table

struct DispatchRow {
    bool (*applies)();
    void (*header)();      // null: the page prints its own header, or none
    bool enters_directory;  // change into the current directory after the header
    void (*action)();
    bool ends_request;  // the page is the whole answer: no footer, no clean-up
};

// Tried top to bottom; the first row that applies prints the page.
const DispatchRow kDispatch[] = {
    // a feed reader names no user: the web server's authentication alone
    // decides between staff and guest, as for every page
    {[] { return in_directory() && carries("feed"); }, nullptr, true, directory_feed, true},
    // 1: no valid user yet
    {[] { return !valid_user(request.user_name); },
     [] { page_header("%s - login", title()); }, false, login_page, false},
    // 2: a download is its own answer
    {[] { return carries("download"); }, nullptr, false,
     [] { download_file(*cgi_var("download")); }, true},
    // 3
    {[] { return carries("sysaudit"); },
     [] { page_header("%s - system audit trail", title()); }, false, view_system_audit, false},
    // 4: a user without a full name must set one first
    {[] { return !guest_mode && prefs.fullname.empty(); },
     [] { page_header("%s - user preferences", title()); }, false, preferences_page, false},
    // 5
    {[] { return carries("preferences"); },
     [] { page_header("%s - user preferences", title()); }, false, preferences_page, false},
    // 6
    {[] { return carries("findid"); }, nullptr, false, find_id, false},
    // a search over every directory
    {[] { return carries("search"); }, [] { page_header("%s - search", title()); }, false, search_page, false},
    // the reporter's link: the report wherever it lies
    {[] { return carries("report"); }, nullptr, false, open_report, false},
    // 7a to 7j: a directory is set
    {[] { return in_directory() && carries("sendmove") && carries("id"); },
     [] { page_header("%s - %s/%s", title(), directory(), var_text("id")); }, true, send_and_move_page, false},
    {[] { return in_directory() && carries("send") && carries("id"); },
     [] { page_header("%s - %s/%s", title(), directory(), var_text("id")); }, true,
     [] {
         if (send_reply()) view_message(*cgi_var("id"));
     },
     false},
    {[] { return in_directory() && carries("compose"); },
     [] { page_header("%s - reply %s/%s", title(), directory(), var_text("compose")); }, true, compose_reply,
     false},
    {[] { return in_directory() && carries("msg_change"); }, message_changes_header, true,
     message_changes_page, false},
    {[] { return in_directory() && carries("dir_change"); },
     [] { page_header("%s - %s", title(), directory()); }, true,
     [] {
         do_dir_changes();
         directory_page();
     },
     false},
    {[] { return in_directory() && carries("audit"); },
     [] { page_header("%s - audit trail %s/%s", title(), directory(), var_text("auditid")); }, true, view_audit,
     false},
    {[] { return in_directory() && has_value(cfg_autopatch()) && carries("autopatch"); },
     [] { page_header("%s - autopatch %s/%s", title(), directory(), var_text("auditid")); }, true,
     view_autopatch, false},
    {[] { return in_directory() && has_value(cfg_decoder()) && carries("decodeview"); },
     [] { page_header("%s - decoder %s/%s", title(), directory(), var_text("decodeview")); }, true,
     file_decodeview, false},
    {[] { return in_directory() && carries("resend"); },
     [] { page_header("%s - %s", title(), directory()); }, true,
     [] {
         resend_reply();
         directory_page();
     },
     false},
    // a link to a report that has moved finds it
    {[] { return in_directory() && carries("id"); }, nullptr, false, open_message, false},
    {[] { return in_directory(); },
     [] { page_header("%s - %s", title(), directory()); }, true, directory_page, false},
    // 8
    {[] { return carries("newbug"); },
     [] { page_header("%s - bug submission", title()); }, false, submission_page, false},
    // 9
    {[] { return true; },
     [] { page_header("%s - main page", title()); }, false,
     [] {
         if (carries("sendbugreport")) send_bug_report();
         main_page();
     },
     false},
};

// Prints the one page; false when that page was the whole answer.
bool dispatch() {
    for (const DispatchRow& row : kDispatch) {
        if (!row.applies()) continue;
        if (row.header) row.header();
        if (row.enters_directory) enter_directory();
        if (row.header) print_search_box();
        row.action();
        return !row.ends_request;
    }
    return true;
}

// ---- request-wide actions

void log_connection() {
    // A feed reader polls without a user; its visits are no connections.
    if (carries("feed") && in_directory()) return;
    if (carries("enter") || !carries("user"))
        connection_log("connected from %s (%s)", remote_host().c_str(),
                       remote_address().c_str());
}

void create_directory() {
    const std::string* newdir = cgi_var("newdir");
    if (guest_mode || !carries("createdir") || !newdir || newdir->empty()) return;
    // Only a user of the users list changes the store (under group
    // authentication an account it does not list has no user name).
    if (!valid_user(request.user_name)) return;
    std::string name = *newdir;
    trim_string(name, " ", " ");
    // Relative to the base directory and never outside it.
    if (name.empty() || !safe_directory_path(name)) fatal_error("error creating directory");
    if (!creatable_directory_path(name))
        fatal_error("error creating directory: \"%s\" is not a usable name", name.c_str());
    // The trail first, so that the page never calls a created directory a
    // failure, nor the trail a failed one created.
    AppendMark mark = audit_before("/system", "created directory %s", name.c_str());
    if (mkdir(name.c_str(), 0777) != 0) change_failed(mark, "create directory", name);
    if (!sync_directory(directory_of(name))) {
        int error = errno;
        rmdir(name.c_str());
        errno = error;
        change_failed(mark, "create directory", name);
    }
}

void load_directory_list() {
    std::optional<NameList> list = load_name_list(".", is_directory_name);
    if (!list) fatal_error("failed to load dir");
    request.directory_list.clear();
    for (std::string& name : *list)
        if (!hidden_from_guests(name)) request.directory_list.push_back(std::move(name));
}

char stdout_buffer[4096];

int run_steps(int argc, char** argv) {
    load_config(argc > 0 && argv[0] ? argv[0] : "");            // the file is named after the program
    set_identity();                                               // root, base directory, guest, ids
    umask(022);                                                   // files the store may share
    std::setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);  // one write per page
    hide_addresses_from_guests();                                 // when the operator says so
    hold_answer();                                                // status and title can follow the page
    load_cgi_vars(nullptr, nullptr);                              // body, then query string
    refuse_cross_site();                                          // before anything acts on them
    read_view_state();                                            // directory, user, view state
    load_users();                                                 // the users list; user creation
    load_preferences();                                           // the user's settings, request wins
    set_notify_user(request.user_name);                           // nobody is notified of own changes
    outbox_set_user(request.user_name);                           // whose mail the trail records
    log_connection();                                             // "connected from" on entry
    create_directory();                                           // "createdir"
    load_directory_list();                                        // the store's directories
    if (carries("commit") && !request.user_name.empty() && !guest_mode) save_preferences();
    if (carries("fullmessage")) prefs.maxmessagesize = 0;         // this request only, after saving
    if (!dispatch()) {                                            // exactly one page
        std::fflush(stdout);
        return 0;
    }
    page_footer();                                                // site footer, end of document
    unlock_store();                                               // in case a page left it held
    std::fflush(stdout);
    send_after_request();                                         // mail still owed, and dead runs' leftovers
    return 0;
}

}  // namespace

int run_request(int argc, char** argv) {
    install_web_fatal_handler();
    try {
        return run_steps(argc, argv);
    } catch (const std::bad_alloc&) {
        fatal_error("out of memory");
    }
}

}  // namespace qf
