// Users and the pages around them: reading the "users" file and creating a
// user, saving the current user's preferences, and the preferences, login
// and main pages.
//
// Works in the base directory.  User names are checked with valid_user
// before they become file names; every stored or requested text that goes
// into a page is escaped for the place it goes (body text, attribute value
// or link).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <string>

#include "core/base/config.h"
#include "core/base/escape.h"
#include "core/base/handles.h"
#include "core/base/request.h"
#include "core/base/text.h"
#include "core/store/durable.h"
#include "core/store/lock.h"
#include "web/guard.h"
#include "web/web.h"

namespace qf {
namespace {

constexpr long kPrefsNameSize = 100;  // the preferences file name's buffer
constexpr const char* kVersion = "1.6.2-OS2";

const NameList* users_list() { return request.users ? &*request.users : nullptr; }

// What "Create User" did in this request, for the login page to say: the
// name as the users list spells it, and whether it was new.
struct UserCreation {
    std::string name;
    bool created = false;
    bool refused = false;  // an account the list does not hold asked for another name
};
UserCreation user_creation;

// The users list's own spelling of name (compared without regard to case).
std::string listed_spelling(const std::string& name) {
    if (const NameList* list = users_list())
        for (const auto& n : *list)
            if (equals_ignore_case(n, name)) return n;
    return name;
}

std::optional<NameList> read_users_file() { return load_lines("users", valid_user_name); }

// A colour as it goes into the preferences file: unchanged, except for the
// bytes that would end its field or change when the file is read back
// ('&', line ends, NUL, '%' and '+'), so "#ffffff" and "red" stay as typed.
std::string colour_field(const std::string& colour) {
    std::string out;
    for (char c : colour) {
        if (c == '&' || c == '\n' || c == '\r' || c == '\0' || c == '%' || c == '+')
            out += format_text("%%%02X", static_cast<unsigned char>(c));
        else
            out += c;
    }
    return out;
}

enum class PrefsKind { Text, Number, Switch, Colour };

// One field of the preferences form, in the order the page shows them: what
// it is called, what it does, and how it is edited.  The names are the
// preferences file's keys, so the file keeps its format.
struct PrefsRow {
    const char* label;
    const char* help;
    const char* key;
    PrefsKind kind;
    int size;                 // text: width; number: the smallest value
    const std::string* text;  // exactly one of text and number is set
    const int* number;
};

// The sixteen colour names of HTML 3.2 as a colour picker writes them.
const char* named_colour(std::string_view name) {
    static const struct {
        const char* name;
        const char* hex;
    } kNames[] = {
        {"black", "#000000"}, {"silver", "#c0c0c0"}, {"gray", "#808080"}, {"white", "#ffffff"},
        {"maroon", "#800000"}, {"red", "#ff0000"}, {"purple", "#800080"}, {"fuchsia", "#ff00ff"},
        {"green", "#008000"}, {"lime", "#00ff00"}, {"olive", "#808000"}, {"yellow", "#ffff00"},
        {"navy", "#000080"}, {"blue", "#0000ff"}, {"teal", "#008080"}, {"aqua", "#00ffff"},
    };
    for (const auto& n : kNames)
        if (equals_ignore_case(name, n.name)) return n.hex;
    return nullptr;
}

// A colour as "#rrggbb" for a colour picker, or "" when the text is none a
// picker can show ("#rgb", "#rrggbb" and the HTML 3.2 names can).
std::string picker_colour(const std::string& colour) {
    auto hex = [](std::string_view digits) {
        for (char c : digits)
            if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        return true;
    };
    if (colour.size() == 7 && colour[0] == '#' && hex(std::string_view(colour).substr(1))) return lowercased(colour);
    if (colour.size() == 4 && colour[0] == '#' && hex(std::string_view(colour).substr(1))) {
        std::string out = "#";
        for (size_t i = 1; i < 4; ++i) out.append(2, static_cast<char>(std::tolower(static_cast<unsigned char>(colour[i]))));
        return out;
    }
    if (const char* named = named_colour(colour)) return named;
    return std::string();
}

// The editing control of one row.  Where a row sends its key twice, the
// first value sent wins (the request's variables are read first come), so
// the control that must win comes first: a ticked switch before its hidden
// "0", a ticked "site colours" or "keep" box before the picker, which
// always sends a colour.
void print_prefs_control(const PrefsRow& row) {
    switch (row.kind) {
        case PrefsKind::Text:
            std::printf("<input type=text size=%d id=\"pref-%s\" name=%s value=\"%s\">", row.size, row.key, row.key,
                        field_escape(*row.text).c_str());
            break;
        case PrefsKind::Number:
            std::printf("<input type=number min=%d id=\"pref-%s\" name=%s value=\"%d\">", row.size, row.key,
                        row.key, *row.number);
            break;
        case PrefsKind::Switch:
            std::printf("<input type=checkbox id=\"pref-%s\" name=%s value=1 %s>"
                        "<input type=hidden name=%s value=0>",
                        row.key, row.key, *row.number != 0 ? "CHECKED" : "", row.key);
            break;
        case PrefsKind::Colour: {
            const std::string& value = *row.text;
            std::string shown = picker_colour(value);
            if (!value.empty() && shown.empty())
                std::printf("<label><input type=checkbox name=%s value=\"%s\" CHECKED> keep \"%s\"</label> ",
                            row.key, field_escape(value).c_str(), html_escape(value).c_str());
            std::printf("<label><input type=checkbox name=%s value=\"\" %s> the site's own</label> ", row.key,
                        value.empty() ? "CHECKED" : "");
            std::printf("<input type=color id=\"pref-%s\" name=%s value=\"%s\">", row.key, row.key,
                        shown.empty() ? (std::strcmp(row.key, "bgcolour") == 0 ? "#ffffff" : "#000000")
                                      : shown.c_str());
            break;
        }
    }
}

}  // namespace

void load_users() {
    if (guest_mode) {
        request.users = NameList{"guest"};
        return;
    }
    request.users = read_users_file();

    const std::string* newuser = cgi_var("newuser");
    if (!carries("createuser") || !newuser || !valid_user(*newuser)) return;
    if (name_in_list(users_list(), *newuser)) {
        user_creation = {listed_spelling(*newuser), false};
        return;
    }
    // Under group authentication the account is the user: an account the
    // list does not hold may add itself, and change nothing else.
    std::string acting = request.user_name;
    if (cfg_group_authentication() && acting.empty()) {
        const char* account = std::getenv("REMOTE_USER");
        if (!account || *newuser != account) {
            user_creation = {*newuser, false, true};
            return;
        }
        acting = account;
    }

    // The trail names who added the user, and is written first, so that it
    // never names a user the list did not take.
    std::string shown_user = request.user_name;
    request.user_name = acting;
    AppendMark audit = audit_before("/system", "created user %s", newuser->c_str());
    request.user_name = shown_user;
    // A whole, synced line or none: a line cut short by a full disk would
    // run into the next user's name.
    lock_store();
    AppendMark mark;
    bool opened = false;
    bool written = append_durably("users", *newuser + "\n", mark, &opened);
    unlock_store();
    if (!written) {
        int error = errno;
        undo_append(audit);
        errno = error;
        if (!opened) fatal_error("unable to open \"users\" for append\n");
        fatal_error("unable to write \"users\"\n");
    }
    request.users = read_users_file();
    user_creation = {*newuser, true};
}

void save_preferences() {
    if (guest_mode) {
        refuse_guest("save_preferences");
        return;
    }
    const std::string& user = request.user_name;
    check_length(static_cast<long>(user.size()) + 10, kPrefsNameSize);

    // Written raw, a colour holding '&' or a line break would cut its field
    // and corrupt the file, so colour_field escapes just those bytes.
    std::string text;
    text += format_text("signature=%s&", url_escape(prefs.signature).c_str());
    text += format_text("email=%s&", url_escape(prefs.email).c_str());
    text += format_text("fullname=%s&", url_escape(prefs.fullname).c_str());
    text += format_text("notesx=%d&", prefs.notesx);
    text += format_text("notesy=%d&", prefs.notesy);
    text += format_text("mailx=%d&", prefs.mailx);
    text += format_text("maily=%d&", prefs.maily);
    text += format_text("textfont=%s&", url_escape(prefs.textfont).c_str());
    text += format_text("editfont=%s&", url_escape(prefs.editfont).c_str());
    text += format_text("messagespscreen=%d&", prefs.messagespscreen);
    text += format_text("dircols=%d&", prefs.dircols);
    text += format_text("gzipencoding=%d&", prefs.gzipencoding);
    text += format_text("noteslines=%d&", prefs.noteslines);
    text += format_text("maxmessagesize=%d&", prefs.maxmessagesize);
    text += format_text("bgcolour=%s&", colour_field(prefs.bgcolour).c_str());
    text += format_text("textcolour=%s&", colour_field(prefs.textcolour).c_str());
    text += format_text("linkcolour=%s&", colour_field(prefs.linkcolour).c_str());
    text += format_text("vlinkcolour=%s&", colour_field(prefs.vlinkcolour).c_str());
    text += format_text("alinkcolour=%s&", colour_field(prefs.alinkcolour).c_str());
    // Settings newer than the file's first nineteen fields follow them, so
    // older readers of the file still find every field where it was.
    text += format_text("newestfirst=%d&", prefs.newestfirst);
    text += format_text("mailfirst=%d&", prefs.mailfirst);

    if (!save_file(user + ".prefs", text))
        fatal_error("Can't open preferences file \"%s.prefs\" for write", user.c_str());
}

void preferences_page() {
    using K = PrefsKind;
    const PrefsRow rows[] = {
        {"Full name", "Your name as the sender of the replies you write.", "fullname", K::Text, 60,
         &prefs.fullname, nullptr},
        {"Email address", "Where mail for your user name goes, such as notifications.", "email", K::Text, 60,
         &prefs.email, nullptr},
        {"Newest first", "List the newest reports at the top of a directory.", "newestfirst", K::Switch, 0,
         nullptr, &prefs.newestfirst},
        {"Mail first", "Show a report's mail at the top of its page, the controls beside it (after it on a narrow screen).",
         "mailfirst", K::Switch, 0, nullptr, &prefs.mailfirst},
        {"Messages per page", "How many reports a directory page lists at a time.", "messagespscreen", K::Number,
         1, nullptr, &prefs.messagespscreen},
        {"Notes lines in the listing", "How many lines of a report's notes the listing shows.", "noteslines",
         K::Number, 1, nullptr, &prefs.noteslines},
        {"Directory columns", "How many directories the main page shows side by side.", "dircols", K::Number, 1,
         nullptr, &prefs.dircols},
        {"Maximum message size", "The most bytes of a message shown or searched (at least 1000).",
         "maxmessagesize", K::Number, 1000, nullptr, &prefs.maxmessagesize},
        {"Notes box width", "Columns of the notes box on a report's page.", "notesx", K::Number, 1, nullptr,
         &prefs.notesx},
        {"Notes box height", "Rows of the notes box on a report's page.", "notesy", K::Number, 1, nullptr,
         &prefs.notesy},
        {"Reply box width", "Columns of the text box where you write a reply.", "mailx", K::Number, 1, nullptr,
         &prefs.mailx},
        {"Reply box height", "Rows of the text box where you write a reply.", "maily", K::Number, 1, nullptr,
         &prefs.maily},
        {"Compressed download names", "Download names end in \".bin.gz\" instead of \".bin\".", "gzipencoding",
         K::Switch, 0, nullptr, &prefs.gzipencoding},
        {"Background colour", "Page background. Untick \"the site's own\" to use the colour you pick.", "bgcolour", K::Colour, 0,
         &prefs.bgcolour, nullptr},
        {"Text colour", "Colour of the page text.", "textcolour", K::Colour, 0, &prefs.textcolour, nullptr},
        {"Link colour", "Colour of links not yet visited.", "linkcolour", K::Colour, 0, &prefs.linkcolour, nullptr},
        {"Active link colour", "Colour of a link while it is clicked.", "alinkcolour", K::Colour, 0,
         &prefs.alinkcolour, nullptr},
        {"Visited link colour", "Colour of links already visited.", "vlinkcolour", K::Colour, 0,
         &prefs.vlinkcolour, nullptr},
        {"Message font", "Font attributes for message text, such as face=\"DejaVu Sans Mono\" size=3.",
         "textfont", K::Text, 30, &prefs.textfont, nullptr},
        {"Editing font", "Font attributes for the notes and reply boxes, in the same form.", "editfont", K::Text, 30,
         &prefs.editfont, nullptr},
    };
    std::string user = html_escape(request.user_name);

    print_navigation();
    std::printf("<form method=POST action=\"%s\" accept-charset=\"UTF-8\">\n", script_url().c_str());
    std::printf("<p>Editing preferences for %s\n", user.c_str());
    if (!guest_mode) std::printf("<input type=submit name=commit Value=Commit>\n");  // guests save nothing
    std::printf(" <input type=submit name=preferences Value=Refresh><br>\n");
    std::printf("<p><table border=0>\n");
    for (const auto& row : rows) {
        std::printf("<tr><td><label for=\"pref-%s\">%s</label></td><td>", row.key, row.label);
        print_prefs_control(row);
        std::printf("<br><small>%s</small></td></tr>\n", html_escape(row.help).c_str());
    }
    std::printf("</table>\n");
    std::printf("Signature:<br>\n");
    print_textarea("signature", 8, 80, field_escape(prefs.signature));
    std::printf("<p>Editing preferences for %s\n", user.c_str());
    if (!guest_mode) std::printf("<input type=submit name=commit Value=Commit>\n");
    std::printf(" <input type=submit name=preferences Value=Refresh>\n");
    print_lookup_fields();
    print_state_fields();
    std::printf("</form>\n");
}

void login_page() {
    const std::string& user = request.user_name;
    if (user.empty()) std::printf("Welcome to Quillfen version %s<p>\n", kVersion);
    std::printf("<form method=POST action=\"%s\" accept-charset=\"UTF-8\">\n", script_url().c_str());
    // A user just created (or found already listed) is the one selected, so
    // "Enter System" enters as that user.
    if (user_creation.refused)
        std::printf("<p class=\"qf-created\"><b>User %s not created:</b> this account may add only its own name.</p>\n",
                    html_escape(user_creation.name).c_str());
    else if (!user_creation.name.empty())
        std::printf(user_creation.created ? "<p class=\"qf-created\"><b>User %s created.</b> Press \"Enter "
                                            "System\" to enter as %s.</p>\n"
                                          : "<p class=\"qf-created\"><b>User %s already exists.</b> Press "
                                            "\"Enter System\" to enter as %s.</p>\n",
                    html_escape(user_creation.name).c_str(), html_escape(user_creation.name).c_str());
    const std::string& selected = user_creation.name.empty() || user_creation.refused ? user : user_creation.name;
    std::printf("Select your username:\n");
    print_name_select(login_names(users_list()), "user", selected.empty() ? nullptr : &selected);
    if (user.empty()) std::printf("<input type=hidden name=enter value=enter>\n");
    std::printf("<input type=submit name=enter value=\"Enter System\"> \n");
    std::printf("<input type=submit name=preferences value=\"Edit Preferences\">\n");
    std::printf("<input type=submit name=sysaudit value=\"View System Log\"><br>\n");

    const std::string* asked = cgi_var("user");
    const std::string* newuser = cgi_var("newuser");
    if (asked && !valid_user(*asked) && !newuser) std::printf("<b>Must enter a valid username!</b>\n");
    std::printf("<p>Or create a new user: \n");
    std::printf("<input type=text size=15 name=newuser> \n");
    std::printf("<input type=submit name=createuser value=\"Create User\"><br>\n");
    if (newuser && !newuser->empty() && !valid_user(*newuser)) std::printf("<b>new username not valid!</b>\n");
    print_lookup_fields();
    print_state_fields();
    std::printf("</form>\n");
}

void main_page() {
    std::printf("<form method=POST action=\"%s\" accept-charset=\"UTF-8\">\n", script_url().c_str());
    include_file(guest_mode ? "/guestintro.html" : "/intro.html", true);
    print_filter_form();
    std::printf("<p>To view messages select a directory from the list below: \n");
    std::printf("<input type=submit name=refresh value=Refresh><br>\n");
    std::printf("<table border=0>\n");

    // Each directory is counted from inside it; the way back goes through a
    // descriptor of the base directory, so a directory that is a symbolic
    // link cannot leave the process somewhere else.
    UniqueFd base(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base) fatal_error("can't change directory");
    size_t columns = static_cast<size_t>(std::max(1, prefs.dircols));
    std::string script = env_or_empty("SCRIPT_NAME");
    std::string query = state_query();
    size_t i = 0;
    for (const auto& dir : request.directory_list) {
        int count = 0;
        // A directory that cannot be entered is listed with no messages.
        if (chdir(dir.c_str()) == 0) {
            auto indexed = count_from_index(dir);
            count = indexed ? *indexed : count_matching_messages();
            if (fchdir(base.fd) != 0) fatal_error("can't change directory");
        }
        std::printf("%s<td>&nbsp;<A HREF=\"%s/%s?%s\">%s</A></td><td>%d</td>%s\n",
                    i % columns == 0 ? "<tr>" : "", script.c_str(), url_escape(dir).c_str(), query.c_str(),
                    html_escape(dir).c_str(), count, i % columns == columns - 1 ? "</tr>" : "");
        ++i;
    }
    if (request.directory_list.size() % columns != 0) std::printf("</tr>");
    std::printf("</table><br>\n");

    if (!guest_mode) {
        std::printf("<p>Or create a new directory:<br>\n");
        std::printf("<input type=text size=25 name=newdir>\n");
        std::printf("<input type=submit name=createdir value=Create>\n");
        std::printf("<p><hr>");
    }
    print_state_fields();
    std::printf("</form>\n");
    if (!guest_mode) login_page();
}

}  // namespace qf
