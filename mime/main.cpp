// quillfen-mime: reads one mail on standard input with GMime and prints
// either its readable form ("render") or one attachment decoded ("part k").
// The web program is static for its start-up cost and GMime cannot be, so
// the web program runs this only for mail that needs MIME reading.
//
// Output of "render" (and of each answer of "serve", see serve): "<n>\n", n lines "<k>\t<size>\t<type>\t<filename>\n"
// (no tab or line feed inside a field), then a plain mail in UTF-8: the
// shown headers decoded, an empty line, the text of the text parts
// (HTML rendered as text), forwarded messages with their headers, delivery
// reports with their fields.  Output of "part k": "<type>\t<filename>\n"
// then the part's decoded bytes; exit status 2 and no output when the mail
// has no part k.  The mail is outside text: nothing of it reaches a shell
// or a format, and HTML in it is only ever turned into text.
#include <gmime/gmime.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/mime.h"

namespace {

constexpr const char* kShownHeaders[] = {"from", "to", "date", "cc", "subject"};

struct Attachment {
    int number;
    long size;
    std::string type;
    std::string filename;
};

struct Walk {
    GMimeParserOptions* options = nullptr;
    std::string text;
    std::vector<Attachment> attachments;
    int next = 1;
    int wanted = 0;               // the part asked for; 0 when rendering
    GMimePart* found = nullptr;   // that part, once met
    std::string found_type, found_name;
    bool under_rule = false;      // a rule naming the next part's type is printed
};

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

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
    std::string type = lower(t ? t : "application/octet-stream");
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

// The part's text in UTF-8 from its declared charset; undeclared or
// mislabelled 8-bit text reads as Windows-1252.
std::string text_of(GMimePart* part) {
    std::string bytes = decoded_bytes(part);
    const char* declared = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
    std::string charset = lower(declared ? declared : "");
    if (charset.empty() || charset == "us-ascii" || charset == "utf-8" || charset == "utf8" ||
        charset == "iso-8859-1" || charset == "latin1" || charset == "windows-1252")
        return qf::as_utf8(bytes);
    gsize written = 0;
    GError* error = nullptr;
    gchar* converted = g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8",
                                 g_mime_charset_iconv_name(declared), nullptr, &written, &error);
    if (!converted) {
        if (error) g_error_free(error);
        return qf::as_utf8(bytes);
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

void append_utf8(std::string& out, unsigned cp) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    char buffer[8];
    int n = g_unichar_to_utf8(cp, buffer);
    out.append(buffer, static_cast<size_t>(n));
}

// The element name of a tag's text ("p" of "<p class=x>", "/p" of "</p>").
std::string tag_name(std::string_view tag) {
    std::string name;
    for (char c : tag) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '>' || (c == '/' && !name.empty())) break;
        name += c;
    }
    return lower(name);
}

