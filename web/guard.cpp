// The browser-facing protections of the web program: the cross-site check
// of the request's front door, the security headers of every answer, the
// attachment headers of downloads, hiding mail addresses from guests, and
// the login list that offers an authenticated account only its own name.
// Trusts the web server's CGI variables for what the browser sent; trusts
// nothing the browser sent beyond what it says of where the request comes
// from.  Needs no token and keeps no state: a browser that sends neither
// Sec-Fetch-Site nor Origin is let through, as is every client that is not a
// browser, because such requests carry no credentials a page could abuse.
#include "web/guard.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/base/charset.h"
#include "core/base/config.h"
#include "core/base/request.h"
#include "core/base/text.h"
#include "core/mail/mime_words.h"
#include "core/store/store.h"
#include "web/web.h"

namespace qf {
namespace {

// The request variables whose presence makes a page change the store or
// send mail; every name that begins with "moveto." moves a message too.
const char* const kChangingVariables[] = {
    "send",       // send a reply
    "sendmove",   // send a reply and move the message
    "resend",     // send a stored reply again
    "msg_change", // notes, privacy, notification and move of a message
    "dir_change", // notification of a directory and moves
    "createdir",  // new directory
    "createuser", // new user
    "commit",     // save preferences
    "sendbugreport",
    "savefaq",
    "createfaq",
};
constexpr std::string_view kMovePrefix = "moveto.";

std::optional<std::string> header_value(const char* name) {
    // CGI variables come from the web server, also for a set-id program.
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// Lower case, and the scheme's default port left out, so that
// "HTTP://Example.org:80" and "http://example.org" compare equal.
std::string normal_origin(std::string_view origin) {
    std::string o = lowercased(origin);
    auto drop_port = [&o](std::string_view scheme, std::string_view port) {
        if (o.compare(0, scheme.size(), scheme) == 0 && o.size() > scheme.size() + port.size() &&
            o.compare(o.size() - port.size(), port.size(), port) == 0)
            o.resize(o.size() - port.size());
    };
    drop_port("http://", ":80");
    drop_port("https://", ":443");
    return o;
}

// The characters a download's file name may hold in its header.
bool plain_file_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') return false;
    return true;
}

bool local_part_char(unsigned char c) {
    return std::isalnum(c) || c >= 0x80 || (c != '\0' && std::strchr("!#$%'*+=?^_`{|}~.-", c) != nullptr);
}

bool domain_char(unsigned char c) { return std::isalnum(c) || c >= 0x80 || c == '-' || c == '.'; }

// Numeric character references ("&#64;", "&#x40;") and the named ones of
// '@' and '.' written out; every other text stays.
std::string without_character_references(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '&') {
            size_t semi = text.find(';', i);
            if (semi != std::string_view::npos && semi - i <= 12) {
                std::string_view ref = text.substr(i + 1, semi - i - 1);
                std::string written;
                if (ref == "commat") {
                    written = "@";
                } else if (ref == "period") {
                    written = ".";
                } else if (ref.size() > 1 && ref[0] == '#') {
                    bool hex = ref[1] == 'x' || ref[1] == 'X';
                    std::string digits(ref.substr(hex ? 2 : 1));
                    char* end = nullptr;
                    unsigned long cp = digits.empty() ? 0 : std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
                    if (end && *end == '\0' && cp <= 0x10FFFF) append_code_point(written, static_cast<unsigned>(cp));
                }
                if (!written.empty()) {
                    out += written;
                    i = semi;
                    continue;
                }
            }
        }
        out += text[i];
    }
    return out;
}

// True when a UTF-7 run ("+" base64 "-") in text spells an '@' or a
// full-width one: an address a reader's UTF-7 decoder would show.
bool utf7_hides_at(std::string_view text) {
    const auto value = base64_value;
    for (size_t plus = text.find('+'); plus != std::string_view::npos; plus = text.find('+', plus + 1)) {
        unsigned long bits = 0;
        int count = 0;
        for (size_t i = plus + 1; i < text.size() && value(text[i]) >= 0; ++i) {
            bits = ((bits << 6) | static_cast<unsigned long>(value(text[i]))) & 0xFFFFFF;
            count += 6;
            if (count >= 16) {
                count -= 16;
                unsigned long unit = (bits >> count) & 0xFFFF;
                if (unit == 0x40 || unit == 0xFF20) return true;
            }
        }
    }
    return false;
}

