// Escapes for the three places text goes on a page (HTML body text,
// double-quoted attribute values, link paths and query strings), the decoders
// that undo the link and entity forms, and the selection list built from a
// NameList.  Nothing here fails; every byte of input is accepted.
#include "core/base/escape.h"

#include <cstdio>
#include <cstring>

#include "core/base/config.h"

namespace qf {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool is_printable_or_space(unsigned char c) {
    return (c >= 0x20 && c <= 0x7E) || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// '%' and '#' are escaped as well, so that a value holding "%41" or a '#'
// survives a link and url_decode unchanged; url_decode reads the older,
// narrower form the same way.
constexpr const char kUrlSpecials[] = "\"\n\r'&<> \t+;%#";

}  // namespace

void url_decode(std::string& text) {
    for (char& c : text)
        if (c == '+') c = ' ';
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    text.swap(out);
}

std::string& url_html_decode(std::string& text) {
    url_decode(text);
    return entity_decode(text);
}

std::string& entity_decode(std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '&') {
            // Resume at the produced character: "&amp;lt;" ends as '<'.
            if (text.compare(i, 4, "&lt;") == 0) {
                text.replace(i, 4, "<");
                continue;
            }
            if (text.compare(i, 4, "&gt;") == 0) {
                text.replace(i, 4, ">");
                continue;
            }
            if (text.compare(i, 5, "&amp;") == 0) {
                text.replace(i, 5, "&");
                continue;
            }
        }
        ++i;
    }
    return text;
}

std::string html_escape(std::string_view text) {
    const bool pass_binary = cfg_display_binary() != 0;
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            default: {
                unsigned char u = static_cast<unsigned char>(c);
                if (pass_binary || is_printable_or_space(u)) {
                    out.push_back(c);
                } else if (size_t n = u >= 0x80 ? utf8_sequence_length(text, i) : 0) {
                    // A whole character of text, not binary: it passes.
                    out.append(text, i, n);
                    i += n - 1;
                } else {
                    out.push_back('.');
                }
            }
        }
    }
    return out;
}

std::string field_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string url_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\0' && std::strchr(kUrlSpecials, c)) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
            out += hex;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string attr_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '"')
            out += "&quot;";
        else
            out.push_back(c);
    }
    return out;
}

void spaces_to_plus(std::string& text) {
    for (char& c : text)
        if (c == ' ') c = '+';
}

void print_name_select(const NameList* list, const char* field_name, const std::string* selected) {
    std::printf("<select name=%s>\n", field_name ? field_name : "");
    std::printf("<option %s value=\"\">\n", has_value(selected) ? "" : "SELECTED");
    if (list) {
        // The value sits in a quoted attribute, the label in page text: a
        // stored name (a FAQ file, a source tree) must not become markup.
        for (const std::string& name : *list) {
            std::printf("<option %s value=\"%s\">%s\n", selected && *selected == name ? "SELECTED" : "",
                        attr_escape(name).c_str(), html_escape(name).c_str());
        }
    }
    std::printf("</select>\n");
}

}  // namespace qf
