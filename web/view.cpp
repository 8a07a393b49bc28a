// The message view and the pages reached from it: the audit trail, the
// AutoPatch output, the decoded patch, the system audit trail and the lookup
// of a message by number anywhere in the store.  These pages change nothing;
// their forms lead to changes.cpp and reply.cpp.  Message numbers are checked
// with get_info (which also hides private messages from guests) before they
// reach a path or a command; every store or request text that reaches the
// page is escaped, except the AutoPatch program's output, which is that
// configured program's own page fragment.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/base/config.h"
#include "core/base/escape.h"
#include "core/base/handles.h"
#include "core/base/request.h"
#include "core/base/text.h"
#include "core/mail/notify.h"
#include "core/store/store.h"
#include "web/web.h"

namespace qf {
namespace {

constexpr long kNameSize = 100;        // reply, followup and audit file names
constexpr long kCommandSize = 1000;    // AutoPatch and decoder command lines
constexpr long kSourcesSize = 1024;    // the sources directory's path
constexpr int kMaxSequence = 1000;     // replies and followups run below this
constexpr size_t kCopyBlock = 1000;    // program output is copied in blocks

const char* title() {
    const std::string* t = cfg_title();
    return t ? t->c_str() : "(NULL)";
}

const char* current_dir() { return request.current_directory ? request.current_directory->c_str() : ""; }

// The value of a request variable, or "" when absent.
std::string var_or_empty(const char* name) {
    const std::string* v = cgi_var(name);
    return v ? *v : std::string();
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The modification times of "<id>.<kind>.1", ".2", ... up to the first
// missing number: one stat per file, shared by the index and the merge.
std::vector<time_t> scan_sequence(const std::string& id, const char* kind) {
    std::vector<time_t> times;
    struct stat st;
    for (int k = 1; k < kMaxSequence; ++k) {
        if (!file_exists(id + "." + kind + "." + std::to_string(k), &st)) break;
        times.push_back(st.st_mtime);
    }
    return times;
}

void print_reply(const std::string& id, const std::string& name, int j) {
    if (j == 1) std::printf("<a name=replies></a>\n");
    std::printf("<hr>\n");
    std::printf("<a name=\"reply%d\"></a>\n", j);
    std::printf("<H3>Reply %d</H3>\n", j);
    if (!guest_mode)
        std::printf("<A HREF=\"%s?resend=%s;id=%s;%s\">Resend</A><br>\n", script_url().c_str(), name.c_str(),
                    id.c_str(), state_query().c_str());
    display_email(name);
    std::printf("<hr>\n");
}

void print_followup(const std::string& id, const std::string& name, int i) {
    if (i == 1) std::printf("<a name=followups></a>\n");
    std::printf("<hr>\n");
    std::printf("<a name=\"followup%d\"></a>\n", i);
    std::printf("<H3>Followup %d</H3>\n", i);
    if (!guest_mode)
        std::printf("<A HREF=\"%s?compose=%s;followup=%d;%s\">Compose reply</A><br>\n", script_url().c_str(),
                    id.c_str(), i, state_query().c_str());
    print_download_links(name);
    display_email(name);
    std::printf("<hr>\n");
}

// Replies and followups, each in number order, interleaved by modification
// time: the earlier file first, a followup first on a tie.
void print_conversation(const std::string& id, const std::vector<time_t>& replies,
                        const std::vector<time_t>& followups) {
    size_t j = 0, i = 0;  // replies and followups shown so far
    while (j < replies.size() || i < followups.size()) {
        bool take_reply = j < replies.size() && (i == followups.size() || replies[j] < followups[i]);
        if (take_reply) {
            ++j;
            print_reply(id, id + ".reply." + std::to_string(j), static_cast<int>(j));
        } else {
            ++i;
            print_followup(id, id + ".followup." + std::to_string(i), static_cast<int>(i));
        }
    }
}

// Copies a program's output to the page in blocks, escaped or as it comes.
void copy_output(FILE* pipe, bool escape) {
    char block[kCopyBlock];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, pipe)) > 0) {
        if (escape) {
            std::string e = html_escape(std::string_view(block, n));
            std::fwrite(e.data(), 1, e.size(), stdout);
        } else {
            std::fwrite(block, 1, n, stdout);
        }
    }
}

