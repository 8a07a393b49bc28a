// Outgoing-mail helpers for tests; see mail_check.h.  The reader is Python's
// email package (policy "default", strict): an independent MIME
// implementation, so a mail that passes is one that real clients read.
#include "tests/support/mail_check.h"

#include <regex>

#include "tests/support/support.h"

namespace qf::test {
namespace {

// Reads the mail on standard input and prints one "name=value" line per
// field, values escaped so that each stays on its line; the body is last.
const char kReader[] = R"PY(
import sys, email, email.policy, email.utils
raw = sys.stdin.buffer.read()
msg = email.message_from_bytes(raw, policy=email.policy.default)
def out(name, value):
    value = '' if value is None else str(value)
    sys.stdout.write(name + '=' + value.encode('unicode_escape').decode('ascii') + '\n')
problems = [repr(d) for d in msg.defects]
for name in ('Subject', 'From', 'To', 'CC', 'Date', 'Message-ID', 'In-Reply-To', 'References'):
    for v in msg.get_all(name) or []:
        problems += [repr(d) for d in getattr(v, 'defects', [])]
    if len(msg.get_all(name) or []) > 1: problems.append('two ' + name)
for line in raw.split(b'\n'):
    if line.strip() == b'': break
    if any(b >= 0x80 for b in line): problems.append('8-bit header line')
    if len(line.rstrip(b'\r')) > 998: problems.append('long header line')
if msg['MIME-Version'] != '1.0': problems.append('no MIME-Version 1.0')
if msg['Date'] is not None:
    try: email.utils.parsedate_to_datetime(str(msg['Date']))
    except Exception as e: problems.append('bad date ' + str(e))
else: problems.append('no Date')
body = ''
try:
    if not msg.is_multipart(): body = msg.get_content()
except Exception as e: problems.append('body: ' + str(e))
out('ok', '' if problems else '1')
out('error', '; '.join(problems))
out('content_type', msg.get_content_type())
out('charset', msg.get_content_charset())
out('transfer_encoding', msg['Content-Transfer-Encoding'])
out('subject', msg['Subject'])
out('from', msg['From'])
out('to', msg['To'])
out('cc', msg['CC'])
out('date', msg['Date'])
out('message_id', msg['Message-ID'])
out('in_reply_to', msg['In-Reply-To'])
out('references', msg['References'])
out('body', body)
)PY";

// Undoes the reader's escaping: "\\", "\n", "\t", "\r", "\xNN", "\uNNNN",
// "\UNNNNNNNN" back to UTF-8.
std::string unescape(const std::string& s) {
    // Builds the UTF-8 text one byte at a time. Any escape letter other than x, u, U, n, t and r
    // stands for itself.
    std::string out;
    // Writes one code point as UTF-8 in one to four bytes. For example, U+00E9 is below 0x800, so
    // it becomes 0xC0|(0xE9>>6) = 0xC3 followed by 0x80|(0xE9&0x3F) = 0xA9.
    auto put = [&](unsigned long c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    };
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash that ends the string has nothing after it to escape, so it is copied as it
        // is.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char k = s[++i];
        // This is the count of hexadecimal digits that follow x, u or U. A count of 0 means a
        // one-letter escape such as "\n" or "\\".
        size_t digits = k == 'x' ? 2 : k == 'u' ? 4 : k == 'U' ? 8 : 0;
        if (digits) {
            // The digits give a code point, not a byte, so "\xe9" becomes the two bytes C3 A9.
            // std::stoul throws when the digits are not hexadecimal.
            put(std::stoul(s.substr(i + 1, digits), nullptr, 16));
            // This moves i onto the last digit, and the loop's ++i then steps past it.
            i += digits;
        } else {
            // A doubled backslash reaches this point with k as '\\', so it turns back into one
            // backslash.
            out += k == 'n' ? '\n' : k == 't' ? '\t' : k == 'r' ? '\r' : k;
        }
    }
    return out;
}

}  // namespace

