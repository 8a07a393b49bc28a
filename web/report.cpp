// Pages that lead people straight to one report: the reporter's link
// ("report=N", built from "public url" and sent in the automatic reply),
// which finds the report in whatever directory it lies; the message view
// shown again after "Submit Changes" with a line saying what changed; and
// the lookup numbers ("findid", "report") carried through the login and
// preferences forms so that a link still opens its report after the user
// has been chosen.
//
// Privacy is get_info's decision, the same as the listing's: a report that
// get_info refuses to a guest is refused here.  Numbers are checked with
// valid_id before they become paths.
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "core/base/config.h"
#include "core/base/escape.h"
#include "core/base/request.h"
#include "core/base/text.h"
#include "core/store/lock.h"
#include "core/store/store.h"
#include "web/web.h"

namespace qf {
namespace {

const char* title() { return cfg_title() ? cfg_title()->c_str() : "(NULL)"; }

const std::string* valid_var(const char* name) {
    const std::string* v = cgi_var(name);
    return v && valid_id(*v) ? v : nullptr;
}

// Finds message id below the base directory (the working directory) and
// makes its directory the request's current one, entered.  False when there
// is no such message or it lies directly in the base directory.
// The directory (below the base directory, the working directory) where
// message id lies now, or nullopt when it lies nowhere a reader may look.
std::optional<std::string> message_directory(const std::string& id) {
    auto path = find_message(".", id);
    if (!path) return std::nullopt;
    std::string dir = normal_directory_path(*path);
    auto slash = dir.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    dir.erase(slash);
    if (hidden_from_guests(dir)) return std::nullopt;
    return dir;
}

bool enter_message_directory(const std::string& id) {
    auto found = message_directory(id);
    if (!found) return false;
    const std::string& dir = *found;
    if (chdir(dir.c_str()) != 0) fatal_error("can't change directory");
    request.escaped_directory = url_escape(dir);
    request.current_directory = dir;
    return true;
}

void no_such_report(const std::string& id) {
    set_answer_status(404);
    page_header("%s - no such report", title());
    std::printf("<h2>There is no report %s</h2>\n", html_escape(id).c_str());
    print_navigation();
}

// The directory a "moveto." selector of the request sends message id to,
// or "" when it stays.
std::string move_target(const std::string& id) {
    const std::string* target = cgi_var(("moveto." + id).c_str());
    if (!target || !request.current_directory || *target == *request.current_directory) return std::string();
    for (const auto& dir : request.directory_list)
        if (dir == *target) return dir;
    return std::string();
}

// A "previous" or "next" link of a message page under an expression: the
// neighbour is found now, once, and the reader sent to it (or, past an end,
// to the listing).  Works from the number, so a message that has since
// left the selection or the directory still has neighbours.
void follow_listing_step(const std::string& id, bool forward) {
    if (chdir(request.current_directory->c_str()) != 0) fatal_error("can't change directory");
    ListingStep step = listing_step(id, forward);
    std::string target = script_url() + "?page=" + std::to_string(step.page) + ";";
    if (!step.target.empty()) target += "id=" + step.target + ";";
    target += state_query();
    set_answer_status(303);
    add_answer_header("Location: " + target);
    page_header("%s - %s", title(), request.current_directory->c_str());
    if (step.target.empty())
        std::printf("<p>No %s report in this listing: <A HREF=\"%s\">back to the listing</A>.</p>\n",
                    forward ? "next" : "previous", attr_escape(target).c_str());
    else
        std::printf("<p>The %s report is <A HREF=\"%s\">%s</A>.</p>\n", forward ? "next" : "previous",
                    attr_escape(target).c_str(), step.target.c_str());
}

}  // namespace

void open_report() {
    std::string id = cgi_var("report") ? *cgi_var("report") : std::string();
    if (!valid_id(id) || !enter_message_directory(id)) {
        no_such_report(id);
        return;
    }
    MessageInfo info;
    if (!get_info(id, info, 0, request_audience())) {
        if (!guest_mode || !file_exists(id)) {
            no_such_report(id);
            return;
        }
        page_header("%s - report %s is private", title(), id.c_str());
        std::printf("<h2>Report %s is private</h2>\n<p>Private reports are not shown to guests.</p>\n", id.c_str());
        print_navigation();
        return;
    }
    page_header("%s - Message %s", title(), id.c_str());
    view_message(id);
}

void open_message() {
    const std::string& id = *cgi_var("id");
    const std::string& dir = *request.current_directory;
    const std::string* go = cgi_var("go");
    if (go && (*go == "next" || *go == "previous") && valid_id(id)) {
        follow_listing_step(id, *go == "next");
        return;
    }
    // Looked for from the base directory: the request's directory is not
    // entered yet, and the answer may be another one.
    if (valid_id(id) && !file_exists(dir + "/" + id)) {
        auto found = message_directory(id);
        MessageInfo info;
        if (found && chdir(found->c_str()) == 0 && get_info(id, info, 0, request_audience())) {
            // The link outlived a move: send the reader to where it is now.
            std::string target = env_or_null("SCRIPT_NAME") + "/" + url_escape(*found) + "?id=" + id + ";" +
                                 state_query();
            set_answer_status(303);
            add_answer_header("Location: " + target);
            page_header("%s - %s/%s", title(), found->c_str(), id.c_str());
            std::printf("<p>Report %s is now in <A HREF=\"%s\">%s</A>.</p>\n", id.c_str(),
                        attr_escape(target).c_str(), html_escape(*found).c_str());
            return;
        }
        set_answer_status(404);
        page_header("%s - no such report", title());
        std::printf("<h2>There is no report %s in %s</h2>\n", id.c_str(), html_escape(dir).c_str());
        std::printf("<p>It may have been removed, or the link is mistyped.</p>\n");
        print_navigation();
        return;
    }
    page_header("%s - %s/%s", title(), dir.c_str(), id.c_str());
    if (chdir(dir.c_str()) != 0) fatal_error("can't change directory");
    print_search_box();
    view_message(id);
}

void send_and_move_page() {
    const std::string& id = *cgi_var("id");
    const std::string* target = cgi_var("sendmoveto");
    if (guest_mode) {
        refuse_guest("send_reply");
        return;
    }
    if (!send_reply()) return;
    if (target && *target != *request.current_directory && move_one_message(id, *target)) {
        // The view follows the message into its new directory.
        if (chdir(base_path().c_str()) != 0 || !enter_message_directory(id)) {
            directory_page();
            return;
        }
        std::printf("<p class=\"qf-changes\"><b>Moved to %s.</b></p>\n", html_escape(*target).c_str());
    }
    view_message(id);
}

void message_changes_header() {
    const char* directory = request.current_directory->c_str();
    const std::string* id = valid_var("changeid");
    // The header comes before the directory is entered: the message is
    // looked for from the base directory.
    if (!id || !file_exists(*request.current_directory + "/" + *id)) {
        page_header("%s - %s", title(), directory);
        return;
    }
    // A guest moves nothing; what the page then shows names its title anyway.
    std::string target = guest_mode ? std::string() : move_target(*id);
    page_header("%s - %s/%s", title(), target.empty() ? directory : target.c_str(), id->c_str());
}

void message_changes_page() {
    const std::string* changeid = valid_var("changeid");
    std::string id = changeid ? *changeid : std::string();

    // One holding for both: between them the lock could not be taken again
    // on a store the first change has just filled.  A guest is refused by
    // both and changes nothing: no lock.
    if (!guest_mode) lock_store();
    do_msg_changes();
    do_dir_changes();
    if (!guest_mode) unlock_store();
    const ChangeReport& report = change_report();

    // Without a message to return to, the directory is the page to show.
    if (id.empty()) {
        directory_page();
        return;
    }
    // The refusal and the way to the message are the page: the directory
    // below it would read as if the change were done.
    for (const auto& stale : report.stale_ids) {
        if (stale == id) {
            print_navigation();
            return;
        }
    }
    if (!file_exists(id)) {
        // Moved: the view follows the message into its new directory.
        if (chdir(base_path().c_str()) != 0 || !enter_message_directory(id)) {
            directory_page();
            return;
        }
    }
    MessageInfo info;
    if (!get_info(id, info, 0, request_audience())) {
        directory_page();
        return;
    }
    std::string changes;
    for (const auto& s : report.saved) changes += (changes.empty() ? "" : ", ") + s;
    if (guest_mode) {
        // The refusals above say it all.
    } else if (!changes.empty()) {
        std::printf("<p class=\"qf-changes\"><b>Saved: %s.</b></p>\n", html_escape(changes).c_str());
    } else if (!report.refused) {
        std::printf("<p class=\"qf-changes\"><b>No changes to save.</b></p>\n");
    }
    view_message(id);
}

void print_lookup_fields() {
    for (const char* name : {"findid", "report"}) {
        if (const std::string* v = valid_var(name))
            std::printf("<input type=hidden name=%s value=\"%s\">\n", name, v->c_str());
    }
}

}  // namespace qf
