// The MIME reader: a mail read with GMime into the text a person reads and
// the parts offered for download.  What the message page shows, what the
// quote and search see and what the full-text index takes in all come from
// here, so that they agree.  Header words are decoded by core/mime_words
// and charsets read by core/base/charset, as in the static programs; GMime adds
// its parser and the charsets core does not know.  The mail is outside
// text: nothing of it reaches a shell or a format, and HTML in it is only
// ever turned into text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/mail/mime_bridge.h"

namespace qf {

// GMime set up for reading (lenient parser options, its charsets offered to
// core/base/charset) for as long as it lives; one per program, before any read.
struct MimeLibrary {
    MimeLibrary();
    ~MimeLibrary();
    MimeLibrary(const MimeLibrary&) = delete;
    MimeLibrary& operator=(const MimeLibrary&) = delete;
};

// The mail as a person reads it: the shown headers (From, To, Date, Cc,
// Subject) decoded, an empty line, the readable text of every text part
// (HTML as text, the best of each alternative), forwarded messages with
// their headers, delivery reports with their fields; and the parts offered
// as downloads, numbered from 1.  nullopt when GMime makes no message of it.
// A mail of more than a thousand parts or nested more than 32 deep is read
// up to there, and the rendering says it is incomplete.
std::optional<MimeRendering> read_mail(std::string_view mail);

// Part k (as numbered by read_mail) of the mail: its type, file name and
// decoded bytes.  nullopt when the mail has no such part.
struct MimePartContent {
    std::string type;
    std::string filename;
    std::string bytes;
};
std::optional<MimePartContent> read_part(std::string_view mail, int number);

// A readable text of an HTML part: elements dropped (script and style with
// their content), blocks and line breaks as line ends, entities decoded,
// runs of white space collapsed outside <pre>.
std::string html_to_text(std::string_view html);

}  // namespace qf