std::string without_generated_headers(const std::string& text) {
    // The Date and Message-ID lines are optional groups, but the other three lines must all appear
    // in exactly this order and with exactly these values. Group 3 captures the blank line that
    // ends the header block, so the replacement keeps that line and its CR LF or LF ending. The
    // regex is static, so it is compiled only once.
    static const std::regex block(
        "(Date: [A-Z][a-z]{2}, [0-9]{1,2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}\r?\n)?"
        "(Message-ID: <[^>\n]*>\r?\n)?MIME-Version: 1\\.0\r?\nContent-Type: text/plain; charset=UTF-8\r?\n"
        "Content-Transfer-Encoding: 7bit\r?\n(\r?\n)");
    // Each whole block is replaced by just its blank line. For example, "MIME-Version:
    // 1.0\r\nContent-Type: ...\r\nContent-Transfer-Encoding: 7bit\r\n\r\n" becomes "\r\n".
    return std::regex_replace(text, block, "$3");
}

ParsedMail parse_mail(const std::string& mail) {
    // The mail is fed to the reader on standard input. The reader runs with no environment except
    // the PATH that run_program adds.
    RunResult r = run_program({"/usr/bin/python3", "-c", kReader}, {}, mail);
    ParsedMail p;
    // A non-zero exit, such as an uncaught Python exception, leaves ok false, and the error then
    // holds the reader's standard error.
    if (r.status != 0) {
        p.error = "reader failed: " + r.err;
        return p;
    }
    // Each line holds one field. The reader's escaping keeps every newline inside a value off the
    // line, so splitting at '\n' gives whole fields.
    size_t pos = 0;
    while (pos < r.out.size()) {
        size_t nl = r.out.find('\n', pos);
        std::string line = r.out.substr(pos, nl - pos);
        // If the last line has no line feed, nl is npos and substr takes the rest of the text, so
        // pos reaches the end and the loop stops.
        pos = nl == std::string::npos ? r.out.size() : nl + 1;
        size_t eq = line.find('=');
        // The line is split at the first '=', so a value may itself contain '='.
        std::string name = line.substr(0, eq), value = unescape(line.substr(eq + 1));
        // The reader prints "1" only when it found no problems. Names that match none of these
        // fields are ignored.
        if (name == "ok") p.ok = value == "1";
        else if (name == "error") p.error = value;
        else if (name == "content_type") p.content_type = value;
        else if (name == "charset") p.charset = value;
        else if (name == "transfer_encoding") p.transfer_encoding = value;
        else if (name == "subject") p.subject = value;
        else if (name == "from") p.from = value;
        else if (name == "to") p.to = value;
        else if (name == "cc") p.cc = value;
        else if (name == "date") p.date = value;
        else if (name == "message_id") p.message_id = value;
        else if (name == "in_reply_to") p.in_reply_to = value;
        else if (name == "references") p.references = value;
        else if (name == "body") p.body = value;
    }
    return p;
}

std::vector<std::string> smtp_record_mails(const std::string& record) {
    std::vector<std::string> mails;
    size_t pos = 0;
    // Each "DATA\r\n" starts one mail, and the search resumes after the previous mail's
    // terminator.
    while ((pos = record.find("DATA\r\n", pos)) != std::string::npos) {
        pos += 6;
        // The data ends at a line holding only ".". end + 2 keeps the CR LF of the last real line,
        // so "Subject: x\r\n.\r\n" gives "Subject: x\r\n".
        size_t end = record.find("\r\n.\r\n", pos);
        // Data with no terminator ends the scan, and that last mail is dropped.
        if (end == std::string::npos) break;
        std::string data = record.substr(pos, end + 2 - pos);
        std::string mail;
        bool line_start = true;
        for (size_t i = 0; i < data.size(); ++i) {
            // One dot at the start of a line is removed, so "..x" becomes ".x".
            if (line_start && data[i] == '.') {
                line_start = false;
                continue;
            }
            // A '\r' clears line_start and the '\n' after it sets it again. This happens before
            // the CR check, so the next line's start is still noticed even though the '\r' is
            // dropped.
            line_start = data[i] == '\n';
            // Only a CR directly before an LF is dropped. A lone CR is kept.
            if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') continue;
            mail += data[i];
        }
        mails.push_back(mail);
        // Scanning resumes just after the ".\r\n" terminator.
        pos = end + 5;
    }
    return mails;
}

}  // namespace qf::test
