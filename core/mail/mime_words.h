// Header words both ways: RFC 2047 encoded words as the system writes them
// into its own mail's headers, and as it reads them in received mail for
// the listing, the intake, the page and the MIME reader.  One decoder for
// every program: the static ones read the charsets core/charset knows, the
// MIME reader adds its library's through the installed converter.
#pragma once

#include <string>
#include <string_view>

namespace qf {

// One encoded word "=?charset?B?...?=" or "=?charset?Q?...?=" of the given
// bytes (encoding 'B' or 'Q'), with no regard for its length.
std::string encoded_word(std::string_view charset, char encoding, std::string_view bytes);

// Unstructured header text (a Subject) as it may stand in a header: ASCII
// text unchanged; otherwise each run of words holding non-ASCII bytes
// becomes UTF-8 encoded words ("B"), the ASCII words around them stay
// readable, and the result is folded so that no line, with a header name
// of name_length bytes before it, runs past 78 characters where a break is
// possible.  Non-ASCII text that is not UTF-8 is read by text_to_utf8.
std::string encode_header_text(std::string_view text, size_t name_length);

// An address list (From, To, CC) whose display names hold non-ASCII bytes:
// each such name becomes encoded words, the addresses stay as they are.
// ASCII text is returned unchanged.
std::string encode_address_list(std::string_view text);

// What a decoder does with a well-formed word in a charset nobody here
// converts: keep it as written (for showing), or take its bytes by the
// text policy (for finding an ASCII report tag inside it).
enum class UnknownCharset { keep_word, take_bytes };

// A header value (unfolded) for display: encoded words (B and Q; RFC 2231
// language tags allowed) decoded, white space between two encoded words
// dropped, control characters from decoded words made spaces (they must
// not start a header line wherever the text is written again), raw 8-bit
// text read by text_to_utf8.  A malformed word stays as written.  Plain
// ASCII without encoded words comes back unchanged.
std::string decode_header_words(std::string_view value, UnknownCharset unknown = UnknownCharset::keep_word);

// The value of one base64 character (RFC 4648's alphabet, which UTF-7
// shares); -1 for any other byte.
int base64_value(char c);

}  // namespace qf
