// Outgoing mail composed in pieces must be the mail composed whole: the
// header block from one scan of the body, then the body encoded a piece at a
// time, for every cut of the body (a UTF-8 character or a line end split
// between pieces), and through the transport, where a forward's body comes
// from a file.
#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/config.h"
#include "core/base/handles.h"
#include "core/base/request.h"
#include "core/mail/outgoing.h"
#include "core/mail/transport.h"
#include "core/store/store.h"
#include "tests/support/fake_smtp.h"
#include "tests/support/mail_check.h"
#include "tests/support/support.h"

namespace qf {
namespace {

using test::TempDir;

// Every head built from this text supplies its own Date and Message-ID, and its Subject carries
// non-ASCII UTF-8 bytes, so header encoding is exercised while the two compositions compared below
// can still match byte for byte.
const std::string kFixed = "From: ann@example.org\nTo: list@example.org\nSubject: Gr\xC3\xBC\xC3\x9F\x65\n"
                           "Date: Mon, 1 Jan 2024 10:00:00 +0000\nMessage-ID: <m1@example.org>\n";

// Makes two passes over the body with the same piece size. The first pass feeds body_scan_piece,
// and only after body_scan_finish is the header composed, because the header and its encoding
// depend on the whole body. The second pass appends each piece through a BodyEncoder. With piece 3
// and a 7-byte body, the pieces are bytes 0–2, 3–5 and 6.
std::string streamed(const std::string& head, const std::string& body, bool eight_bit, size_t piece) {
    BodyScan scan;
    // substr clamps at the end, so the last piece may be shorter. An empty body makes no piece
    // calls at all.
    for (size_t i = 0; i < body.size(); i += piece) body_scan_piece(scan, std::string_view(body).substr(i, piece));
    OutgoingHeader header = compose_header(head, body_scan_finish(scan), eight_bit);
    std::string out = header.text;
    BodyEncoder encoder;
    // The encoder must use the encoding the header declared, or the body would not match its own
    // Content-Transfer-Encoding.
    encoder.encoding = header.encoding;
    for (size_t i = 0; i < body.size(); i += piece)
        body_encode_piece(encoder, std::string_view(body).substr(i, piece), out);
    // Called once after the last piece, so the encoder can emit whatever it carried across piece
    // boundaries.
    body_encode_finish(encoder, out);
    return out;
}

// Tries every head × body × 8-bit flag × piece size. Each streamed result must equal
// compose_outgoing applied to the same text in one go.
TEST(OutgoingStream, PiecesGiveTheWholeComposition) {
    // This line is far longer than the 76- and 78-character mail line lengths.
    const std::string long_line = std::string(1200, 'x') + "\n";
    // The heads are: no MIME lines, declared UTF-8 8bit, declared Latin-1, multipart with a folded
    // boundary parameter, and base64 binary.
    const std::vector<std::string> heads = {
        kFixed,
        kFixed + "MIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: 8bit\n",
        kFixed + "Content-Type: text/plain; charset=ISO-8859-1\n",
        kFixed + "MIME-Version: 1.0\nContent-Type: multipart/mixed;\n boundary=\"b\"\n",
        kFixed + "Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n",
    };
    // The bodies cover: empty, a dot-led line, a long line, 2- to 4-byte characters, Latin-1
    // bytes, a sequence cut at the end, malformed sequences, trailing blanks with '=' and no final
    // line end, and runs of '=' and high bytes. The last body puts the first é at odd offset 997,
    // so even piece sizes split it.
    const std::vector<std::string> bodies = {
        "",
        "plain ASCII\n.dot\n",
        long_line + "then short\n",
        "\xC5\x81\xC3\xB3\x64\xC5\xBA \xE2\x80\x94 \xF0\x9F\x90\x9B \xE2\x9C\x93\n",
        "Latin-1: J\xFCrgen M\xFCller \x80 \xE9t\xE9\n",
        "cut at the end \xE2\x80",
        "\xF0\x9F\x90 bad four, \xE0\x80\x80 overlong, \xED\xA0\x80 surrogate\n",
        "trailing space \nand tab\t\n= sign=\nno line end ",
        std::string(80, '=') + "\n" + std::string(500, '\xE9') + "\n" + std::string(1000, '\xC3') + "\n",
        std::string(997, 'a') + "\xC3\xA9\xC3\xA9\n",
    };
    for (const std::string& head : heads) {
        for (const std::string& body : bodies) {
            for (bool eight_bit : {false, true}) {
                // head + "\n" + body is the header block, the blank line and the body, composed
                // whole as the reference.
                std::string whole = compose_outgoing(head + "\n" + body, eight_bit);
                // Sizes 1, 2 and 3 split every multi-byte character at some boundary. 4096 exceeds
                // the longest body (1583 bytes), so it gives one piece.
                for (size_t piece : {1, 2, 3, 5, 76, 4096}) {
                    // Only the first 40 body bytes go into the trace, to keep failure messages
                    // short.
                    SCOPED_TRACE(head + "|" + body.substr(0, 40) + "| eight_bit " + std::to_string(eight_bit) +
                                 " piece " + std::to_string(piece));
                    // ASSERT stops this test at the first mismatch instead of reporting every
                    // combination after it.
                    ASSERT_EQ(streamed(head, body, eight_bit, piece), whole);
                }
            }
        }
    }
}

// Each case gets a fresh temporary tree holding etc for the config and store for the base
// directory.
class TransportFile : public ::testing::Test {
protected:
    TempDir dir;

    void SetUp() override {
        test::install_throwing_fatal();
        test::make_dir(dir / "etc");
        test::make_dir(dir / "store");
    }
    // Drops the loaded configuration so it does not carry over into the next test.
    void TearDown() override { reset_config(); }

