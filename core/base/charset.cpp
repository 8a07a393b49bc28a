// Text and charsets.  Pure byte work: no configuration, no files.
#include "core/base/charset.h"

#include <cstdint>
#include <cstring>

namespace qf {
namespace {

// Windows-1252's characters for 0x80..0x9F; 0 where it defines none.
constexpr unsigned short kWindows1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// ISO-8859-15 differs from Latin-1 in eight places.
unsigned latin9_code_point(unsigned char c) {
    // Returns the replacement code point for the eight listed bytes; every other byte already has
    // its own value as its code point, as in Latin-1.
    switch (c) {
        case 0xA4: return 0x20AC;
        case 0xA6: return 0x0160;
        case 0xA8: return 0x0161;
        case 0xB4: return 0x017D;
        case 0xB8: return 0x017E;
        case 0xBC: return 0x0152;
        case 0xBD: return 0x0153;
        case 0xBE: return 0x0178;
        default: return c;
    }
}

// The length a lead byte announces; 0 for any byte that leads no sequence.
size_t utf8_lead_length(unsigned char c) {
    // Judges the lead byte alone: C0, C1 and F5..FF give 0 because they would start overlong or
    // too-large forms; 0xE2 announces 3.
    if (c >= 0xC2 && c <= 0xDF) return 2;
    if (c >= 0xE0 && c <= 0xEF) return 3;
    if (c >= 0xF0 && c <= 0xF4) return 4;
    return 0;
}

enum class Known { none, utf8, windows1252, latin9 };

// Only ASCII letters are lowered and no spaces are trimmed, so " utf-8" is none; an empty label
// counts as UTF-8 and is read by the common policy.
Known known_charset(std::string_view charset) {
    std::string c;
    for (char ch : charset) c += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    if (c.empty() || c == "utf-8" || c == "utf8" || c == "us-ascii" || c == "ascii") return Known::utf8;
    if (c == "iso-8859-1" || c == "iso_8859-1" || c == "latin1" || c == "iso8859-1" || c == "windows-1252" ||
        c == "cp1252")
        return Known::windows1252;
    if (c == "iso-8859-15" || c == "iso_8859-15" || c == "latin9" || c == "iso8859-15") return Known::latin9;
    return Known::none;
}

// Shared by the whole process and null until set_charset_converter is called.
CharsetConverter installed_converter = nullptr;

}  // namespace

bool is_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

size_t utf8_sequence_length(std::string_view text, size_t pos) {
    // A read past the end yields 0, which is no continuation byte, so a sequence cut off by the
    // end of the text gives 0 and nothing past the end is read.
    auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    auto tail = [&](size_t i) { return (byte(i) & 0xC0) == 0x80; };
    unsigned c = byte(pos);
    // C0 and C1 are excluded because they only form overlong sequences; C3 A9 gives 2, while C3
    // followed by 'A' gives 0.
    if (c >= 0xC2 && c <= 0xDF) return tail(pos + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        unsigned d = byte(pos + 1);
        // E0 needs A0..BF (no overlong form); ED needs 80..9F (no surrogates).
        if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F)) return 0;
        return tail(pos + 1) && tail(pos + 2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        unsigned d = byte(pos + 1);
        // F0 needs 90..BF (no overlong form); F4 needs 80..8F (<= U+10FFFF).
        if ((c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F)) return 0;
        return tail(pos + 1) && tail(pos + 2) && tail(pos + 3) ? 4 : 0;
    }
    return 0;
}

