// Directory listing and message selection: the directory page, the
// selection form it shares with the main page, and the rules that decide
// which messages a listing shows (message id, message type, regular
// expression or the operator's search program).
//
// Works in the current directory, which the caller has entered.  Reads the
// store only.  The expression comes from the request: it reaches regcomp as
// data, and the search program only as one single-quoted shell word after a
// character check.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/base/config.h"
#include "core/base/escape.h"
#include "core/base/handles.h"
#include "core/base/text.h"
#include "core/mail/mime.h"
#include "core/mail/notify.h"
#include "web/web.h"

namespace qf {
namespace {

constexpr long kCommandSize = 1024;  // the search program's command line
constexpr int kMaxCompanions = 999;  // replies and followups searched per message

// Names printed by the search program, run at most once per expression.
struct SearchList {
    bool loaded = false;
    std::string expression;
    std::unordered_set<std::string> names;
};
SearchList search_list;

int messages_per_screen() { return std::max(1, prefs.messagespscreen); }

size_t search_limit() { return prefs.maxmessagesize > 0 ? static_cast<size_t>(prefs.maxmessagesize) : 0; }

bool selection_active() { return !view.expression.empty() || view.selectid != 0 || view.messagetype != 0; }

std::string last_component(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The characters an expression may hold when it goes to the search
// program; the single quote is not among them.
bool search_character_ok(unsigned char c) {
    static const std::string_view extra = ";_|=+ &^#@!(){}[].";
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           extra.find(static_cast<char>(c)) != std::string_view::npos;
}

// The expression as the search hands it to the matcher: lower-cased
// when the comparison ignores case.  Cached so a listing lower-cases once.
const std::string& effective_expression() {
    static std::string source, folded;
    static bool folded_valid = false;
    if (view.casesensitive) return view.expression;
    if (!folded_valid || source != view.expression) {
        source = view.expression;
        folded = lowercased(source);
        folded_valid = true;
    }
    return folded;
}

// Asks the search program about the notes, replies and followups of a
// message (not the message file itself), stopping at the first match.
bool companions_match(const std::string& name) {
    if (file_matches(format_text("%s.notes", name.c_str()))) return true;
    for (const char* kind : {"reply", "followup"}) {
        for (int k = 1; k <= kMaxCompanions; ++k) {
            std::string path = format_text("%s.%s.%d", name.c_str(), kind, k);
            if (!file_exists(path)) break;
            if (file_matches(path)) return true;
        }
    }
    return false;
}

// Whether the listing needs to know each message's companion files: for
// the message-type tests and for the expression search (but not for the
// search program, which reads no files).
bool selection_needs_companions() {
    if (view.selectid != 0) return false;
    if (view.messagetype >= 1 && view.messagetype <= 3) return true;
    return !view.expression.empty() && !has_value(cfg_search_program());
}

// The modification time of a file, 0 when it is not there.
time_t modification_time(const std::string& path) {
    struct stat st;
    return file_exists(path, &st) ? st.st_mtime : 0;
}

// The message-type test of the selection, on the index.
bool type_selected(const ScannedMessage& m) {
    switch (view.messagetype) {
        case 1: {
            if (m.followups == 0) return false;
            std::string name = message_name(m);
            unsigned followups = m.followups, replies = m.replies;
            time_t last_followup = modification_time(format_text("%s.followup.%u", name.c_str(), followups));
            time_t last_reply = replies == 0 ? 0 : modification_time(format_text("%s.reply.%u", name.c_str(), replies));
            time_t notes = m.has_notes ? notes_mtime(name) : 0;
            return last_followup > last_reply && last_followup > notes;
        }
        case 2:
            return m.replies != 0;
        case 3:
            return m.replies == 0;
        default:
            return true;
    }
}

// The selection over the whole index at once: the positions of the
// messages that pass, in index order.  The expression search reads the
// files on worker threads; records (get_info) are built, one at a time,
// only for the messages that match.
std::vector<uint32_t> select_indexed(const std::vector<ScannedMessage>& messages) {
    std::vector<char> keep(messages.size(), 1);
    if (view.selectid != 0) {
        for (size_t i = 0; i < messages.size(); ++i)
            keep[i] = static_cast<long>(messages[i].number) == view.selectid;
    } else {
        for (size_t i = 0; i < messages.size(); ++i) keep[i] = type_selected(messages[i]);
        if (!view.expression.empty()) {
            bool program = has_value(cfg_search_program());
            if (!program)
                search_messages(messages, keep,
                                SearchRequest{effective_expression(), !view.casesensitive, search_limit()});
            for (size_t i = 0; i < messages.size(); ++i) {
                if (!keep[i]) continue;
                std::string name = message_name(messages[i]);
                MessageInfo info;
                // The search program sees the expression before any record
                // is built (an expression it refuses ends the request).
                keep[i] = (!program || message_matches(name)) && get_info(name, info, search_limit(), request_audience());
            }
        }
    }
    std::vector<uint32_t> selected;
    for (size_t i = 0; i < messages.size(); ++i)
        if (keep[i]) selected.push_back(static_cast<uint32_t>(i));
    return selected;
}

// Guests see a report's notes unless the operator keeps them to staff.
bool notes_shown() { return !guest_mode || cfg_guest_notes(); }

// The latest change to a message's conversation: the message, its last
// reply and followup, its notes.
time_t last_activity(const std::string& name, int replies, int followups) {
    time_t latest = modification_time(name);
    if (replies > 0) latest = std::max(latest, modification_time(format_text("%s.reply.%d", name.c_str(), replies)));
    if (followups > 0)
        latest = std::max(latest, modification_time(format_text("%s.followup.%d", name.c_str(), followups)));
    return std::max(latest, notes_mtime(name));
}

void print_message_row(const std::string& name, const MessageInfo& info) {
    std::string url = script_url();
    std::string query = state_query();
    std::printf("<tr valign=top><td><A HREF=\"%s?id=%s;%s\">%s</A>\n", url.c_str(), name.c_str(),
                query.c_str(), name.c_str());
    int replies = count_replies(name);
    if (replies != 0) std::printf("<br>%d replies\n", replies);
    int followups = count_followups(name);
    if (followups != 0) std::printf("<br>%d followups\n", followups);
    time_t active = last_activity(name, replies, followups);
    std::printf("<br><span class=\"qf-age\">%s</span>\n",
                age_text(std::time(nullptr) - active).c_str());
    std::printf("</td>\n");

    // The Subject is the row's way in, as the number is.
    std::printf("<td><b><A HREF=\"%s?id=%s;%s\">%s</A></b><br>%s<br>%s</td>\n", url.c_str(), name.c_str(),
                query.c_str(), info.subject.c_str(), info.from.c_str(), info.date.c_str());

    if (notes_shown()) {
        auto notes = load_companion(name, "notes");
        std::string escaped = notes ? html_escape(*notes) : std::string();
        std::printf("<td>");
        print_notes_excerpt(&escaped);
        std::fputs(info.is_private ? "<br><b>PRIVATE</b></td>" : "</td>", stdout);
    }
    // A guest moves nothing: the row ends here.
    if (guest_mode) {
        std::printf("</tr>\n");
        return;
    }

    std::printf("<td>");
    print_move_select(name);
    std::printf("<br>\n");
    std::printf("</td></tr>\n");
}

void print_change_buttons() {
    if (!guest_mode) std::printf("<input type=submit name=\"dir_change\" Value=\"Submit Changes\">\n");
    std::printf("<input type=submit name=refresh Value=Refresh><br>\n");
}

// The message at display position k (0-based) of a listing of n.
size_t listing_index(long k, long n, const std::vector<uint32_t>& selected, bool active) {
    size_t pos = static_cast<size_t>(prefs.newestfirst ? n - 1 - k : k);
    return active ? selected[pos] : pos;
}

// The current directory's listing under the request's selection: the
// directory's messages in listing order and, when a selection is active,
// the positions of those that pass.
struct Listing {
    std::vector<ScannedMessage> messages;
    std::vector<uint32_t> selected;
    bool active = false;
    long count = 0;
};

std::optional<Listing> current_listing() {
    Listing listing;
    listing.active = selection_active();
    auto messages = scan_directory(".", listing.active && selection_needs_companions());
    if (!messages) return std::nullopt;
    listing.messages = std::move(*messages);
    listing.count = static_cast<long>(listing.messages.size());
    if (listing.active) {
        listing.selected = select_indexed(listing.messages);
        listing.count = static_cast<long>(listing.selected.size());
    }
    return listing;
}

std::string listed_name(const Listing& listing, long k) {
    return message_name(listing.messages[listing_index(k, listing.count, listing.selected, listing.active)]);
}

// The display position of message id in the listing, or, when the listing
// does not show it (it no longer passes the selection, or has moved away),
// the position of the first message shown after where it would stand
// (found false).
long listing_position(const Listing& listing, const std::string& id, bool& found) {
    ScannedMessage key{};
    key.number = std::strtoull(id.c_str(), nullptr, 10);
    key.length = id.size();
    // Display order is the index's listing order, or its reverse for newest first.
    auto shown_before = [](const ScannedMessage& a, const ScannedMessage& b) {
        return prefs.newestfirst ? listing_before(b, a) : listing_before(a, b);
    };
    auto at = [&](long k) -> const ScannedMessage& {
        return listing.messages[listing_index(k, listing.count, listing.selected, listing.active)];
    };
    long lo = 0, hi = listing.count;
    while (lo < hi) {  // the first position not shown before id
        long mid = lo + (hi - lo) / 2;
        if (shown_before(at(mid), key))
            lo = mid + 1;
        else
            hi = mid;
    }
    found = lo < listing.count && !shown_before(key, at(lo));
    return lo;
}

// From position k on, stepping by step, the first message the reader may
// open (a private one is passed over for a guest, as the listing shows it
// no row); "" when there is none.
std::string first_visible(const Listing& listing, long k, int step, int& page) {
    for (; k >= 0 && k < listing.count; k += step) {
        std::string name = listed_name(listing, k);
        if (!guest_mode || !message_is_private(name)) {
            page = static_cast<int>(k / messages_per_screen());
            return name;
        }
    }
    return std::string();
}

}  // namespace

std::optional<ListingNeighbours> listing_neighbours(const std::string& id) {
    ListingNeighbours place;
    // An expression search reads every file of the directory: the page
    // does not pay for it on every view, only the step the reader takes.
    if (!view.expression.empty()) {
        place.deferred = true;
        return place;
    }
    if (!valid_id(id)) return std::nullopt;
    std::optional<ListingNeighbours> from_index;
    if (neighbours_from_index(id, selection_active(), messages_per_screen(), from_index)) return from_index;
    auto listing = current_listing();
    if (!listing) return std::nullopt;
    bool found = false;
    long at = listing_position(*listing, id, found);
    if (!found) return std::nullopt;
    place.position = static_cast<int>(at) + 1;
    place.count = static_cast<int>(listing->count);
    place.previous = first_visible(*listing, at - 1, -1, place.previous_page);
    place.next = first_visible(*listing, at + 1, 1, place.next_page);
    return place;
}

ListingStep listing_step(const std::string& id, bool forward) {
    ListingStep step;
    auto listing = current_listing();
    if (!listing || !valid_id(id)) return step;
    bool found = false;
    long at = listing_position(*listing, id, found);
    long from = forward ? (found ? at + 1 : at) : at - 1;
    step.target = first_visible(*listing, from, forward ? 1 : -1, step.page);
    if (step.target.empty()) {
        // Past either end: back to the listing's page where id stands.
        long last = listing->count > 0 ? listing->count - 1 : 0;
        step.page = static_cast<int>(std::min(at, last) / messages_per_screen());
    }
    return step;
}

std::string age_text(long seconds) {
    if (seconds < 60) return "now";
    if (seconds < 3600) return format_text("%ld min", seconds / 60);
    if (seconds < 86400) return format_text("%ld h", seconds / 3600);
    long days = seconds / 86400;
    if (days < 100) return format_text("%ld d", days);
    if (days < 730) return format_text("%ld mo", days / 30);
    return format_text("%ld y", days / 365);
}

void directory_page() {
    include_file("notes.html", true);
    // The page may follow a change to another page: its title says what it shows.
    page_title("%s - %s", cfg_title() ? cfg_title()->c_str() : "(NULL)",
               request.current_directory ? request.current_directory->c_str() : "");

    bool active = selection_active();
    // The index's listing file answers without reading the directory when
    // it can; the rows are built from the store either way.
    auto indexed = listing_from_index(active, messages_per_screen());
    std::optional<std::vector<ScannedMessage>> messages;
    if (!indexed) messages = scan_directory(".", active && selection_needs_companions());
    if (!indexed && !messages) fatal_error("failed to load dir");
    int total = indexed ? indexed->total : static_cast<int>(messages->size());

    print_navigation();
    std::printf("<p><form method=POST action=\"%s\" accept-charset=\"UTF-8\">\n", script_url().c_str());
    print_filter_form();
    print_change_buttons();

    std::string directory = request.current_directory ? *request.current_directory : std::string();
    if (!guest_mode)
        std::printf("<br>Notification: <input type=text size=30 name=\"dir_notification\" value=\"%s\">\n",
                    field_escape(directory_notify_list(directory)).c_str());
    std::printf("<p><b>%s has %d messages</b><p>\n", html_escape(directory).c_str(), total);

    // Counting and the rows share one pass over the directory.
    std::vector<uint32_t> selected;
    int n = total;
    if (active) {
        if (indexed) {
            n = indexed->selected;
        } else {
            selected = select_indexed(*messages);
            n = static_cast<int>(selected.size());
        }
        std::printf("<p><b>%d messages match search criterion</b><p>\n", n);
    }

    int m = messages_per_screen();
    if (static_cast<long>(m) * view.page >= n) view.page = n > 0 ? (n - 1) / m : 0;
    if (view.page < 0) view.page = 0;  // there is no page before the first
    long p = view.page;

    print_page_links(n);
    std::printf(
        "<p><table width=\"100%%\" border=1><tr bgcolor=\"#00A020\"><th><font "
        "color=\"#FFFF00\">Id</font></th><th><font color=\"#FFFF00\">Summary</font></th>%s%s</tr>\n",
        notes_shown() ? "<th><font color=\"#FFFF00\">Notes</font></th>" : "",
        guest_mode ? "" : "<th><font color=\"#FFFF00\">Move To</font></th>");

    // The rows at positions k with m*p < k <= (p+1)*m (1-based); a negative
    // page shows none.  Only these get a full record.
    long first = std::max(0L, m * p);
    long last = std::min(static_cast<long>(n), (p + 1) * m);
    size_t limit = search_limit();
    for (long k = first; k < last; ++k) {
        std::string name;
        if (indexed) {
            name = indexed->names[static_cast<size_t>(k - first)];
        } else {
            // Newest first reads the oldest-first order from its end.
            name = message_name((*messages)[listing_index(k, n, selected, active)]);
        }
        // A message that cannot be read keeps its position but has no row.
        MessageInfo info;
        if (!get_info(name, info, limit, request_audience())) continue;
        print_message_row(name, info);
        free_info(info);
    }

    std::printf("</table><p>\n");
    print_change_buttons();
    print_page_links(n);
    print_state_fields();
    std::printf("</form>\n");
    print_feed_link();
    print_navigation();
}

void print_filter_form() {
    std::printf("\n<hr>\n");
    std::printf("<table border=0>\n");
    std::printf("<tr><td>Case sensitive:</td>\n");
    std::printf("<td><input type=radio name=casesensitive value=1 %s>yes&nbsp;\n", view.casesensitive ? "CHECKED" : "");
    std::printf("<input type=radio name=casesensitive value=0 %s>no</td>\n", view.casesensitive ? "" : "CHECKED");
    std::printf("<td>Regular expression</td><td><input size=20 type=text name=expression value=\"%s\"></td></tr>\n",
                attr_escape(view.expression).c_str());
    std::printf("<tr><td>Message type:</td><td>\n");
    std::printf("<input type=radio name=messagetype value=\"%d\" %s>all&nbsp;\n", 0,
                view.messagetype == 0 ? "CHECKED" : "");
    std::printf("<input type=radio name=messagetype value=\"%d\" %s>pending&nbsp;\n", 1,
                view.messagetype == 1 ? "CHECKED" : "");
    std::printf("<input type=radio name=messagetype value=\"%d\" %s>replied&nbsp;\n", 2,
                view.messagetype == 2 ? "CHECKED" : "");
    std::printf("<input type=radio name=messagetype value=\"%d\" %s>unreplied&nbsp;\n", 3,
                view.messagetype == 3 ? "CHECKED" : "");
    std::printf("</td>\n");
    std::string id = view.selectid != 0 ? std::to_string(view.selectid) : std::string();
    std::printf("<td>Select message id:<td><input size=5 type=text name=selectid value=\"%s\"></td></tr>\n",
                id.c_str());
    std::printf("</table>\n");
    std::printf("<input type=submit name=Filter Value=\"Select Messages\">\n");
    std::printf("<hr>\n");
}

int count_matching_messages() {
    bool active = selection_active();
    auto messages = scan_directory(".", active && selection_needs_companions(), active);
    if (!messages) return 0;
    if (!active) return static_cast<int>(messages->size());
    return static_cast<int>(select_indexed(*messages).size());
}

bool message_matches(const std::string& name) { return file_matches(name) || companions_match(name); }

bool file_matches(const std::string& path) { return search_program_matches(path, view.expression); }

bool search_program_matches(const std::string& name, const std::string& expression) {
    if (!search_list.loaded || search_list.expression != expression) {
        for (unsigned char c : expression) {
            if (!search_character_ok(c)) fatal_error("invalid character in expression");
        }
        const std::string& program = or_empty(cfg_search_program());
        check_length(static_cast<long>(program.size() + expression.size()) + 10, kCommandSize);
        // The program is the operator's command; the expression is one
        // quoted word after it and can never change what runs.
        std::string command = program + " " + shell_quote(expression);
        PipePtr pipe(popen(command.c_str(), "r"));
        if (!pipe) fatal_error("launch of %s failed", program.c_str());

        search_list.names.clear();
        char* line = nullptr;
        size_t capacity = 0;
        ssize_t length;
        while ((length = getline(&line, &capacity, pipe.get())) > 0) {
            std::string entry(line, static_cast<size_t>(length));
            if (!entry.empty() && entry.back() == '\n') entry.pop_back();
            search_list.names.insert(last_component(entry));
        }
        std::free(line);
        close_pipe(pipe);
        search_list.loaded = true;
        search_list.expression = expression;
    }
    return search_list.names.count(last_component(name)) != 0;
}

time_t notes_mtime(const std::string& name) {
    if (!valid_id(name)) return 0;
    struct stat st;
    if (!file_exists(name + ".notes", &st)) return 0;
    return st.st_mtime;
}

void free_info(MessageInfo& info) { info = MessageInfo{}; }

void print_page_links(int count) {
    int m = messages_per_screen();
    int p = view.page;
    if (count <= m) return;
    std::string url = script_url();
    std::string query = state_query();
    int last = (count - 1) / m;
    // Pages count from 1 for people and from 0 in links; a step that leads
    // nowhere keeps its place as plain text.
    auto step = [&](bool possible, int target, const char* label) {
        if (possible)
            std::printf("<A HREF=\"%s?page=%d;%s\">%s</A> \n", url.c_str(), target, query.c_str(), label);
        else
            std::printf("%s \n", label);
    };
    std::printf("<span class=\"qf-pages\">page %d of %d (%d at a time): \n", p + 1, last + 1, m);
    step(p > 0, 0, "first");
    step(p > 0, p - 1, "previous");
    step(p < last, p + 1, "next");
    step(p < last, last, "last");
    std::printf("</span>\n");
}

}  // namespace qf
