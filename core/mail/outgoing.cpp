// Outgoing mail as the world reads it.  This file owns the forms that make
// the system's own mail valid RFC 5322 and MIME text: quoted-printable, the
// Date and Message-ID forms, and the completion of a gathered
// mail's header block.  It trusts its callers' text to be a mail the system
// wrote (header lines, an empty line, a body); it never sends anything.  ASCII
// text keeps its exact bytes: only non-ASCII text is encoded.
#include "core/mail/outgoing.h"

#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "core/base/charset.h"
#include "core/base/config.h"
#include "core/base/text.h"
#include "core/mail/message_ids.h"
#include "core/mail/mime_words.h"
#include "core/store/store.h"

namespace qf {
namespace {

constexpr size_t kQpLine = 76;
constexpr char kHex[] = "0123456789ABCDEF";

std::string_view trimmed(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\n");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(" \t\n");
    return s.substr(b, e - b + 1);
}

bool starts_with_name(std::string_view field, std::string_view name) {
    return field.size() > name.size() && field[name.size()] == ':' &&
           equals_ignore_case(field.substr(0, name.size()), name);
}

// A header field's value with its folds undone.
std::string unfolded_value(std::string_view field) {
    std::string value(field.substr(field.find(':') + 1));
    std::string out;
    for (size_t i = 0; i < value.size(); ++i)
        if (value[i] != '\n') out += value[i];
    return std::string(trimmed(out));
}

// Day, month, year, time and a zone: the RFC 5322 shape, not every detail.
bool looks_like_rfc5322_date(std::string_view value) {
    value = trimmed(value);
    size_t space = value.rfind(' ');
    if (space == std::string_view::npos || value.find(':') == std::string_view::npos) return false;
    std::string_view zone = value.substr(space + 1);
    if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-'))
        return zone.find_first_not_of("0123456789", 1) == std::string_view::npos;
    return zone == "GMT" || zone == "UT" || zone == "UTC";
}

bool is_multipart(std::string_view content_type) {
    return lowercased(trimmed(content_type)).compare(0, 10, "multipart/") == 0;
}

// One byte of quoted-printable output; line_end tells whether the text's
// line ends after it.  Room is kept for the '=' of a soft break, except for
// a line's last character, which needs none.
void qp_byte(size_t& column, unsigned char c, bool line_end, std::string& out) {
    if (c == '\n') {
        out += '\n';
        column = 0;
        return;
    }
    bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !line_end);
    size_t width = literal ? 1 : 3;
    if (column + width > (line_end ? kQpLine : kQpLine - 1)) {
        out += "=\n";
        column = 0;
    }
    if (literal) {
        out += static_cast<char>(c);
    } else {
        out += '=';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    column += width;
}

}  // namespace

std::string encode_quoted_printable(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    size_t column = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        bool line_end = i + 1 == text.size() || text[i + 1] == '\n';
        qp_byte(column, static_cast<unsigned char>(text[i]), line_end, out);
    }
    return out;
}

std::string rfc5322_date(time_t when) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm local {};
    if (!::localtime_r(&when, &local)) ::gmtime_r(&when, &local);
    long offset = local.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %d %s %d %02d:%02d:%02d %c%02ld%02ld", kDays[local.tm_wday % 7],
                  local.tm_mday, kMonths[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour, local.tm_min,
                  local.tm_sec, sign, offset / 60, offset % 60);
    return buf;
}

namespace {
std::string preset_message_id;
}

void set_outgoing_message_id(const std::string& id) { preset_message_id = id; }

std::string make_message_id(time_t when) {
    static unsigned counter = 0;
    unsigned long long random = 0;
    if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random))
        random = static_cast<unsigned long long>(when) * 2654435761u ^ static_cast<unsigned long long>(::getpid());
    char buf[160];
    std::snprintf(buf, sizeof buf, "<%lld.%d.%u.%016llx", static_cast<long long>(when), static_cast<int>(::getpid()),
                  ++counter, random);
    std::string id = buf;
    // Mail about a report names it, so that an answer finds the report
    // even when the Message-ID map has lost the id.
    if (long report = outgoing_report(); report > 0) id += ".r" + std::to_string(report);
    return id + "@" + own_message_id_domain() + ">";
}

