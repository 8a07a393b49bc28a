// Test helpers for outgoing mail: removing the header lines that every
// sent mail now carries but whose values change per run (so older byte-for-
// byte expectations stay readable), and reading a sent mail the way a mail
// client would, with Python's email package.
#pragma once

#include <string>
#include <vector>

namespace qf::test {

// The text with each generated block "[Date: ...][Message-ID: <...>]
// MIME-Version: 1.0 / Content-Type: text/plain; charset=UTF-8 /
// Content-Transfer-Encoding: 7bit" that ends a header block removed (CR LF
// or LF line ends).  Only such complete blocks are removed.
std::string without_generated_headers(const std::string& text);

// One mail as a MIME reader sees it.
struct ParsedMail {
    bool ok = false;             // parsed, no defects, every header well-formed
    std::string error;           // what the reader complained about
    std::string content_type;    // "text/plain"
    std::string charset;         // "utf-8"
    std::string transfer_encoding;
    std::string subject, from, to, cc;  // decoded
    std::string date, message_id, in_reply_to, references;
    std::string body;            // transfer-decoded, charset-decoded (UTF-8)
};

// Parses mail text (LF or CR LF, as stored or as sent after DATA) with
// Python's email package in strict mode.
ParsedMail parse_mail(const std::string& mail);

// The mails of an SMTP record: the data of each DATA command, dot-stuffing
// undone, line ends LF as a mail store keeps them.
std::vector<std::string> smtp_record_mails(const std::string& record);

}  // namespace qf::test