// Runs command through the command interpreter and copies its output to the
// page.  Fatal: "failed to execute %s\n".
void run_and_copy(const std::string& command, bool escape) {
    std::fflush(stdout);  // the child must not see our unwritten page
    PipePtr pipe(popen(command.c_str(), "r"));
    if (!pipe) fatal_error("failed to execute %s\n", command.c_str());
    copy_output(pipe.get(), escape);
    close_pipe(pipe);
}

// A decodeview value the decoder may be given: a readable message number, or
// a followup file of one ("<id>.followup.<k>") that exists.  The number is
// checked with get_info, which also refuses private messages to guests.
bool decodable(const std::string& value) {
    MessageInfo info;
    if (valid_id(value)) return get_info(value, info, 0, request_audience());
    static const std::string marker = ".followup.";
    auto dot = value.find(marker);
    if (dot == std::string::npos) return false;
    std::string id = value.substr(0, dot);
    std::string k = value.substr(dot + marker.size());
    if (!valid_id(id) || !all_digits(k) || k.size() > 3) return false;
    if (!get_info(id, info, 0, request_audience())) return false;
    struct stat st;
    return file_exists(value, &st) && S_ISREG(st.st_mode);
}

}  // namespace

std::string sources_path() {
    static const std::string name = ".sources";
    std::string base = base_path();
    check_length(static_cast<long>(base.size() + name.size()) + 10, kSourcesSize);
    return base + "/" + name;
}

void print_download_links(const std::string& file) {
    const char* suffix = download_suffix();
    std::string url = script_url();
    std::string query = state_query();
    const char* dir = request.escaped_directory ? request.escaped_directory->c_str() : "";
    // A guest is shown only the links a guest may follow.
    bool downloads = !guest_mode || cfg_guest_download();
    if (downloads)
        std::printf("<A HREF=\"%s?%s;download=%s/%s%s\">Download message</A><br>\n", url.c_str(), query.c_str(),
                    dir, file.c_str(), suffix);
    if (has_value(cfg_decoder())) {
        if (downloads)
            std::printf("<A HREF=\"%s?%s;decode=1;download=%s/%s%s\">Download decoded patch</A>&nbsp;&nbsp;\n",
                        url.c_str(), query.c_str(), dir, file.c_str(), suffix);
        std::printf("<A HREF=\"%s?%s;decodeview=%s\">View decoded patch</A><br>\n", url.c_str(), query.c_str(),
                    file.c_str());
    }
}

