// The intake's pure text rules, in process: the report number in a Subject,
// the subject itself, the "%PRNUM%" fill and what counts as automatic mail.
#include <gtest/gtest.h>

#include "core/base/config.h"
#include "intake/intake.h"
#include "tests/support/support.h"

namespace qf {
namespace {

class IntakeText : public ::testing::Test {
protected:
    // Resetting the configuration before setting the tag and address gives every test the same
    // starting options, whatever an earlier test changed.
    void SetUp() override {
        test::install_throwing_fatal();
        reset_config();
        set_config_option("pr identifier", "PR#", false);
        set_config_option("from address", "tracker@example.org", false);
    }
};

// The cases show the rules: the tag is case-sensitive, a space may follow it, leading zeros are
// dropped, the first line and an unterminated last line are never searched, body lines are, and 0
// means no number, so a later line's number wins.
TEST_F(IntakeText, FindPrNumber) {
    struct Case {
        const char* text;
        long number;
    } cases[] = {
        {"From: a\nSubject: Re: crash on start (PR#17)\n\nbody\n", 17},
        {"From: a\nSubject: PR# 17\n", 17},
        {"From: a\nSubject: PR#0017\n", 17},
        {"From: a\nSubject: PR#x PR#5\n", 5},
        {"From: a\nSubject: pr#17\n", 0},
        {"Subject: PR#17\nFrom: a\n", 0},                     // first line is not seen
        {"From: a\nSubject: PR#17", 0},                        // unterminated last line
        {"From: a\nSubject: none\n\nSubject: PR#9 in body\n", 9},  // body lines count too
        {"From: a\nSubject: PR#0\nSubject: PR#3\n", 3},
        {"From: a\nSubject: PR#123456789\n", 123456789},
    };
    // Streaming c.text puts the failing input in the failure message.
    for (const auto& c : cases) EXPECT_EQ(find_pr_number(c.text), c.number) << c.text;
}

TEST_F(IntakeText, FindPrNumberUsesTheConfiguredTag) {
    struct Case {
        const char* tag;
        const char* text;
        long number;
    } cases[] = {
        {"BUG-", "From: a\nSubject: PR#17 BUG-4\n", 4},
        // An empty tag stands before every character: any number counts.
        {"", "From: a\nSubject: Re: crash 17 (x)\n", 17},
        {"", "From: a\nSubject: no number\nSubject: 0 then 8\n", 8},
    };
    // The tag changes inside the loop, and SetUp restores "PR#" for the next test.
    for (const auto& c : cases) {
        set_config_option("pr identifier", c.tag, false);
        EXPECT_EQ(find_pr_number(c.text), c.number) << c.tag << " " << c.text;
    }
}

// The subject is trimmed on both sides, and the header name is matched case-sensitively; an empty
// Subject gives "", not nullopt, which is kept for no Subject line at all.
TEST_F(IntakeText, MailSubject) {
    struct Case {
        const char* text;
        std::optional<std::string> subject;
    } cases[] = {
        {"From: a\nSubject:   Crash on start  \n\nbody", "Crash on start"},
        {"From: a\nSubject: last line", "last line"},
        {"Subject: first line\nFrom: a\n", std::nullopt},
        {"From: a\nsubject: lower case\n", std::nullopt},
        {"From: a\n\nSubject: in the body\n", "in the body"},
        {"From: a\nSubject:\n", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(mail_subject(c.text), c.subject) << c.text;
}

// "%PRNUM%" is seven characters, and the number is padded with spaces to that width: 17 becomes
// "17" plus five spaces. Longer numbers make the text grow, and only the first placeholder is
// filled.
TEST_F(IntakeText, FillAutoreplyPadsOrGrows) {
    struct Case {
        long number;
        const char* text;
        const char* filled;
    } cases[] = {
        {17, "Your report is %PRNUM% - thanks", "Your report is 17      - thanks"},
        {1234567, "[%PRNUM%]", "[1234567]"},
        {123456789, "[%PRNUM%]", "[123456789]"},
        {5, "%PRNUM% and %PRNUM%", "5       and %PRNUM%"},
        {5, "no placeholder", "no placeholder"},
    };
    for (const auto& c : cases) EXPECT_EQ(fill_autoreply(c.text, c.number), c.filled) << c.text;
}

// Unlike Subject, header names here match in any case, and Precedence values do too; only an
// Auto-Submitted value starting with "no" counts as a person. A null Return-Path or a postmaster
// or MAILER-DAEMON address in From or Reply-To marks the mail automatic, and only the header block
// is read.
TEST_F(IntakeText, AutomaticMail) {
    struct Case {
        const char* text;
        bool automatic;
    } cases[] = {
        {"From: ann@example.com\nSubject: x\n\nbody\n", false},
        {"From: ann@example.com\nAuto-Submitted: no\nSubject: x\n\n", false},
        {"From: ann@example.com\nAuto-Submitted: No (a person)\nSubject: x\n\n", false},
        {"From: ann@example.com\nAuto-Submitted: auto-replied\nSubject: x\n\n", true},
        {"From: ann@example.com\nauto-submitted: auto-generated\nSubject: x\n\n", true},
        {"From: ann@example.com\nPrecedence: bulk\nSubject: x\n\n", true},
        {"From: ann@example.com\nPrecedence: List\nSubject: x\n\n", true},
        {"From: ann@example.com\nPrecedence: junk\nSubject: x\n\n", true},
        {"From: ann@example.com\nPrecedence: first-class\nSubject: x\n\n", false},
        {"Return-Path: <>\nFrom: ann@example.com\nSubject: x\n\n", true},
        {"Return-Path: <ann@example.com>\nFrom: ann@example.com\nSubject: x\n\n", false},
        {"From: Mail Delivery System <MAILER-DAEMON@example.com>\nSubject: x\n\n", true},
        {"From: postmaster@example.com\nSubject: x\n\n", true},
        {"From: ann@example.com\nReply-To: Postmaster <postmaster@example.com>\nSubject: x\n\n", true},
        // Quoted headers in the body are not the mail's own.
        {"From: ann@example.com\nSubject: x\n\nPrecedence: bulk\nAuto-Submitted: yes\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_automatic_mail(c.text), c.automatic) << c.text;
}

}  // namespace
}  // namespace qf
