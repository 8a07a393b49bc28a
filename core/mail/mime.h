// Reading mail headers as people write them, cheaply and without the MIME
// library, for the listing, the intake and every page: fields found and
// unfolded, shown with their words decoded (core/mime_words), and the test
// for whether a mail needs the MIME reader program at all.  Stored mail is
// never changed here: decoding is for showing, quoting, searching.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/charset.h"
#include "core/mail/mime_words.h"

namespace qf {

// The value of the first line anywhere in text that starts with name
// (ignoring case), as get_header finds it, ready for display: when the
// value holds encoded words or 8-bit bytes it is unfolded over its
// continuation lines and decoded (decode_header_words); otherwise it is
// get_header's value unchanged.  nullopt when get_header would give none.
std::optional<std::string> get_display_header(std::string_view text, std::string_view name);

// The header block's field (unfolded, ignoring case, CR dropped), or
// nullopt.  Only the lines before the first empty line are headers here.
std::optional<std::string> mime_header_field(std::string_view text, std::string_view name);

// The Subject of a mail, unfolded and decoded: for the report tag, which
// a client may have folded or encoded.  Words in a charset not converted
// here give their bytes, so that an ASCII tag in them is still found.
// nullopt without a Subject.
std::optional<std::string> decoded_subject(std::string_view text);

// The mail with every CR LF line end as a plain LF, for the intake's
// reading of a mail that arrived with network line ends.
std::string without_crlf(std::string_view text);

// True when showing the mail as stored would show encoding rather than
// text: CR LF line ends, encoded words in the headers, a Content-Type
// other than text/plain in US-ASCII or UTF-8, a transfer encoding other
// than 7bit, 8bit or binary, or 8-bit bytes that are not UTF-8.  Cheap: a
// scan of the headers and one UTF-8 check; false for plain ASCII mail.
bool needs_mime_decoding(std::string_view text);

}  // namespace qf

// The bridge to the MIME reader program, for the programs that show mail.
#include "core/mail/mime_bridge.h"