namespace {

// Form 1: redisplay.  Only the checkbox carries fullheaders, so that
// unticking it turns full headers off.
void print_display_form(const std::string& id, const std::string& url) {
    std::printf("<form method=POST action=\"%s\" accept-charset=\"UTF-8\">\n", url.c_str());
    std::printf("<p>Viewing <a href=\"#themesg\">%s/%s</a>", html_escape(current_dir()).c_str(), id.c_str());
    std::printf("<input type=submit name=refresh value=Refresh><br>\n");
    std::printf("Full headers <input type=checkbox name=fullheaders value=1 %s><br>",
                view.fullheaders ? "CHECKED" : "");
    int fullheaders = view.fullheaders;
    view.fullheaders = 0;
    print_state_fields();
    view.fullheaders = fullheaders;
    std::printf("<input type=hidden name=id value=\"%s\">\n", id.c_str());
    std::printf("</form>\n");
}

void print_actions(const std::string& id, const std::string& url) {
    if (!guest_mode)
        std::printf("<A HREF=\"%s?compose=%s;%s\">Compose reply</A><br>\n", url.c_str(), id.c_str(),
                    state_query().c_str());
    print_download_links(id);
}

// Form 2: everything that can be changed about the message; a guest,
// who may change nothing, gets only the ways to look further.
void print_changes_form(const std::string& id, const std::string& url, const MessageInfo& info, int replies,
                        int followups) {
    std::printf("<form method=POST action=\"%s\" accept-charset=\"UTF-8\">\n", url.c_str());
    if (!guest_mode) {
        std::printf("<input type=hidden name=changeid value=\"%s\">\n", id.c_str());
        std::printf("Move To: ");
        print_move_select(id);
        std::printf("<br>\n");
    }

    std::printf("<A HREF=\"#replies\">%d replies</A>: ", replies);
    for (int k = 1; k <= replies; ++k) std::printf("<A HREF=\"#reply%d\">%d</A> ", k, k);
    std::printf("<br>\n");
    std::printf("<A HREF=\"#followups\">%d followups</A>: ", followups);
    for (int k = 1; k <= followups; ++k) std::printf("<A HREF=\"#followup%d\">%d</A> ", k, k);
    std::printf("<p>\n");

    if (!guest_mode) {
        std::printf("Private message: <input type=radio name=private value=1 %s>yes&nbsp;\n",
                    info.is_private ? "CHECKED" : "");
        std::printf(" <input type=radio name=private value=0 %s>no<p>\n", info.is_private ? "" : "CHECKED");

        std::printf("Notes:<br>\n");
        auto stored_notes = load_companion(id, "notes");
        // Wrapped before escaping, as the save wraps what comes back: the text
        // the browser returns unchanged then compares equal to what is stored.
        const std::string stored = stored_notes ? *stored_notes : std::string();
        std::string notes = stored;
        wrap_text(notes, 80);
        print_textarea("notes", prefs.notesy, prefs.notesx, field_escape(notes));

        const std::string notify = message_notify_list(id);
        std::printf("<br>Notification: <input type=text size=30 name=msg_notification value=\"%s\">\n",
                    field_escape(notify).c_str());
        print_change_versions(stored, notify, info.is_private);
        std::printf("<br><input type=submit name=msg_change Value=\"Submit Changes\">\n");
    } else if (cfg_guest_notes()) {
        if (auto notes = load_companion(id, "notes")) {
            // The notes the listing shows a guest, in full and read-only.
            std::string escaped = html_escape(*notes);
            std::printf("Notes:<br>\n");
            print_preformatted(&escaped);
        }
    }
    std::printf("<input type=hidden name=auditid value=\"%s\">\n", id.c_str());
    std::printf("<input type=submit name=audit Value=\"View Audit Trail\"><br>\n");
    if (has_value(cfg_autopatch())) {
        auto sources = load_name_list(sources_path());
        std::printf("<br>AutoPatch: ");
        print_name_select(sources ? &*sources : nullptr, "sources", nullptr);
        std::printf("<input type=submit name=autopatch Value=\"Test Patch\"><br>\n");
    }
    print_state_fields();
    std::printf("</form>\n");
}

// Form 3: the message and its conversation.
void print_text_form(const std::string& id, const std::string& url, const std::vector<time_t>& reply_times,
                     const std::vector<time_t>& followup_times) {
    std::printf("<form method=POST action=\"%s\" accept-charset=\"UTF-8\">\n", url.c_str());
    print_state_fields();
    std::printf("<input type=hidden name=id value=\"%s\"><br>\n", id.c_str());
    std::printf("<a name=\"themesg\"></a>\n");
    display_email(id);
    print_conversation(id, reply_times, followup_times);
    std::printf("</form>\n");
}

// The way through the listing the message came from: the previous and the
// next message under the same selection and order, and back to the list.
// Under an expression the links ask for the step ("go") and the neighbour
// is found when one is followed.
void print_listing_steps(const std::string& id, const std::string& url) {
    std::optional<ListingNeighbours> place = listing_neighbours(id);
    if (!place) return;
    std::string query = state_query();
    auto step = [&](const std::string& target, int page, const char* go, const char* label) {
        if (place->deferred)
            std::printf("<A HREF=\"%s?go=%s;id=%s;%s\">%s</A>", url.c_str(), go, id.c_str(), query.c_str(), label);
        else if (target.empty())
            std::printf("<span class=\"qf-off\">%s</span>", label);
        else
            std::printf("<A HREF=\"%s?page=%d;id=%s;%s\">%s</A>", url.c_str(), page, target.c_str(),
                        query.c_str(), label);
    };
    std::printf("<p class=\"qf-steps\">");
    step(place->previous, place->previous_page, "previous", "&larr; previous");
    std::printf(" &middot; ");
    if (!place->deferred) std::printf("%d of %d ", place->position, place->count);
    std::printf("in <A HREF=\"%s?%s\">%s</A> &middot; ", url.c_str(), query.c_str(),
                html_escape(current_dir()).c_str());
    step(place->next, place->next_page, "next", "next &rarr;");
    std::printf("</p>\n");
}

}  // namespace

