// The mails of the MIME corpus; see corpus.h.
#include "tests/mime/corpus.h"

#include <cstdint>

namespace qf::test {

// Encodes each 3-byte group as 4 characters from the alphabet. A missing second or third byte
// becomes '='. For example, "AB" gives n = 0x414200 and the output "QUI=". Lines break after 76
// characters, which is 19 groups. Empty input returns an empty string without a newline.
std::string base64_lines(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t column = 0;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // The cast to uint8_t comes before the shift, so bytes of 0x80 and above are not
        // sign-extended when char is signed.
        uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
        column += 4;
        // column grows by 4 and 76 is a multiple of 4, so this equality is always hit at the
        // line's end.
        if (column == 76) {
            out += '\n';
            column = 0;
        }
    }
    // A partial last line still ends in '\n', so the boundary line that callers append next starts
    // on its own line.
    if (column != 0) out += '\n';
    return out;
}

// Printable ASCII other than '=' is copied as is, and so is the space. Every other byte becomes
// "=XX" in upper-case hex, so byte 0xC3 gives "=C3". A source '\n' is copied and resets the
// column. Otherwise an "=\n" soft break is inserted before any piece that would pass column 75.
std::string quoted_printable(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    size_t column = 0;
    for (unsigned char c : text) {
        if (c == '\n') {
            out += '\n';
            column = 0;
            continue;
        }
        std::string piece;
        if ((c >= 33 && c <= 126 && c != '=') || c == ' ') piece = std::string(1, static_cast<char>(c));
        else piece = std::string("=") + hex[c >> 4] + hex[c & 15];
        // The check runs before a piece is appended, so a three-character "=XX" escape is never
        // split across a soft break.
        if (column + piece.size() > 75) {
            out += "=\n";
            column = 0;
        }
        out += piece;
        column += piece.size();
    }
    return out;
}

namespace {

// Wraps the base64 of the text in a UTF-8 encoded word for headers. The trailing newline from
// base64_lines is removed. The text is short enough here to fit on one base64 line.
std::string b64_word(const std::string& text) {
    std::string b = base64_lines(text);
    if (!b.empty() && b.back() == '\n') b.pop_back();
    return "=?UTF-8?B?" + b + "?=";
}

// The length-taking constructor keeps the embedded zero bytes, which a plain literal conversion
// would stop at. The 600 filler bytes follow (i * 37 + 11) & 0xFF, so the image is the same on
// every run.
std::string png_bytes() {
    std::string png = "\x89PNG\r\n\x1a\n";
    png += std::string("\0\0\0\rIHDR", 8);
    for (int i = 0; i < 600; ++i) png += static_cast<char>((i * 37 + 11) & 0xFF);
    return png;
}

const char* const kPatch =
    "--- a/parser.c\n+++ b/parser.c\n@@ -10,7 +10,7 @@\n-    if (n > size)\n+    if (n >= size)\n"
    "         return -1;\n";

}  // namespace

