// Small text tools shared by every module: trimming, wrapping, case folding,
// word lists, bounded formatting and the buffer-limit guard.  They keep no
// state; the only fatal path is check_length's "buffer overflow" report.
#include "core/base/text.h"

#include <climits>
#include <cstdio>

namespace qf {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_word_separator(char c) { return c == ' ' || c == ',' || c == '\t'; }

// Lengths are printed with "%d" as they always were; clamp so a huge value
// still prints something meaningful instead of a wrapped number.
int clamp_int(long v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

}  // namespace

void trim_string(std::string& text, std::string_view leading, std::string_view trailing) {
    if (!leading.empty()) {
        size_t start = 0;
        while (text.compare(start, leading.size(), leading) == 0)
            start += leading.size();
        text.erase(0, start);
    }
    if (!trailing.empty()) {
        while (text.size() >= trailing.size() &&
               text.compare(text.size() - trailing.size(), trailing.size(), trailing) == 0)
            text.resize(text.size() - trailing.size());
    }
}

namespace {

// UTF-8 continuation bytes are parts of a character, not characters.
bool continues_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The characters of text[from, to).
long characters(const std::string& text, size_t from, size_t to) {
    long n = 0;
    for (size_t i = from; i < to; ++i)
        if (!continues_character(text[i])) ++n;
    return n;
}

}  // namespace

std::string& wrap_text(std::string& text, int width) {
    // Widths count characters, as a text area's columns do: a UTF-8
    // character is one, whatever its bytes.
    long n = 0;                        // characters of the current line so far
    size_t line_start = 0;
    size_t blank = std::string::npos;  // last blank of the current line
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n') {
            n = 0;
            blank = std::string::npos;
            line_start = i + 1;
            continue;
        }
        if (is_blank(c)) blank = i;
        if (!continues_character(c)) ++n;
        // A blank within the first quarter of the width would leave a stub
        // line, so such a line is left long instead.
        if (n > width && blank != std::string::npos && characters(text, line_start, blank + 1) > width / 4) {
            text[blank] = '\n';
            n = characters(text, blank + 1, i + 1);
            line_start = blank + 1;
            blank = std::string::npos;
        }
    }
    return text;
}

void lowercase(std::string& text) {
    // Every byte is stored, changed or not: the loop then has no branch and
    // the compiler turns it into vector code, which matters because every
    // case-blind search lower-cases every file it reads.
    for (char& c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        c = static_cast<char>(static_cast<unsigned char>(u - 'A') < 26 ? u + ('a' - 'A') : u);
    }
}

std::string lowercased(std::string_view text) {
    std::string s(text);
    lowercase(s);
    return s;
}

std::vector<std::string> split_words(std::string_view list) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && is_word_separator(list[i])) ++i;
        size_t start = i;
        while (i < list.size() && !is_word_separator(list[i])) ++i;
        if (i > start) words.emplace_back(list.substr(start, i - start));
    }
    return words;
}

bool matches_any_word(std::string_view text, std::string_view words) {
    for (const std::string& w : split_words(words))
        if (text.find(w) != std::string_view::npos) return true;
    return false;
}

void check_length(long needed, long size) {
    if (needed > size) fatal_error("buffer overflow %d %d\n", clamp_int(needed), clamp_int(size));
}

size_t vslprintf(char* buf, size_t size, const char* format, va_list args) {
    if (size == 0) return 0;
    int n = std::vsnprintf(buf, size, format, args);
    if (n < 0) {
        buf[0] = '\0';
        return 0;
    }
    size_t len = static_cast<size_t>(n);
    return len < size ? len : size - 1;
}

size_t slprintf(char* buf, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    size_t len = vslprintf(buf, size, format, args);
    va_end(args);
    return len;
}

long parse_decimal(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long value = 0;
    bool saturated = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        int d = text[i] - '0';
        if (saturated) continue;
        if (value > (LONG_MAX - d) / 10) {
            saturated = true;
            value = LONG_MAX;
            continue;
        }
        value = value * 10 + d;
    }
    if (negative) return saturated ? LONG_MIN : -value;
    return value;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string shell_quote(std::string_view text) {
    // A command line is a C string: what follows a NUL could never reach the
    // program, and would cut the closing quote off.
    text = text.substr(0, text.find('\0'));
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::string without_bidi_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        auto byte = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
        // U+061C is D8 9C; U+200E..U+200F and U+202A..U+202E are E2 80 8E..8F
        // and E2 80 AA..AE; U+2066..U+2069 are E2 81 A6..A9.
        if (byte(0) == 0xD8 && byte(1) == 0x9C) {
            ++i;
            continue;
        }
        if (byte(0) == 0xE2 && ((byte(1) == 0x80 && ((byte(2) >= 0x8E && byte(2) <= 0x8F) ||
                                                      (byte(2) >= 0xAA && byte(2) <= 0xAE))) ||
                                (byte(1) == 0x81 && byte(2) >= 0xA6 && byte(2) <= 0xA9))) {
            i += 2;
            continue;
        }
        out += text[i];
    }
    return out;
}

}  // namespace qf
