// Mail headers read without the MIME library: header fields found and
// unfolded, shown decoded, and the cheap test for whether a mail needs the
// MIME reader at all.  Stored mail is only read here.
#include "core/mail/mime.h"

#include "core/base/charset.h"
#include "core/base/text.h"

namespace qf {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The header block: up to the first empty line (LF or CR LF).
std::string_view header_block_of(std::string_view text) {
    // Only line starts are tested, for LF or CR LF. For "A: x\r\n\r\nbody" the test at 6 finds CR
    // LF and gives "A: x\r\n". Without an empty line the whole text is the block.
    for (size_t pos = 0; pos < text.size();) {
        if (text[pos] == '\n') return text.substr(0, pos);
        if (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') return text.substr(0, pos);
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return text;
}

// The value from the start of a header line's value through its
// continuation lines, line ends removed and CRs dropped.
std::string unfold_from(std::string_view text, size_t start) {
    std::string out;
    size_t pos = start;
    // A line continues the value only when it starts with a space or tab, and that blank is kept.
    // CRs anywhere in a line are dropped, and the loop stops at the end of text or after a final
    // LF.
    for (;;) {
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        for (char c : line)
            if (c != '\r') out += c;
        if (nl == std::string_view::npos || nl + 1 >= text.size() || !is_blank(text[nl + 1])) break;
        pos = nl + 1;
    }
    return out;
}

void trim_blanks(std::string& s) {
    size_t b = 0;
    while (b < s.size() && (is_blank(s[b]) || s[b] == '\r' || s[b] == '\n')) ++b;
    size_t e = s.size();
    while (e > b && (is_blank(s[e - 1]) || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    s = s.substr(b, e - b);
}

// Searches the lowercased value, so name must be lowercase, and the result is lowercase too. A
// match counts only at the start or after ';' or a blank, and only when '=' follows at once. For
// `text/plain; charset="UTF-8"`, charset is found at 12, '=' at 19, and the value `"utf-8"` is
// trimmed and unquoted to utf-8.
std::string parameter_of(std::string_view value, std::string_view name) {
    std::string lower = lowercased(value);
    size_t p = 0;
    while ((p = lower.find(name, p)) != std::string::npos) {
        bool at_start = p == 0 || lower[p - 1] == ';' || is_blank(lower[p - 1]);
        size_t after = p + name.size();
        if (at_start && after < lower.size() && lower[after] == '=') {
            std::string v = lower.substr(after + 1);
            v = v.substr(0, v.find(';'));
            trim_blanks(v);
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return v;
        }
        // Resumes past a rejected match, such as "xcharset=", so the next occurrence is still
        // tried.
        p = after;
    }
    return std::string();
}

}  // namespace


// Scans every line of the whole text, body included, and compares name as a prefix ignoring case.
// When the unfolded value holds no "=?" and is ASCII, the first line's own value is returned, with
// trailing blanks, \v and \f cut. Otherwise the unfolded value is trimmed and decoded.
std::optional<std::string> get_display_header(std::string_view text, std::string_view name) {
    size_t line = 0;
    while (line <= text.size()) {
        if (text.size() - line >= name.size() && equals_ignore_case(text.substr(line, name.size()), name)) {
            size_t start = line + name.size();
            while (start < text.size() && is_blank(text[start])) ++start;
            size_t end = text.find_first_of("\n\r", start);
            // A match on a last line with no line end after it gives nullopt, not a value.
            if (end == std::string_view::npos) return std::nullopt;
            size_t first_end = end;
            while (first_end > start && (is_blank(text[first_end - 1]) || text[first_end - 1] == '\v' ||
                                         text[first_end - 1] == '\f'))
                --first_end;
            std::string first(text.substr(start, first_end - start));
            std::string unfolded = unfold_from(text, start);
            if (unfolded.find("=?") == std::string::npos && is_ascii(unfolded)) return first;
            trim_blanks(unfolded);
            return decode_header_words(unfolded);
        }
        size_t nl = text.find('\n', line);
        if (nl == std::string_view::npos) break;
        line = nl + 1;
    }
    return std::nullopt;
}

// Only lines before the header block's empty line count, and a line that starts with a blank is
// never a field start. The name must be followed at once by ':', so "Subject" does not match
// "Subject-Extra:". The bound checked before the compare keeps the index of that ':' inside the
// block. The value is unfolded only within the block and trimmed of blanks and line ends.
std::optional<std::string> mime_header_field(std::string_view text, std::string_view name) {
    std::string_view block = header_block_of(text);
    size_t pos = 0;
    while (pos < block.size()) {
        size_t nl = block.find('\n', pos);
        if (!is_blank(block[pos]) && block.size() - pos > name.size() &&
            equals_ignore_case(block.substr(pos, name.size()), name) && block[pos + name.size()] == ':') {
            std::string value = unfold_from(block, pos + name.size() + 1);
            trim_blanks(value);
            return value;
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return std::nullopt;
}

std::optional<std::string> decoded_subject(std::string_view text) {
    auto subject = mime_header_field(text, "Subject");
    if (!subject) return std::nullopt;
    return decode_header_words(*subject, UnknownCharset::take_bytes);
}

// A CR is dropped only when an LF follows it, so lone CRs stay.
std::string without_crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

// A mail without a Content-Type or Content-Transfer-Encoding passes those checks. A missing
// charset counts as plain, and the closing UTF-8 check covers the body as well.
bool needs_mime_decoding(std::string_view text) {
    std::string_view block = header_block_of(text);
    if (block.find('\r') != std::string_view::npos) return true;
    for (const char* name : {"From", "To", "Cc", "Subject"}) {
        auto v = mime_header_field(text, name);
        if (v && (v->find("=?") != std::string::npos)) return true;
    }
    if (auto type = mime_header_field(text, "Content-Type")) {
        std::string lower = lowercased(*type);
        std::string bare = lower.substr(0, lower.find(';'));
        trim_blanks(bare);
        if (bare != "text/plain") return true;
        std::string charset = parameter_of(lower, "charset");
        if (!charset.empty() && charset != "us-ascii" && charset != "utf-8" && charset != "utf8") return true;
    }
    if (auto encoding = mime_header_field(text, "Content-Transfer-Encoding")) {
        std::string e = lowercased(*encoding);
        if (e != "7bit" && e != "8bit" && e != "binary") return true;
    }
    return !valid_utf8(text);
}

}  // namespace qf
