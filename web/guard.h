// What keeps the web program safe in a browser, kept in one place so the
// pages need not think of it: cross-site requests that would change
// anything are refused at the front door, every response tells the browser
// not to sniff, frame or leak it, downloads are always saved rather than
// shown, guests see no mail address when the operator says so, and under
// group authentication nobody is offered a name to act under but their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/names.h"

namespace qf {

// Where a request says it comes from, as the browser sent it.
struct RequestOrigin {
    std::optional<std::string> sec_fetch_site;  // Sec-Fetch-Site; nullopt when absent or empty
    std::optional<std::string> origin;          // Origin; nullopt when absent or empty
    std::string own_origin;                     // this tracker's origin; "" when the host is unknown
};

// True when a request that changes something must be refused: Sec-Fetch-Site
// is present and neither "same-origin" nor "none", or, lacking it, Origin is
// present and is not own_origin (compared without regard to case, default
// ports left out).  A request with neither header is not refused: it comes
// from a client that is not a browser, or from one too old to send them.
bool cross_site(const RequestOrigin& request);

// The request's own headers: HTTP_SEC_FETCH_SITE, HTTP_ORIGIN, and the
// origin built from HTTPS or REQUEST_SCHEME (default "http") and HTTP_HOST.
RequestOrigin request_origin();

// True when the request is a POST (any method but GET, HEAD and OPTIONS) or
// carries a variable that changes the store or sends mail.
bool request_changes_anything();

// Ends the request with status 403 and the fatal page "cross-site request
// refused" when it changes something and comes from another site.  Call it
// after the variables are loaded and before anything acts on them.
void refuse_cross_site();

// The response headers every answer carries (one CGI header line each).
void print_security_headers();

// The CGI header lines of a download, before its Content-Type: the security
// headers and "Content-Disposition: attachment" with filename (left out when
// it holds anything but letters, digits, '.', '-' and '_').  is_mail_text:
// the bytes are stored mail or text made from it, whose addresses a guest
// may not see when "guest addresses" is off, whatever its Content-Type; a
// download that is not (a decoded part) is treated by its own Content-Type:
// text has its addresses hidden, other bytes pass unchanged.
void print_attachment_headers(const std::string& filename, bool is_mail_text);

// The text with every mail address written as "<hidden>", so that
// "Name <a@b>" reads "Name <hidden>".  html: the text is HTML-escaped, and
// the brackets are "&lt;" and "&gt;".  keep: an address that stays as it is
// (the tracker's own), compared without regard to case; empty for none.
std::string hide_addresses(std::string_view text, bool html, std::string_view keep);

// The names the login page offers from the users list: all of them, or,
// under group authentication, only the authenticated account's when the
// list holds it (an empty list when it does not).  The result lives until
// the next call.
const NameList* login_names(const NameList* users);

// True for a guest request while "guest addresses" is off: every address
// must be hidden from this answer, in whatever encoding the mail used.
bool hiding_addresses();

// Bytes a guest may be given as text while addresses are hidden: as UTF-8
// (read as Windows-1252 when they are not UTF-8), with "%40" and, when
// markup, the character references of '@' and of every other character
// written out, and control bytes other than tab, line feed, carriage return
// and form feed dropped, so that hide_addresses finds every address in it.
// nullopt when the bytes are in an encoding whose addresses it could not
// find: a NUL byte or a UTF-16/UTF-32 byte order mark (wide characters), an
// escape byte (ISO 2022), or a UTF-7 run that spells an '@'.
std::optional<std::string> text_for_guests(std::string_view bytes, bool markup);

// For a guest request while "guest addresses" is off: from here on the whole
// answer is collected and, when the process ends, sent with every address
// but the tracker's own hidden: in pages and other markup as escaped text,
// in mail and other text as it stands; bytes of any other type pass
// unchanged.  Nothing happens for other requests.
void hide_addresses_from_guests();

}  // namespace qf
