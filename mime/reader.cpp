// The MIME reader.  GMime parses; the walk below decides what a person
// reads: the shown headers, text parts, the best alternative, forwarded
// messages and reports as text, everything else as numbered downloads.
#include "mime/reader.h"

#include <gmime/gmime.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/base/charset.h"
#include "core/base/text.h"
#include "core/mail/mime_words.h"

namespace qf {
namespace {

GMimeParserOptions* parser_options = nullptr;

constexpr const char* kShownHeaders[] = {"from", "to", "date", "cc", "subject"};

// What one mail may cost: its parts and their nesting.  A mail of more is
// read up to the limit and its rendering says it is incomplete; the rest
// stays in the download.  Real mail has a few dozen parts at most.
constexpr size_t kMaxParts = 1000;
constexpr int kMaxDepth = 32;

struct Walk {
    std::string text;
    bool incomplete = false;
    int depth = 0;
    std::vector<MimeAttachment> attachments;
    int next = 1;
    int wanted = 0;               // the part asked for; 0 when rendering
    GMimePart* found = nullptr;   // that part, once met
    std::string found_type, found_name;
    bool under_rule = false;      // a rule naming the next part's type is printed
};

// A field of the listing protocol: no tab, no line break, no control byte.
std::string field(std::string_view s) {
    std::string out;
    for (char c : s) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
    return out;
}

// Line ends as LF; stray CRs go.
std::string unix_lines(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != '\r') out += c;
    return out;
}

std::string mime_type_of(GMimeObject* object) {
    GMimeContentType* ct = g_mime_object_get_content_type(object);
    if (!ct) return "application/octet-stream";
    char* t = g_mime_content_type_get_mime_type(ct);
    std::string type = lowercased(t ? t : "application/octet-stream");
    g_free(t);
    // Only token characters may reach a Content-Type header of ours.
    for (char c : type)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || std::strchr("!#$&^_.+-/", c)))
            return "application/octet-stream";
    return type;
}

std::string decoded_bytes(GMimePart* part) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content) return std::string();
    GMimeStream* mem = g_mime_stream_mem_new();
    g_mime_data_wrapper_write_to_stream(content, mem);
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
    std::string out(reinterpret_cast<const char*>(bytes->data), bytes->len);
    g_object_unref(mem);
    return out;
}

// The part's text in UTF-8 from its declared charset; undeclared,
// unknown or mislabelled 8-bit text is read by the one text policy.
std::string text_of(GMimePart* part) {
    std::string bytes = decoded_bytes(part);
    const char* declared = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
    std::optional<std::string> text = charset_to_utf8(declared ? declared : "", bytes);
    return text ? std::move(*text) : text_to_utf8(bytes);
}

// GMime's charsets for the ones core/base/charset does not know.
std::optional<std::string> library_charset_to_utf8(std::string_view charset, std::string_view bytes) {
    std::string name(charset);
    gsize written = 0;
    GError* error = nullptr;
    gchar* converted = g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8",
                                 g_mime_charset_iconv_name(name.c_str()), nullptr, &written, &error);
    if (!converted) {
        if (error) g_error_free(error);
        return std::nullopt;
    }
    std::string out(converted, written);
    g_free(converted);
    return out;
}

// ---- HTML as text -----------------------------------------------------

struct Entity {
    const char* name;
    unsigned code;
};
constexpr Entity kEntities[] = {
    {"amp", '&'},      {"lt", '<'},       {"gt", '>'},       {"quot", '"'},     {"apos", '\''},
    {"nbsp", 0xA0},    {"copy", 0xA9},    {"reg", 0xAE},     {"euro", 0x20AC},  {"hellip", 0x2026},
    {"mdash", 0x2014}, {"ndash", 0x2013}, {"lsquo", 0x2018}, {"rsquo", 0x2019}, {"ldquo", 0x201C},
    {"rdquo", 0x201D}, {"auml", 0xE4},    {"ouml", 0xF6},    {"uuml", 0xFC},    {"Auml", 0xC4},
    {"Ouml", 0xD6},    {"Uuml", 0xDC},    {"szlig", 0xDF},   {"eacute", 0xE9},  {"egrave", 0xE8},
    {"agrave", 0xE0},  {"ccedil", 0xE7},  {"bull", 0x2022},  {"middot", 0xB7},  {"laquo", 0xAB},
    {"raquo", 0xBB},
};

