// Reading mail as people write it: header words (RFC 2047 encoded words,
// RFC 2231 language tags, raw 8-bit bytes) decoded to UTF-8 here, cheaply
// and without the MIME library, for the listing, the intake and every
// page; and the bridge to "quillfen-mime", the program that reads MIME
// bodies and parts with GMime.  The web program is static for its start-up
// cost and GMime cannot be linked statically, so it runs that program only
// for a mail that needs it (needs_mime_decoding).  Stored mail is never
// changed here: decoding is for showing, quoting, searching, summarising.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

// True when text is valid UTF-8 (ASCII included).
bool valid_utf8(std::string_view text);

// Bytes read as Windows-1252 (the superset of Latin-1 that mail really
// uses), as UTF-8.  The five bytes Windows-1252 leaves undefined become
// the Latin-1 control characters they name.
std::string windows1252_to_utf8(std::string_view text);

// text as UTF-8: unchanged when valid UTF-8, else read as Windows-1252.
std::string as_utf8(std::string_view text);

// A header value for display: RFC 2047 encoded words (B and Q, in UTF-8,
// US-ASCII, ISO-8859-1, ISO-8859-15 and Windows-1252; RFC 2231 language
// tags allowed) decoded, white space between two encoded words dropped,
// raw 8-bit text that is not UTF-8 read as Windows-1252.  A word in any
// other charset, or malformed, stays as written.  Plain ASCII without
// encoded words comes back unchanged.
std::string decode_header_words(std::string_view value);

// The value of the first line anywhere in text that starts with name
// (ignoring case), as get_header finds it, ready for display: when the
// value holds encoded words or 8-bit bytes it is unfolded over its
// continuation lines and decoded (decode_header_words); otherwise it is
// get_header's value unchanged.  nullopt when get_header would give none.
std::optional<std::string> get_display_header(std::string_view text, std::string_view name);

// The header block's field (unfolded, ignoring case, CR dropped), or
// nullopt.  Only the lines before the first empty line are headers here.
std::optional<std::string> mime_header_field(std::string_view text, std::string_view name);

// The Subject of a mail, unfolded and decoded: for the report tag, which
// a client may have folded or encoded.  Words in a charset not converted
// here give their bytes, so that an ASCII tag in them is still found.
// nullopt without a Subject.
std::optional<std::string> decoded_subject(std::string_view text);

// The mail with every CR LF line end as a plain LF, for the intake's
// reading of a mail that arrived with network line ends.
std::string without_crlf(std::string_view text);

// True when showing the mail as stored would show encoding rather than
// text: CR LF line ends, encoded words in the headers, a Content-Type
// other than text/plain in US-ASCII or UTF-8, a transfer encoding other
// than 7bit, 8bit or binary, or 8-bit bytes that are not UTF-8.  Cheap: a
// scan of the headers and one UTF-8 check; false for plain ASCII mail.
bool needs_mime_decoding(std::string_view text);

// One part the reader offers as a download rather than as text.
struct MimeAttachment {
    int number = 0;          // the k of "part=k", from 1
    long size = 0;           // decoded bytes
    std::string type;        // "type/subtype", lower case
    std::string filename;    // as named in the mail, UTF-8, without bidi controls; may be empty
};

// A mail as the reader renders it: a plain mail in UTF-8 (the shown
// headers decoded, an empty line, the readable text of every text part,
// forwarded messages and delivery reports), and its attachments.
struct MimeRendering {
    std::string text;
    std::vector<MimeAttachment> attachments;
};

// The path of the reader program; by default "quillfen-mime" beside the
// running program.  Tests point it at the build.
void set_mime_program(const std::string& path);
const std::string& mime_program();

// The mail rendered by the reader program, which is started at the first
// call and serves every later one of the process; nullopt when the program
// cannot be run, fails, or cannot read the mail (the caller then shows the
// mail as stored).  A reader that failed is started afresh next time.
std::optional<MimeRendering> render_mime(std::string_view mail);

// The reader's output for "part=k" of the mail in the open file fd: fills
// type and filename and returns a descriptor from which the decoded bytes
// can be read to the end, or an invalid one when the mail has no such part
// or the program cannot be run.
struct MimePartStream {
    int fd = -1;             // owned; close it when done
    int pid = -1;            // the reader; wait for it with finish_mime_part
    std::string type;
    std::string filename;
};
std::optional<MimePartStream> open_mime_part(int mail_fd, int number);
// Closes the stream and reaps the reader.
void finish_mime_part(MimePartStream& part);

// A file name safe for "Content-Disposition: attachment; filename=": the
// last path component, without control characters, quotes, backslashes or
// semicolons; "part<k>" when nothing is left.
std::string safe_attachment_name(std::string_view name, int number);

}  // namespace qf