std::string mime_header_lines(std::string_view mail) {
    std::string out;
    bool keep = false;
    size_t pos = 0;
    while (pos < mail.size()) {
        size_t nl = mail.find('\n', pos);
        std::string_view line = mail.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;
        if (line[0] != ' ' && line[0] != '\t')
            keep = starts_with_name(line, "MIME-Version") || starts_with_name(line, "Content-Type") ||
                   starts_with_name(line, "Content-Transfer-Encoding");
        if (keep) {
            out += line;
            out += '\n';
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return out;
}

namespace {

// Counts line lengths across pieces; true once a line passes 998 bytes.
bool track_long_line(size_t& line, std::string_view text) {
    bool long_line = false;
    for (char c : text) {
        if (c == '\n')
            line = 0;
        else if (++line > 998)
            long_line = true;
    }
    return long_line;
}

// Quoted-printable across pieces: each byte waits for the next one, which
// tells whether a line ends after it.
void qp_piece(BodyEncoder& encoder, std::string_view piece, std::string& out) {
    for (char ch : piece) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (encoder.held >= 0) qp_byte(encoder.column, static_cast<unsigned char>(encoder.held), c == '\n', out);
        encoder.held = c;
    }
}

}  // namespace

void body_scan_piece(BodyScan& scan, std::string_view piece) {
    if (scan.facts.ascii && !is_ascii(piece)) scan.facts.ascii = false;
    if (track_long_line(scan.line, piece)) scan.facts.long_line = true;
    if (track_long_line(scan.utf8_line, text_to_utf8_piece(scan.utf8_pending, piece, false))) scan.facts.utf8_long_line = true;
}

BodyFacts body_scan_finish(BodyScan& scan) {
    if (track_long_line(scan.utf8_line, text_to_utf8_piece(scan.utf8_pending, {}, true))) scan.facts.utf8_long_line = true;
    return scan.facts;
}

OutgoingHeader compose_header(std::string_view head, const BodyFacts& body, bool eight_bit) {
    // The fields, each with its continuation lines.
    std::vector<std::string> fields;
    for (size_t pos = 0; pos < head.size();) {
        size_t nl = head.find('\n', pos);
        std::string_view line = head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!fields.empty() && !line.empty() && (line[0] == ' ' || line[0] == '\t'))
            fields.back() += "\n" + std::string(line);
        else
            fields.emplace_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }

    bool has_date = false, has_id = false, has_version = false, has_reply_to = false;
    std::string content_type, transfer_encoding, message_id;
    size_t encoding_field = std::string::npos;
    for (size_t i = 0; i < fields.size(); ++i) {
        std::string& f = fields[i];
        if (starts_with_name(f, "Subject")) {
            if (!is_ascii(f)) f = "Subject: " + encode_header_text(unfolded_value(f), 9);
        } else if (starts_with_name(f, "From") || starts_with_name(f, "To") || starts_with_name(f, "CC") ||
                   starts_with_name(f, "BCC") || starts_with_name(f, "Reply-To")) {
            if (starts_with_name(f, "Reply-To")) has_reply_to = true;
            if (!is_ascii(f)) {
                size_t colon = f.find(':');
                f = f.substr(0, colon + 1) + " " + encode_address_list(unfolded_value(f));
            }
        } else if (starts_with_name(f, "Date")) {
            has_date = true;
            if (!looks_like_rfc5322_date(unfolded_value(f))) f = "Date: " + rfc5322_date(std::time(nullptr));
        } else if (starts_with_name(f, "Message-ID")) {
            has_id = true;
            message_id = unfolded_value(f);
        } else if (starts_with_name(f, "MIME-Version")) {
            has_version = true;
        } else if (starts_with_name(f, "Content-Type")) {
            content_type = unfolded_value(f);
        } else if (starts_with_name(f, "Content-Transfer-Encoding")) {
            transfer_encoding = lowercased(unfolded_value(f));
            encoding_field = i;
        }
    }
    time_t now = std::time(nullptr);
    if (!has_date) fields.push_back("Date: " + rfc5322_date(now));
    if (!has_id) {
        // A mail recorded for sending later keeps the identity it was given
        // then, so that a resend is recognisable as the same mail.
        message_id = preset_message_id.empty() ? make_message_id(now) : preset_message_id;
        fields.push_back("Message-ID: " + message_id);
    }
    // Mail about a report: answers go to the report's own address, and the
    // id is remembered so that an answer that lost the tag still finds it.
    if (outgoing_report() > 0) {
        std::string address = report_address(outgoing_report());
        if (!has_reply_to && !address.empty()) fields.push_back("Reply-To: " + address);
        note_outgoing_message_id(message_id);
    }

    OutgoingHeader out;
    if (content_type.empty()) {
        if (!has_version) fields.push_back("MIME-Version: 1.0");
        fields.push_back("Content-Type: text/plain; charset=UTF-8");
        const char* encoding = "7bit";
        if (!body.ascii || body.long_line) {
            if (eight_bit && !body.utf8_long_line) {
                encoding = "8bit";
                out.encoding = BodyEncoding::utf8;
            } else {
                encoding = "quoted-printable";
                out.encoding = BodyEncoding::utf8_quoted_printable;
            }
        }
        if (encoding_field != std::string::npos) fields.erase(fields.begin() + static_cast<long>(encoding_field));
        fields.push_back(std::string("Content-Transfer-Encoding: ") + encoding);
    } else {
        if (!has_version) fields.push_back("MIME-Version: 1.0");
        bool declared_8bit = transfer_encoding.empty() || transfer_encoding == "7bit" || transfer_encoding == "8bit";
        if (!eight_bit && declared_8bit && !body.ascii && !is_multipart(content_type)) {
            out.encoding = BodyEncoding::quoted_printable;
            if (encoding_field != std::string::npos)
                fields.erase(fields.begin() + static_cast<long>(encoding_field));
            fields.push_back("Content-Transfer-Encoding: quoted-printable");
        }
    }
    for (const std::string& f : fields) {
        out.text += f;
        out.text += '\n';
    }
    out.text += '\n';
    return out;
}

