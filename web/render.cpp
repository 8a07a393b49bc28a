// The text renderers the pages share: a stored mail shown as HTML (a short
// header block, the body with web and mail addresses made links, cut at the
// user's maximum size), a mail body quoted for a reply, an editable text
// area and a notes excerpt.  They print to the page under way and change
// nothing in the store.  Mail text is escaped before anything looks at it,
// so links are found in the escaped text and cannot carry markup.  Mail
// that needs MIME reading is shown and quoted as the reader renders it
// (decoded text, attachments listed under the body); other mail, and the
// full-headers view, show the stored bytes.
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/base/config.h"
#include "core/base/escape.h"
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

bool link_char(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x80 && std::isalnum(u)) return true;
    return c != '\0' && std::strchr("/.@~-_#;&?:", c) != nullptr;
}

// The letters the link prefixes begin with: a position holding any other
// byte cannot start a link, which spares the prefix tests for most of a body.
constexpr const char* kLinkStarts = "hfm";

// The length of the link that starts at pos, or 0 when none does.
size_t link_length(const std::string& text, size_t pos) {
    if (std::strchr(kLinkStarts, text[pos]) == nullptr || text[pos] == '\0') return 0;
    for (const char* prefix : kLinkPrefixes) {
        size_t plen = std::strlen(prefix);
        if (text.compare(pos, plen, prefix) != 0) continue;
        size_t end = pos + plen;
        while (end < text.size() && link_char(text[end])) ++end;
        // A sentence-ending dot is not part of the link.
        if (end > pos + plen && text[end - 1] == '.') --end;
        return end - pos;
    }
    return 0;
}

void print_linked(const std::string& body) {
    std::string out;
    out.reserve(body.size());
    for (size_t pos = 0; pos < body.size();) {
        // Text up to the next byte that could start a link goes out as it is.
        size_t next = body.find_first_of(kLinkStarts, pos);
        if (next == std::string::npos) next = body.size();
        out.append(body, pos, next - pos);
        pos = next;
        if (pos == body.size()) break;
        size_t n = link_length(body, pos);
        if (n == 0) {
            out += body[pos++];
            continue;
        }
        std::string link = body.substr(pos, n);
        out += "<A HREF=\"" + link + "\">" + link + "</A>";
        pos += n;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
}

// The attachments of a shown mail, each a download of the mail's file
// with the part's number.
void print_attachments(const std::string& path, const std::vector<MimeAttachment>& attachments) {
    std::string url = script_url();
    std::string query = state_query();
    const char* dir = request.escaped_directory ? request.escaped_directory->c_str() : "";
    // A guest who may not download is told what is attached, with no link
    // that would only refuse.
    const bool linked = !guest_mode || cfg_guest_download();
    std::printf("<p><b>Attachments:</b><br>\n");
    for (const MimeAttachment& a : attachments) {
        std::string name = a.filename.empty() ? format_text("part %d", a.number) : a.filename;
        if (!linked) {
            std::printf("%s (%s, %ld bytes)<br>\n", html_escape(name).c_str(), html_escape(a.type).c_str(), a.size);
            continue;
        }
        std::printf("<A HREF=\"%s?%s;download=%s/%s%s;part=%d\">%s</A> (%s, %ld bytes)<br>\n", url.c_str(),
                    query.c_str(), dir, url_escape(path).c_str(), download_suffix(), a.number,
                    html_escape(name).c_str(), html_escape(a.type).c_str(), a.size);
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
    std::string text = html_escape(mime ? mime->text : *file);
    std::string font = safe_font(prefs.textfont);

    std::string body;
    if (view.fullheaders == 0) {
        std::printf("<b><pre>");
        if (!font.empty()) std::printf("<font %s>", font.c_str());
        size_t pos = 0;
        for (;;) {
            if (pos < text.size() && text[pos] == '\n') {
                body = text.substr(pos + 1);
                break;
            }
            size_t nl = text.find('\n', pos);
            if (nl == std::string::npos) {
                // No empty line: what is left (without a line feed) is the body.
                body = text.substr(pos);
                break;
            }
            std::string line = text.substr(pos, nl - pos);
            if (shown_header(line)) std::printf("%s\n", line.c_str());
            pos = nl + 1;
        }
        if (!font.empty()) std::printf("</font>");
        std::printf("</pre></b>\n");
    } else {
        body = text;
    }

    wrap_text(body, kWrapWidth);
    int length = static_cast<int>(body.size());
    bool cut = prefs.maxmessagesize != 0 && prefs.maxmessagesize < length;
    if (cut) body.resize(static_cast<size_t>(prefs.maxmessagesize));

    std::printf("<pre>");
    if (!font.empty()) std::printf("<font %s>", font.c_str());
    if (body.empty()) std::printf("\nWarning: no body text for this message\n");
    print_linked(body);
    if (!font.empty()) std::printf("</font>");
    std::printf("</pre>\n");
    if (cut)
        std::printf("<br><b>Message of length %d truncated</b> <input type=submit name=fullmessage "
                    "value=\"Full Message\"><br>\n",
                    length);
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
