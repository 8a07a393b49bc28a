// Outgoing mail as the world reads it: the pieces that make a mail written
// by this system valid RFC 5322 and MIME text (quoted-printable bodies, the
// Date and Message-ID forms; encoded words come from core/mime_words) and
// compose_outgoing, which completes a gathered mail before the transport
// sends it.  Pure text work apart from the clock, the process id and the
// configured sender's domain; no sending, no store access.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

// Header words (core/mime_words) and the charset policy (core/charset) are
// part of writing mail.
#include "core/base/charset.h"
#include "core/mail/mime_words.h"

namespace qf {

// Quoted-printable (RFC 2045) of a text with line-feed line ends: lines stay
// lines, '=' and bytes outside printable ASCII become "=XX", a space or tab
// at a line's end is encoded, and soft breaks keep every line within 76
// characters.
std::string encode_quoted_printable(std::string_view text);

// "Thu, 17 Dec 2026 01:02:03 +0100": the local time of when with its zone.
std::string rfc5322_date(time_t when);

// "<time.pid.counter.random@domain>", domain being that of the "from
// address" option ("localhost" when it names none), with ".rN" before the
// '@' while the outgoing report (core/message_ids.h) is N.  Unique per call.
std::string make_message_id(time_t when);

// The Message-ID that compose_outgoing gives a mail without one, until set
// again; "" (the default) means a new one from make_message_id each time.
void set_outgoing_message_id(const std::string& id);

// The MIME-Version, Content-Type and Content-Transfer-Encoding lines of a
// mail's header block with their continuation lines, each ending in a line
// feed (CRs dropped); empty when it has none.  A forward carries them so
// that the original's parts and attachments survive it.
std::string mime_header_lines(std::string_view mail);

// Completes a mail gathered from mail_open to mail_close (its header block,
// an empty line, its body; CRs are dropped) and returns the text to send:
// - non-ASCII Subject and From/To/CC/BCC/Reply-To display names become
//   encoded words;
// - a Date is added when there is none, and one that is not in RFC 5322
//   form is replaced; a Message-ID is added when there is none;
// - while an outgoing report is set, a Reply-To with its reply address is
//   added when there is none, and the Message-ID is recorded for it;
// - a mail without its own Content-Type gets "MIME-Version: 1.0",
//   "Content-Type: text/plain; charset=UTF-8" and a transfer encoding:
//   "7bit" for ASCII (body unchanged), else "8bit" when eight_bit (the
//   server takes 8-bit data) or "quoted-printable"; a body that is not
//   UTF-8 is converted first;
// - a mail with its own Content-Type (a forward keeping the original's)
//   keeps it and its body; only a single-part 8-bit body that the server
//   cannot take is re-encoded as quoted-printable.
std::string compose_outgoing(std::string mail, bool eight_bit);

// Splits a mail text without CRs at the empty line after its header block:
// head keeps the block's last line feed, body begins after the empty line.
// False when there is no such line.
bool split_header_block(std::string_view text, std::string_view& head, std::string_view& body);

// compose_outgoing in pieces, for a body too big to hold: the header
// block's rules need only a few facts of the body, gathered by one pass over
// it (body_scan_piece with the body in pieces of any size, CRs dropped,
// then body_scan_finish); compose_header then gives the completed header
// block (with its empty line) and how the body must be encoded, and a
// second pass sends the body through body_encode_piece and
// body_encode_finish.  The result is byte for byte what compose_outgoing
// gives for the same mail; memory stays bounded whatever the body's size.
struct BodyFacts {
    bool ascii = true;            // every byte below 0x80
    bool long_line = false;       // a line over 998 bytes
    bool utf8_long_line = false;  // one as text_to_utf8 gives it
};

enum class BodyEncoding { as_is, utf8, utf8_quoted_printable, quoted_printable };

struct BodyScan {
    BodyFacts facts;
    size_t line = 0, utf8_line = 0;
    std::string utf8_pending;  // an unfinished UTF-8 sequence at a piece's end
};
void body_scan_piece(BodyScan& scan, std::string_view piece);
BodyFacts body_scan_finish(BodyScan& scan);

struct OutgoingHeader {
    std::string text;  // header lines and the empty line after them
    BodyEncoding encoding = BodyEncoding::as_is;
};
// head: the gathered header block (CRs dropped), without the empty line.
OutgoingHeader compose_header(std::string_view head, const BodyFacts& body, bool eight_bit);

struct BodyEncoder {
    BodyEncoding encoding = BodyEncoding::as_is;
    std::string utf8_pending;
    size_t column = 0;           // of the quoted-printable line
    int held = -1;               // a byte waiting to learn whether a line ends after it
};
// Appends the encoded piece (CRs already dropped) to out.
void body_encode_piece(BodyEncoder& encoder, std::string_view piece, std::string& out);
void body_encode_finish(BodyEncoder& encoder, std::string& out);

}  // namespace qf