// The element name of a tag's text ("p" of "<p class=x>", "/p" of "</p>").
std::string tag_name(std::string_view tag) {
    std::string name;
    for (char c : tag) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '>' || (c == '/' && !name.empty())) break;
        name += c;
    }
    return lowercased(name);
}

void add_headers(Walk& w, GMimeObject* object) {
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    int count = g_mime_header_list_get_count(list);
    for (int i = 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
        std::string name = g_mime_header_get_name(header);
        bool shown = false;
        for (const char* s : kShownHeaders) shown |= lowercased(name) == s;
        if (!shown) continue;
        // The raw value, decoded as the static programs decode it.
        const char* raw = g_mime_header_get_raw_value(header);
        std::string unfolded;
        for (const char* p = raw ? raw : ""; *p; ++p)
            if (*p != '\r' && *p != '\n') unfolded += *p;
        size_t b = unfolded.find_first_not_of(" \t");
        size_t e = unfolded.find_last_not_of(" \t");
        unfolded = b == std::string::npos ? std::string() : unfolded.substr(b, e - b + 1);
        std::string value = field(decode_header_words(unfolded));
        b = value.find_first_not_of(' ');
        value = b == std::string::npos ? std::string() : value.substr(b);
        while (!value.empty() && value.back() == ' ') value.pop_back();
        w.text += name + ": " + value + "\n";
    }
}

void add_text(Walk& w, const std::string& text) {
    if (text.empty()) return;
    if (!w.text.empty() && w.text.back() != '\n') w.text += '\n';
    w.text += text;
    // The line end before a boundary belongs to the boundary.
    if (w.text.back() != '\n') w.text += '\n';
}

bool readable_type(const std::string& type) {
    return type.compare(0, 5, "text/") == 0 || type == "message/delivery-status" ||
           type == "message/disposition-notification" || type == "message/feedback-report";
}

void walk(Walk& w, GMimeObject* object);

// The child of a multipart/alternative worth reading: plain text first,
// then HTML, else the last.
GMimeObject* best_alternative(GMimeMultipart* multipart) {
    int count = g_mime_multipart_get_count(multipart);
    GMimeObject* html = nullptr;
    for (int i = 0; i < count; ++i) {
        GMimeObject* child = g_mime_multipart_get_part(multipart, i);
        std::string type = mime_type_of(child);
        if (type == "text/plain") return child;
        if (type == "text/html" && !html) html = child;
        if (GMIME_IS_MULTIPART(child) && !html) html = child;
    }
    if (html) return html;
    return count > 0 ? g_mime_multipart_get_part(multipart, count - 1) : nullptr;
}

void walk_part(Walk& w, GMimePart* part) {
    GMimeObject* object = GMIME_OBJECT(part);
    std::string type = mime_type_of(object);
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
    bool attached = disposition && g_mime_content_disposition_is_attachment(disposition);
    const char* name = g_mime_part_get_filename(part);
    bool readable = readable_type(type) && !attached;
    if (readable && w.wanted == 0) {
        std::string text = unix_lines(text_of(part));
        add_text(w, type == "text/html" ? html_to_text(text) : text);
    }
    if (readable && !name) return;
    int number = w.next++;
    std::string filename = field(text_to_utf8(name ? name : ""));
    if (w.wanted != 0) {
        if (number == w.wanted) {
            w.found = part;
            w.found_type = type;
            w.found_name = filename;
        }
        return;
    }
    long size = static_cast<long>(decoded_bytes(part).size());
    w.attachments.push_back({number, size, type, filename});
}

void walk_nested(Walk& w, GMimeObject* object);

void walk(Walk& w, GMimeObject* object) {
    if (!object || w.found) return;
    if (w.depth >= kMaxDepth) {
        w.incomplete = true;
        return;
    }
    ++w.depth;
    walk_nested(w, object);
    --w.depth;
}

