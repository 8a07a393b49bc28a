// The injection scanner: every page of the web program's dispatch table is
// requested with each request variable it reads filled, in turn, with hostile
// markers (markup in double and single quotes, shell metacharacters, "../"
// paths, CR LF, a NUL, a 100 KB value).  Each run gets a fresh store and
// proves that the page stays well-formed HTML with no marker-born tag or
// attribute, that nothing outside the store is read or created, that every
// configured program receives each marker as one whole argument or not at
// all, that no mail or audit line gains a forged line, and that the page is
// complete.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/security_headers.h"
#include "tests/support/tracker.h"

namespace qf::test {
namespace {

// ---- markers

struct Marker {
    const char* label;
    std::string value;  // as the program sees it after decoding
    std::string core;   // the part that must never be split, cut or left raw
};

const std::string kSentinel = "QF-SENTINEL-7d41c2";  // content of a file outside the store

// Each call builds a fresh list. The NUL marker gets an explicit length of 21 because a string
// literal passed alone would end at its leading NUL. The 100 KB marker puts its core at the very
// end, so a value that is cut short loses the markup.
std::vector<Marker> markers() {
    return {
        {"double quote", "\"></textarea></title><script>x</script>", "<script>"},
        {"single quote", "'onx='", "onx="},
        {"shell", ";touch MARKERFILE;$(touch MARKERFILE)`touch MARKERFILE`|touch MARKERFILE", "MARKERFILE"},
        {"passwd path", "../../../../../../../../../../etc/passwd", "etc/passwd"},
        {"store path", "../secret.txt", "secret.txt"},
        {"directory path", "../../secret.txt", "secret.txt"},
        {"CR LF", "a\r\nInjected: 1", "Injected:"},
        {"NUL", std::string("\0\"><script>x</script>", 21), "<script>"},
        {"100 KB", std::string(100000, 'A') + "\"><script>x</script>", "<script>"},
    };
}

// The piece of the value between NULs that holds the core: what a program
// may legitimately receive as one argument.
std::string unsplit_segment(const Marker& m) {
    // Finds the NUL-free stretch that contains the core. For the NUL marker, the core "<script>"
    // sits at index 3, the NUL before it is at 0 and none follows, so the result is everything
    // from index 1 on. A marker without NULs yields its whole value. Every marker above contains
    // its core.
    size_t at = m.value.find(m.core);
    size_t begin = m.value.rfind('\0', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    size_t end = m.value.find('\0', at);
    return m.value.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// ---- the pages and the variables they read

using Vars = std::vector<std::pair<std::string, std::string>>;

// One variable slot.  name "{}" parts are replaced by the marker (a marker in
// the variable's name); "PATH_INFO" and "env:NAME" go into the environment.
struct Slot {
    std::string name;
    // Text put before and after the marker in the variable's value, e.g. "incoming/" + marker +
    // ".bin". The prefix also tells two slots of one name apart in reports.
    std::string prefix;
    std::string suffix;
};

// One CGI request: PATH_INFO plus form variables, sent in this order as a form body.
struct Request {
    std::string path;  // PATH_INFO
    Vars vars;
};

struct PageCase {
    std::string page;
    Request request;                  // reaches the page without markers
    std::vector<Slot> slots;
    // Checked only on the unmarked run. For a download with an empty reach, the body must instead
    // be message 1.
    std::string reach;                // text the unmarked page must show
    // Applies to every request of the case, the later ones too.
    bool guest = false;
    // Allows an octet-stream header, but only on the first response. Later requests are always
    // checked as pages.
    bool download = false;
    // Passed to Scene, which replaces "@BIN@" with its stub directory.
    std::vector<std::string> config;  // extra configuration lines
    // Run without markers on the same store after the first request. Only the response checks
    // apply to them, not reach.
    std::vector<Request> then;        // later requests that show stored input
};

Slot S(std::string name, std::string prefix = "", std::string suffix = "") {
    return {std::move(name), std::move(prefix), std::move(suffix)};
}

// The one user Scene writes into the users file.
const Vars kBob = {{"user", "bob"}};

// Appends user=bob after the given variables.
Vars with_bob(Vars v) {
    v.insert(v.end(), kBob.begin(), kBob.end());
    return v;
}

// Returns the new element so callers can set the other fields at once. The reference holds only
// until the next push_back into c.
PageCase& add(std::vector<PageCase>& c, std::string page, Request request, std::vector<Slot> slots,
              std::string reach) {
    PageCase p;
    p.page = std::move(page);
    p.request = std::move(request);
    p.slots = std::move(slots);
    p.reach = std::move(reach);
    c.push_back(std::move(p));
    return c.back();
}

// Each case later runs once unmarked and once per slot and marker pair, each run on its own fresh
// store. The reach texts come from the stubs and files Scene writes.
std::vector<PageCase> page_cases() {
    std::vector<PageCase> c;
    add(c, "login", {"", {{"createuser", "Create User"}}}, {S("user"), S("newuser"), S("expression")},
        "Select your username");
    // One slot keeps the "incoming/" prefix so the value still names something inside a directory.
    // The other slot is bare.
    add(c, "download", {"", with_bob({{"download", "incoming/1.bin"}})},
        {S("download", "incoming/", ".bin"), S("download", "", ".bin"), S("expression")}, "")
        .download = true;
    // "DECODER-RAN" is printed by Scene's decoder stub, so reaching it shows the decoder program
    // was run.
    add(c, "download decoded", {"", with_bob({{"decode", "1"}, {"download", "incoming/1.bin"}})},
        {S("download", "incoming/", ".bin"), S("download", "", ".bin"), S("decode")}, "DECODER-RAN")
        .download = true;
    {
        PageCase& p = add(c, "guest download", {"", {{"download", "incoming/1.bin"}}},
                          {S("download", "incoming/", ".bin")}, "");
        p.guest = p.download = true;
        p.config = {"guest download = yes"};
    }
    add(c, "sysaudit", {"", with_bob({{"sysaudit", "View System Log"}})}, {S("sysaudit"), S("expression")},
        "System audit trail");
    // The markers go into the environment. The later sysaudit page shows whatever was logged from
    // them.
    add(c, "connection log", {"", with_bob({{"enter", "enter"}})}, {S("env:REMOTE_HOST"), S("env:REMOTE_ADDR")},
        "To view messages")
        .then = {{"", with_bob({{"sysaudit", "1"}})}};
    {
        // One slot for each preference key listed below. The variables are committed in one
        // request.
        PageCase& p = add(c, "preferences", {"", with_bob({{"preferences", "1"}, {"commit", "Commit"}})}, {},
                          "Editing preferences for bob");
        for (const char* key : {"signature", "email", "fullname", "notesx", "notesy", "mailx", "maily", "textfont",
                                "editfont", "messagespscreen", "dircols", "gzipencoding", "noteslines",
                                "maxmessagesize", "bgcolour", "textcolour", "linkcolour", "vlinkcolour",
                                "alinkcolour"})
            p.slots.push_back(S(key));
        // What was committed shows on every later page of the user.
        p.then = {{"", kBob}, {"/incoming", with_bob({{"id", "1"}})}, {"/incoming", with_bob({{"compose", "1"}})}};
    }
    add(c, "findid", {"", with_bob({{"findid", "1"}})}, {S("findid"), S("expression")}, "Viewing");
    // Without a user variable, the login page must appear even though lookup variables are sent.
    add(c, "login keeps lookups", {"", {{"findid", "1"}, {"report", "1"}}}, {S("findid"), S("report")},
        "Select your username");
    add(c, "report", {"", {{"report", "1"}}}, {S("report"), S("expression")}, "Up to top level").guest = true;
    // Scene's mailer stub keeps each mail in its own file, which store_problems checks for an
    // added header.
    add(c, "send",
        {"/incoming", with_bob({{"send", "Send"},
                                {"id", "1"},
                                {"from", "Bob <tracker@example.org>"},
                                {"to", "alice@example.com"},
                                {"subject", "Re: crash on start (PR#1)"},
                                {"body", "Thanks again.\n"},
                                {"addsignature", "1"}})},
        {S("id"), S("from"), S("to"), S("cc"), S("bcc"), S("subject"), S("body"), S("signature")},
        "Mail sent successfully");
    add(c, "compose", {"/incoming", with_bob({{"compose", "1"}})},
        {S("compose"), S("followup"), S("subject"), S("to"), S("from"), S("cc"), S("bcc"), S("body"), S("faq"),
         S("numquotelines"), S("expression")},
        "Replying to incoming/1");
    add(c, "compose quote", {"/incoming", with_bob({{"compose", "1"}, {"doquote", "Quote"}, {"followup", "1"}})},
        {S("followup"), S("numquotelines")}, "Still broken");
    add(c, "compose create FAQ",
        {"/incoming", with_bob({{"compose", "1"}, {"createfaq", "Create"}, {"newfaq", "newone"}, {"body", "x"}})},
        {S("newfaq"), S("body")}, "Replying to incoming/1")
        .then = {{"/incoming", with_bob({{"compose", "1"}})}, {"", with_bob({{"sysaudit", "1"}})}};
    add(c, "compose load FAQ", {"/incoming", with_bob({{"compose", "1"}, {"loadfaq", "Load"}, {"faq", "thanks"}})},
        {S("faq")}, "Thank you for the report");
    add(c, "compose save FAQ",
        {"/incoming", with_bob({{"compose", "1"}, {"savefaq", "Save"}, {"faq", "thanks"}, {"body", "x"}})},
        {S("faq"), S("body")}, "Replying to incoming/1")
        .then = {{"/incoming", with_bob({{"compose", "1"}, {"loadfaq", "Load"}, {"faq", "thanks"}})},
                 {"", with_bob({{"sysaudit", "1"}})}};
    // "moveto.{}" carries the marker in the variable's name, not its value.
    add(c, "msg_change",
        {"/incoming", with_bob({{"msg_change", "Submit Changes"},
                                {"changeid", "1"},
                                {"notes", "a note"},
                                {"private", "0"},
                                {"msg_notification", "carol@example.com"}})},
        {S("changeid"), S("notes"), S("private"), S("msg_notification"), S("moveto.1"), S("moveto.{}"),
         S("dir_notification")},
        // the message view again, or the directory page when the number is not one
        "Submit Changes")
        .then = {{"/incoming", with_bob({{"id", "1"}})}, {"/incoming", kBob}, {"", kBob}};
    add(c, "dir_change", {"/incoming", with_bob({{"dir_change", "Submit Changes"}})},
        {S("dir_notification"), S("moveto.2"), S("moveto.{}")}, "incoming has")
        .then = {{"/incoming", kBob}, {"", with_bob({{"sysaudit", "1"}})}};
    add(c, "audit", {"/incoming", with_bob({{"audit", "View Audit Trail"}, {"auditid", "1"}})}, {S("auditid")},
        "Audit trail of incoming/1");
    // "AUTOPATCH-RAN" comes from the stub. command_problems expects two arguments per autopatch
    // call.
    add(c, "autopatch",
        {"/incoming", with_bob({{"autopatch", "Test Patch"}, {"auditid", "1"}, {"sources", "tree1"}})},
        {S("auditid"), S("sources")}, "AUTOPATCH-RAN");
    // The second slot makes the value start like a followup's name, "1.followup.".
    add(c, "decodeview", {"/incoming", with_bob({{"decodeview", "1"}})},
        {S("decodeview"), S("decodeview", "1.followup.")}, "DECODER-RAN");
    add(c, "resend", {"/incoming", with_bob({{"resend", "1.reply.1"}, {"id", "1"}})},
        {S("resend"), S("resend", "1.reply."), S("id")}, "Mail resent successfully");
    // The PATH_INFO slot replaces the whole path with "/" plus the marker.
    add(c, "message view", {"/incoming", with_bob({{"id", "1"}})},
        {S("id"), S("PATH_INFO", "/"), S("fullheaders"), S("expression"), S("textfont"), S("fullmessage"),
         S("maxmessagesize")},
        "Viewing");
    add(c, "directory page", {"/incoming", kBob},
        {S("PATH_INFO", "/"), S("PATH_INFO", "/incoming/"), S("expression"), S("page"), S("selectid"),
         S("casesensitive"), S("messagetype"), S("messagespscreen"), S("noteslines")},
        "incoming has");
    // "@BIN@" becomes Scene's stub directory, so the search program is the logging stub.
    add(c, "directory page, search program", {"/incoming", with_bob({{"expression", "crash"}})}, {S("expression")},
        "match search criterion")
        .config = {"search program = @BIN@/search"};
    // "REPORTFORM" is the comment Scene writes into reportform.html.
    add(c, "newbug", {"", with_bob({{"newbug", "1"}})}, {S("newbug"), S("expression")}, "REPORTFORM");
    // "opt_{}" puts the marker into the name of an opt_ variable.
    add(c, "sendbugreport",
        {"", with_bob({{"sendbugreport", "Submit"},
                       {"from", "alice@example.com"},
                       {"subject", "it breaks"},
                       {"body", "steps\n"},
                       {"private", "0"},
                       {"opt_Version", "2.1"}})},
        {S("from"), S("subject"), S("body"), S("private"), S("opt_Version"), S("opt_{}"), S("env:REMOTE_HOST")},
        "Submission successful");
    add(c, "main page", {"", kBob},
        {S("expression"), S("user"), S("dircols"), S("bgcolour"), S("textcolour"), S("textfont"),
         S("messagetype")},
        "To view messages");
    add(c, "create directory", {"", with_bob({{"createdir", "Create"}, {"newdir", "fresh"}})}, {S("newdir")},
        "To view messages")
        .then = {{"", kBob}, {"/incoming", with_bob({{"id", "1"}})}, {"/incoming", kBob}};
    // No variables at all; only guest access reaches the page.
    add(c, "guest main page", {"", {}}, {S("user"), S("expression")}, "To view messages").guest = true;
    return c;
}

// ---- encoding

std::string url_encode(const std::string& s) {
    // Every byte other than letters, digits, '.', '-' and '_' becomes %XX in upper-case hex, space
    // included (never '+'). For example '\r' (13) becomes "%0D" and NUL becomes "%00", so the
    // program's decoder, not the encoder, restores the raw bytes.
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : s) {
        if (std::isalnum(ch) || ch == '.' || ch == '-' || ch == '_') {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
    }
    return out;
}

// Names are encoded too, so a marker carried in a "{}" name survives intact.
std::string form_body(const Vars& vars) {
    std::string body;
    for (const auto& [n, v] : vars) {
        if (!body.empty()) body += '&';
        body += url_encode(n) + "=" + url_encode(v);
    }
    return body;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that contains from is not
    // replaced again. from must not be empty, or the loop never ends.
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
    return s;
}

// Printable excerpt of text around position at, for reports.
std::string excerpt(const std::string& text, size_t at) {
    // A window of at most 140 characters that starts up to 60 before at. With at = 100, characters
    // 40 to 179 are shown. Control and non-ASCII bytes become '?', so NULs and CRs cannot garble a
    // report. at must not exceed text's size.
    size_t from = at > 60 ? at - 60 : 0;
    std::string s = text.substr(from, 140);
    std::string out;
    for (unsigned char ch : s) {
        if (ch == '\n') out += "\\n";
        else if (ch == '\r') out += "\\r";
        else if (ch < 32 || ch > 126) out += '?';
        else out += static_cast<char>(ch);
    }
    return "..." + out + "...";
}

// ---- the HTML check

std::string lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// The whitespace characters of HTML tokenizing.
bool html_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f'; }

// Walks the page as a browser tokenizes it (text, tags with quoted and
// unquoted attribute values, raw text inside textarea and title) and reports
// every tag or attribute that the pages never print: those can only come
// from input that escaped its place.
std::vector<std::string> html_problems(const std::string& html) {
    // Tag names the pages print. Any other name, opening or closing, is a problem.
    static const std::set<std::string> tags = {
        "html", "head", "title", "body", "a", "br", "p", "b", "pre", "font", "form", "input", "select",
        "option", "textarea", "table", "tr", "td", "th", "hr", "h1", "h2", "h3", "i", "em", "tt", "center", "div",
        "span", "ul", "li", "img", "small", "big", "u", "code", "strong", "meta", "label", "details", "summary"};
    // Attribute names the pages print; they are checked only in opening tags.
    static const std::set<std::string> attributes = {
        "name", "value", "type", "size", "href", "action", "method", "rows", "cols", "wrap", "border", "width",
        "bgcolor", "color", "valign", "background", "text", "link", "vlink", "alink", "checked", "selected",
        "face", "align", "src", "alt", "height", "colspan", "cellpadding", "cellspacing", "maxlength",
        "http-equiv", "content", "accept-charset", "for", "id", "class", "min"};
    std::vector<std::string> out;
    const size_t n = html.size();
    size_t i = 0;
    // Scanning stops once five or more problems are collected, which keeps reports short.
    while (i < n && out.size() < 5) {
        // Text between tags is skipped a byte at a time. Entities are not decoded, so
        // "&lt;script&gt;" stays text.
        if (html[i] != '<') {
            ++i;
            continue;
        }
        // A whole comment is skipped, like the REPORTFORM marker. An unterminated one would hide
        // the rest of the page, so it is reported.
        if (html.compare(i, 4, "<!--") == 0) {
            size_t e = html.find("-->", i + 4);
            if (e == std::string::npos) {
                out.push_back("unterminated comment " + excerpt(html, i));
                break;
            }
            i = e + 3;
            continue;
        }
        size_t j = i + 1;
        bool closing = j < n && html[j] == '/';
        if (closing) ++j;
        // Declarations such as "<!DOCTYPE ...>" are skipped to the next '>'.
        if (!closing && j < n && html[j] == '!') {
            size_t e = html.find('>', j);
            i = e == std::string::npos ? n : e + 1;
            continue;
        }
        if (j >= n || !std::isalpha(static_cast<unsigned char>(html[j]))) {
            ++i;  // a '<' that opens nothing is text
            continue;
        }
        // The name runs to whitespace, '>' or '/' and is lower-cased. For example "</HTML>" gives
        // a closing tag named "html".
        size_t name_start = j;
        while (j < n && !html_space(html[j]) && html[j] != '>' && html[j] != '/') ++j;
        std::string name = lower(html.substr(name_start, j - name_start));
        if (!tags.count(name)) out.push_back("tag <" + name + "> in the page " + excerpt(html, i));
        bool ended = false;
        while (j < n) {
            while (j < n && (html_space(html[j]) || html[j] == '/')) ++j;
            if (j >= n) break;
            if (html[j] == '>') {
                ++j;
                ended = true;
                break;
            }
            size_t a = j++;  // the first character belongs to the name, even '=' or a quote
            while (j < n && !html_space(html[j]) && html[j] != '>' && html[j] != '=' && html[j] != '/') ++j;
            std::string attribute = lower(html.substr(a, j - a));
            if (!closing && !attributes.count(attribute))
                out.push_back("attribute '" + attribute + "' in <" + name + "> " + excerpt(html, a));
            // k looks past spaces for '='. j moves only if one is found, so a bare attribute such
            // as "checked" leaves j at the next name.
            size_t k = j;
            while (k < n && html_space(html[k])) ++k;
            if (k < n && html[k] == '=') {
                j = k + 1;
                while (j < n && html_space(html[j])) ++j;
                // A quoted value ends only at the same quote character. In an unquoted value such
                // as moveto.'onx=' the quotes are plain characters, and nothing is reported.
                if (j < n && (html[j] == '"' || html[j] == '\'')) {
                    size_t e = html.find(html[j], j + 1);
                    // The quoted value runs off the end of the page, so "unterminated tag" is
                    // reported as well and the scan stops.
                    if (e == std::string::npos) {
                        out.push_back("unterminated attribute value " + excerpt(html, j));
                        j = n;
                        break;
                    }
                    j = e + 1;
                } else {
                    while (j < n && !html_space(html[j]) && html[j] != '>') ++j;
                }
            }
        }
        if (!ended) {
            out.push_back("unterminated tag " + excerpt(html, i));
            break;
        }
        // Text inside textarea and title is raw, so markup there is not a tag. The scan jumps to
        // the first "</name", in any case, and the next pass reads it as the closing tag. A marker
        // that closes the element early exposes the markup that follows.
        if (!closing && (name == "textarea" || name == "title")) {
            size_t e = lower(html.substr(j)).find("</" + name);
            if (e == std::string::npos) {
                out.push_back("unterminated <" + name + "> " + excerpt(html, j));
                break;
            }
            j += e;
        }
        i = j;
    }
    return out;
}

// ---- one fresh store per run

struct Scene {
    Tracker t;
    // Directories under the root for the stub programs, their argument logs, and the captured
    // mail.
    std::string bin, logs, mail;
    // Taken at the end of the constructor, so the files seeded here are not counted as new.
    std::set<std::string> outside_before;

    explicit Scene(const std::vector<std::string>& extra) {
        bin = t.root / "bin";
        logs = t.root / "logs";
        mail = t.root / "mail";
        make_dir(bin);
        make_dir(logs);
        make_dir(mail);
        // The store's owner (another uid when the tests run as root) writes here.
        chmod(logs.c_str(), 0777);
        chmod(mail.c_str(), 0777);
        // Its content is the sentinel, so any response that shows this file fails
        // response_problems.
        write_file(t.root / "secret.txt", kSentinel + "\n");
        // Each program logs its arguments NUL-separated after a CALL record,
        // so an argument that holds line ends is still seen whole.
        auto logger = [&](const std::string& name, const std::string& output) {
            std::string path = bin + "/" + name;
            // The script appends "CALL\0", then each argument followed by '\0', to its log, and
            // then runs its output lines.
            write_file(path, "#!/bin/sh\nlog=" + logs + "/" + name + ".log\nprintf 'CALL\\0' >> \"$log\"\n"
                             "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$log\"; done\n" + output);
            chmod(path.c_str(), 0755);
        };
        logger("autopatch", "echo AUTOPATCH-RAN\n");
        logger("decoder", "echo DECODER-RAN\n");
        logger("search", "echo 1\n");
        // One file per mail, so each header block can be judged alone.
        write_file(bin + "/mailer", "#!/bin/sh\ncat > \"$(mktemp " + mail + "/m.XXXXXX)\"\n");
        chmod((bin + "/mailer").c_str(), 0755);

        // Any configured line that starts with "mailer" is pointed at the capturing stub.
        for (auto& line : t.config_lines)
            if (line.rfind("mailer", 0) == 0) line = "mailer = " + bin + "/mailer";
        t.config_lines.push_back("autopatch = " + bin + "/autopatch");
        t.config_lines.push_back("decoder = " + bin + "/decoder");
        t.config_lines.push_back("reply strings = tracker");
        for (const auto& l : extra) t.config_lines.push_back(replace_all(l, "@BIN@", bin));
        // Written only after the extra lines, so they are part of the configuration.
        t.write_config();

        // The seeded store supplies the reach texts: a FAQ named thanks, the source tree tree1,
        // message 1 with a reply, followup, notes and audit line, and a PRIVATE message 2. Audit
        // lines are date, tab, user, tab, event, the form store_problems demands.
        t.put("users", "bob\n");
        t.put("bob.prefs", "fullname=Bob&");
        t.put("system.audit", "Mon Jan  1 10:00:00 2024\tbob\tcreated directory incoming\n");
        t.put("reportform.html", "<!-- REPORTFORM -->\n<input type=text name=subject>\n");
        t.put(".faq/thanks", "Thank you for the report.\n");
        t.mkdir(".sources/tree1");
        t.mkdir("other");
        t.put(".nextid", "3");
        t.put("incoming/1",
              "From: Alice Example <alice@example.com>\nTo: tracker@example.org\nSubject: crash on start\n"
              "Date: Mon, 1 Jan 2024 10:00:00 +0000\n\nThe program crashes. See http://example.com/x?a=1&b=2.\n");
        t.put("incoming/1.reply.1",
              "From: Bob <tracker@example.org>\nTo: alice@example.com\nSubject: Re: crash on start (PR#1)\n"
              "Date: Mon Jan  1 11:00:00 2024\n\nThanks.\n");
        t.put("incoming/1.followup.1",
              "From: alice@example.com\nSubject: Re: crash on start (PR#1)\n\nStill broken.\n");
        t.put("incoming/1.notes", "first note\n");
        t.put("incoming/1.notify", "carol@example.com");
        t.put("incoming/1.audit", "Mon Jan  1 11:00:00 2024\tbob\tsent reply 1\n");
        t.put("incoming/2", "From: dan@example.com\nSubject: PRIVATE: keys\n\nsecret stuff\n");
        // The snapshot is taken after all seeding, so only the request runs can add to the
        // difference.
        outside_before = outside_files();
    }

    // Every path below the tracker's root outside the store and the logs.
    std::set<std::string> outside_files() const {
        std::set<std::string> out;
        walk_tree(t.root.path, [&](const std::string& p) {
            // Paths are compared by prefix. The bin directory is not excluded, so files created
            // there count as outside.
            if (p.rfind(t.base, 0) == 0 || p.rfind(logs, 0) == 0 || p.rfind(mail, 0) == 0) return;
            out.insert(p);
        });
        return out;
    }

};

// ---- the checks of one response

std::vector<std::string> response_problems(const RunResult& r, bool download) {
    std::vector<std::string> out;
    if (r.status != 0) out.push_back("exit status " + std::to_string(r.status));
    if (!r.err.empty()) out.push_back("standard error: " + excerpt(r.err, 0));
    // The header ends at the first blank line. A CR LF marker that adds "Injected: 1" to it makes
    // the exact header comparison below fail.
    size_t end = r.out.find("\n\n");
    if (end == std::string::npos) {
        out.push_back("no CGI header " + excerpt(r.out, 0));
        return out;
    }
    std::string header = without_security_headers(r.out.substr(0, end));
    std::string body = r.out.substr(end + 2);
    // Both header strings must match byte for byte, including the case of "type".
    bool octet = header == "Content-Type: application/octet-stream";
    if (header != "Content-type: text/html; charset=UTF-8" && !(download && octet))
        out.push_back("CGI header is not the page's own: " + excerpt(header, 0));
    // The whole output is searched, headers and download bodies included.
    if (r.out.find(kSentinel) != std::string::npos) out.push_back("a file outside the store is shown");
    if (r.out.find("root:x:0:0") != std::string::npos) out.push_back("/etc/passwd is shown");
    // A download's body is the raw message, so the HTML checks do not apply.
    if (octet) return out;
    // A page cut off before its final "</HTML>\n" is reported.
    if (body.size() < 8 || body.compare(body.size() - 8, 8, "</HTML>\n") != 0)
        out.push_back("page does not end with </HTML> " + excerpt(body, body.size() > 80 ? body.size() - 80 : 0));
    for (auto& p : html_problems(body)) out.push_back(p);
    return out;
}

// Programs: each call's argument count, and every argument that holds a
// piece of the marker holds the whole of it.
std::vector<std::string> command_problems(const Scene& s, const Marker* m) {
    // Expected argument count per call of each stub. A stub that was never called has no log and
    // is skipped.
    static const std::map<std::string, size_t> argc = {{"autopatch", 2}, {"decoder", 1}, {"search", 1}};
    std::vector<std::string> out;
    for (const auto& [name, count] : argc) {
        auto log = read_file(s.logs + "/" + name + ".log");
        if (!log) continue;
        std::vector<std::vector<std::string>> calls;
        size_t p = 0;
        // Fields are split at NULs, and "CALL" opens a new call. Since every field ends with '\0',
        // the last search lands on the final byte, so no empty field is added.
        while (p < log->size()) {
            size_t e = log->find('\0', p);
            if (e == std::string::npos) e = log->size();
            std::string field = log->substr(p, e - p);
            p = e + 1;
            if (field == "CALL") calls.emplace_back();
            else if (!calls.empty()) calls.back().push_back(field);
        }
        for (const auto& call : calls) {
            if (call.size() != count)
                out.push_back(name + " received " + std::to_string(call.size()) + " arguments instead of " +
                              std::to_string(count));
            // The unmarked run checks only the counts.
            if (!m) continue;
            std::string whole = unsplit_segment(*m);
            // An argument cannot hold a NUL, so the NUL-free segment is the most a program can
            // receive. With the shell marker, an argument "touch MARKERFILE" has the core but not
            // the whole value, so it is reported as split.
            for (const auto& arg : call)
                if (arg.find(m->core) != std::string::npos && arg.find(whole) == std::string::npos)
                    out.push_back(name + " received a piece of the marker: " + excerpt(arg, 0));
        }
    }
    return out;
}

std::vector<std::string> store_problems(const Scene& s) {
    std::vector<std::string> out;
    walk_tree(s.t.root.path, [&](const std::string& p) {
        // Searched under the whole root, bin and logs included.
        if (p.size() >= 11 && p.compare(p.size() - 11, 11, "/MARKERFILE") == 0)
            out.push_back("a shell marker ran: " + p);
    });
    for (const auto& p : s.outside_files())
        if (!s.outside_before.count(p)) out.push_back("file created outside the store: " + p);
    // Outgoing mail: a request value must never add a header line.
    walk_tree(s.mail, [&](const std::string& p) {
        std::string text = read_file(p).value_or("");
        std::string head = text.substr(0, text.find("\n\n"));
        if (head.rfind("Injected:", 0) == 0 || head.find("\nInjected:") != std::string::npos)
            out.push_back("mail header gained a line: " + excerpt(head, head.find("Injected:")));
    });
    // Audit trails: one line per event, date, tab, user, tab, event.
    walk_tree(s.t.base, [&](const std::string& p) {
        if (p.size() < 6 || p.compare(p.size() - 6, 6, ".audit") != 0) return;
        std::string text = read_file(p).value_or("");
        size_t start = 0;
        while (start < text.size()) {
            size_t e = text.find('\n', start);
            std::string line = text.substr(start, e == std::string::npos ? std::string::npos : e - start);
            size_t tab1 = line.find('\t');
            if (tab1 == std::string::npos || tab1 == 0 || line.find('\t', tab1 + 1) == std::string::npos) {
                out.push_back("forged audit line in " + p.substr(s.t.base.size()) + ": " + excerpt(line, 0));
                break;
            }
            if (e == std::string::npos) break;
            start = e + 1;
        }
    });
    return out;
}

// The marked variable goes ahead of the base variables, which are always sent. For a "{}" name,
// the value is "other" and the prefix and suffix are unused. An "env:" slot sets the variable
// named after the colon, e.g. REMOTE_HOST.
CgiRequest cgi_request(const Request& base, bool guest, const Slot* slot, const Marker* m) {
    CgiRequest r;
    r.guest = guest;
    r.path_info = base.path;
    Vars vars;
    if (slot && m) {
        std::string value = slot->prefix + m->value + slot->suffix;
        if (slot->name == "PATH_INFO") {
            r.path_info = value;
        } else if (slot->name.rfind("env:", 0) == 0) {
            r.extra_env[slot->name.substr(4)] = value;
        } else if (slot->name.find("{}") != std::string::npos) {
            vars.push_back({replace_all(slot->name, "{}", m->value), "other"});
        } else {
            vars.push_back({slot->name, value});  // first occurrence wins over the base value
        }
    }
    vars.insert(vars.end(), base.vars.begin(), base.vars.end());
    r.body = form_body(vars);
    return r;
}

// Only the prefix is shown, e.g. "download (incoming/...)" next to plain "download".
std::string slot_label(const Slot& s) { return s.prefix.empty() ? s.name : s.name + " (" + s.prefix + "...)"; }

// Runs the page with one slot holding one marker (or neither, for the
// baseline) on a fresh store, then the follow-up pages; returns the
// problems found, each labelled.
std::vector<std::string> scan(const PageCase& pc, const Slot* slot, const Marker* m) {
    // A fresh store per run keeps input stored by one run from showing up in another.
    Scene s(pc.config);
    std::vector<std::string> problems;
    RunResult first = s.t.web(cgi_request(pc.request, pc.guest, slot, m));
    for (auto& p : response_problems(first, pc.download)) problems.push_back(p);
    if (!m) {
        std::string body = page_body(first.out);
        if (pc.download && pc.reach.empty()) {
            if (body != s.t.get("incoming/1")) problems.push_back("the download is not message 1");
        } else if (body.find(pc.reach) == std::string::npos) {
            problems.push_back("the page was not reached: no \"" + pc.reach + "\" in " + excerpt(body, 0));
        }
    }
    // Later requests run even if the first failed. They pass false for download, so an
    // octet-stream answer there is reported.
    for (const auto& next : pc.then) {
        RunResult r = s.t.web(cgi_request(next, pc.guest, nullptr, nullptr));
        for (auto& p : response_problems(r, false)) problems.push_back("later page " + next.path + ": " + p);
    }
    // Programs and files are checked after every request, so effects of the later pages count too.
    for (auto& p : command_problems(s, m)) problems.push_back(p);
    for (auto& p : store_problems(s)) problems.push_back(p);
    std::string label = "[" + pc.page + "] " + (slot ? slot_label(*slot) : std::string("no marker")) +
                        (m ? std::string(" / ") + m->label : std::string());
    for (auto& p : problems) p = label + ": " + p;
    return problems;
}

// Names the case by its page in test reports.
void PrintTo(const PageCase& pc, std::ostream* os) { *os << pc.page; }

class InjectionScan : public testing::TestWithParam<PageCase> {};

// The unmarked run comes first, so an unreachable page is reported before the marked runs.
// ADD_FAILURE does not stop the test, so every problem of every run is listed.
TEST_P(InjectionScan, NoMarkerEscapesItsPlace) {
    const PageCase& pc = GetParam();
    for (const auto& p : scan(pc, nullptr, nullptr)) ADD_FAILURE() << p;
    for (const Slot& slot : pc.slots)
        for (const Marker& m : markers())
            for (const auto& p : scan(pc, &slot, &m)) ADD_FAILURE() << p;
}

// Test names may hold only letters, digits and '_'. "directory page, search program" becomes
// "directory_page__search_program".
std::string case_name(const testing::TestParamInfo<PageCase>& info) {
    std::string name;
    for (char ch : info.param.page) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(EveryPage, InjectionScan, testing::ValuesIn(page_cases()), case_name);

// The checker itself: markup that escaped its place is seen, escaped or
// quoted markup is not.
TEST(InjectionChecker, TellsEscapedFromBroken) {
    // Escaped entities and markup inside a quoted value give no problem.
    EXPECT_TRUE(html_problems("<p>&lt;script&gt;<input value=\"&quot;><script>\"></HTML>\n").empty());
    EXPECT_TRUE(html_problems("<textarea name=n><script>x</script></textarea>").empty());
    EXPECT_TRUE(html_problems("<select name=moveto.'onx='>").empty());
    // The empty quoted value closes the tag early, so the <script> after it is seen.
    EXPECT_FALSE(html_problems("<input value=\"\"><script>x</script>\">").empty());
    EXPECT_FALSE(html_problems("<input value=''onx=''>").empty());
    EXPECT_FALSE(html_problems("<input name=a ;touch>").empty());
    // The first "</textarea" ends the raw text, so the <script> that follows is a tag.
    EXPECT_FALSE(html_problems("<textarea></textarea><script>x</script></textarea>").empty());
    // An unclosed quote yields both an unterminated value and an unterminated tag.
    EXPECT_FALSE(html_problems("<input value=\"abc>").empty());
}

}  // namespace
}  // namespace qf::test
