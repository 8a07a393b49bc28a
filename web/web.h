// Private header of the web program: the request state, the view state and
// the user's preferences (process-wide, set once at start-up), and every
// page function of quillfen.  The page functions print to standard output,
// which main makes fully buffered; every fatal condition goes through
// fatal_error, whose web handler finishes the page and exits 0.
//
// Which file owns what:
//   state.cpp    request/view state, preferences, load_preferences,
//                set_identity, read_view_state, state_query,
//                print_state_fields, print_navigation, safe_font
//   page.cpp     page_header, page_footer, the web fatal handler, audit_log,
//                include_file, print_preformatted, script_url, refuse_guest
//   render.cpp   display_email, quote_email, print_textarea,
//                print_notes_excerpt
//   dispatch.cpp the dispatch table and run_request (main's checklist)
//   listing.cpp  directory listing and message selection
//   users.cpp    users, login, preferences page, main page
//   submit.cpp   bug submission and download
//   view.cpp     message view and side views, find_id
//   changes.cpp  message and directory changes
//   reply.cpp    composing, sending and re-sending replies
//   report.cpp   the reporter's link, the view after changes, lookups kept
//                through login
//   feed.cpp     the Atom feed of a directory
//   find.cpp     the search page and the search box
//   mailout.cpp  sending the mail a request owes, and what the page says of it
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/fatal.h"
#include "core/base/names.h"
#include "core/mail/outbox.h"
#include "core/store/dir_scan.h"
#include "core/store/durable.h"
#include "core/store/store.h"