// ---- the guests' filter

bool filtering = false;   // a guest's answer is being collected
bool mail_text = false;   // the answer is a download of mail text
FILE* real_stdout = nullptr;
char* collected = nullptr;
size_t collected_size = 0;

enum class Hiding { Html, Text, None };

// How an answer's addresses are hidden, by its CGI header: markup (pages,
// feeds) as escaped text, mail and other text as it stands; other bytes (a
// decoded picture) are not touched, so they reach the reader intact.
Hiding hiding_for(std::string_view header) {
    std::string h = lowercased(header);
    size_t p = h.find("content-type:");
    std::string type;
    if (p != std::string::npos) {
        p += 13;
        while (p < h.size() && h[p] == ' ') ++p;
        type = h.substr(p, h.find('\n', p) - p);
    }
    if (type.compare(0, 9, "text/html") == 0 || type.find("xml") != std::string::npos) return Hiding::Html;
    if (mail_text || type.compare(0, 5, "text/") == 0) return Hiding::Text;
    return Hiding::None;
}

// Sends what was collected: the CGI header as it is, the rest with its
// addresses hidden as the answer's kind asks.
void send_collected() {
    if (!real_stdout) return;
    FILE* memory = stdout;
    stdout = real_stdout;
    real_stdout = nullptr;
    std::fclose(memory);
    std::string_view all(collected ? collected : "", collected_size);
    size_t end = all.find("\n\n");
    size_t body = end == std::string_view::npos ? 0 : end + 2;
    std::fwrite(all.data(), 1, body, stdout);
    Hiding hiding = hiding_for(all.substr(0, body));
    if (hiding == Hiding::None) {
        std::fwrite(all.data() + body, 1, all.size() - body, stdout);
    } else {
        std::string keep = extract_address(or_empty(cfg_from_address()));
        std::string shown = hide_addresses(all.substr(body), hiding == Hiding::Html, keep);
        std::fwrite(shown.data(), 1, shown.size(), stdout);
    }
    std::fflush(stdout);
    std::free(collected);
    collected = nullptr;
}

}  // namespace

bool cross_site(const RequestOrigin& request) {
    if (request.sec_fetch_site) return *request.sec_fetch_site != "same-origin" && *request.sec_fetch_site != "none";
    if (request.origin)
        return request.own_origin.empty() || normal_origin(*request.origin) != normal_origin(request.own_origin);
    return false;
}

RequestOrigin request_origin() {
    RequestOrigin r;
    r.sec_fetch_site = header_value("HTTP_SEC_FETCH_SITE");
    r.origin = header_value("HTTP_ORIGIN");
    std::string scheme = "http";
    auto https = header_value("HTTPS");
    auto request_scheme = header_value("REQUEST_SCHEME");
    if (https && (equals_ignore_case(*https, "on") || *https == "1"))
        scheme = "https";
    else if (request_scheme)
        scheme = lowercased(*request_scheme);
    if (auto host = header_value("HTTP_HOST")) r.own_origin = scheme + "://" + *host;
    return r;
}

bool request_changes_anything() {
    auto method = header_value("REQUEST_METHOD");
    if (method && !equals_ignore_case(*method, "GET") && !equals_ignore_case(*method, "HEAD") &&
        !equals_ignore_case(*method, "OPTIONS"))
        return true;
    for (const char* name : kChangingVariables)
        if (carries(name)) return true;
    int count = cgi_var_count();
    for (int i = 0; i < count; ++i) {
        std::string name;
        if (cgi_var_at(i, &name) && name.compare(0, kMovePrefix.size(), kMovePrefix) == 0) return true;
    }
    return false;
}