// A readable text of an HTML part: elements dropped (script and style with
// their content), blocks and line breaks as line ends, entities decoded,
// runs of white space collapsed outside <pre>.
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
                    if (lower(std::string(html.substr(pos, close.size()))) == close) break;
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
                        append_utf8(out, static_cast<unsigned>(v > 0x10FFFF ? 0xFFFD : v));
                        done = true;
                    }
                } else {
                    for (const auto& e : kEntities) {
                        if (name == e.name) {
                            if (space_pending) out += ' ';
                            space_pending = false;
                            append_utf8(out, e.code);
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

// ---- The walk -----------------------------------------------------------

void add_headers(Walk& w, GMimeObject* object) {
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    int count = g_mime_header_list_get_count(list);
    for (int i = 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
        std::string name = g_mime_header_get_name(header);
        bool shown = false;
        for (const char* s : kShownHeaders) shown |= lower(name) == s;
        if (!shown) continue;
        const char* raw = g_mime_header_get_raw_value(header);
        char* unfolded = g_mime_utils_header_unfold(raw ? raw : "");
        char* decoded = g_mime_utils_header_decode_text(w.options, unfolded);
        std::string value = field(decoded ? decoded : "");
        g_free(decoded);
        g_free(unfolded);
        size_t b = value.find_first_not_of(' ');
        value = b == std::string::npos ? std::string() : value.substr(b);
        while (!value.empty() && value.back() == ' ') value.pop_back();
        w.text += name + ": " + qf::as_utf8(value) + "\n";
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
    std::string filename = field(qf::as_utf8(name ? name : ""));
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

void walk(Walk& w, GMimeObject* object) {
    if (!object || w.found) return;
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

std::string read_input() {
    std::string data;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buffer, static_cast<size_t>(n));
    }
    return data;
}

bool write_out(std::string_view data) {
    return std::fwrite(data.data(), 1, data.size(), stdout) == data.size();
}

// The mail parsed; nullptr when GMime makes no message of it.  The caller
// unrefs the message; the parser and stream go with it.
GMimeMessage* parse_mail(const std::string& mail, GMimeParserOptions* options) {
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(mail.data(), mail.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, options);
    g_object_unref(parser);
    g_object_unref(stream);
    return message;
}

// The "render" answer for one mail; empty when it cannot be parsed.
std::string render(const std::string& mail, GMimeParserOptions* options) {
    GMimeMessage* message = parse_mail(mail, options);
    if (!message) return std::string();
    Walk w;
    w.options = options;
    add_headers(w, GMIME_OBJECT(message));
    w.text += "\n";
    walk(w, g_mime_message_get_mime_part(message));
    g_object_unref(message);
    std::string out = std::to_string(w.attachments.size()) + "\n";
    for (const auto& a : w.attachments)
        out += std::to_string(a.number) + "\t" + std::to_string(a.size) + "\t" + a.type + "\t" + a.filename + "\n";
    return out + w.text;
}

// Exactly n bytes of standard input; false at an early end.
bool read_exactly(std::string& data, size_t n) {
    data.resize(n);
    size_t got = 0;
    while (got < n) {
        size_t r = std::fread(&data[got], 1, n - got, stdin);
        if (r == 0) return false;
        got += r;
    }
    return true;
}

// "serve": one web request's mails, one after another, each framed as
// "<length>\n<bytes>" both ways (length 0: not readable), so a page that
// shows or searches many MIME mails starts the reader once.
int serve(GMimeParserOptions* options) {
    constexpr size_t kMaxMail = size_t{1} << 31;
    for (;;) {
        char line[32];
        if (!std::fgets(line, sizeof line, stdin)) return 0;
        char* end = nullptr;
        unsigned long long n = std::strtoull(line, &end, 10);
        if (end == line || *end != '\n' || n > kMaxMail) return 1;
        std::string mail;
        if (!read_exactly(mail, static_cast<size_t>(n))) return 1;
        std::string answer = render(mail, options);
        std::string frame = std::to_string(answer.size()) + "\n";
        if (!write_out(frame) || !write_out(answer) || std::fflush(stdout) != 0) return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Installed beside the web program, it could be reached as a CGI
    // program of its own; the web program runs it with no environment.
    if (std::getenv("GATEWAY_INTERFACE") || std::getenv("REQUEST_METHOD")) {
        std::fputs("quillfen-mime is run by quillfen, not by the web server\n", stderr);
        return 1;
    }
    // The request: serve, render, or one part by its number.
    bool serving = argc == 2 && std::strcmp(argv[1], "serve") == 0;
    bool rendering = argc == 2 && std::strcmp(argv[1], "render") == 0;
    int wanted = 0;
    if (!serving && !rendering) {
        if (argc != 3 || std::strcmp(argv[1], "part") != 0) {
            std::fputs("usage: quillfen-mime serve | render | part <k>\n", stderr);
            return 1;
        }
        char* end = nullptr;
        long k = std::strtol(argv[2], &end, 10);
        if (!end || *end != '\0' || k < 1 || k > 100000) return 2;
        wanted = static_cast<int>(k);
    }

    g_mime_init();
    GMimeParserOptions* options = g_mime_parser_options_new();
    // Raw 8-bit header text: UTF-8 when it is, else what such mail means.
    const char* fallback[] = {"UTF-8", "windows-1252", nullptr};
    g_mime_parser_options_set_fallback_charsets(options, fallback);

    int status = 0;
    if (serving) {
        status = serve(options);
    } else if (rendering) {
        std::string answer = render(read_input(), options);
        if (answer.empty()) status = 1;
        else if (!write_out(answer)) status = 1;
    } else if (GMimeMessage* message = parse_mail(read_input(), options)) {
        Walk w;
        w.options = options;
        w.wanted = wanted;
        walk(w, g_mime_message_get_mime_part(message));
        if (!w.found) {
            status = 2;
        } else {
            std::string line = w.found_type + "\t" + w.found_name + "\n";
            if (!write_out(line) || !write_out(decoded_bytes(w.found))) status = 1;
        }
        g_object_unref(message);
    } else {
        status = 2;
    }

    g_mime_parser_options_free(options);
    g_mime_shutdown();
    if (std::fflush(stdout) != 0) status = 1;
    return status;
}
