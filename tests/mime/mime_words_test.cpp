// The header-word decoder, the UTF-8 and Windows-1252 helpers and the test
// that decides whether a mail needs the MIME reader.
#include <gtest/gtest.h>

#include <unistd.h>

#include <random>
#include <vector>

#include "core/base/config.h"
#include "core/mail/mime.h"
#include "core/store/store.h"
#include "tests/support/support.h"

namespace qf {
namespace {

TEST(MimeWords, DecodesHeaderWords) {
    struct Case {
        const char* raw;
        const char* shown;
    } cases[] = {
        {"plain ascii subject", "plain ascii subject"},
        {"=?UTF-8?B?w5xiZXIgZGVuIEZlaGxlcg==?=", "\xC3\x9C" "ber den Fehler"},
        {"=?utf-8?q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?=", "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln"},
        {"=?ISO-8859-1?Q?J=FCrgen?= <j@example.org>", "J\xC3\xBCrgen <j@example.org>"},
        {"=?windows-1252?Q?=93quoted=94?=", "\xE2\x80\x9Cquoted\xE2\x80\x9D"},
        {"=?iso-8859-15?q?=A4?=", "\xE2\x82\xAC"},
        // White space between two encoded words goes; around text it stays.
        {"=?UTF-8?Q?a?= =?UTF-8?Q?b?=", "ab"},
        {"=?UTF-8?Q?a?=\t =?UTF-8?Q?b?= c", "ab c"},
        {"Re: =?UTF-8?Q?Fu=C3=9F?= (PR#17)", "Re: Fu\xC3\x9F (PR#17)"},
        // RFC 2231 language tag.
        {"=?UTF-8*de?Q?Stra=C3=9Fe?=", "Stra\xC3\x9F" "e"},
        // Unknown charset and broken words stay as written.
        {"=?koi8-x?Q?abc?=", "=?koi8-x?Q?abc?="},
        {"=?UTF-8?Q?bad=ZZ?=", "=?UTF-8?Q?bad=ZZ?="},
        {"=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},
        {"a =? b", "a =? b"},
        // Raw 8-bit: UTF-8 stays, anything else is Windows-1252.
        {"M\xC3\xBCller", "M\xC3\xBCller"},
        {"M\xFCller \x80", "M\xC3\xBCller \xE2\x82\xAC"},
        // A line break inside a word cannot start a new header line.
        {"=?UTF-8?Q?a=0D=0ABcc:_x@y?=", "a  Bcc: x@y"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_header_words(c.raw), c.shown) << c.raw;
    // A header of many unfinished words (a listing row, the intake's tag
    // search) stays as written, read once: each word ends at its first '?'.
    std::string unfinished;
    for (int i = 0; i < 40000; ++i) unfinished += "=?utf-8?q?x";
    EXPECT_EQ(decode_header_words(unfinished + "=?utf-8?q?y?="), unfinished + "y");
}

TEST(MimeWords, DisplayHeaderUnfoldsOnlyWhatNeedsDecoding) {
    std::string mail =
        "From: =?UTF-8?Q?=C5=81ukasz?= <l@example.org>\n"
        "Subject: =?UTF-8?Q?Absturz_beim?=\n =?UTF-8?Q?_=C3=96ffnen?= (PR#5)\n"
        "To: plain folded\n continuation\n"
        "\nbody\n";
    EXPECT_EQ(*get_display_header(mail, "From:"), "\xC5\x81ukasz <l@example.org>");
    EXPECT_EQ(*get_display_header(mail, "Subject:"), "Absturz beim \xC3\x96" "ffnen (PR#5)");
    // ASCII without encoded words: the first line only, as always.
    EXPECT_EQ(*get_display_header(mail, "To:"), "plain folded");
    EXPECT_FALSE(get_display_header(mail, "Cc:"));
    EXPECT_EQ(*decoded_subject(mail), "Absturz beim \xC3\x96" "ffnen (PR#5)");
    EXPECT_EQ(*decoded_subject("Subject: a\r\n b\r\n\r\nx"), "a b");
}

TEST(MimeWords, Utf8AndWindows1252) {
    EXPECT_TRUE(valid_utf8("abc \xC3\xBC \xE2\x9C\x93 \xF0\x9F\x98\x80"));
    for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFC", "\xE2\x9C"})
        EXPECT_FALSE(valid_utf8(bad)) << bad;
    EXPECT_EQ(windows1252_to_utf8("\x80\x81\x9F\xE9"), "\xE2\x82\xAC\xC2\x81\xC5\xB8\xC3\xA9");
    // The one policy: well-formed sequences stay, other bytes are Windows-1252,
    // in a whole text and in pieces cut anywhere.
    const std::pair<std::string, std::string> cases[] = {
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"caf\xE9", "caf\xC3\xA9"},
        {"caf\xC3\xA9 na\xEFve", "caf\xC3\xA9 na\xC3\xAFve"},
        {"\xE2\x9C\x93\x80\xE2\x9C", "\xE2\x9C\x93\xE2\x82\xAC\xC3\xA2\xC5\x93"},
        {"\xF0\x9F\x98\x80\xED\xA0\x80", "\xF0\x9F\x98\x80\xC3\xAD\xC2\xA0\xE2\x82\xAC"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(text_to_utf8(in), out) << in;
        for (size_t cut = 0; cut <= in.size(); ++cut) {
            std::string pending;
            std::string pieces = text_to_utf8_piece(pending, in.substr(0, cut), false);
            pieces += text_to_utf8_piece(pending, in.substr(cut), true);
            EXPECT_EQ(pieces, out) << in << " cut at " << cut;
        }
    }
    EXPECT_EQ(without_crlf("a\r\nb\rc\r\n"), "a\nb\rc\n");
}

// Random header text of the characters the alphabet gives, words up to
// max_word characters long: spaces in runs, words of ASCII and not.
std::string random_text(std::mt19937& rng, const std::vector<std::string>& alphabet, size_t max_word) {
    std::string text;
    size_t words = 1 + rng() % 6;
    for (size_t w = 0; w < words; ++w) {
        if (w > 0 || rng() % 8 == 0) text.append(1 + rng() % 3 * (rng() % 2), ' ');
        size_t length = 1 + rng() % max_word;
        for (size_t i = 0; i < length; ++i) text += alphabet[rng() % alphabet.size()];
    }
    if (rng() % 8 == 0) text += ' ';
    return text;
}

// Encoded words written, then read: the text comes back whole.  The
// system's own encoder writes UTF-8 words, folded; received mail brings
// words in every charset the decoder knows, in B and Q.
TEST(MimeWords, EncodeThenDecodeGivesTheText) {
    std::mt19937 rng(20261217);
    std::vector<std::string> ascii;
    for (char c = ' ' + 1; c < 0x7F; ++c) ascii.emplace_back(1, c);
    std::vector<std::string> unicode = ascii;
    for (const char* c : {"\xC3\xA9", "\xC3\xBC", "\xE2\x82\xAC", "\xE2\x9C\x93", "\xE6\x97\xA5", "\xF0\x9F\x98\x80",
                          "\xC5\x81", "\xD0\x96"})
        for (int k = 0; k < 8; ++k) unicode.emplace_back(c);
    auto unfolded = [](std::string s) {
        std::string out;
        for (char c : s)
            if (c != '\n') out += c;
        return out;
    };
    for (int round = 0; round < 3000; ++round) {
        std::string text = random_text(rng, unicode, round % 10 == 0 ? 200 : 12);
        if (text.find("=?") != std::string::npos) continue;  // ASCII that is an encoded word stays one
        std::string header = encode_header_text(text, 9);
        EXPECT_EQ(decode_header_words(unfolded(header)), text) << header;
        // Lines keep within 78 characters, except where one ASCII word is
        // longer than a line; no encoded word passes 75.
        size_t line_start = 0;
        for (size_t i = 0; i <= header.size(); ++i) {
            if (i < header.size() && header[i] != '\n') continue;
            std::string line = (line_start == 0 ? std::string(9, 'S') : "") + header.substr(line_start, i - line_start);
            while (!line.empty() && line.back() == ' ') line.pop_back();  // a text's own trailing blanks
            if (line.size() > 78) {
                size_t last_space = line.rfind(' ', 77);
                std::string_view tail = std::string_view(line).substr(last_space == std::string::npos ? 0 : last_space + 1);
                EXPECT_TRUE(tail.compare(0, 2, "=?") != 0) << header;
            }
            line_start = i + 1;
        }
        for (size_t p = header.find("=?UTF-8?B?"); p != std::string::npos; p = header.find("=?UTF-8?B?", p + 2))
            EXPECT_LE(header.find("?=", p + 10) + 2 - p, 75u) << header;
    }
    // Every charset the decoder reads, through its own bytes.
    for (const char* charset : {"UTF-8", "utf-8", "US-ASCII", "ISO-8859-1", "iso-8859-15", "windows-1252", "latin1"}) {
        SCOPED_TRACE(charset);
        // The charset's characters and their bytes, from the decoder itself.
        std::vector<std::pair<std::string, std::string>> chars;  // bytes, UTF-8
        bool utf8 = std::string(charset) == "UTF-8" || std::string(charset) == "utf-8";
        bool ascii_only = std::string(charset) == "US-ASCII";
        if (utf8) {
            for (const std::string& c : unicode) chars.emplace_back(c, c);
        } else {
            for (int b = 0x21; b < (ascii_only ? 0x7F : 0x100); ++b) {
                std::string byte(1, static_cast<char>(b));
                std::string shown = *charset_to_utf8(charset, byte);
                if (b >= 0x7F && b < 0xA0 && shown.size() == 2 && shown[0] == '\xC2') continue;  // control characters
                if (b == 0x7F) continue;
                chars.emplace_back(byte, shown);
            }
        }
        for (int round = 0; round < 300; ++round) {
            std::string value, expected;
            size_t words = 1 + rng() % 4;
            for (size_t w = 0; w < words; ++w) {
                std::string bytes, shown;
                size_t length = 1 + rng() % (round % 10 == 0 ? 120 : 15);
                for (size_t i = 0; i < length; ++i) {
                    const auto& c = chars[rng() % chars.size()];
                    bytes += c.first;
                    shown += c.second;
                }
                if (rng() % 3 == 0) {  // a space inside a word: Q writes '_'
                    bytes += ' ';
                    shown += ' ';
                }
                if (w > 0) value += rng() % 2 ? " " : "\t ";
                value += encoded_word(charset, rng() % 2 ? 'B' : 'q', bytes);
                expected += shown;
            }
            EXPECT_EQ(decode_header_words(value), expected) << value;
        }
    }
}

TEST(MimeWords, WhichMailNeedsTheReader) {
    struct Case {
        const char* mail;
        bool needs;
    } cases[] = {
        {"From: a@b\nSubject: hi\n\nplain text\n", false},
        {"From: a@b\nMIME-Version: 1.0\nContent-Type: text/plain; charset=us-ascii\n"
         "Content-Transfer-Encoding: 7bit\n\nplain\n", false},
        {"From: a@b\nContent-Type: text/plain;\n charset=\"UTF-8\"\n\nGr\xC3\xBC\xC3\x9F" "e\n", false},
        {"From: a@b\nSubject: x\n\nUTF-8 body \xC3\xBC\n", false},
        {"From: a@b\r\nSubject: x\r\n\r\nbody\r\n", true},
        {"From: a@b\nSubject: =?UTF-8?Q?x?=\n\nbody\n", true},
        {"From: a@b\nContent-Type: multipart/mixed; boundary=x\n\n--x\n", true},
        {"From: a@b\nContent-Type: text/plain;\n charset=iso-8859-1\n\nbody\n", true},
        {"From: a@b\nContent-Transfer-Encoding: quoted-printable\n\nbody=\n", true},
        {"From: a@b\nContent-Type: text/html\n\n<p>x</p>\n", true},
        {"From: a@b\nSubject: x\n\nLatin-1 \xE9t\xE9\n", true},
        // A body line that looks like a header is not a header.
        {"From: a@b\n\nContent-Type: multipart/mixed\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(needs_mime_decoding(c.mail), c.needs) << c.mail;
}

TEST(MimeWords, SafeAttachmentNames) {
    EXPECT_EQ(safe_attachment_name("fix.patch", 1), "fix.patch");
    EXPECT_EQ(safe_attachment_name("../../etc/passwd", 2), "passwd");
    EXPECT_EQ(safe_attachment_name("C:\\x\\evil\".png", 3), "evil.png");
    EXPECT_EQ(safe_attachment_name("a;b\r\nContent-Type: x", 4), "abContent-Type: x");
    EXPECT_EQ(safe_attachment_name("..", 5), "part5");
    EXPECT_EQ(safe_attachment_name("", 6), "part6");
    EXPECT_EQ(safe_attachment_name("Gr\xC3\xBC\xC3\x9F" "e.txt", 7), "Gr\xC3\xBC\xC3\x9F" "e.txt");
}

}  // namespace
}  // namespace qf

namespace qf {
namespace {

// get_info decodes From and Subject for every page and summary, but never
// so that the address a reply goes to changes.
TEST(MimeWords, MessageInfoShowsDecodedHeaders) {
    test::install_throwing_fatal();
    // Passing bytes through: this checks the decoding, not the escape.
    reset_config();
    set_config_option("display binary", "1", false);
    test::TempDir dir;
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    struct Case {
        const char* mail;
        const char* from;
        const char* subject;
    } cases[] = {
        {"From: =?UTF-8?Q?J=C3=BCrgen?= <j@example.de>\nSubject: =?UTF-8?Q?=C3=9Cber_<b>?=\n\nx\n",
         "J\xC3\xBCrgen &lt;j@example.de&gt;", "\xC3\x9C" "ber &lt;b&gt;"},
        {"From: =?UTF-8?Q?Bob_=3Cevil@example.com=3E?= <bob@example.org>\nSubject: s\n\nx\n",
         "=?UTF-8?Q?Bob_=3Cevil@example.com=3E?= &lt;bob@example.org&gt;", "s"},
        {"From: Ann <ann@example.org>\nSubject: plain & simple\n\nx\n", "Ann &lt;ann@example.org&gt;",
         "plain &amp; simple"},
    };
    for (const auto& c : cases) {
        test::write_file(dir / "1", c.mail);
        MessageInfo info;
        ASSERT_TRUE(get_info("1", info, 0, Audience::staff));
        EXPECT_EQ(info.from, c.from);
        EXPECT_EQ(info.subject, c.subject);
    }
    ASSERT_EQ(chdir(old), 0);
    reset_config();
}

}  // namespace
}  // namespace qf