    // Writes a config file with a fixed sender, the store as base directory and ids, plus one
    // transport line. It then points QUILLFEN_CONFIG_DIR at it and resets config, request
    // variables and store caches before loading, so nothing from the previous run survives.
    void configure(const std::string& line) {
        test::write_file(dir / "etc/out.cfg", "from address = bugs@tracker.example.org\nbase directory = " +
                                                  (dir / "store") + "\nguest gid = 1\nguest uid = 1\nuid = 1\ngid = 1\n" +
                                                  line + "\n");
        ::setenv("QUILLFEN_CONFIG_DIR", (dir / "etc").c_str(), 1);
        // The reset must come before load_config so that only the freshly written file is in
        // effect.
        reset_config();
        reset_cgi_vars();
        reset_store_caches();
        load_config("out.cfg");
    }
};

// The generated Date and Message-ID differ from mail to mail.
std::string without_date_and_id(const std::string& mail) {
    // Matches a whole Date or Message-ID line at the start or after a newline. "$1" keeps that
    // newline, so "A\nDate: x\nB" becomes "A\n\nB"; both sides are stripped alike. Being static,
    // the pattern is compiled once.
    static const std::regex kGenerated("(^|\n)(Date|Message-ID): [^\n]*");
    return std::regex_replace(mail, kGenerated, "$1");
}

// A body past the transport's 64 KiB reads, with a character and a CR LF
// cut by the read boundary, sent from a file and by mail_write: the same
// bytes arrive, over SMTP with and without 8BITMIME and through the mailer.
TEST_F(TransportFile, FileBodyIsSentAsWrittenBody) {
    // The body opens with a CR LF line and then repeats a mixed UTF-8 and Latin-1 line until it
    // reaches at least 65534 bytes.
    std::string body = "Kopf\r\n";
    while (body.size() < 65535 - 1) body += "Gr\xC3\xBC\xC3\x9F\x65 J\xFCrgen trailing \n";
    // Cutting to exactly 65535 bytes puts the é appended next at body offsets 65535 and 65536,
    // across the first 64 KiB boundary counted from the body's start.
    body.resize(65535);
    // Adds a CR LF and a line beginning with a dot, which the SMTP path has to carry through
    // unchanged.
    body += "\xC3\xA9\r\n.dot\r\n";
    // 3000 lines of 13–16 bytes each (about 45 KB) carry the body into a second read, with '=' and
    // a 3-byte character on every line.
    for (int i = 0; i < 3000; ++i) body += "line " + std::to_string(i) + " = \xE2\x9C\x93\n";
    // The file holds prefix then body; mail_write_file is given the prefix length as the offset it
    // starts from.
    const std::string file = dir / "body";
    // Its length, 16 bytes, is the offset passed to mail_write_file.
    const std::string prefix = "skipped header\n\n";
    test::write_file(file, prefix + body);

    // A case chooses the mailer or SMTP path, whether the fake server offers 8BITMIME, and the
    // MIME lines written ahead of the body.
    struct Case {
        const char* name;
        bool mailer;
        bool offers_8bitmime;
        std::string mime;  // the original's MIME lines, as a forward carries them
    } cases[] = {
        {"mailer, no MIME", true, false, ""},
        {"SMTP 8BITMIME, no MIME", false, true, ""},
        {"SMTP, no MIME", false, false, ""},
        {"SMTP, own 8bit text", false, false, "MIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\n"},
        {"mailer, own 8bit text", true, false, "MIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Index 0 holds the mail written with mail_write; index 1 holds the same body sent from
        // the file.
        std::string sent[2];
        for (int from_file = 0; from_file < 2; ++from_file) {
            // A fresh fake server for each run, recording into the same file, which is removed
            // after the run.
            test::SmtpScript script;
            script.multiline_ehlo = c.offers_8bitmime;
            test::FakeSmtp server = test::start_fake_smtp(script, dir / "record");
            const std::string out = dir / "mailer.out";
            // The mailer line makes the mail be written by cat into out; otherwise the transport
            // is pointed at the fake server. The server is started in both cases.
            configure(c.mailer ? "mailer = cat > " + out : test::smtp_config_line(server));
            MailHandle h = mail_open("ann@example.org", "list@example.org", "", "", "Gr\xC3\xBC\xC3\x9F\x65", 100);
            // A negative handle means mail_open failed.
            ASSERT_GE(h, 0);
            mail_printf(h, "X-Loop: bugs@tracker.example.org\n");
            // With empty c.mime, this "\n" is the blank line ending the header block, which
            // X-Loop's own line end closes.
            mail_write(h, c.mime + "\n");
            if (from_file) {
                UniqueFd fd(::open(file.c_str(), O_RDONLY));
                // The file read begins past the prefix, so "skipped header" never reaches the
                // mail.
                ASSERT_EQ(mail_write_file(h, fd.fd, static_cast<long long>(prefix.size())), 1);
            } else {
                mail_write(h, body);
            }
            // Closing is what sends the mail; 0 is required.
            ASSERT_EQ(mail_close(h), 0);
            std::string record = test::stop_fake_smtp(server);
            // A missing mailer output file reads as empty, which the next check catches.
            sent[from_file] = c.mailer ? test::read_file(out).value_or("") : record;
            ::unlink((dir / "record").c_str());
        }
        // Guards against two empty results passing the comparison.
        EXPECT_FALSE(sent[0].empty());
        // Date and Message-ID are generated per mail, so they are stripped before the two sends
        // are compared.
        EXPECT_EQ(without_date_and_id(sent[1]), without_date_and_id(sent[0]));
    }
}

}  // namespace
}  // namespace qf