void walk_nested(Walk& w, GMimeObject* object) {
    if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage* message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (!message) return;
        if (w.wanted == 0) {
            if (!w.under_rule) add_text(w, "\n---------- Forwarded message ----------\n");
            w.under_rule = false;
            add_headers(w, GMIME_OBJECT(message));
            w.text += "\n";
        }
        walk(w, g_mime_message_get_mime_part(message));
        return;
    }
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        if (mime_type_of(object) == "multipart/alternative") {
            walk(w, best_alternative(multipart));
            return;
        }
        int count = g_mime_multipart_get_count(multipart);
        if (count == 0 && w.wanted == 0) {
            // No part found: the boundary is missing or matches no line, and
            // the mail's text is all in what comes before the first one.
            for (const char* text : {g_mime_multipart_get_prologue(multipart), g_mime_multipart_get_epilogue(multipart)})
                if (text) add_text(w, unix_lines(text));
            return;
        }
        // A report (a bounce, a read receipt) has parts of different kinds
        // that would otherwise run together: each goes under a rule naming it.
        bool report = mime_type_of(object) == "multipart/report";
        for (int i = 0; i < count && !w.found; ++i) {
            GMimeObject* child = g_mime_multipart_get_part(multipart, i);
            if (report && w.wanted == 0) {
                add_text(w, "\n---------- " + mime_type_of(child) + " ----------\n");
                w.under_rule = true;
            }
            walk(w, child);
            w.under_rule = false;
        }
        return;
    }
    if (GMIME_IS_PART(object)) walk_part(w, GMIME_PART(object));
}