// Each entry holds, in order: a name, the raw mail, the expected decoded Subject and From, and
// text fragments in UTF-8. Then come strings written in the raw source mail, such as encoded
// words, quoted-printable escapes and boundaries, and finally the expected attachments as type,
// filename and bytes. The optional large case is built only when big is true.
std::vector<CorpusMail> mime_corpus(bool big) {
    std::vector<CorpusMail> corpus;
    // The literal is split after some hex escapes because an escape takes every hex digit that
    // follows it. Without the split, "\xB6" followed by "ffne" would become one escape. The line
    // is far longer than 75 columns, so quoted_printable must soft-break it.
    const std::string long_line =
        "Gr\xC3\xBC\xC3\x9F" "e aus \xC5\x81\xC3\xB3" "d\xC5\xBA \xE2\x80\x94 die App st\xC3\xBCrzt ab, wenn ich "
        "eine Datei \xC3\xB6" "ffne, und zwar jedes Mal, auch nach dem Neustart \xE2\x9C\x93";

    // A multipart/alternative with a quoted-printable plain part and HTML part. The expected text
    // fragments come from the plain part, and the From is a base64 encoded word built by b64_word.
    corpus.push_back({"phone client",
                      "From: " + b64_word("\xC5\x81ukasz W\xC3\xB3jcik") + " <lukasz@example.org>\n"
                      "To: bugs@tracker.example\n"
                      "Subject: =?UTF-8?Q?Absturz_beim_=C3=96ffnen_der_Datei?=\n"
                      "Date: Tue, 15 Dec 2026 09:12:44 +0100\n"
                      "Message-ID: <phone-1@example.org>\n"
                      "MIME-Version: 1.0\n"
                      "Content-Type: multipart/alternative; boundary=\"Apple-Mail-b1\"\n"
                      "\n"
                      "--Apple-Mail-b1\n"
                      "Content-Type: text/plain; charset=UTF-8\n"
                      "Content-Transfer-Encoding: quoted-printable\n"
                      "\n" + quoted_printable(long_line + "\n\nVon meinem iPhone gesendet\n") +
                      "--Apple-Mail-b1\n"
                      "Content-Type: text/html; charset=UTF-8\n"
                      "Content-Transfer-Encoding: quoted-printable\n"
                      "\n" + quoted_printable("<html><body><p>" + long_line + "</p></body></html>\n") +
                      "--Apple-Mail-b1--\n",
                      "Absturz beim \xC3\x96" "ffnen der Datei",
                      "\xC5\x81ukasz W\xC3\xB3jcik <lukasz@example.org>",
                      {"Gr\xC3\xBC\xC3\x9F" "e aus \xC5\x81\xC3\xB3" "d\xC5\xBA", "Von meinem iPhone gesendet"},
                      {"=C3", "Apple-Mail-b1", "=?UTF-8", "&lt;p&gt;"},
                      {}});

    // The preamble before the first boundary sits outside every part. The expected attachments are
    // the decoded kPatch and png_bytes() bytes, not their base64 form.
    corpus.push_back({"patch and screenshot",
                      "From: Dev <dev@example.org>\n"
                      "Subject: Patch for the parser\n"
                      "MIME-Version: 1.0\n"
                      "Content-Type: multipart/mixed; boundary=\"mix\"\n"
                      "\n"
                      "This is a multi-part message in MIME format.\n"
                      "--mix\n"
                      "Content-Type: text/plain; charset=us-ascii\n"
                      "\n"
                      "The fix is attached, with a screenshot of the crash.\n"
                      "--mix\n"
                      "Content-Type: text/x-diff; name=\"fix.patch\"\n"
                      "Content-Disposition: attachment; filename=\"fix.patch\"\n"
                      "Content-Transfer-Encoding: base64\n"
                      "\n" + base64_lines(kPatch) +
                      "--mix\n"
                      "Content-Type: image/png; name=\"screen.png\"\n"
                      "Content-Disposition: attachment; filename=\"screen.png\"\n"
                      "Content-Transfer-Encoding: base64\n"
                      "\n" + base64_lines(png_bytes()) +
                      "--mix--\n",
                      "Patch for the parser",
                      "Dev <dev@example.org>",
                      {"The fix is attached, with a screenshot of the crash."},
                      {"iVBORw0KGgo", "multi-part message", "--mix"},
                      {{"text/x-diff", "fix.patch", kPatch}, {"image/png", "screen.png", png_bytes()}}});

    // The declared ISO-8859-1 bytes are expected back as UTF-8. For example, byte 0xE9 in the body
    // and "=E9" in the headers both become the two bytes C3 A9.
    corpus.push_back({"latin-1 8bit",
                      "From: =?ISO-8859-1?Q?Ren=E9e?= <renee@example.fr>\n"
                      "Subject: =?ISO-8859-1?Q?Caf=E9_cr=E8me?=\n"
                      "MIME-Version: 1.0\n"
                      "Content-Type: text/plain; charset=ISO-8859-1\n"
                      "Content-Transfer-Encoding: 8bit\n"
                      "\n"
                      "Le caf\xE9 cr\xE8me est br\xFBl\xE9 \xE0 chaque fois.\n",
                      "Caf\xC3\xA9 cr\xC3\xA8me",
                      "Ren\xC3\xA9" "e <renee@example.fr>",
                      {"Le caf\xC3\xA9 cr\xC3\xA8me est br\xC3\xBBl\xC3\xA9 \xC3\xA0 chaque fois."},
                      {"=E9"},
                      {}});

    // This mail has no MIME headers at all. The expected text turns the single bytes 0x93, 0x94,
    // 0x96, 0x80 and 0x85 into three-byte UTF-8 sequences, not into the two-byte sequences a
    // Latin-1 reading would give.
    corpus.push_back({"windows-1252 without charset",
                      "From: Old Client <old@example.com>\n"
                      "Subject: Quotes break\n"
                      "\n"
                      "He said \x93it works\x94 \x96 it costs \x80" "5 \x85\n",
                      "Quotes break",
                      "Old Client <old@example.com>",
                      {"He said \xE2\x80\x9Cit works\xE2\x80\x9D \xE2\x80\x93 it costs \xE2\x82\xAC" "5 \xE2\x80\xA6"},
                      {},
                      {}});

    // Every line ends in CRLF, and the expected text has plain "\n" between its two lines.
    corpus.push_back({"crlf",
                      "From: Carol <carol@example.org>\r\n"
                      "Subject: Line ends from the network\r\n"
                      "\r\n"
                      "Line one of a CRLF mail.\r\n"
                      "Line two.\r\n",
                      "Line ends from the network",
                      "Carol <carol@example.org>",
                      {"Line one of a CRLF mail.\nLine two."},
                      {"no body text"},
                      {}});

    // The boundary parameter sits on a tab-indented continuation line of Content-Type. The
    // expected fragments include lines from the message/delivery-status part as well as the text
    // part.
    corpus.push_back({"bounce",
                      "From: Mail Delivery System <MAILER-DAEMON@mx.example.org>\n"
                      "Subject: Undelivered Mail Returned to Sender\n"
                      "Auto-Submitted: auto-replied\n"
                      "MIME-Version: 1.0\n"
                      "Content-Type: multipart/report; report-type=delivery-status;\n"
                      "\tboundary=\"rep\"\n"
                      "\n"
                      "--rep\n"
                      "Content-Description: Notification\n"
                      "Content-Type: text/plain; charset=us-ascii\n"
                      "\n"
                      "This is the mail system at host mx.example.org.\n"
                      "Your message could not be delivered to one or more recipients.\n"
                      "--rep\n"
                      "Content-Description: Delivery report\n"
                      "Content-Type: message/delivery-status\n"
                      "\n"
                      "Reporting-MTA: dns; mx.example.org\n"
                      "\n"
                      "Final-Recipient: rfc822; nobody@example.net\n"
                      "Action: failed\n"
                      "Status: 5.1.1\n"
                      "--rep\n"
                      "Content-Type: text/rfc822-headers\n"
                      "\n"
                      "From: tracker@example.org\n"
                      "Subject: Re: an old report\n"
                      "--rep--\n",
                      "Undelivered Mail Returned to Sender",
                      "Mail Delivery System <MAILER-DAEMON@mx.example.org>",
                      {"Your message could not be delivered", "Final-Recipient: rfc822; nobody@example.net",
                       "Status: 5.1.1"},
                      {"--rep", "report-type"},
                      {}});

    // The message/rfc822 part has its own encoded-word headers and a base64 body. The expected
    // text includes the inner From and Subject decoded, and the inner body decoded from base64.
    corpus.push_back({"forwarded message",
                      "From: Dana <dana@example.org>\n"
                      "Subject: Fwd: Fehlerbericht\n"
                      "MIME-Version: 1.0\n"
                      "Content-Type: multipart/mixed; boundary=\"fw\"\n"
                      "\n"
                      "--fw\n"
                      "Content-Type: text/plain; charset=utf-8\n"
                      "\n"
                      "See the forwarded report below.\n"
                      "--fw\n"
                      "Content-Type: message/rfc822\n"
                      "Content-Disposition: inline\n"
                      "\n"
                      "From: =?UTF-8?Q?J=C3=BCrgen?= <juergen@example.de>\n"
                      "Subject: =?UTF-8?Q?Fehlerbericht_f=C3=BCr_Version_2?=\n"
                      "MIME-Version: 1.0\n"
                      "Content-Type: text/plain; charset=utf-8\n"
                      "Content-Transfer-Encoding: base64\n"
                      "\n" + base64_lines("Die Anwendung h\xC3\xA4ngt beim Speichern.\n") +
                      "--fw--\n",
                      "Fwd: Fehlerbericht",
                      "Dana <dana@example.org>",
                      {"See the forwarded report below.", "From: J\xC3\xBCrgen <juergen@example.de>",
                       "Subject: Fehlerbericht f\xC3\xBCr Version 2", "Die Anwendung h\xC3\xA4ngt beim Speichern."},
                      {"=?UTF-8", "RGllIEFud2VuZHVuZy"},
                      {}});

    // The signature part has no transfer encoding. Its expected attachment bytes end without the
    // newline that comes right before the closing boundary.
    corpus.push_back({"pgp signed",
                      "From: Frank <frank@example.org>\n"
                      "Subject: Signed report\n"
                      "MIME-Version: 1.0\n"
                      "Content-Type: multipart/signed; micalg=pgp-sha256;\n"
                      " protocol=\"application/pgp-signature\"; boundary=\"sig\"\n"
                      "\n"
                      "--sig\n"
                      "Content-Type: text/plain; charset=utf-8\n"
                      "Content-Transfer-Encoding: quoted-printable\n"
                      "\n" + quoted_printable("The signed text: na\xC3\xAFve caf\xC3\xA9 crashes.\n") +
                      "--sig\n"
                      "Content-Type: application/pgp-signature; name=\"signature.asc\"\n"
                      "Content-Disposition: attachment; filename=\"signature.asc\"\n"
                      "\n"
                      "-----BEGIN PGP SIGNATURE-----\n\niHUEARYIAB0WIQTexample\n=abcd\n-----END PGP SIGNATURE-----\n"
                      "--sig--\n",
                      "Signed report",
                      "Frank <frank@example.org>",
                      {"The signed text: na\xC3\xAFve caf\xC3\xA9 crashes."},
                      {"=C3", "BEGIN PGP SIGNATURE"},
                      {{"application/pgp-signature", "signature.asc",
                        "-----BEGIN PGP SIGNATURE-----\n\niHUEARYIAB0WIQTexample\n=abcd\n-----END PGP SIGNATURE-----"}}});

    // The Subject mixes a plain "[dev]" with a lower-case encoded word. The text after the "-- "
    // signature line is still expected among the body fragments.
    corpus.push_back({"list mail",
                      "From: \"Eve via dev\" <dev@lists.example.org>\n"
                      "List-Id: <dev.lists.example.org>\n"
                      "Precedence: list\n"
                      "Subject: [dev] =?utf-8?q?Build_f=C3=A4llt?= aus\n"
                      "MIME-Version: 1.0\n"
                      "Content-Type: text/plain; charset=\"utf-8\"\n"
                      "Content-Transfer-Encoding: 8bit\n"
                      "\n"
                      "The build f\xC3\xA4llt aus since Tuesday.\n"
                      "-- \ndev mailing list\n",
                      "[dev] Build f\xC3\xA4llt aus",
                      "\"Eve via dev\" <dev@lists.example.org>",
                      {"The build f\xC3\xA4llt aus since Tuesday.", "dev mailing list"},
                      {"=?utf-8"},
                      {}});

    // The expected text drops the script and style contents, collapses the line break inside the
    // paragraph into a space, and resolves &amp;. The raw windows-1252 byte 0x80 and &euro; must
    // both become the same three-byte sequence.
    corpus.push_back({"html only",
                      "From: Web Shop <shop@example.com>\n"
                      "Subject: Your order\n"
                      "MIME-Version: 1.0\n"
                      "Content-Type: text/html; charset=windows-1252\n"
                      "\n"
                      "<html><head><title>Order</title><style>p {color: red}</style>"
                      "<script>alert(1)</script></head>\n<body><p>Hello &amp; welcome,\n the <b>button</b> "
                      "fails.</p><p>Price: 5 \x80 &euro;</p></body></html>\n",
                      "Your order",
                      "Web Shop <shop@example.com>",
                      {"Hello & welcome, the button fails.", "Price: 5 \xE2\x82\xAC \xE2\x82\xAC"},
                      {"alert(1)", "&lt;p&gt;", "&lt;b&gt;", "color: red"},
                      {}});

    // 15u << 20 is 15728640 bytes. Its base64 form is 20971520 characters in 275942 lines.
    if (big) {
        std::string bytes(15u << 20, '\0');
        uint32_t x = 12345;
        for (char& c : bytes) {
            // The state wraps modulo 2^32, and only its top byte is kept. The 15 MB of content is
            // therefore the same on every run, with no random source.
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 24);
        }
        corpus.push_back({"15 MB attachment",
                          "From: Gina <gina@example.org>\n"
                          "Subject: Core dump\n"
                          "MIME-Version: 1.0\n"
                          "Content-Type: multipart/mixed; boundary=\"big\"\n"
                          "\n"
                          "--big\n"
                          "Content-Type: text/plain\n"
                          "\n"
                          "The core file is attached.\n"
                          "--big\n"
                          "Content-Type: application/octet-stream; name=\"core.bin\"\n"
                          "Content-Disposition: attachment; filename=\"core.bin\"\n"
                          "Content-Transfer-Encoding: base64\n"
                          "\n" + base64_lines(bytes) +
                          "--big--\n",
                          "Core dump",
                          "Gina <gina@example.org>",
                          {"The core file is attached."},
                          {},
                          {{"application/octet-stream", "core.bin", bytes}}});
    }
    return corpus;
}

}  // namespace qf::test
