// Text helpers: trimming, wrapping, word matching, the buffer guard and
// bounded formatting.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "core/base/text.h"
#include "tests/support/support.h"

namespace qf {
namespace {

// Only whole copies of the given string are removed, repeatedly: "aaa" trimmed of "aa" leaves "a".
// An empty string trims nothing on that side, and no other whitespace is removed.
TEST(TrimString, StripsEveryRepetitionOfTheGivenStringsOnly) {
    struct Case {
        std::string text, leading, trailing, want;
    } cases[] = {
        {"   x  ", " ", " ", "x"},
        {"\n\n", "", "\n", ""},
        {" \tx\r ", " ", " ", "\tx\r"},  // tabs and carriage returns stay
        {"abab-x-abab", "ab", "ab", "-x-"},
        {"aaa", "aa", "", "a"},
        {"xx", "", "", "xx"},
        {"", " ", " ", ""},
    };
    for (const Case& c : cases) {
        std::string t = c.text;
        trim_string(t, c.leading, c.trailing);
        EXPECT_EQ(t, c.want) << '"' << c.text << '"';
    }
}

// With width 80, a longer line breaks at a blank, space or tab, past the width (a blank at
// position 86 is used). A blank in the first quarter, 20 characters here, is not used, so "abcd "
// plus 85 x's stays whole. Existing newlines reset the count.
TEST(WrapText, BreaksAtTheLastBlankPastTheWidthButNotInTheFirstQuarter) {
    const std::string a85(85, 'a'), b4(4, 'b'), a100(100, 'a');
    struct Case {
        std::string text, want;
    } cases[] = {
        {a100, a100},
        {a85 + " " + b4, a85 + "\n" + b4},                                         // blank at position 86
        {"abcd " + std::string(85, 'x'), "abcd " + std::string(85, 'x')},         // only blank at 5
        {std::string(40, 'a') + " " + std::string(45, 'b'), std::string(40, 'a') + "\n" + std::string(45, 'b')},
        {std::string(60, 'a') + "\n" + std::string(60, 'b'), std::string(60, 'a') + "\n" + std::string(60, 'b')},
        {"one\ttwo", "one\ttwo"},
        {std::string(70, 'a') + "\t" + std::string(70, 'b') + " " + std::string(30, 'c'),
         std::string(70, 'a') + "\n" + std::string(70, 'b') + "\n" + std::string(30, 'c')},
    };
    for (const Case& c : cases) {
        std::string t = c.text;
        EXPECT_EQ(wrap_text(t, 80), c.want);
    }
}

// Bytes at or above 0x80 are left unchanged.
TEST(Lowercase, FoldsOnlyAsciiUpperCase) {
    std::string t = "AbC-Z\xC4\xD6";
    lowercase(t);
    EXPECT_EQ(t, "abc-z\xC4\xD6");
    EXPECT_EQ(lowercased("MiXeD"), "mixed");
}

// The word list is split at commas and whitespace, and empty pieces are dropped. A match is any
// word found as a case-sensitive substring; an empty list or empty text never matches.
TEST(MatchesAnyWord, FindsAnyListedWordAsACaseSensitiveSubstring) {
    struct Case {
        const char* text;
        const char* words;
        bool want;
    } cases[] = {
        {"root@admin.example.org", "staff, admin", true},
        {"Admin@example.org", "staff, admin", false},
        {"staff", " ,\t staff,", true},
        {"anything", "", false},
        {"anything", " , \t", false},
        {"", "a", false},
    };
    for (const Case& c : cases) EXPECT_EQ(matches_any_word(c.text, c.words), c.want) << c.text << " / " << c.words;
    EXPECT_EQ(split_words(",a,,b c\td,"), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(CheckLength, PassesUpToTheSizeAndIsFatalBeyond) {
    EXPECT_EQ(test::fatal_message([] { check_length(100, 100); }), "(no fatal)");
    // The fatal message has the form "buffer overflow <length> <size>".
    EXPECT_EQ(test::fatal_message([] { check_length(101, 100); }), "buffer overflow 101 100\n");
}

// slprintf stores at most size-1 characters plus a NUL and returns the stored length, not the full
// formatted length. The 'X' fill exposes a missing terminator, and size 0 writes nothing at all.
TEST(Slprintf, CutsTooLongResultsAndReturnsTheStoredLength) {
    struct Case {
        size_t size;
        std::string stored;
        size_t ret;
    } cases[] = {{6, "hello", 5}, {5, "hell", 4}, {1, "", 0}, {100, "hello", 5}};
    for (const Case& c : cases) {
        char out[100];
        std::fill(std::begin(out), std::end(out), 'X');
        EXPECT_EQ(slprintf(out, c.size, "%s%c", "hell", 'o'), c.ret);
        EXPECT_EQ(std::string(out), c.stored);
    }
    char untouched = 'Z';
    EXPECT_EQ(slprintf(&untouched, 0, "%s", "x"), 0u);
    EXPECT_EQ(untouched, 'Z');
}

// Leading blanks and a sign are accepted, reading stops at the first non-digit, and text with no
// digits gives 0. Values out of range clamp to LONG_MAX or LONG_MIN.
TEST(ParseDecimal, ReadsLeadingIntegerLikeTheCLibraryButSaturates) {
    struct Case {
        const char* text;
        long want;
    } cases[] = {{"12", 12},   {"  -7x", -7},  {"+3", 3}, {"abc", 0}, {"", 0},
                 {"0012", 12}, {"99999999999999999999999", LONG_MAX}, {"-99999999999999999999999", LONG_MIN}};
    for (const Case& c : cases) EXPECT_EQ(parse_decimal(c.text), c.want) << c.text;
}

TEST(EqualsIgnoreCase, ComparesAsciiWithoutCase) {
    EXPECT_TRUE(equals_ignore_case("POST", "post"));
    EXPECT_FALSE(equals_ignore_case("POST", "posts"));
    EXPECT_FALSE(equals_ignore_case("a", "b"));
}

}  // namespace
}  // namespace qf
