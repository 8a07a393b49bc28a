// The text renderers the pages share: a stored mail shown as HTML (a short
// header block, the body with web and mail addresses made links, cut at the
// user's maximum size), a mail body quoted for a reply, an editable text
// area and a notes excerpt.  They print to the page under way and change
// nothing in the store.  A shown body is folded (quoted history and a
// signature under <details>), wrapped and linked on its own characters,
// and escaped piece by piece as it is printed, so widths count characters
// as shown and no link can carry markup.  Mail that needs MIME reading is
// shown and quoted as the reader renders it (decoded text; pictures and
// text attachments in place, other attachments as downloads); other mail,
// and the full-headers view, show the stored bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/base/charset.h"
#include "core/base/config.h"
#include "core/base/escape.h"
#include "core/base/handles.h"
#include "core/base/text.h"
#include "core/mail/mime.h"
#include "core/mail/outgoing.h"
#include "core/store/store.h"
#include "web/web.h"

namespace qf {
namespace {

constexpr int kWrapWidth = 80;

const char* const kShownHeaders[] = {"from:", "to:", "date:", "cc:", "subject:"};
const char* const kLinkPrefixes[] = {"http://", "ftp://", "mailto:", "https://"};

bool shown_header(const std::string& line) {
    std::string lower = lowercased(line);
    for (const char* name : kShownHeaders)
        if (lower.compare(0, std::strlen(name), name) == 0) return true;
    return false;
}

// The characters that continue a link after its prefix: those of web and
// mail addresses as people write them.  '<', '>', quotes and blanks end a
// link; trailing punctuation is given back afterwards.
bool link_char(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x80 && std::isalnum(u)) return true;
    return c != '\0' && std::strchr("/.@~-_#;&?:=%+,!*()$[]'", c) != nullptr;
}

// The letters the link prefixes begin with: a position holding any other
// byte cannot start a link, which spares the prefix tests for most of a body.
constexpr const char* kLinkStarts = "hfm";

// The length of the link that starts at pos of the (unescaped) text, or 0.
size_t link_length(std::string_view text, size_t pos) {
    if (std::strchr(kLinkStarts, text[pos]) == nullptr || text[pos] == '\0') return 0;
    for (const char* prefix : kLinkPrefixes) {
        size_t plen = std::strlen(prefix);
        if (text.compare(pos, plen, prefix) != 0) continue;
        size_t end = pos + plen;
        int open = 0;  // '(' taken and not yet closed
        while (end < text.size() && link_char(text[end])) {
            // A ')' closes a '(' of the link ("wiki/Foo_(bar)"), else it
            // closes the writer's own parenthesis and ends the link.
            if (text[end] == '(') ++open;
            if (text[end] == ')' && open-- == 0) break;
            ++end;
        }
        // Punctuation that ends a sentence or a clause is not the link's.
        while (end > pos + plen && std::strchr(".,;:!?'*", text[end - 1]) != nullptr) --end;
        return end - pos;
    }
    return 0;
}

// The escaped size of one byte as html_escape writes it.
size_t escaped_size(char c) { return c == '&' ? 5 : (c == '<' || c == '>') ? 4 : 1; }

size_t escaped_size(std::string_view text) {
    size_t n = 0;
    for (char c : text) n += escaped_size(c);
    return n;
}

// The text as HTML: escaped, with its web and mail addresses as links.
std::string linked_html(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    size_t plain = 0;  // start of the text not yet written
    for (size_t pos = text.find_first_of(kLinkStarts); pos != std::string_view::npos;
         pos = text.find_first_of(kLinkStarts, pos)) {
        size_t n = link_length(text, pos);
        if (n == 0) {
            ++pos;
            continue;
        }
        out += html_escape(text.substr(plain, pos - plain));
        std::string_view link = text.substr(pos, n);
        out += "<A HREF=\"" + field_escape(link) + "\">" + html_escape(link) + "</A>";
        pos += n;
        plain = pos;
    }
    out += html_escape(text.substr(plain));
    return out;
}

// ---- folding what is not the new text of a mail

// One stretch of a body: its own text, or quoted history or a signature,
// which the page folds away under a summary.
struct Piece {
    bool folded = false;
    std::string summary;
    std::string text;
};

constexpr int kLongQuote = 5;      // a quoted run this long folds wherever it stands
constexpr int kLongSignature = 15;  // a "signature" longer than this is text

std::string_view trimmed(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    return line;
}

bool quoted_line(std::string_view line) { return !line.empty() && line[0] == '>'; }
bool blank_line(std::string_view line) { return trimmed(line).empty(); }
bool ends_with_wrote(std::string_view line) {
    std::string_view t = trimmed(line);
    return t.size() >= 6 && t.compare(t.size() - 6, 6, "wrote:") == 0;
}
bool signature_line(std::string_view line) { return line == "-- \n" || line == "-- " || line == "-- \r\n"; }
bool original_message_line(std::string_view line) {
    return trimmed(line).find("-----Original Message-----") == 0;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return lines;
}

// The lines of an attribution ("On Mon, 3 Mar 2025, Ada wrote:", on one
// line or wrapped over two) at line i that introduces quoted lines; 0 when
// there is none.
size_t attribution_at(const std::vector<std::string_view>& lines, size_t i) {
    if (lines[i].compare(0, 3, "On ") != 0) return 0;
    size_t n = ends_with_wrote(lines[i]) ? 1 : (i + 1 < lines.size() && ends_with_wrote(lines[i + 1])) ? 2 : 0;
    if (n == 0) return 0;
    size_t j = i + n;
    while (j < lines.size() && blank_line(lines[j])) ++j;
    return j < lines.size() && quoted_line(lines[j]) ? n : 0;
}

// The end of the quoted run that starts at line i: quoted lines, and blank
// lines between them.
size_t quote_run_end(const std::vector<std::string_view>& lines, size_t i) {
    size_t end = i;
    for (size_t j = i; j < lines.size(); ++j) {
        if (quoted_line(lines[j])) end = j + 1;
        else if (!blank_line(lines[j])) break;
    }
    return end;
}

// True when nothing but blank lines, quotes and a signature follow line i.
bool only_history_after(const std::vector<std::string_view>& lines, size_t i) {
    for (size_t j = i; j < lines.size(); ++j) {
        if (signature_line(lines[j])) return true;
        if (!blank_line(lines[j]) && !quoted_line(lines[j]) && attribution_at(lines, j) == 0) return false;
    }
    return true;
}

std::string joined(const std::vector<std::string_view>& lines, size_t from, size_t to) {
    std::string text;
    for (size_t j = from; j < to; ++j) text.append(lines[j]);
    return text;
}

// The body cut into its own text and the stretches to fold: quoted history
// (an attribution and its quote, a long quoted run, or one that only
// history follows, an "Original Message" and all after it) and a signature
// after "-- ".  Short quotes inside an answer stay in place, so an
// interleaved reply still reads as one.
std::vector<Piece> fold_body(std::string_view body) {
    std::vector<std::string_view> lines = split_lines(body);
    std::vector<Piece> pieces(1);
    auto fold = [&](std::string summary, std::string text) {
        pieces.push_back(Piece{true, std::move(summary), std::move(text)});
        pieces.push_back(Piece{});
    };
    for (size_t i = 0; i < lines.size();) {
        if (original_message_line(lines[i])) {
            fold(std::string(trimmed(lines[i])), joined(lines, i + 1, lines.size()));
            break;
        }
        if (size_t n = attribution_at(lines, i)) {
            std::string summary;
            for (size_t j = i; j < i + n; ++j) summary += (summary.empty() ? "" : " ") + std::string(trimmed(lines[j]));
            size_t start = i + n;
            while (blank_line(lines[start])) ++start;
            size_t end = quote_run_end(lines, start);
            fold(summary, joined(lines, start, end));
            i = end;
            continue;
        }
        if (quoted_line(lines[i])) {
            size_t end = quote_run_end(lines, i);
            int count = 0;
            for (size_t j = i; j < end; ++j) count += quoted_line(lines[j]);
            if (count >= kLongQuote || only_history_after(lines, end)) {
                fold(format_text("Quoted text (%d lines)", count), joined(lines, i, end));
            } else {
                pieces.back().text += joined(lines, i, end);
            }
            i = end;
            continue;
        }
        if (signature_line(lines[i])) {
            size_t end = i + 1;
            while (end < lines.size() && !quoted_line(lines[end]) && attribution_at(lines, end) == 0 &&
                   !original_message_line(lines[end]))
                ++end;
            if (static_cast<int>(end - i) <= kLongSignature + 1) {
                fold("Signature", joined(lines, i + 1, end));
                i = end;
                continue;
            }
        }
        pieces.back().text.append(lines[i]);
        ++i;
    }
    // Between folds, blank lines are only spacing: a text before a fold
    // keeps one line end, and one of blank lines alone goes.
    bool folds = pieces.size() > 1;
    std::vector<Piece> kept;
    for (size_t k = 0; k < pieces.size(); ++k) {
        Piece& p = pieces[k];
        if (folds && !p.folded) {
            if (p.text.find_first_not_of(" \t\n") == std::string::npos) continue;
            if (k + 1 < pieces.size())
                while (p.text.size() >= 2 && p.text.back() == '\n' && p.text[p.text.size() - 2] == '\n')
                    p.text.pop_back();
        }
        if (p.folded || !p.text.empty()) kept.push_back(std::move(p));
    }
    return kept;
}

// Cuts the pieces after limit bytes of escaped text (never inside an
// escaped character or a UTF-8 sequence); the escaped length they had.
size_t cut_pieces(std::vector<Piece>& pieces, size_t limit) {
    size_t total = 0;
    for (const Piece& p : pieces) total += escaped_size(p.text);
    if (limit == 0 || total <= limit) return total;
    size_t used = 0;
    for (size_t k = 0; k < pieces.size(); ++k) {
        std::string& text = pieces[k].text;
        size_t i = 0;
        while (i < text.size() && used + escaped_size(text[i]) <= limit) used += escaped_size(text[i++]);
        if (i < text.size()) {
            while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
            text.resize(i);
            pieces.resize(text.empty() && !pieces[k].folded ? k : k + 1);
            break;
        }
    }
    return total;
}

// ---- attachments shown in place

constexpr size_t kTextShown = size_t{1} << 20;  // of a text attachment, shown in the page

bool ends_with(std::string_view s, std::string_view end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Pictures a browser shows from their bytes alone, with no script or
// document around them; SVG is a document and stays a download.
bool inline_image(const MimeAttachment& a) {
    return a.type == "image/png" || a.type == "image/jpeg" || a.type == "image/gif" || a.type == "image/webp";
}

// Text to read in place: text/* but HTML (a document), patches and logs.
bool inline_text(const MimeAttachment& a) {
    if (a.type == "text/html" || a.type == "text/xhtml") return false;
    if (a.type.compare(0, 5, "text/") == 0) return true;
    if (a.type == "application/x-patch" || a.type == "application/x-diff" || a.type == "application/diff" ||
        a.type == "application/patch")
        return true;
    std::string name = lowercased(a.filename);
    bool text_name = ends_with(name, ".patch") || ends_with(name, ".diff") || ends_with(name, ".log") ||
                     ends_with(name, ".txt");
    return text_name && (a.type == "application/octet-stream" || a.type == "application/x-log");
}

// Up to kTextShown bytes of part k of the mail in path; nullopt when the
// part cannot be read or is not text (it holds NUL bytes).
std::optional<std::string> part_text(const std::string& path, int number, bool& cut) {
    UniqueFd mail(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!mail) return std::nullopt;
    std::optional<MimePartStream> part = open_mime_part(mail.fd, number);
    if (!part) return std::nullopt;
    std::string text;
    char buffer[65536];
    cut = false;
    for (;;) {
        ssize_t n = ::read(part->fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size_t room = kTextShown - text.size();
        text.append(buffer, std::min(room, static_cast<size_t>(n)));
        if (static_cast<size_t>(n) > room) {
            cut = true;
            break;
        }
    }
    finish_mime_part(*part);
    if (text.find('\0') != std::string::npos) return std::nullopt;
    // A cut may split the last character.
    while (cut && !text.empty() && (static_cast<unsigned char>(text.back()) & 0x80) != 0) {
        size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        if (utf8_sequence_length(text, start) == text.size() - start) break;
        text.resize(start);
    }
    return text_to_utf8(text);
}

// The attachments of a shown mail, each a download of the mail's file with
// the part's number; pictures shown and text readable in place where the
// reader may download them.
void print_attachments(const std::string& path, const std::vector<MimeAttachment>& attachments) {
    std::string url = script_url();
    std::string query = state_query();
    const char* dir = request.escaped_directory ? request.escaped_directory->c_str() : "";
    // A guest who may not download is told what is attached, with no link
    // that would only refuse.
    const bool linked = !guest_mode || cfg_guest_download();
    // A picture cannot have its addresses hidden: guests who see none get
    // the link alone.
    const bool pictures = linked && (!guest_mode || cfg_guest_addresses());
    std::printf("<p><b>Attachments:</b><br>\n");
    for (const MimeAttachment& a : attachments) {
        std::string name = a.filename.empty() ? format_text("part %d", a.number) : a.filename;
        if (!linked) {
            std::printf("%s (%s, %ld bytes)<br>\n", html_escape(name).c_str(), html_escape(a.type).c_str(), a.size);
            continue;
        }
        std::string href = format_text("%s?%s;download=%s/%s%s;part=%d", url.c_str(), query.c_str(), dir,
                                       url_escape(path).c_str(), download_suffix(), a.number);
        std::string link = format_text("<A HREF=\"%s\">%s</A> (%s, %ld bytes)", href.c_str(),
                                       html_escape(name).c_str(), html_escape(a.type).c_str(), a.size);
        if (pictures && inline_image(a)) {
            std::printf("<div class=\"qf-image\"><img src=\"%s\" alt=\"%s\"><br>%s</div>\n",
                        href.c_str(), field_escape(name).c_str(), link.c_str());
            continue;
        }
        bool cut = false;
        std::optional<std::string> text = inline_text(a) ? part_text(path, a.number, cut) : std::nullopt;
        if (text) {
            std::printf("<details class=\"qf-text\"><summary>%s</summary>\n<pre>%s</pre>%s</details>\n",
                        link.c_str(), html_escape(*text).c_str(),
                        cut ? "<p><b>The first megabyte is shown; the download has the rest.</b></p>" : "");
            continue;
        }
        std::printf("%s<br>\n", link.c_str());
    }
}

}  // namespace

void display_email(const std::string& path) {
    // Full headers show the mail as it is stored; otherwise a big MIME
    // mail read before is shown from its kept rendering, unread.
    struct stat st {};
    std::optional<MimeRendering> mime;
    if (view.fullheaders == 0 && ::stat(path.c_str(), &st) == 0) mime = kept_mime_rendering(st);
    std::optional<std::string> file;
    if (!mime) file = load_file(path, &st);
    if (!mime && !file) return;
    if (!mime && view.fullheaders == 0 && needs_mime_decoding(*file)) {
        mime = render_mime_file(*file, st);
        // Staff learn why the mail shows undecoded; guests see the mail.
        if (!mime && !guest_mode && !mime_reader_problem().empty())
            std::printf("<p><i>%s</i></p>\n", html_escape(mime_reader_problem()).c_str());
    }
    const std::string& text = mime ? mime->text : *file;
    std::string font = safe_font(prefs.textfont);
    std::string font_tag = font.empty() ? std::string() : "<font " + font + ">";
    const char* font_close = font.empty() ? "" : "</font>";

    std::string_view body;
    if (view.fullheaders == 0) {
        std::printf("<b><pre>%s", font_tag.c_str());
        size_t pos = 0;
        for (;;) {
            if (pos < text.size() && text[pos] == '\n') {
                body = std::string_view(text).substr(pos + 1);
                break;
            }
            size_t nl = text.find('\n', pos);
            if (nl == std::string::npos) {
                // No empty line: what is left (without a line feed) is the body.
                body = std::string_view(text).substr(pos);
                break;
            }
            std::string line = text.substr(pos, nl - pos);
            if (shown_header(line)) std::printf("%s\n", html_escape(line).c_str());
            pos = nl + 1;
        }
        std::printf("%s</pre></b>\n", font_close);
    } else {
        body = text;
    }

    // Folded first, so a wrapped quoted line stays with its quote; wrapped
    // before escaping, so the width counts characters as they are shown.
    std::vector<Piece> pieces = view.fullheaders == 0 ? fold_body(body) : std::vector<Piece>{Piece{false, "", std::string(body)}};
    for (Piece& p : pieces) wrap_text(p.text, kWrapWidth);
    size_t limit = prefs.maxmessagesize > 0 ? static_cast<size_t>(prefs.maxmessagesize) : 0;
    size_t length = cut_pieces(pieces, limit);
    bool cut = limit != 0 && length > limit;

    if (pieces.empty() || (pieces.size() == 1 && !pieces[0].folded && pieces[0].text.empty()))
        std::printf("<pre>%s\nWarning: no body text for this message\n%s</pre>\n", font_tag.c_str(), font_close);
    for (const Piece& p : pieces) {
        std::string html = linked_html(p.text);
        if (p.folded)
            std::printf("<details class=\"qf-fold\"><summary>%s</summary><pre>%s%s%s</pre></details>\n",
                        html_escape(p.summary).c_str(), font_tag.c_str(), html.c_str(), font_close);
        else
            std::printf("<pre>%s%s%s</pre>\n", font_tag.c_str(), html.c_str(), font_close);
    }
    if (cut)
        std::printf("<br><b>Message of length %d truncated</b> <input type=submit name=fullmessage "
                    "value=\"Full Message\"><br>\n",
                    static_cast<int>(length));
    if (mime && mime->incomplete)
        std::printf("<p><b>This mail has more parts than a page shows: the rest is in the download.</b></p>\n");
    if (mime && !mime->attachments.empty()) print_attachments(path, mime->attachments);
}

std::string quote_email(std::string_view text) {
    // A MIME mail is quoted from its decoded text, never from its encoding.
    std::optional<MimeRendering> mime;
    if (needs_mime_decoding(text)) mime = render_mime(text);
    const std::string original = mime ? std::move(mime->text) : std::string(text);
    std::string copy = original;
    // Decoded text has the long lines of quoted-printable paragraphs: wrapped
    // two short, a quoted line keeps within the width, so neither the text
    // area nor the reply's own wrap breaks it again without its "> ".
    wrap_text(copy, mime ? kWrapWidth - 2 : kWrapWidth);
    std::string_view body(copy);
    size_t start = copy.find("\n\n");
    if (mime && !copy.empty() && copy[0] == '\n') start = 0, body.remove_prefix(1);
    else if (start != std::string::npos) body.remove_prefix(start + 2);
    size_t offset = copy.size() - body.size();

    std::string result = "\n> ";
    result.reserve(body.size() + 10);
    for (size_t i = 0; i < body.size(); ++i) {
        // A line end made by wrapping continues the line: it keeps "> ".
        bool wrapped = original[offset + i] != '\n';
        if (body[i] != '\n') {
            result += body[i];
        } else if (!wrapped && i + 1 < body.size() && body[i + 1] == '>') {
            result += "\n>";  // an already quoted line gets one more level
        } else {
            result += "\n> ";
        }
    }
    return result;
}

void print_textarea(const char* name, int rows, int cols, const std::string& text) {
    std::string font = safe_font(prefs.editfont);
    if (!font.empty()) std::printf("<font %s>", font.c_str());
    std::printf("<textarea name=%s rows=%d cols=%d wrap=physical>", name, rows, cols);
    // Browsers drop one line feed right after the tag: a text that begins
    // with one gets another, so that it comes back whole.
    if (!text.empty() && text[0] == '\n') std::printf("\n");
    // The page is UTF-8: older 8-bit text is shown as the Windows-1252 it
    // almost always is, rather than as replacement characters.
    std::string shown = text_to_utf8(text);
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::printf("</textarea>\n");
    if (!font.empty()) std::printf("</font>");
}

void print_notes_excerpt(std::string* text) {
    if (!text || text->empty()) {
        std::printf("none\n");
        return;
    }
    const std::string& t = *text;
    size_t pos = 0;
    for (int printed = 0; printed < prefs.noteslines && pos < t.size(); ++printed) {
        size_t nl = t.find('\n', pos);
        if (nl == std::string::npos) {
            std::printf("%s\n", t.substr(pos).c_str());
            return;
        }
        std::printf("%s<br>\n", t.substr(pos, nl - pos).c_str());
        pos = nl + 1;
    }
    if (pos < t.size()) std::printf("<b>...</b><br>\n");
}

}  // namespace qf
