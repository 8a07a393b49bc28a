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
#include <cstdio>
#include <string>

#include "core/config.h"
#include "core/durable.h"
#include "core/escape.h"
#include "core/handles.h"
#include "core/lock.h"
#include "core/request.h"
#include "core/text.h"
#include "web/guard.h"
#include "web/web.h"

namespace qf {
namespace {

constexpr long kPrefsNameSize = 100;  // the preferences file name's buffer
constexpr const char* kVersion = "1.6.2-OS2";

const NameList* users_list() { return request.users ? &*request.users : nullptr; }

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

// One text field of the preferences form, in the order the page shows them.
struct PrefsRow {
    const char* label;
    const char* key;
    int size;
    const std::string* text;  // exactly one of text and number is set
    const int* number;
};

}  // namespace

void load_users() {
    if (guest_mode) {
        request.users = NameList{"guest"};
        return;
    }
    request.users = read_users_file();

    const std::string* newuser = cgi_var("newuser");
    if (!carries("createuser") || !newuser || !valid_user(*newuser)) return;
    if (name_in_list(users_list(), *newuser)) return;

    // A whole, synced line or none: a line cut short by a full disk would
    // run into the next user's name.
    lock_store();
    AppendMark mark;
    bool opened = false;
    bool written = append_durably("users", *newuser + "\n", mark, &opened);
    unlock_store();
    if (!opened) fatal_error("unable to open \"users\" for append\n");
    if (!written) fatal_error("unable to write \"users\"\n");
    audit_log("/system", "created user %s", newuser->c_str());
    request.users = read_users_file();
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

    if (!save_file(user + ".prefs", text))
        fatal_error("Can't open preferences file \"%s.prefs\" for write", user.c_str());
}

void preferences_page() {
    const PrefsRow rows[] = {
        {"Full name: ", "fullname", 60, &prefs.fullname, nullptr},
        {"Email address: ", "email", 60, &prefs.email, nullptr},
        {"gzip encoding: ", "gzipencoding", 5, nullptr, &prefs.gzipencoding},
        {"notes lines: ", "noteslines", 5, nullptr, &prefs.noteslines},
        {"Notes columns: ", "notesx", 5, nullptr, &prefs.notesx},
        {"Notes rows: ", "notesy", 5, nullptr, &prefs.notesy},
        {"Mailer columns: ", "mailx", 5, nullptr, &prefs.mailx},
        {"Mailer rows: ", "maily", 5, nullptr, &prefs.maily},
        {"Messages/screen: ", "messagespscreen", 5, nullptr, &prefs.messagespscreen},
        {"Directory columns: ", "dircols", 5, nullptr, &prefs.dircols},
        {"Maximum message size: ", "maxmessagesize", 8, nullptr, &prefs.maxmessagesize},
        {"Background Colour: ", "bgcolour", 10, &prefs.bgcolour, nullptr},
        {"Text Colour: ", "textcolour", 10, &prefs.textcolour, nullptr},
        {"Link Colour: ", "linkcolour", 10, &prefs.linkcolour, nullptr},
        {"Active Link Colour: ", "alinkcolour", 10, &prefs.alinkcolour, nullptr},
        {"Visited Link Colour: ", "vlinkcolour", 10, &prefs.vlinkcolour, nullptr},
        {"Text Font: ", "textfont", 30, &prefs.textfont, nullptr},
        {"Edit Font: ", "editfont", 30, &prefs.editfont, nullptr},
    };
    std::string user = html_escape(request.user_name);

    print_navigation();
    std::printf("<form method=POST action=\"%s\" accept-charset=\"UTF-8\">\n", script_url().c_str());
    std::printf("<p>Editing preferences for %s\n", user.c_str());
    if (!guest_mode) std::printf("<input type=submit name=commit Value=Commit>\n");  // guests save nothing
    std::printf(" <input type=submit name=preferences Value=Refresh><br>\n");
    std::printf("<p><table border=0>\n");
    for (const auto& row : rows) {
        std::string value = row.text ? field_escape(*row.text) : std::to_string(*row.number);
        std::printf("<tr><td>%s</td><td><input type=text size=%d name=%s value=\"%s\"></td></tr>\n", row.label,
                    row.size, row.key, value.c_str());
    }
    std::printf("</table>\n");
    std::printf("Signature:<br>\n");
    print_textarea("signature", 8, 80, field_escape(prefs.signature));
    std::printf("<p>Editing preferences for %s\n", user.c_str());
    if (!guest_mode) std::printf("<input type=submit name=commit Value=Commit>\n");
    std::printf(" <input type=submit name=preferences Value=Refresh>\n");
    print_state_fields();
    std::printf("</form>\n");
}

void login_page() {
    const std::string& user = request.user_name;
    if (user.empty()) std::printf("Welcome to Quillfen version %s<p>\n", kVersion);
    std::printf("<form method=POST action=\"%s\" accept-charset=\"UTF-8\">\n", script_url().c_str());
    std::printf("Select your username:\n");
    print_name_select(login_names(users_list()), "user", user.empty() ? nullptr : &user);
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
    std::string script = env_or_null("SCRIPT_NAME");
    std::string query = state_query();
    size_t i = 0;
    for (const auto& dir : request.directory_list) {
        int count = 0;
        // A directory that cannot be entered is listed with no messages.
        if (chdir(dir.c_str()) == 0) {
            count = count_matching_messages();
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