void body_encode_piece(BodyEncoder& encoder, std::string_view piece, std::string& out) {
    switch (encoder.encoding) {
        case BodyEncoding::as_is:
            out.append(piece);
            break;
        case BodyEncoding::utf8:
            out += text_to_utf8_piece(encoder.utf8_pending, piece, false);
            break;
        case BodyEncoding::utf8_quoted_printable:
            qp_piece(encoder, text_to_utf8_piece(encoder.utf8_pending, piece, false), out);
            break;
        case BodyEncoding::quoted_printable:
            qp_piece(encoder, piece, out);
            break;
    }
}

void body_encode_finish(BodyEncoder& encoder, std::string& out) {
    if (encoder.encoding == BodyEncoding::utf8) out += text_to_utf8_piece(encoder.utf8_pending, {}, true);
    if (encoder.encoding == BodyEncoding::utf8_quoted_printable)
        qp_piece(encoder, text_to_utf8_piece(encoder.utf8_pending, {}, true), out);
    if (encoder.held >= 0) qp_byte(encoder.column, static_cast<unsigned char>(encoder.held), true, out);
    encoder.held = -1;
}

bool split_header_block(std::string_view text, std::string_view& head, std::string_view& body) {
    if (!text.empty() && text[0] == '\n') {
        head = {};
        body = text.substr(1);
        return true;
    }
    size_t end = text.find("\n\n");
    if (end == std::string_view::npos) return false;
    head = text.substr(0, end + 1);
    body = text.substr(end + 2);
    return true;
}

std::string compose_outgoing(std::string mail, bool eight_bit) {
    std::string text;
    text.reserve(mail.size());
    for (char c : mail)
        if (c != '\r') text += c;
    mail.clear();

    // The header block and the body; without an empty line all is header.
    std::string_view head, body;
    if (!split_header_block(text, head, body)) head = text;

    BodyScan scan;
    body_scan_piece(scan, body);
    OutgoingHeader header = compose_header(head, body_scan_finish(scan), eight_bit);
    std::string out = std::move(header.text);
    out.reserve(text.size() + 300);
    BodyEncoder encoder;
    encoder.encoding = header.encoding;
    body_encode_piece(encoder, body, out);
    body_encode_finish(encoder, out);
    return out;
}

}  // namespace qf
