// Header words both ways.  Encoding: the system's own mail, whose text is
// UTF-8 or read as such, gets UTF-8 "B" words of whole characters, ASCII
// words left readable.  Decoding: received mail as people's clients wrote
// it, leniently (lower-case encodings, language tags, raw 8-bit bytes), and
// in linear time whatever the header holds.
#include "core/mail/mime_words.h"

#include <optional>
#include <vector>

#include "core/base/charset.h"

namespace qf {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Raw bytes per encoded word: 39 bytes are 52 base64 characters, so a word
// with its "=?UTF-8?B?" and "?=" is 64 characters, within the 75 that RFC
// 2047 allows and short enough to follow "Subject: Re: " on a 78-character
// line.
constexpr size_t kWordBytes = 39;
constexpr size_t kHeaderLine = 78;
constexpr char kHex[] = "0123456789ABCDEF";

std::string base64(std::string_view data) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    for (size_t i = 0; i < data.size(); i += 3) {
        unsigned n = static_cast<unsigned char>(data[i]) << 16;
        if (i + 1 < data.size()) n |= static_cast<unsigned char>(data[i + 1]) << 8;
        if (i + 2 < data.size()) n |= static_cast<unsigned char>(data[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < data.size() ? kAlphabet[(n >> 6) & 63] : '=';
        out += i + 2 < data.size() ? kAlphabet[n & 63] : '=';
    }
    return out;
}

// UTF-8 text as encoded words of at most kWordBytes bytes each, never
// splitting a character.
std::vector<std::string> encoded_words(std::string_view utf8) {
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < utf8.size()) {
        size_t end = pos;
        while (end < utf8.size()) {
            size_t n = utf8_sequence_length(utf8, end);
            if (n == 0) n = 1;
            if (end + n - pos > kWordBytes) break;
            end += n;
        }
        words.push_back(encoded_word("UTF-8", 'B', utf8.substr(pos, end - pos)));
        pos = end;
    }
    return words;
}

// Only non-ASCII text is encoded.  ASCII that looks like an encoded word
// stays as it is: it is nearly always one, taken from a received Subject
// (an auto-reply's "Re:"), and encoding it again would show its raw form.
bool needs_encoding(std::string_view word) { return !is_ascii(word); }

std::string join_words(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

std::string_view trimmed(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\n");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(" \t\n");
    return s.substr(b, e - b + 1);
}

// One element of an address list with its display name encoded.
std::string encode_address(std::string_view element) {
    if (is_ascii(element)) return std::string(element);
    bool quoted = false;
    size_t angle = std::string_view::npos;
    for (size_t i = 0; i < element.size() && angle == std::string_view::npos; ++i) {
        if (element[i] == '\\' && quoted) ++i;
        else if (element[i] == '"') quoted = !quoted;
        else if (element[i] == '<' && !quoted) angle = i;
    }
    // A bare address has no name to encode; non-ASCII in the address itself
    // is left for the server to judge.
    if (angle == std::string_view::npos) return std::string(element);
    std::string_view phrase = trimmed(element.substr(0, angle));
    std::string name;
    if (phrase.size() >= 2 && phrase.front() == '"' && phrase.back() == '"') {
        for (size_t i = 1; i + 1 < phrase.size(); ++i) {
            if (phrase[i] == '\\' && i + 2 < phrase.size()) ++i;
            name += phrase[i];
        }
    } else {
        name = std::string(phrase);
    }
    size_t lead = element.find_first_not_of(" \t");
    std::string out(element.substr(0, lead == std::string_view::npos ? 0 : lead));
    if (!name.empty()) out += join_words(encoded_words(text_to_utf8(name))) + " ";
    out += std::string(trimmed(element.substr(angle)));
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

namespace {

std::optional<std::string> decode_q(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '_') {
            out += ' ';
        } else if (c == '=') {
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> decode_b(std::string_view text) {
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=') break;
        int v = base64_value(c);
        if (v < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

// The encoded word "=?charset?enc?text?=" at pos: its decoded text and its
// length; nullopt when there is none or it cannot be decoded here.  With
// take_bytes, a charset nobody converts still gives its bytes (read by the
// text policy): its ASCII, such as a report tag, stays readable.
std::optional<std::string> encoded_word_at(std::string_view value, size_t pos, size_t& length,
                                           UnknownCharset unknown) {
    if (value.compare(pos, 2, "=?") != 0) return std::nullopt;
    size_t q1 = value.find('?', pos + 2);
    if (q1 == std::string_view::npos || q1 + 2 >= value.size() || value[q1 + 2] != '?') return std::nullopt;
    std::string charset(value.substr(pos + 2, q1 - pos - 2));
    if (charset.empty() || charset.find_first_of(" \t") != std::string::npos) return std::nullopt;
    // An RFC 2231 language tag follows the charset after a star.
    charset = charset.substr(0, charset.find('*'));
    char encoding = value[q1 + 1];
    size_t text_start = q1 + 3;
    // The text holds no '?' (Q encodes it, B has none), so the first one
    // ends the word.  Looking further for "?=" would make a header of many
    // unfinished words cost quadratic time.
    size_t end = value.find('?', text_start);
    if (end == std::string_view::npos || end + 1 >= value.size() || value[end + 1] != '=') return std::nullopt;
    std::string_view text = value.substr(text_start, end - text_start);
    if (text.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
    std::optional<std::string> bytes;
    if (encoding == 'Q' || encoding == 'q') bytes = decode_q(text);
    else if (encoding == 'B' || encoding == 'b') bytes = decode_b(text);
    if (!bytes) return std::nullopt;
    auto decoded = charset_to_utf8(charset, *bytes);
    if (!decoded && unknown == UnknownCharset::take_bytes) decoded = text_to_utf8(*bytes);
    if (!decoded) return std::nullopt;
    length = end + 2 - pos;
    return decoded;
}

}  // namespace

std::string encoded_word(std::string_view charset, char encoding, std::string_view bytes) {
    std::string out = "=?" + std::string(charset) + "?" + encoding + "?";
    if (encoding == 'B' || encoding == 'b') {
        out += base64(bytes);
    } else {
        for (char ch : bytes) {
            unsigned char c = static_cast<unsigned char>(ch);
            if (c == ' ') {
                out += '_';
            } else if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       c == '!' || c == '*' || c == '+' || c == '-' || c == '/') {
                out += ch;
            } else {
                out += '=';
                out += kHex[c >> 4];
                out += kHex[c & 15];
            }
        }
    }
    return out + "?=";
}

std::string encode_header_text(std::string_view text, size_t name_length) {
    if (!needs_encoding(text)) return std::string(text);
    std::string utf8 = text_to_utf8(text);
    // Words as cut at single spaces: runs of spaces give empty words, so
    // that joining with one space restores the text.
    std::vector<std::string> words;
    for (size_t pos = 0;;) {
        size_t sp = utf8.find(' ', pos);
        words.push_back(utf8.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos));
        if (sp == std::string::npos) break;
        pos = sp + 1;
    }
    std::vector<bool> encode(words.size());
    for (size_t i = 0; i < words.size(); ++i) encode[i] = needs_encoding(words[i]);
    // Spaces between two encoded words vanish when decoded: a run of empty
    // words between two encoded ones joins their run.
    for (size_t i = 0; i < words.size(); ++i) {
        if (!encode[i]) continue;
        size_t j = i + 1;
        while (j < words.size() && words[j].empty()) ++j;
        if (j < words.size() && encode[j] && j > i + 1)
            for (size_t k = i + 1; k < j; ++k) encode[k] = true;
    }
    // Tokens: plain words, and the encoded words of each run.
    std::vector<std::string> tokens;
    for (size_t i = 0; i < words.size();) {
        if (!encode[i]) {
            tokens.push_back(words[i++]);
            continue;
        }
        std::string run = words[i++];
        while (i < words.size() && encode[i]) run += " " + words[i++];
        for (std::string& w : encoded_words(run)) tokens.push_back(std::move(w));
    }
    std::string out;
    size_t line = name_length;
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (i > 0) {
            if (line + 1 + tokens[i].size() > kHeaderLine && !tokens[i].empty() && line > 1) {
                out += "\n ";
                line = 1;
            } else {
                out += ' ';
                ++line;
            }
        }
        out += tokens[i];
        line += tokens[i].size();
    }
    return out;
}

std::string encode_address_list(std::string_view text) {
    if (is_ascii(text)) return std::string(text);
    std::string out;
    bool quoted = false;
    int angle = 0;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        char c = i < text.size() ? text[i] : ',';
        if (c == '\\' && quoted) {
            ++i;
            continue;
        }
        if (c == '"') quoted = !quoted;
        if (quoted) continue;
        if (c == '<') ++angle;
        if (c == '>' && angle > 0) --angle;
        if (c == ',' && angle == 0) {
            std::string_view element = text.substr(start, i - start);
            // A piece without an address is part of a display name with an
            // unquoted comma ("M\xC3\xBCller, Hans <h@x.org>"): it stays with
            // what follows.
            if (i < text.size() && element.find('@') == std::string_view::npos) continue;
            out += encode_address(element);
            if (i < text.size()) out += ',';
            start = i + 1;
        }
    }
    return out;
}

std::string decode_header_words(std::string_view value, UnknownCharset unknown) {
    if (value.find("=?") == std::string_view::npos && is_ascii(value)) return std::string(value);
    std::string out, raw;
    bool last_was_word = false;
    size_t pos = 0;
    while (pos < value.size()) {
        size_t length = 0;
        if (value[pos] == '=') {
            if (auto word = encoded_word_at(value, pos, length, unknown)) {
                // Only blanks since the last encoded word: they are dropped.
                bool blanks_only = last_was_word;
                for (char c : raw)
                    if (!is_blank(c)) blanks_only = false;
                if (!blanks_only) out += text_to_utf8(raw);
                raw.clear();
                // A decoded line break or control byte must not start a
                // new header line wherever the text is written again.
                for (char c : *word) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
                pos += length;
                last_was_word = true;
                continue;
            }
        }
        if (!is_blank(value[pos])) {
            if (last_was_word && !raw.empty()) {
                out += text_to_utf8(raw);
                raw.clear();
            }
            last_was_word = false;
        }
        raw += value[pos++];
    }
    out += text_to_utf8(raw);
    return out;
}


}  // namespace qf
