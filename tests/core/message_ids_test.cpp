// The Message-ID map and the reply address: ids read from header values,
// lookups after records (the newest entry wins), a shard that passes its
// bound keeping its newer half, the rebuild from stored mail, the
// tracker's own ids recognised without the map, and the reply address
// pattern checked, filled and read back.  The robots' table is here too.
#include "core/mail/message_ids.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/config.h"
#include "core/mail/outgoing.h"
#include "core/mail/robots.h"
#include "tests/support/support.h"

namespace qf {
namespace {

using test::TempDir;

// Each test gets a fresh store directory set as the base directory. The from address puts
// example.org in the domain that the own-id tests expect to see in generated ids.
class MessageIds : public ::testing::Test {
protected:
    TempDir dir;
    // Default member initialisers run in declaration order, so dir must stay declared above store;
    // otherwise store would read an unbuilt TempDir.
    std::string store = dir / "store";

    void SetUp() override {
        test::install_throwing_fatal();
        test::make_dir(store);
        // The configuration is cleared before the options are set, so options from an earlier test
        // cannot leak into this one.
        reset_config();
        set_config_option("base directory", store, true);
        set_config_option("from address", "Tracker <tracker@example.org>", true);
    }
    void TearDown() override {
        // Clears the outgoing report even when a test fails between set_outgoing_report(n) and
        // set_outgoing_report(0). Without this, later tests would compose mail about that report.
        set_outgoing_report(0);
        reset_config();
    }
};

TEST_F(MessageIds, IdsOfHeaderValues) {
    // A parenthesised comment between ids and a folded continuation line are both skipped. All
    // three bracketed ids come back in their order.
    EXPECT_EQ(message_ids_in("<a@x> (comment) <b@y>\n <c@z>"), (std::vector<std::string>{"<a@x>", "<b@y>", "<c@z>"}));
    // Blanks, control bytes and oversized ids are no ids; text outside
    // brackets is ignored.
    EXPECT_EQ(message_ids_in("<a b@x> <ok@x> plain@x <" + std::string(300, 'a') + "@x>"),
              (std::vector<std::string>{"<ok@x>"}));
    // The field name matches regardless of case. The folded line is joined with its newline
    // removed and its tab kept. The search stops at the blank line, so the References line in the
    // body is never seen.
    EXPECT_EQ(header_field("Subject: s\nReferences: <a@x>\n\t<b@x>\nX: y\n\nReferences: <body@x>\n", "references"),
              "<a@x>\t<b@x>");
    // A field that appears only below the blank line counts as absent and gives the empty string.
    EXPECT_EQ(header_field("Subject: s\n\nIn-Reply-To: <body@x>\n", "In-Reply-To"), "");
}

TEST_F(MessageIds, RecordedIdsAreFoundNewestFirst) {
    // Nothing is recorded yet. Zero is both the "unknown id" answer and a report number that
    // record_message_id refuses (see below).
    EXPECT_EQ(report_of_message_id("<a@x>"), 0);
    EXPECT_TRUE(record_message_id("<a@x>", 17));
    EXPECT_TRUE(record_message_id("<b@x>", 5));
    EXPECT_EQ(report_of_message_id("<a@x>"), 17);
    EXPECT_EQ(report_of_message_id("<b@x>"), 5);
    // Recording the same id again with a new report replaces the earlier answer; the later record
    // is the one looked up.
    EXPECT_TRUE(record_message_id("<a@x>", 23));
    EXPECT_EQ(report_of_message_id("<a@x>"), 23);
    // A prefix of a recorded id is another id.
    EXPECT_EQ(report_of_message_id("<a@"), 0);
    // An id without angle brackets is refused, and so is report 0, since 0 is the lookup's "not
    // found" value.
    EXPECT_FALSE(record_message_id("not an id", 3));
    EXPECT_FALSE(record_message_id("<c@x>", 0));
}

TEST_F(MessageIds, FullShardKeepsItsNewerHalf) {
    // Ids that all land in one shard: the shard's name is the top twelve
    // bits of the id's FNV-1a hash, a stable part of the store's format.
    // The number comes last, so the long constant part is hashed once.
    const std::string prefix = "<" + std::string(40, 'p') + "-";
    // 64-bit FNV-1a offset basis; 1099511628211 below is the matching FNV prime.
    uint64_t prefix_hash = 1469598103934665603ULL;
    // FNV-1a folds in one byte at a time. Continuing from the prefix's state for each tail
    // therefore gives the same hash as hashing the whole id.
    for (char c : prefix) prefix_hash = (prefix_hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    std::vector<std::string> ids;
    char tail[32];
    // About one candidate in 4096 lands in a given 12-bit shard, so 2000 ids take roughly 8.2
    // million tries. The 20 million bound ends the loop if the hash ever stops matching, and the
    // ASSERT below then fails.
    for (int i = 0; ids.size() < 2000 && i < 20000000; ++i) {
        int n = std::snprintf(tail, sizeof tail, "%d@x>", i);
        uint64_t h = prefix_hash;
        for (int k = 0; k < n; ++k) h = (h ^ static_cast<unsigned char>(tail[k])) * 1099511628211ULL;
        // Shifting by 52 keeps the top 12 of 64 bits. 0xabc is the ids-abc shard named on the next
        // line.
        if ((h >> 52) == 0xabc) ids.push_back(prefix + tail);
    }
    const std::string shard = store + "/" + kMessageIdDirectory + "/ids-abc";
    ASSERT_EQ(ids.size(), 2000u);
    // Report numbers run from 1 to 2000, so the last id written should answer 2000.
    for (size_t i = 0; i < ids.size(); ++i) ASSERT_TRUE(record_message_id(ids[i], static_cast<long>(i) + 1));
    struct stat st;
    ASSERT_EQ(stat(shard.c_str(), &st), 0);
    // After 2000 records the shard file has been trimmed and stays within its bound.
    EXPECT_LE(static_cast<size_t>(st.st_size), kMessageIdShardLimit);
    // The newest id survives the trimming, while the oldest was dropped with the older entries and
    // now reads as unknown.
    EXPECT_EQ(report_of_message_id(ids.back()), 2000);
    EXPECT_EQ(report_of_message_id(ids.front()), 0);
}

TEST_F(MessageIds, RebuildFromStoredMail) {
    test::make_dir(store + "/incoming");
    test::make_dir(store + "/closed");
    // The report number is the file name before its first dot, so 3 and 3.reply.1 both map to
    // report 3.
    test::write_file(store + "/incoming/3", "From: a@x\nMessage-ID: <three@x>\n\nbody\n");
    // A Message-ID folded onto the next line is still found.
    test::write_file(store + "/incoming/3.reply.1", "From: s@x\nMessage-ID:\n <reply@x>\n\nbody\n");
    test::write_file(store + "/closed/9", "From: a@x\n\nno id\n");
    // Only the header block is read. The Message-ID in the body must not be recorded.
    test::write_file(store + "/closed/9.followup.1", "From: a@x\nMessage-ID: <nine-f@x>\n\nMessage-ID: <b@x>\n");
    // Recorded before the rebuild so the test can show that the rebuild replaces the whole map
    // rather than adding to it.
    record_message_id("<stale@x>", 4);
    // Three ids are recorded: three, reply and nine-f. The mail without an id and the body id add
    // nothing.
    EXPECT_EQ(rebuild_message_ids(), 3);
    EXPECT_EQ(report_of_message_id("<three@x>"), 3);
    EXPECT_EQ(report_of_message_id("<reply@x>"), 3);
    EXPECT_EQ(report_of_message_id("<nine-f@x>"), 9);
    EXPECT_EQ(report_of_message_id("<b@x>"), 0);
    EXPECT_EQ(report_of_message_id("<stale@x>"), 0);
    // The rebuild's temporary .new and .old paths must not be left behind.
    EXPECT_FALSE(test::exists(store + "/.message-ids.new"));
    EXPECT_FALSE(test::exists(store + "/.message-ids.old"));
}

TEST_F(MessageIds, OwnIdsNameTheirReport) {
    // The report is set only around make_message_id and reset at once, so nothing after it
    // composes ids about report 42.
    set_outgoing_report(42);
    std::string id = make_message_id(1000);
    set_outgoing_report(0);
    EXPECT_NE(id.find(".r42@example.org>"), std::string::npos) << id;
    // The map is empty here, so the 42 can only come from reading the tracker's own id.
    EXPECT_EQ(report_of_message_id(id), 42);
    // An id made while no report is set names no report.
    EXPECT_EQ(report_of_message_id(make_message_id(1000)), 0);
    // Another domain's, or another shape, is not ours.
    EXPECT_EQ(report_of_message_id("<1.2.3.00000000000000ab.r42@elsewhere.org>"), 0);
    EXPECT_EQ(report_of_message_id("<hello.r42@example.org>"), 0);
}

TEST_F(MessageIds, ComposedMailAboutAReport) {
    // The %d in the pattern is replaced by the outgoing report number.
    set_config_option("reply address", "bugs+%d@example.org", true);
    set_outgoing_report(7);
    // The headers have no Reply-To, so compose_outgoing adds one built from the pattern and report
    // 7.
    std::string mail = compose_outgoing("From: t@example.org\nTo: a@x\nSubject: s\n\nbody\n", false);
    set_outgoing_report(0);
    EXPECT_NE(mail.find("\nReply-To: bugs+7@example.org\n"), std::string::npos) << mail;
    // The generated Message-ID is read back from the composed text and must resolve to report 7.
    auto ids = message_ids_in(header_field(mail, "Message-ID"));
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(report_of_message_id(ids[0]), 7);
    // The caller's own Reply-To stands; mail about no report gets none.
    set_outgoing_report(7);
    mail = compose_outgoing("From: t@example.org\nReply-To: me@x\nSubject: s\n\nbody\n", false);
    set_outgoing_report(0);
    EXPECT_EQ(header_field(mail, "Reply-To"), "me@x");
    // The pattern is still configured, but with report 0 no Reply-To is added.
    mail = compose_outgoing("From: t@example.org\nSubject: s\n\nbody\n", false);
    EXPECT_EQ(header_field(mail, "Reply-To"), "");
}

TEST_F(MessageIds, ReplyAddressPattern) {
    struct Case {
        const char* pattern;
        bool valid;
    } cases[] = {
        {"bugs+%d@example.org", true},      {"pr-%d-x@example.org", true},  {"bugs+%s@example.org", false},
        {"bugs+%d%d@example.org", false},   {"bugs+%%d@example.org", false}, {"bugs+%d@ex%n.org", false},
        {"bugs+@example.org", false},       {"bugs+%d", false},              {"%d@a@b", false},
        {"bugs +%d@example.org", false},    {"<bugs+%d@example.org>", false}, {"a+%d@x.org,b@y", false},
        {"bugs+%ld@example.org", false},    {"bugs+%d@example.org\n", false},
    };
    // Accepted patterns have exactly one plain %d and a single @ with text on both sides. Spaces,
    // brackets, commas, a trailing newline, %s, %ld, %n, %%d and a doubled %d are all refused.
    for (const Case& c : cases) EXPECT_EQ(valid_reply_address(c.pattern), c.valid) << c.pattern;

    // With no reply address configured there is no address to give and none to read back.
    EXPECT_EQ(report_address(5), "");
    EXPECT_EQ(report_of_address("bugs+5@example.org"), 0);
    set_config_option("reply address", "bugs+%d@example.org", true);
    EXPECT_EQ(report_address(5), "bugs+5@example.org");
    struct Address {
        const char* address;
        long report;
    } addresses[] = {
        {"bugs+5@example.org", 5},        {"BUGS+17@Example.ORG", 17}, {"<bugs+9@example.org>", 9},
        {"bugs+@example.org", 0},         {"bugs+05@example.org", 0},  {"bugs+5x@example.org", 0},
        {"bugs+5@example.org.evil", 0},   {"bugs@example.org", 0},     {"bugs+12345678901@example.org", 0},
        {"", 0},
    };
    // Reading back ignores case and strips angle brackets. It refuses an empty number, a leading
    // zero, trailing characters, an extra domain suffix, a missing +number and an 11-digit number.
    for (const Address& a : addresses) EXPECT_EQ(report_of_address(a.address), a.report) << a.address;
}

TEST(Robots, HeaderAndAddressForms) {
    struct Header {
        const char* headers;
        bool list, spam;
    } headers[] = {
        {"From: a@x\nSubject: s\n", false, false},
        {"From: a@x\nList-Id: Talk <talk.lists.example.org>\n", true, false},
        {"From: a@x\nlist-unsubscribe: <mailto:talk-request@x?subject=unsubscribe>\n", true, false},
        {"From: a@x\nList-Post: <mailto:talk@x>\n", true, false},
        {"From: a@x\nPrecedence: list\n", true, false},
        {"From: a@x\nPrecedence: bulk\n", false, false},
        {"From: a@x\nX-Spam-Flag: YES\n", false, true},
        {"From: a@x\nX-Spam-Flag: NO\n", false, false},
        {"From: a@x\nX-Spam-Status: Yes, score=7.2 required=5.0\n", false, true},
        {"From: a@x\nX-Spam-Status: No, score=0.1 required=5.0\n", false, false},
        // Only the header block counts.
        {"From: a@x\n\nList-Id: <quoted.example.org>\nX-Spam-Flag: YES\n", false, false},
    };
    // List-Id, List-Unsubscribe (in any case), List-Post or Precedence: list mark list mail, but
    // Precedence: bulk does not. X-Spam-Flag YES or an X-Spam-Status starting with Yes marks spam.
    for (const Header& h : headers) {
        EXPECT_EQ(is_list_mail(h.headers), h.list) << h.headers;
        EXPECT_EQ(is_spam_mail(h.headers), h.spam) << h.headers;
    }
    struct Address {
        const char* address;
        bool robot;
    } addresses[] = {
        {"alice@example.org", false},           {"ppp-request@lists.example.org", true},
        {"talk-owner@lists.example.org", true}, {"owner-talk@lists.example.org", true},
        {"MAILER-DAEMON@example.org", true},    {"postmaster@example.org", true},
        {"no-reply@example.org", true},         {"NoReply@example.org", true},
        {"talk-bounces@lists.example.org", true}, {"talk-bounces+alice=example.org@lists.example.org", true},
        {"Talk list <talk-request@x.org>", true}, {"requester@example.org", false},
        {"owner@example.org", false},           {"request-help@example.org", false},
        {"bounces@example.org", false},         {"reply@example.org", false},
    };
    // Local parts ending in -request, -owner or -bounces (even with a +suffix), or starting with
    // owner-, count as robots. So do MAILER-DAEMON, postmaster and no-reply in any case. A
    // display-name form is judged by its bracketed address. Bare owner, bounces or reply, and
    // names merely starting with request, are people.
    for (const Address& a : addresses) EXPECT_EQ(is_robot_address(a.address), a.robot) << a.address;
}

}  // namespace
}  // namespace qf