bool starts_with_ignoring_case(std::string_view line, std::string_view prefix) {
    if (line.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// The boundary a line declares ("boundary=x" or "boundary=\"x\"", any
// case), or empty.
std::string_view declared_boundary(std::string_view line) {
    for (size_t p = line.find('='); p != std::string_view::npos; p = line.find('=', p + 1)) {
        if (p < 8 || !starts_with_ignoring_case(line.substr(p - 8), "boundary")) continue;
        std::string_view value = line.substr(p + 1);
        if (!value.empty() && value[0] == '"') {
            value.remove_prefix(1);
            return value.substr(0, value.find('"'));
        }
        return value.substr(0, value.find_first_of("; \t\r"));
    }
    return {};
}

// The part of the mail the parser is given: all of it, or, for a mail of
// more parts or deeper nesting than a page reads, up to the line where the
// excess begins (cut is then set).  One pass over the lines: GMime's own
// cost grows with the parts it builds, and a mail of a million empty parts
// must cost no more than one of a thousand.
std::string_view bounded_mail(std::string_view mail, bool& cut) {
    cut = false;
    std::vector<std::string> boundaries;
    size_t delimiters = 0, headed_parts = 0;
    for (size_t pos = 0; pos < mail.size();) {
        size_t nl = mail.find('\n', pos);
        size_t end = nl == std::string_view::npos ? mail.size() : nl;
        std::string_view line = mail.substr(pos, end - pos);
        bool excess = false;
        if (line.size() > 2 && line[0] == '-' && line[1] == '-') {
            for (const std::string& b : boundaries) {
                if (line.compare(2, b.size(), b) == 0) {
                    excess = ++delimiters > kMaxParts;
                    break;
                }
            }
        } else if (starts_with_ignoring_case(line, "content-type:")) {
            excess = ++headed_parts > kMaxParts;
        }
        if (!excess && line.size() > 9) {
            std::string_view b = declared_boundary(line);
            if (!b.empty()) {
                if (boundaries.size() >= static_cast<size_t>(kMaxDepth)) excess = true;
                else boundaries.emplace_back(b);
            }
        }
        if (excess) {
            cut = true;
            return mail.substr(0, pos);
        }
        pos = end + 1;
    }
    return mail;
}

// The mail parsed; nullptr when GMime makes no message of it.  The caller
// unrefs the message; the parser and stream go with it.
GMimeMessage* parse_mail(std::string_view mail) {
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(mail.data(), mail.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, parser_options);
    g_object_unref(parser);
    g_object_unref(stream);
    return message;
}

}  // namespace

MimeLibrary::MimeLibrary() {
    g_mime_init();
    parser_options = g_mime_parser_options_new();
    // Raw 8-bit text in fields GMime reads itself (parameters): UTF-8 when it
    // is, else what such mail means.
    const char* fallback[] = {"UTF-8", "windows-1252", nullptr};
    g_mime_parser_options_set_fallback_charsets(parser_options, fallback);
    set_charset_converter(library_charset_to_utf8);
}

MimeLibrary::~MimeLibrary() {
    set_charset_converter(nullptr);
    g_mime_parser_options_free(parser_options);
    parser_options = nullptr;
    g_mime_shutdown();
}

std::string html_to_text(std::string_view html) {
    std::string out;
    bool in_pre = false, space_pending = false;
    auto newline = [&](int wanted) {
        space_pending = false;
        int have = 0;
        for (size_t i = out.size(); i > 0 && out[i - 1] == '\n' && have < wanted; --i) ++have;
        if (out.empty()) return;
        while (have++ < wanted) out += '\n';
    };
    size_t i = 0;
    while (i < html.size()) {
        char c = html[i];
        if (c == '<') {
            if (html.compare(i, 4, "<!--") == 0) {
                size_t end = html.find("-->", i + 4);
                i = end == std::string_view::npos ? html.size() : end + 3;
                continue;
            }
            size_t end = html.find('>', i);
            if (end == std::string_view::npos) break;
            std::string name = tag_name(html.substr(i + 1, end - i - 1));
            i = end + 1;
            if (name == "script" || name == "style" || name == "head" || name == "title") {
                std::string close = "</" + name;
                size_t pos = i;
                for (;;) {
                    pos = html.find("</", pos);
                    if (pos == std::string_view::npos) break;
                    if (lowercased((html.substr(pos, close.size()))) == close) break;
                    pos += 2;
                }
                if (pos == std::string_view::npos) {
                    i = html.size();
                } else {
                    size_t gt = html.find('>', pos);
                    i = gt == std::string_view::npos ? html.size() : gt + 1;
                }
                continue;
            }
            bool closing = !name.empty() && name[0] == '/';
            std::string bare = closing ? name.substr(1) : name;
            if (bare == "pre") {
                in_pre = !closing;
                newline(1);
            } else if (bare == "br") {
                space_pending = false;
                out += '\n';
            } else if (bare == "p" || bare == "div" || bare == "table" || bare == "blockquote" || bare == "ul" ||
                       bare == "ol" || (bare.size() == 2 && bare[0] == 'h' && bare[1] >= '1' && bare[1] <= '6')) {
                newline(2);
            } else if (bare == "tr" || bare == "hr") {
                newline(1);
            } else if (bare == "li" && !closing) {
                newline(1);
                out += "* ";
            } else if (bare == "td" || bare == "th") {
                space_pending = true;
            }
            continue;
        }
        if (c == '&') {
            // Only the next few bytes can end an entity: searching further
            // would cost hostile HTML of many '&' quadratic time.
            size_t semi = html.substr(i, 11).find(';');
            if (semi != std::string_view::npos) {
                semi += i;
                std::string_view name = html.substr(i + 1, semi - i - 1);
                bool done = false;
                if (!name.empty() && name[0] == '#') {
                    bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
                    std::string digits(name.substr(hex ? 2 : 1));
                    char* endp = nullptr;
                    unsigned long v = std::strtoul(digits.c_str(), &endp, hex ? 16 : 10);
                    if (!digits.empty() && endp && *endp == '\0') {
                        if (space_pending) out += ' ';
                        space_pending = false;
                        append_code_point(out, static_cast<unsigned>(v > 0x10FFFF ? 0xFFFD : v));
                        done = true;
                    }
                } else {
                    for (const auto& e : kEntities) {
                        if (name == e.name) {
                            if (space_pending) out += ' ';
                            space_pending = false;
                            append_code_point(out, e.code);
                            done = true;
                            break;
                        }
                    }
                }
                if (done) {
                    i = semi + 1;
                    continue;
                }
            }
        }
        if (!in_pre && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
            if (!out.empty() && out.back() != '\n') space_pending = true;
            ++i;
            continue;
        }
        if (space_pending) out += ' ';
        space_pending = false;
        if (c != '\r') out += c;
        ++i;
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    out += '\n';
    return out;
}

std::optional<MimeRendering> read_mail(std::string_view whole) {
    bool cut = false;
    GMimeMessage* message = parse_mail(bounded_mail(whole, cut));
    if (!message) return std::nullopt;
    Walk w;
    w.incomplete = cut;
    add_headers(w, GMIME_OBJECT(message));
    w.text += "\n";
    walk(w, g_mime_message_get_mime_part(message));
    g_object_unref(message);
    MimeRendering r;
    r.text = std::move(w.text);
    r.incomplete = w.incomplete;
    r.attachments = std::move(w.attachments);
    return r;
}

std::optional<MimePartContent> read_part(std::string_view whole, int number) {
    bool cut = false;
    GMimeMessage* message = parse_mail(bounded_mail(whole, cut));
    if (!message) return std::nullopt;
    Walk w;
    w.wanted = number;
    walk(w, g_mime_message_get_mime_part(message));
    std::optional<MimePartContent> part;
    if (w.found) part = MimePartContent{w.found_type, w.found_name, decoded_bytes(w.found)};
    g_object_unref(message);
    return part;
}

}  // namespace qf