namespace qf {

// Who is asking and where the request stands.
struct RequestState {
    std::string user_name;                         // "", "guest" or a valid user name
    std::optional<std::string> current_directory;  // decoded request path
    std::optional<std::string> escaped_directory;  // the same as it goes into links
    NameList directory_list;                       // the store's directories
    std::optional<NameList> users;                 // the "users" file, once loaded
};

// The view state that travels in every link and form.
struct ViewState {
    std::string expression;
    int page = 0;
    int selectid = 0;
    int numquotelines = 0;
    int casesensitive = 0;
    int addsignature = 0;
    int fullheaders = 0;
    int messagetype = 0;
};

struct Preferences {
    std::string signature;
    std::string email;
    std::string fullname;
    int notesx = 85;
    int notesy = 10;
    int mailx = 85;
    int maily = 20;
    std::string textfont;  // as loaded; print through safe_font()
    std::string editfont;  // as loaded; print through safe_font()
    int messagespscreen = 10;
    int dircols = 4;
    int gzipencoding = 0;
    int noteslines = 3;
    int maxmessagesize = 5000;  // 0: no limit ("fullmessage")
    std::string bgcolour;
    std::string textcolour;
    std::string linkcolour;
    std::string vlinkcolour;
    std::string alinkcolour;
    int newestfirst = 0;  // not 0: listings show the highest numbers first
    int mailfirst = 0;    // not 0: a message's page shows the mail first, the controls beside or after it
};

extern RequestState request;
extern ViewState view;
extern Preferences prefs;

// True for a guest's request: one the web server did not log in, or not as
// the configured user.  Decided by set_identity, which also forbids every
// store change for it (forbid_store_writes): a guest changes nothing, and a
// change reached all the same ends the request.  Core is told through its
// functions' arguments (request_audience).
extern bool guest_mode;

// Whom this request reads messages for.
inline Audience request_audience() { return guest_mode ? Audience::guest : Audience::staff; }

// True when the request carries the variable, whatever its value.
bool carries(const char* name);
// The variable's value read as a decimal integer (0 when absent or no digits).
int cgi_int(const char* name);

// ---- state.cpp
void load_preferences();
void set_identity();
void read_view_state();
std::string state_query();
void print_state_fields();
void print_navigation();
// Who sent the request, for "connected from %s (%s)" and a submission's
// "Submission from: %s (%s)": the host name the server gives (else the
// address) and the address (else "unknown"); never "(NULL)", since both
// end up on pages.
std::string remote_host();
std::string remote_address();
// A font attribute list usable inside "<font %s>": the preference when it
// holds only face/size/color attributes with plain values, else "".
std::string safe_font(const std::string& attributes);
// The one check of a directory path that comes from a request before it is
// entered or created: false when it begins with '/' or has a '/'-separated
// part equal to "..".
bool safe_directory_path(std::string_view path);
// The check of a directory name that "createdir" makes: safe as above,
// in its one spelling, and no part that begins with '.', is all digits, or
// holds a byte the request path cannot carry back.
bool creatable_directory_path(std::string_view path);
// True for a guest request and the "automatic directory" or the "spam
// directory" (or a directory below them): mail from machines and spam are
// not shown to guests.
bool hidden_from_guests(std::string_view directory);
// The path without empty and "." parts ("./a//b/" gives "a/b"; "" when
// nothing is left).
std::string normal_directory_path(std::string_view path);

// ---- page.cpp
void install_web_fatal_handler();
// From here on the answer is held in memory (up to a megabyte, then it
// streams) and sent when the process ends, so that a page can still set
// its status, header lines and title once it knows what it shows; a fatal
// end sets the status that fits its message (4xx for the request's fault,
// 5xx for the server's).
void hold_answer();
// The answer's HTTP status, and a further CGI header line (no line end).
// Both apply only while the answer is still held.
void set_answer_status(int status);
// Sends what is held now (the page is whole); what follows streams.
void send_answer_now();
void add_answer_header(const std::string& line);
// Replaces the title of the page begun, while it is held: a page whose
// subject is known only once it is shown names what it shows.
void page_title(const char* format, ...) QF_PRINTF(1, 2);
void page_header(const char* format, ...) QF_PRINTF(1, 2);
void page_footer();
bool page_begun();
void audit_log(const std::string& path, const char* format, ...) QF_PRINTF(2, 3);
// An event of the "/system" trail that records no change (who connected):
// appended whole but not synced, since every page view would otherwise pay
// for a sync that protects nothing.
// Left out, rather than ending the request, when the store has no room
// (the lock itself needs some): a full disk must not keep staff out.
void connection_log(const char* format, ...) QF_PRINTF(1, 2);
// The audit line of a change, written (synced, under the lock) before the
// change is made, so that the trail never names a change that did not
// happen: a change that then fails ends with change_failed, which takes the
// line back.  Fatal, with nothing written: "failed to open audit file
// %s.audit", "failed to write audit file %s.audit".
AppendMark audit_before(const std::string& path, const char* format, ...) QF_PRINTF(2, 3);
// Ends the request for a change that failed after its audit line was
// written: the line is taken back, and the fatal page says "can't <what>
// <name>: <reason>" (noting when the line could not be taken back).
[[noreturn]] void change_failed(AppendMark& mark, const char* what, const std::string& name);
// The trail audit_log writes for path ("/system" and the like: in the base
// directory; else beside the message), and one line of it for event.
std::string audit_file_name(const std::string& path);
std::string audit_entry(std::string event);
int include_file(const std::string& path, bool raw);
void print_preformatted(const std::string* text);
std::string script_url();
void refuse_guest(const char* action);
// The refusal of a change or reply for message id, which is not (or no
// longer) in the page's directory (a stale page, or a colleague's move in
// between), with a link that finds it.
void print_no_longer_here(const std::string& id);

// ---- render.cpp
void display_email(const std::string& path);
std::string quote_email(std::string_view text);
void print_textarea(const char* name, int rows, int cols, const std::string& text);
void print_notes_excerpt(std::string* text);

// ---- dispatch.cpp
// The whole request (main's checklist); returns the exit status.
int run_request(int argc, char** argv);

// ---- listing.cpp
void directory_page();
void print_filter_form();
int count_matching_messages();
bool message_matches(const std::string& name);
bool file_matches(const std::string& path);
bool search_program_matches(const std::string& name, const std::string& expression);
time_t notes_mtime(const std::string& name);
void free_info(MessageInfo& info);
void print_page_links(int count);
// An age as the listing shows it: "now", "12 min", "3 h", "2 d", "4 mo", "2 y".
std::string age_text(long seconds);
// Where a message stands in the current directory's listing under the
// request's selection and order: its 1-based position among count, and
// the messages before and after it that the reader may open ("" at an
// end), with the listing page each is on.  nullopt when the listing does
// not show the message.  Under an expression nothing is looked up
// (deferred): finding the neighbours means searching the whole directory,
// which is left to listing_step, when the reader takes the step.
struct ListingNeighbours {
    int position = 0;
    int count = 0;
    std::string previous, next;
    int previous_page = 0, next_page = 0;
    bool deferred = false;
};
std::optional<ListingNeighbours> listing_neighbours(const std::string& id);
// The message after (forward) or before message id in the current
// directory's listing, the reader may open, and the listing page it is on;
// id itself need no longer be listed (its number says where it stood).
// At an end, target is "" and page is the listing page where id stands.
struct ListingStep {
    std::string target;
    int page = 0;
};
ListingStep listing_step(const std::string& id, bool forward);

// ---- listing_index.cpp
// A listing page answered from the index's listing files: the directory's
// count, the count the selection passes and the names of the page's rows,
// in order (the page number lowered as the listing lowers it).
struct IndexedListing {
    int total = 0;
    int selected = 0;
    std::vector<std::string> names;
};
// The current directory's page when the index can answer it (no
// expression, no message id, a listing file current for the directory);
// nullopt: list the directory instead.
std::optional<IndexedListing> listing_from_index(bool active, int per_page);
// listing_neighbours for message id of the current directory when the
// index can answer (true; out is nullopt when the listing does not show
// the message); false: list the directory instead.
bool neighbours_from_index(const std::string& id, bool active, int per_page, std::optional<ListingNeighbours>& out);
// count_matching_messages for directory when the index can answer it.
std::optional<int> count_from_index(const std::string& directory);

// ---- search.cpp
// The expression search of a listing: the expression as matched (already
// lower-cased when the comparison ignores case), whether texts are
// lower-cased before matching, and how many bytes of each file are read
// (0: all).
struct SearchRequest {
    std::string expression;
    bool fold_case = false;
    size_t limit = 0;
};
// A run of plain characters that every match of the basic regular
// expression must contain, so that a text without it is passed over
// without running the matcher; empty when none is known.
std::string required_literal(std::string_view expression);
// The bytes of one file as load_file gives them (at most limit, all when
// limit is 0; false when missing, unreadable or empty), read into text,
// whose buffer the caller may keep for the next file.
bool read_searched(const char* path, size_t limit, std::string& text);
// The cores this process may run on (at least 1).
unsigned search_threads();
// For every message whose keep entry is set, clears it unless the expression
// occurs in the message, its notes, its replies or its followups (as
// message_matches, with which files exist taken from the index).  Reads
// the files of the current directory on up to search_threads() threads.
void search_messages(const std::vector<ScannedMessage>& messages, std::vector<char>& keep,
                     const SearchRequest& search);

// ---- find.cpp
// The search page of the request's "search" query (all directories).
void search_page();
// The search box at the top of a page, for a known user or a guest.
void print_search_box();
// The index program; by default "quillfen-index" beside the running program.
const std::string& index_program();
void set_index_program(const std::string& path);

// ---- users.cpp
void load_users();
void save_preferences();
void preferences_page();
void login_page();
void main_page();

// ---- submit.cpp
void submission_page();
void send_bug_report();
// Where a web submission came from, for its "Submission from:" line: the
// remote host and address, "host (address)", or whichever is known.
std::string submission_origin();
const char* download_suffix();
void download_file(std::string name);

// ---- attachment.cpp
// Sends part number (the request's "part") of the stored mail name, already
// checked by download_file.  Fatal: "illegal filename" for a number that
// names no part, "unable to open file".
void download_part(const std::string& name, const std::string& number);

// ---- view.cpp
void view_message(const std::string& id);
void print_download_links(const std::string& file);
std::string sources_path();
void view_audit();
void view_autopatch();
void file_decodeview();
void view_system_audit();
void find_id();

// ---- changes.cpp
// Both print, before the page that follows, every change they refuse: a
// message no longer in the directory (with a link that finds it), a field
// changed both by the user and by someone else since the page was made
// (with both texts), a move onto a taken name.
void do_msg_changes();
void do_dir_changes();
// What the changes of this request did: what was saved, in words and in
// order ("notes changed", "marked private", "notification list changed",
// "moved to bugs"); whether anything was refused; the messages refused as
// no longer in the directory.
struct ChangeReport {
    std::vector<std::string> saved;
    bool refused = false;
    std::vector<std::string> stale_ids;
};
const ChangeReport& change_report();
// The hidden fields of the message view's form that say what it showed:
// "notesversion" and "notifyversion" (versions of the notes and of the
// notification list as shown) and "privateshown" (0 or 1).  Made from the
// very texts the page shows (the stored notes, the list): read again
// without the lock they could be a colleague's newer ones, whose save the
// page's would then undo unseen.
void print_change_versions(const std::string& stored_notes, const std::string& notify, bool is_private);
// The "moveto.<id>" selector of a message in the current directory, with
// the current directory chosen (listed first when it is a nested one, so an
// unchanged selector never moves the message).
void print_move_select(const std::string& id);

// ---- report.cpp
// The report named by "report", found in any directory; a guest asking for
// a private one, or anyone for a missing one, gets a page that says so.
void open_report();
// Header and body of the page after the message view's "Submit Changes":
// the changes are applied, then the message is shown again (in its new
// directory when it moved) under a line saying what changed; without a
// readable message, the directory page as before.
void message_changes_header();
void message_changes_page();
// The message view asked for by "id" in the request's directory (not yet
// entered).  A message that has moved since the link was made answers 303
// with its new place; one that exists nowhere (or not for this reader)
// answers 404 with a page that says so.
void open_message();
// Sends the composed reply and moves the message to the directory chosen
// beside "Send and move", then shows it where it now lies.
void send_and_move_page();
// Hidden fields that keep a valid "findid" or "report" of the request in a
// form, so the lookup still happens once the user has been chosen.
void print_lookup_fields();

// ---- feed.cpp
// The Atom feed of the current directory (entered); prints the whole
// response, CGI header included.
void directory_feed();
// The directory page's link to its feed.
void print_feed_link();

// ---- reply.cpp
void compose_reply();
// Moves message id of the current directory (entered) to target, a
// directory of the store's list, as a move from the listing does; false
// (with the reason printed) when it did not move.
bool move_one_message(const std::string& id, const std::string& target);
// False when the message is no longer in the request's directory: the
// refusal is printed and nothing is sent or stored.
bool send_reply();
void resend_reply();
// cc, bcc, subject and signature may be null.  Returns only on success.
// extra_headers (whole lines) follow the header block of a mail with a
// subject.
void send_reply_mail(const std::string& from, const std::string& to, const std::string* cc,
                     const std::string* bcc, const std::string* subject, const std::string& body,
                     const std::string* signature, const std::string& extra_headers = "");
std::string reply_address(const MessageInfo& info, const std::string& id);
std::string get_quote(const MessageInfo& info, const std::string& id);
std::string reply_body(const MessageInfo& info, const std::string& id);
std::string faq_directory();

// ---- mailout.cpp
// Sends what this request queued (only the entry key when not empty), with
// the store lock released, within the request's sending bound; nothing
// while the lock is held.  The outcomes per recipient.
std::vector<OutboxOutcome> send_owed_mail(const std::string& key = "");
// One line for each recipient not sent to: refused (with the server's
// reason) or still owed.
void print_outcomes(const std::vector<OutboxOutcome>& outcomes);
// At the request's end, with the page printed: what this request still
// owes and what dead runs left.  Nothing for guests.
void send_after_request();

}  // namespace qf