void view_message(const std::string& id) {
    MessageInfo info;
    // The page takes From, Subject and privacy from get_info; the mail itself
    // is read by display_email.  A big mail is not read twice for them.
    if (!get_info(id, info, size_t{64} << 10, request_audience())) fatal_error("can't get info in view_message");
    std::string url = script_url();
    // The page's title names the report it shows, whichever request led here.
    std::string subject = info.subject;
    entity_decode(subject);
    page_title("%s - %s/%s - %s", subject.c_str(), current_dir(), id.c_str(), title());

    check_length(static_cast<long>(id.size()) + 20, kNameSize);
    const std::vector<time_t> reply_times = scan_sequence(id, "reply");
    const std::vector<time_t> followup_times = scan_sequence(id, "followup");
    int replies = static_cast<int>(reply_times.size());
    int followups = static_cast<int>(followup_times.size());

    print_navigation();
    print_listing_steps(id, url);
    if (prefs.mailfirst) {
        // The mail leads; the controls stand beside it on a wide screen and
        // follow it on a narrow one (the site's stylesheet decides).
        std::printf("<div class=\"qf-report\">\n<div class=\"qf-mail\">\n");
        std::printf("<h2 class=\"qf-subject\">%s</h2>\n", info.subject.c_str());
        print_text_form(id, url, reply_times, followup_times);
        std::printf("</div>\n<div class=\"qf-side\">\n");
        print_display_form(id, url);
        print_actions(id, url);
        print_changes_form(id, url, info, replies, followups);
        std::printf("</div>\n</div>\n");
    } else {
        print_display_form(id, url);
        std::printf("<b>From: %s<br>Subject: %s<br></b>\n", info.from.c_str(), info.subject.c_str());
        print_actions(id, url);
        print_changes_form(id, url, info, replies, followups);
        print_text_form(id, url, reply_times, followup_times);
    }
    print_navigation();
}

void view_audit() {
    std::string id = var_or_empty("auditid");
    MessageInfo info;
    if (!get_info(id, info, 0, request_audience())) fatal_error("can't get info in view_audit");
    print_navigation();
    std::printf("<form method=POST action=\"%s\" accept-charset=\"UTF-8\">\n", script_url().c_str());
    std::printf("<p>Audit trail of %s/%s \n", html_escape(current_dir()).c_str(), id.c_str());
    std::printf("<input type=submit name=return value=\"View Message\"><p>\n");
    check_length(static_cast<long>(id.size()) + 10, kNameSize);
    std::printf("<hr>\n");
    include_file(id + ".audit", false);
    std::printf("<hr>\n");
    print_state_fields();
    std::printf("<input type=hidden name=id value=\"%s\">\n", id.c_str());
    std::printf("</form>\n");
}

