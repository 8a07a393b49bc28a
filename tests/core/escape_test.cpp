// Escapes and decoders: each transform on the bytes that matter to it, the
// round trip of values through links, and the selection list.
#include <gtest/gtest.h>

#include <string>

#include "core/base/config.h"
#include "core/base/escape.h"
#include "tests/support/support.h"

namespace qf {
namespace {

// url_decode works in place: every '+' becomes a space first, then only a '%' followed by two hex
// digits (either case) is replaced by that byte. In "a+b%2Bc%zz%4" the '+' made from %2B is
// therefore not turned into a space, while "%zz" and the short "%4" are left as they stand.
TEST(UrlDecode, PlusFirstThenValidPercentTriplesOnly) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"a+b%2Bc%zz%4", "a b+c%zz%4"},
        {"%2541", "%41"},  // a produced '%' is not decoded again
        {"%41%62%", "Ab%"},
        {"%e4%C4", "\xe4\xc4"},
        {"%00x", std::string("\0x", 2)},
        {"", ""},
        {"%", "%"},
        {"%4", "%4"},
    };
    // Each case is decoded on a copy, so the untouched input can still be printed when the check
    // fails.
    for (const Case& c : cases) {
        std::string t = c.in;
        url_decode(t);
        EXPECT_EQ(t, c.want) << c.in;
    }
}

// url_html_decode runs the URL decoding first and then replaces only the lowercase &amp;, &lt; and
// &gt;, repeating until nothing changes. "&amp;amp;" becomes "&amp;" and then "&", and "%26lt;"
// becomes "&lt;" and then "<". &quot; and &AMP; stay.
TEST(UrlHtmlDecode, DecodesUrlThenThreeEntitiesRepeatedly) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"&amp;lt;", "<"},      {"&AMP;", "&AMP;"}, {"a+b", "a b"},        {"&lt;b&gt;", "<b>"},
        {"&amp;amp;", "&"},     {"&quot;&", "&quot;&"}, {"%26lt;", "<"},   {"x&", "x&"},
    };
    for (const Case& c : cases) {
        std::string t = c.in;
        EXPECT_EQ(url_html_decode(t), c.want) << c.in;
    }
}

// With display binary off after reset_config, NUL, the other control bytes and the bytes from 0x7f
// up each print as '.'. Tab, newline, CR, VT and FF pass through, and the double quote is not
// escaped. The final reset keeps the option from leaking into later tests.
TEST(HtmlEscape, EntitiesAndBinaryBytesByTheDisplayBinaryOption) {
    reset_config();
    EXPECT_EQ(html_escape("a<b & c>\"q\""), "a&lt;b &amp; c&gt;\"q\"");
    EXPECT_EQ(html_escape("t\tn\nr\rv\vf\f"), "t\tn\nr\rv\vf\f");
    EXPECT_EQ(html_escape(std::string("\x01\x7f\x80\xff\0", 5)), ".....");
    set_config_option("display binary", "yes", true);
    EXPECT_EQ(html_escape(std::string("\x01\xff<", 3)), "\x01\xff&lt;");
    reset_config();
}

// The escaped bytes come out as '%' and two uppercase hex digits, while '=', '/', '?' and bytes
// above 0x7f pass through unchanged.
TEST(UrlEscape, EscapesTheLinkSpecialsIncludingPercentAndHash) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"a b&c%d", "a%20b%26c%25d"},
        {"\"\n\r'<>\t+;#", "%22%0A%0D%27%3C%3E%09%2B%3B%23"},
        {"x=/?\xe4", "x=/?\xe4"},
    };
    for (const Case& c : cases) EXPECT_EQ(url_escape(c.in), c.want) << c.in;
}

// Escaping and then decoding gives back each value. "%2B" escapes to "%252B", and the '%' that
// decoding produces is not decoded again. The '+' in "a+b c" is escaped, so decoding cannot turn
// it into a space.
TEST(UrlEscape, EveryValueReadsBackUnchanged) {
    for (std::string value : {"sig %41 end", "a+b c", "x#y", "100% & more;", "%2B", "l\xe4ngst\r\n"}) {
        std::string back = url_escape(value);
        url_decode(back);
        EXPECT_EQ(back, value);
    }
    // Links written before '%' and '#' were escaped still decode as they did.
    std::string old = "a%20b%26c%d#top";
    // "%d" is not a valid triple and the '#' is no escape, so both are kept.
    url_decode(old);
    EXPECT_EQ(old, "a b&c%d#top");
}

// spaces_to_plus changes each space on its own, so two spaces give two pluses.
TEST(AttrEscape, OnlyTheDoubleQuote) {
    EXPECT_EQ(attr_escape("\""), "&quot;");
    EXPECT_EQ(attr_escape("<b>&amp;'"), "<b>&amp;'");
    std::string s = "a b  c";
    spaces_to_plus(s);
    EXPECT_EQ(s, "a+b++c");
}

// The output is captured from standard output. The empty choice always comes first, each name is
// attribute-escaped in its value and HTML-escaped in its text, and only the option equal to the
// selected name gets SELECTED. Without it, two spaces remain.
TEST(PrintNameSelect, EmptyFirstChoiceAndTheSelectedName) {
    NameList list{"alice", "b\"o<b>"};
    const std::string bob = "b\"o<b>";
    EXPECT_EQ(test::capture_stdout([&] { print_name_select(&list, "user", &bob); }),
              "<select name=user>\n"
              "<option  value=\"\">\n"
              "<option  value=\"alice\">alice\n"
              "<option SELECTED value=\"b&quot;o<b>\">b\"o&lt;b&gt;\n"
              "</select>\n");
    const std::string empty;
    const std::string other = "Alice";  // case matters for the selection
    // A null pointer or an empty name selects the empty choice, while "Alice" matches no option
    // because the comparison keeps case.
    for (const std::string* selected : {static_cast<const std::string*>(nullptr), &empty, &other}) {
        EXPECT_EQ(test::capture_stdout([&] { print_name_select(&list, "user", selected); }),
                  std::string("<select name=user>\n") + "<option " + (selected == &other ? "" : "SELECTED") +
                      " value=\"\">\n"
                      "<option  value=\"alice\">alice\n"
                      "<option  value=\"b&quot;o<b>\">b\"o&lt;b&gt;\n"
                      "</select>\n");
    }
    // With a null list, only the empty choice is printed.
    EXPECT_EQ(test::capture_stdout([] { print_name_select(nullptr, "faq", nullptr); }),
              "<select name=faq>\n<option SELECTED value=\"\">\n</select>\n");
}

}  // namespace
}  // namespace qf
