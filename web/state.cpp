// The web program's process-wide state: the request state, the view state
// that travels in links and forms, and the user's preferences.  This file
// decides who the request runs as (root change, guest decision, the switch of
// group and user ids), reads the request path and the view state, loads the
// preferences file, and prints the state back into links and forms.  Request
// and preference values are outside text: names are checked before they
// become paths, and font attribute lists pass safe_font before use.
#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/base/config.h"
#include "core/base/escape.h"
#include "core/base/handles.h"
#include "core/base/request.h"
#include "core/base/text.h"
#include "core/store/lock.h"
#include "web/web.h"

namespace qf {

RequestState request;
ViewState view;
Preferences prefs;
bool guest_mode = false;

namespace {

// Preferences file names and their check share one buffer size.
constexpr long kPrefsNameSize = 100;

int clamp_to_int(long value) {
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// Sets one integer preference from its variable, if present, raised to floor.
void load_int_pref(const char* key, int& field, int floor) {
    const std::string* v = cgi_var(key);
    if (!v) return;
    int n = clamp_to_int(parse_decimal(*v));
    field = n < floor ? floor : n;
}

void load_text_pref(const char* key, std::string& field) {
    if (const std::string* v = cgi_var(key)) field = *v;
}

// The group switch: as root, the supplementary groups go first, or root's
// own groups would survive the switch.  Real, effective and saved ids all
// change.  False when any step fails.
bool switch_group(int gid) {
    if (geteuid() == 0 && setgroups(0, nullptr) != 0) return false;
    gid_t g = static_cast<gid_t>(gid), rg, eg, sg;
    if (getresgid(&rg, &eg, &sg) != 0) return false;
    if (rg == g && eg == g && sg == g) return true;
    if (setresgid(g, g, g) != 0) return false;
    return getresgid(&rg, &eg, &sg) == 0 && rg == g && eg == g && sg == g;
}

// The user switch, made permanent: a process that dropped root must not be
// able to take it back.  False when any step fails.
bool switch_user(int uid) {
    uid_t u = static_cast<uid_t>(uid), ru, eu, su;
    if (getresuid(&ru, &eu, &su) != 0) return false;
    if (ru == u && eu == u && su == u) return true;
    if (setresuid(u, u, u) != 0) return false;
    if (getresuid(&ru, &eu, &su) != 0 || ru != u || eu != u || su != u) return false;
    return u == 0 || setuid(0) != 0;
}

// Attribute names a font preference may use.
bool font_attribute_name(std::string_view name) {
    return equals_ignore_case(name, "face") || equals_ignore_case(name, "size") ||
           equals_ignore_case(name, "color");
}

bool plain_value_char(char c, bool quoted) {
    if (std::isalnum(static_cast<unsigned char>(c))) return true;
    if (c == ' ') return quoted;
    return c == '#' || c == '+' || c == '-' || c == ',' || c == '.';
}

}  // namespace

bool carries(const char* name) { return cgi_var(name) != nullptr; }

int cgi_int(const char* name) {
    const std::string* v = cgi_var(name);
    return v ? clamp_to_int(parse_decimal(*v)) : 0;
}

bool safe_directory_path(std::string_view path) {
    if (!path.empty() && path.front() == '/') return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (path.substr(start, end - start) == "..") return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

bool creatable_directory_path(std::string_view path) {
    if (path.empty() || !safe_directory_path(path) || normal_directory_path(path) != path) return false;
    size_t start = 0;
    for (;;) {
        size_t slash = path.find('/', start);
        std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                   : slash - start);
        // '.' names are the store's own (".lock", ".faq", ".move"), and a
        // name of digits alone would read as a message number.
        if (part.front() == '.') return false;
        if (part.find_first_not_of("0123456789") == std::string_view::npos) return false;
        for (unsigned char c : part) {
            // Bytes a request path cannot carry back: control characters,
            // the query's '?' and the backslash that browsers turn into '/'.
            if (c < 0x20 || c == 0x7f || c == '?' || c == '\\') return false;
        }
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

std::string normal_directory_path(std::string_view path) {
    std::string out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        size_t end = slash == std::string_view::npos ? path.size() : slash;
        std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out.append(part);
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

bool hidden_from_guests(std::string_view directory) {
    if (!guest_mode) return false;
    std::string dir = normal_directory_path(directory);
    for (const std::string* kept : {cfg_automatic_directory(), cfg_spam_directory()}) {
        if (!has_value(kept)) continue;
        std::string hidden = normal_directory_path(*kept);
        if (dir == hidden || dir.compare(0, hidden.size() + 1, hidden + "/") == 0) return true;
    }
    return false;
}

std::string safe_font(const std::string& attributes) {
    // Accepts: blank-separated  name = value  pairs, name one of face, size,
    // color, value plain characters, optionally in double quotes (only then
    // may it hold spaces).  Anything else could carry markup or a handler.
    const std::string& s = attributes;
    size_t i = 0, n = s.size();
    auto skip_blanks = [&] {
        while (i < n && s[i] == ' ') ++i;
    };
    bool any = false;
    skip_blanks();
    while (i < n) {
        size_t name_start = i;
        while (i < n && std::isalpha(static_cast<unsigned char>(s[i]))) ++i;
        if (!font_attribute_name(std::string_view(s).substr(name_start, i - name_start))) return "";
        skip_blanks();
        if (i >= n || s[i] != '=') return "";
        ++i;
        skip_blanks();
        bool quoted = i < n && s[i] == '"';
        if (quoted) ++i;
        size_t value_start = i;
        while (i < n && plain_value_char(s[i], quoted)) ++i;
        if (i == value_start) return "";
        if (quoted) {
            if (i >= n || s[i] != '"') return "";
            ++i;
        }
        // The next attribute must be separated by a blank.
        if (i < n && s[i] != ' ') return "";
        skip_blanks();
        any = true;
    }
    return any ? attributes : std::string();
}

void load_preferences() {
    check_length(static_cast<long>(request.user_name.size()) + 10, kPrefsNameSize);
    std::string name = request.user_name + ".prefs";
    FilePtr file(std::fopen(name.c_str(), "r"));
    if (file) {
        // The request's own variables were loaded first and win over the file's.
        load_cgi_vars(file.get(), nullptr);
    } else if (guest_mode) {
        return;
    }
    load_text_pref("signature", prefs.signature);
    load_text_pref("email", prefs.email);
    load_text_pref("fullname", prefs.fullname);
    load_text_pref("bgcolour", prefs.bgcolour);
    load_text_pref("textfont", prefs.textfont);
    load_text_pref("editfont", prefs.editfont);
    load_text_pref("textcolour", prefs.textcolour);
    load_text_pref("linkcolour", prefs.linkcolour);
    load_text_pref("vlinkcolour", prefs.vlinkcolour);
    load_text_pref("alinkcolour", prefs.alinkcolour);
    load_int_pref("notesx", prefs.notesx, 1);
    load_int_pref("notesy", prefs.notesy, 1);
    load_int_pref("mailx", prefs.mailx, 1);
    load_int_pref("maily", prefs.maily, 1);
    load_int_pref("messagespscreen", prefs.messagespscreen, 1);
    load_int_pref("dircols", prefs.dircols, 1);
    load_int_pref("gzipencoding", prefs.gzipencoding, INT_MIN);
    load_int_pref("noteslines", prefs.noteslines, 1);
    load_int_pref("maxmessagesize", prefs.maxmessagesize, 1000);
    load_int_pref("newestfirst", prefs.newestfirst, INT_MIN);
    load_int_pref("mailfirst", prefs.mailfirst, INT_MIN);
}

void set_identity() {
    // Load the time zone while the files are still reachable.
    time_t now = std::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    tzset();

    const std::string* chroot_dir = cfg_chroot_directory();
    if (has_value(chroot_dir)) {
        if (chdir(chroot_dir->c_str()) != 0) fatal_error("failed to chdir(%s)", chroot_dir->c_str());
        if (*chroot_dir != "/") {
            if (chroot(chroot_dir->c_str()) != 0 || chdir("/") != 0)
                fatal_error("failed to chroot(%s)", chroot_dir->c_str());
        }
    }
    root_changed = true;

    const std::string& base = or_empty(cfg_base_directory());
    if (chdir(base.c_str()) != 0) fatal_error("failed to chdir(%s)", base.c_str());

    // CGI variables come from the web server; secure_getenv would hide them
    // from a program installed set-id, which is how this one may run.
    const char* auth_type = std::getenv("AUTH_TYPE");
    guest_mode = !auth_type || !*auth_type;
    if (has_value(cfg_auth_user())) {
        const char* remote_user = std::getenv("REMOTE_USER");
        if (!remote_user || *cfg_auth_user() != remote_user) guest_mode = true;
    }

    // A guest runs as a user that may not write the store.
    if (guest_mode) forbid_store_writes();

    // The group always before the user: after the user switch it could not change.
    if (guest_mode) {
        if (!switch_group(cfg_guest_gid())) fatal_error("failed to set guest gid");
        if (!switch_user(cfg_guest_uid())) fatal_error("failed to set guest uid");
    } else {
        if (!switch_group(cfg_gid())) fatal_error("failed to set gid to %d", cfg_gid());
        if (!switch_user(cfg_uid())) fatal_error("failed to set uid to %d", cfg_uid());
    }
}

void read_view_state() {
    const char* path_info = std::getenv("PATH_INFO");
    if (path_info) {
        // The web server has decoded the path already; decoding it again
        // would turn "v1+2" into "v1 2" and "a%2Bb" into "a+b", directories
        // that links could then never reach.
        std::string rest = path_info;
        if (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
        if (!safe_directory_path(rest)) fatal_error("can't change directory");
        // "incoming/", "a//b" and "./a" name the same directories as
        // "incoming", "a/b" and "a": one spelling, so the directory compares
        // equal to its entry in the directory list (moves, selections).
        rest = normal_directory_path(rest);
        // Mail from machines (bounces, out-of-office texts) is the staff's.
        if (hidden_from_guests(rest)) fatal_error("can't change directory");
        if (!rest.empty()) {
            request.current_directory = rest;
            request.escaped_directory = url_escape(rest);
        }
    }

    if (const std::string* e = cgi_var("expression"); e && !e->empty()) view.expression = *e;

    if (guest_mode) {
        request.user_name = "guest";
    } else if (const std::string* u = cgi_var("user"); u && !u->empty()) {
        if (!valid_user(*u)) fatal_error("invalid username");
        request.user_name = *u;
    }

    if (!guest_mode && cfg_group_authentication()) {
        const char* remote_user = std::getenv("REMOTE_USER");
        if (!request.users) request.users = load_lines("users", valid_user_name);
        if (remote_user && valid_user(remote_user) && request.users &&
            name_in_list(&*request.users, remote_user))
            request.user_name = remote_user;
        else
            request.user_name.clear();  // who acts is who logged in, never a name picked
    }

    if (carries("page")) view.page = cgi_int("page");
    if (carries("selectid")) view.selectid = cgi_int("selectid");
    if (carries("numquotelines")) view.numquotelines = cgi_int("numquotelines");
    if (carries("casesensitive")) view.casesensitive = cgi_int("casesensitive");
    if (carries("addsignature")) view.addsignature = cgi_int("addsignature");
    if (carries("fullheaders")) view.fullheaders = cgi_int("fullheaders");
    if (carries("messagetype")) view.messagetype = cgi_int("messagetype");
}

std::string state_query() {
    std::string q;
    // Longer expressions stay out of links (they still travel in forms).
    if (!view.expression.empty() && view.expression.size() < 100)
        q += format_text("expression=%s;", url_escape(view.expression).c_str());
    if (view.page) q += format_text("page=%d;", view.page);
    if (!request.user_name.empty()) q += format_text("user=%s;", request.user_name.c_str());
    if (view.selectid) q += format_text("selectid=%d;", view.selectid);
    if (view.numquotelines) q += format_text("numquotelines=%d;", view.numquotelines);
    if (view.casesensitive) q += format_text("casesensitive=%d;", view.casesensitive);
    if (view.addsignature) q += format_text("addsignature=%d;", view.addsignature);
    if (view.fullheaders) q += format_text("fullheaders=%d;", view.fullheaders);
    if (view.messagetype) q += format_text("messagetype=%d;", view.messagetype);
    // Every link carries a query, even an empty state.
    if (q.empty()) return "null=0";
    q.pop_back();
    spaces_to_plus(q);
    return q;
}

void print_state_fields() {
    if (!view.expression.empty())
        std::printf("<input type=hidden name=expression value=\"%s\">\n", attr_escape(view.expression).c_str());
    if (!request.user_name.empty())
        std::printf("<input type=hidden name=user value=\"%s\">\n", attr_escape(request.user_name).c_str());
    if (view.page) std::printf("<input type=hidden name=page value=\"%d\">\n", view.page);
    if (view.selectid) std::printf("<input type=hidden name=selectid value=\"%d\">\n", view.selectid);
    if (view.numquotelines) std::printf("<input type=hidden name=numquotelines value=\"%d\">\n", view.numquotelines);
    if (view.casesensitive) std::printf("<input type=hidden name=casesensitive value=\"%d\">\n", view.casesensitive);
    if (view.addsignature) std::printf("<input type=hidden name=addsignature value=\"%d\">\n", view.addsignature);
    if (view.fullheaders) std::printf("<input type=hidden name=fullheaders value=\"%d\">\n", view.fullheaders);
    if (view.messagetype) std::printf("<input type=hidden name=messagetype value=\"%d\">\n", view.messagetype);
}

std::string remote_address() {
    std::string address = env_or_empty("REMOTE_ADDR");
    return address.empty() ? "unknown" : address;
}

std::string remote_host() {
    std::string host = env_or_empty("REMOTE_HOST");
    return host.empty() ? remote_address() : host;
}

void print_navigation() {
    std::string script = env_or_empty("SCRIPT_NAME");
    std::string query = state_query();
    std::printf("<A HREF=\"%s?%s\">Up to top level</A><br>\n", script.c_str(), query.c_str());
    for (const std::string& name : request.directory_list)
        std::printf("<A HREF=\"%s/%s?%s\">%s</A>&nbsp;&nbsp;\n", script.c_str(), url_escape(name).c_str(),
                    query.c_str(), html_escape(name).c_str());
    std::printf("<p><b>Logged in as %s</b><p>\n", html_escape(request.user_name).c_str());
}

}  // namespace qf