void view_autopatch() {
    std::string id = var_or_empty("auditid");
    MessageInfo info;
    if (!get_info(id, info, 0, request_audience())) fatal_error("can't get info in view_autopatch");
    std::string source = var_or_empty("sources");
    if (source.empty()) fatal_error("you must select a source tree\n");
    print_navigation();
    std::printf("<form method=POST action=\"%s\" accept-charset=\"UTF-8\">\n", script_url().c_str());
    std::printf("<p>AutoPatch output for %s/%s\n<br>", html_escape(current_dir()).c_str(), id.c_str());
    const std::string& program = or_empty(cfg_autopatch());
    check_length(static_cast<long>(id.size() + program.size() + source.size()) + 10, kCommandSize);
    // The source tree name comes from the request: it reaches the program
    // only as one quoted word, never as command text.
    std::string command = program + " " + shell_quote(source) + " " + shell_quote(id);
    std::printf("<hr>\n");
    run_and_copy(command, false);
    std::printf("<hr>\n");
    print_state_fields();
    std::printf("<input type=hidden name=id value=\"%s\">\n", id.c_str());
    std::printf("</form>\n");
}

void file_decodeview() {
    std::string value = var_or_empty("decodeview");
    if (!decodable(value)) fatal_error("can't get info in file_decodeview");
    print_navigation();
    std::printf("<form method=POST action=\"%s\" accept-charset=\"UTF-8\">\n", script_url().c_str());
    std::printf("<p>Decoded patch for %s/%s\n<br>", html_escape(current_dir()).c_str(), value.c_str());
    const std::string& decoder = or_empty(cfg_decoder());
    check_length(static_cast<long>(value.size() + decoder.size()) + 10, kCommandSize);
    std::string command = decoder + " " + shell_quote(value);
    std::printf("<hr>\n");
    std::printf("<pre>\n");
    // The decoder turns mail from outside into text: escape what it prints.
    run_and_copy(command, true);
    std::printf("</pre>\n");
    std::printf("<hr>\n");
    print_state_fields();
    std::printf("<input type=hidden name=id value=\"%s\">\n", value.c_str());
    std::printf("</form>\n");
}

void view_system_audit() {
    print_navigation();
    if (guest_mode) {
        refuse_guest("view_system_audit");
        return;
    }
    std::printf("<form method=POST action=\"%s\" accept-charset=\"UTF-8\">\n", script_url().c_str());
    std::printf("<p>System audit trail\n");
    std::printf("<hr>\n");
    include_file("system.audit", false);
    std::printf("<hr>\n");
    print_state_fields();
    std::printf("</form>\n");
}

void find_id() {
    std::string id = var_or_empty("findid");
    if (!valid_id(id)) fatal_error("invalid message id \"%s\"\n", id.c_str());
    auto path = find_message(".", id);
    if (!path) fatal_error("error finding message %s", id.c_str());

    std::string dir = *path;
    if (dir.compare(0, 2, "./") == 0) dir.erase(0, 2);
    auto slash = dir.rfind('/');
    if (slash == std::string::npos) fatal_error("invalid directory in find_id\n");
    dir.erase(slash);
    if (hidden_from_guests(dir)) fatal_error("error finding message %s", id.c_str());
    if (chdir(dir.c_str()) != 0) fatal_error("can't change directory");
    request.escaped_directory = url_escape(dir);
    request.current_directory = dir;

    if (guest_mode && message_is_private(id)) {
        page_header("%s - Message %s is marked PRIVATE", title(), id.c_str());
        std::printf("<h2>Message %s is marked PRIVATE\n", id.c_str());
        return;
    }
    MessageInfo info;
    if (!get_info(id, info, 0, request_audience())) fatal_error("can't get info in find_id");
    page_header("%s - Message %s", title(), id.c_str());
    view_message(id);
}

}  // namespace qf
