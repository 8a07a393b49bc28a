// Text and charsets: the one place that knows what UTF-8 is and how the
// 8-bit text of mail becomes UTF-8.  The policy for text of unknown or
// mixed charset is the same everywhere (the listing, the page, the quote,
// search, the feed and outgoing mail): every well-formed UTF-8 sequence is
// kept, and every other byte is read as Windows-1252, which is what 8-bit
// mail text without a usable label almost always is.  ASCII passes
// unchanged.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qf {

// True when every byte is below 0x80.
bool is_ascii(std::string_view text);

// The length (2 to 4) of the well-formed UTF-8 sequence that starts at pos,
// or 0 when the byte there does not start one (ASCII included).  Overlong
// forms, surrogates and code points above U+10FFFF are not well-formed.
size_t utf8_sequence_length(std::string_view text, size_t pos);

// True when text is well-formed UTF-8 (ASCII included).
bool valid_utf8(std::string_view text);

// Appends the code point as UTF-8; anything that is not a character
// (0, a surrogate, past U+10FFFF) becomes U+FFFD.
void append_code_point(std::string& out, unsigned cp);

// Bytes read as Windows-1252 (the superset of Latin-1 that mail really
// uses), as UTF-8.  The five bytes Windows-1252 leaves undefined become
// the Latin-1 control characters they name, so Latin-1 text reads right.
std::string windows1252_to_utf8(std::string_view text);

// The one policy for text of unknown or mixed charset: well-formed UTF-8
// sequences stay, every other byte is read as Windows-1252.  Valid UTF-8
// (ASCII included) comes back unchanged.
std::string text_to_utf8(std::string_view text);

// text_to_utf8 of a text that arrives in pieces: a sequence cut by a
// piece's end waits in pending for the next piece, so every byte is judged
// as in the whole text.  last: no piece follows.
std::string text_to_utf8_piece(std::string& pending, std::string_view piece, bool last);

// Bytes in the named charset (any case) as UTF-8.  Known here: UTF-8 and
// US-ASCII (read by the policy above), ISO-8859-1, Latin-1 and
// Windows-1252 (read as Windows-1252), ISO-8859-15.  Other charsets go to
// the converter a program installed (the MIME reader installs its
// library's); nullopt when none knows the charset or it fails.
std::optional<std::string> charset_to_utf8(std::string_view charset, std::string_view bytes);

// True when charset_to_utf8 converts the charset without an installed
// converter: the charsets a static program reads.
bool builtin_charset(std::string_view charset);

// A program's converter for the charsets not built in: UTF-8 text, or
// nullopt when it does not know the charset or the bytes do not convert.
using CharsetConverter = std::optional<std::string> (*)(std::string_view charset, std::string_view bytes);
void set_charset_converter(CharsetConverter converter);

}  // namespace qf
