// Small text tools on byte strings: trimming, wrapping, lower-casing, word
// matching, bounded formatting, and check_length, the fatal guard that keeps
// the system's historical buffer limits as behaviour.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/fatal.h"

namespace qf {

// Strips every repetition of leading from the front and of trailing from the
// end, in place.  An empty leading or trailing string strips nothing.
void trim_string(std::string& text, std::string_view leading, std::string_view trailing);

// Breaks lines longer than width at their last blank (space or tab), unless
// that blank lies within the first quarter of the width.  Only blanks become
// line feeds; returns text.
std::string& wrap_text(std::string& text, int width);

// A-Z become a-z in place; every other byte stays.
void lowercase(std::string& text);
std::string lowercased(std::string_view text);

// The words of a list separated by spaces, commas and tabs; empty words skipped.
std::vector<std::string> split_words(std::string_view list);

// True when text contains any word of words as a substring (case-sensitive).
bool matches_any_word(std::string_view text, std::string_view words);

// Ends the program with "buffer overflow %d %d\n" when needed > size.
void check_length(long needed, long size);

// Formats into buf, storing at most size-1 bytes and a NUL; a longer result is
// cut without report.  Returns the length stored.
size_t slprintf(char* buf, size_t size, const char* format, ...) QF_PRINTF(3, 4);
size_t vslprintf(char* buf, size_t size, const char* format, va_list args) QF_PRINTF(3, 0);

// The leading decimal integer of text (blanks, optional sign, digits); 0 when
// there are no digits.  Saturates instead of overflowing.
long parse_decimal(std::string_view text);

// The text as one literal word of the command interpreter: wrapped in single
// quotes, each single quote inside written as '\''.  Whatever the text holds
// (blanks, ';', '$', '`', quotes), the program receives it unchanged as one
// argument.  A NUL ends the text, as it would for the program.
std::string shell_quote(std::string_view text);

// The UTF-8 text without the characters that reorder text on display
// (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069): a name
// shown with them can read as another ("photo\u202Egnp.exe").
std::string without_bidi_controls(std::string_view text);

// Same as strcasecmp() == 0 on two views.
bool equals_ignore_case(std::string_view a, std::string_view b);

}  // namespace qf