void refuse_cross_site() {
    if (!request_changes_anything() || !cross_site(request_origin())) return;
    // Nothing has been printed yet: the refusal can carry its own status.
    if (!page_begun()) std::printf("Status: 403 Forbidden\n");
    fatal_error("cross-site request refused");
}

void print_security_headers() {
    std::printf("X-Content-Type-Options: nosniff\n");
    std::printf("Referrer-Policy: same-origin\n");
    std::printf("X-Frame-Options: DENY\n");
    // The pages run no script; site files may style with inline CSS.
    std::printf(
        "Content-Security-Policy: default-src 'self'; script-src 'none'; object-src 'none'; "
        "style-src 'self' 'unsafe-inline'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'\n");
}

void print_attachment_headers(const std::string& filename, bool is_mail_text) {
    if (filtering) mail_text = is_mail_text;
    print_security_headers();
    if (plain_file_name(filename))
        std::printf("Content-Disposition: attachment; filename=\"%s\"\n", filename.c_str());
    else
        std::printf("Content-Disposition: attachment\n");
}

std::string hide_addresses(std::string_view text, bool html, std::string_view keep) {
    const std::string_view open = html ? "&lt;" : "<";
    const std::string_view close = html ? "&gt;" : ">";
    std::string out;
    size_t copied = 0;  // text before this offset is in out
    for (size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
        size_t start = at;
        while (start > copied && local_part_char(static_cast<unsigned char>(text[start - 1]))) --start;
        while (start < at && text[start] == '.') ++start;
        size_t end = at + 1;
        while (end < text.size() && domain_char(static_cast<unsigned char>(text[end]))) ++end;
        while (end > at + 1 && (text[end - 1] == '.' || text[end - 1] == '-')) --end;
        if (start == at || end == at + 1) continue;
        std::string_view address = text.substr(start, end - start);
        if (!keep.empty() && equals_ignore_case(address, keep)) continue;
        if (out.empty()) out.reserve(text.size());
        out.append(text.substr(copied, start - copied));
        bool bracketed = start >= open.size() && text.substr(start - open.size(), open.size()) == open &&
                         text.substr(end, close.size()) == close;
        if (bracketed) {
            out += "hidden";
        } else {
            out.append(open);
            out += "hidden";
            out.append(close);
        }
        copied = end;
        at = end - 1;
    }
    if (copied == 0) return std::string(text);
    out.append(text.substr(copied));
    return out;
}

const NameList* login_names(const NameList* users) {
    if (guest_mode || !cfg_group_authentication()) return users;
    static NameList own;
    own.clear();
    const char* account = std::getenv("REMOTE_USER");
    if (account && valid_user(account) && name_in_list(users, account)) own.push_back(account);
    return &own;
}

bool hiding_addresses() { return guest_mode && !cfg_guest_addresses(); }

std::optional<std::string> text_for_guests(std::string_view bytes, bool markup) {
    for (std::string_view bom : {std::string_view("\xFE\xFF"), std::string_view("\xFF\xFE")})
        if (bytes.substr(0, 2) == bom) return std::nullopt;
    std::string text = text_to_utf8(bytes);
    if (markup) text = without_character_references(text);
    if (text.find('\0') != std::string::npos || text.find('\x1B') != std::string::npos || utf7_hides_at(text))
        return std::nullopt;
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') || c == 0x7F) continue;
        if (c == '%' && text.compare(i, 3, "%40") == 0) {
            out += '@';
            i += 2;
            continue;
        }
        out += static_cast<char>(c);
    }
    return out;
}

void hide_addresses_from_guests() {
    if (!guest_mode || cfg_guest_addresses() || real_stdout) return;
    std::fflush(stdout);
    FILE* memory = open_memstream(&collected, &collected_size);
    if (!memory) fatal_error("out of memory");
    // The C library lets stdout be set like any other variable: every page
    // keeps printing to stdout, and the answer leaves only at exit.
    real_stdout = stdout;
    stdout = memory;
    filtering = true;
    std::atexit(send_collected);
}

}  // namespace qf