bool valid_utf8(std::string_view text) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size(), i = 0;
    while (i < n) {
        if (s[i] < 0x80) {
            // Runs of ASCII, most of most mail, eight bytes at a time: every
            // file a search reads comes through here.
            ++i;
            uint64_t word;
            while (i + sizeof word <= n) {
                // memcpy reads the eight bytes without needing them to be aligned.
                std::memcpy(&word, s + i, sizeof word);
                // A byte with its top bit set stops the word scan, and the outer loop then handles
                // that byte on its own.
                if (word & 0x8080808080808080ull) break;
                i += sizeof word;
            }
            continue;
        }
        size_t len = utf8_sequence_length(text, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

void append_code_point(std::string& out, unsigned cp) {
    // NUL also becomes U+FFFD, so a code point never produces a zero byte.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // 0xE9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string windows1252_to_utf8(std::string_view text) {
    std::string out;
    // Room for half again the input size, since each non-ASCII byte grows to two or three bytes.
    out.reserve(text.size() + text.size() / 2);
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        // Bytes 0x80..0x9F with a table entry take that entry; the undefined ones and 0xA0..0xFF
        // keep their own value as the code point.
        if (c < 0x80) out += ch;
        else if (c < 0xA0 && kWindows1252High[c - 0x80] != 0) append_code_point(out, kWindows1252High[c - 0x80]);
        else append_code_point(out, c);
    }
    return out;
}

std::string text_to_utf8(std::string_view text) {
    // The whole text is checked first, so the common valid case costs a single copy.
    if (valid_utf8(text)) return std::string(text);
    // Sequence by sequence, not the whole text at once: a UTF-8 subject
    // stays itself beside a Latin-1 byte a client added to it.
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += text[i++];
        } else if (size_t n = utf8_sequence_length(text, i)) {
            out.append(text, i, n);
            i += n;
        } else {
            // A byte that starts no well-formed sequence is converted alone, so the bytes after it
            // are judged afresh: E2 41 gives E2 read as Windows-1252, then 'A'.
            char one = text[i++];
            out += windows1252_to_utf8(std::string_view(&one, 1));
        }
    }
    return out;
}

std::string text_to_utf8_piece(std::string& pending, std::string_view piece, bool last) {
    // With nothing held back, an all-ASCII piece cannot contain a cut sequence, so it passes
    // unchanged.
    if (pending.empty() && is_ascii(piece)) return std::string(piece);
    std::string text = pending + std::string(piece);
    size_t keep = text.size();
    if (!last) {
        // A cut sequence has at most three bytes present, so only the last three bytes are
        // checked; the first lead whose announced length runs past the end is held back with the
        // bytes after it. A piece ending E2 82 puts both bytes in pending.
        for (size_t k = text.size() >= 3 ? text.size() - 3 : 0; k < text.size(); ++k) {
            size_t n = utf8_lead_length(static_cast<unsigned char>(text[k]));
            if (n != 0 && k + n > text.size()) {
                keep = k;
                break;
            }
        }
    }
    // pending becomes empty when nothing is held back, and the last piece is one such case:
    // everything held is converted then.
    pending = text.substr(keep);
    return text_to_utf8(std::string_view(text).substr(0, keep));
}

bool builtin_charset(std::string_view charset) { return known_charset(charset) != Known::none; }

std::optional<std::string> charset_to_utf8(std::string_view charset, std::string_view bytes) {
    switch (known_charset(charset)) {
        // Text labelled UTF-8 goes through the common policy, so stray bytes become Windows-1252
        // characters instead of causing a failure.
        case Known::utf8: return text_to_utf8(bytes);
        case Known::windows1252: return windows1252_to_utf8(bytes);
        case Known::latin9: {
            std::string out;
            for (char c : bytes) {
                if (static_cast<unsigned char>(c) < 0x80) out += c;
                else append_code_point(out, latin9_code_point(static_cast<unsigned char>(c)));
            }
            return out;
        }
        case Known::none: break;
    }
    // An unknown charset gives nullopt when no converter is installed.
    if (!installed_converter) return std::nullopt;
    std::optional<std::string> converted = installed_converter(charset, bytes);
    // A converter's text is held to the same form as ours.
    if (converted && !valid_utf8(*converted)) converted = text_to_utf8(*converted);
    return converted;
}

// A later call replaces the converter, and nullptr removes it.
void set_charset_converter(CharsetConverter converter) { installed_converter = converter; }

}  // namespace qf
