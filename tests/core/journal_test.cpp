// The exactly-once journal on its own: the digest, the record lines and
// what counts as damage, which records match a mail, and the bound on the
// file's size.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/store/journal.h"
#include "tests/support/support.h"

namespace qf::test {
namespace {

// These are 64 lowercase hex characters, the form a hex SHA-256 digest takes and the form the
// record parser accepts.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

// Adding "a" and then "bc" must give the same value as digesting a file holding "abc" in one go. A
// missing path or a directory yields no digest.
TEST(Journal, DigestIsSha256) {
    Digest d;
    digest_start(d);
    digest_add(d, "a");
    digest_add(d, "bc");
    EXPECT_EQ(digest_hex(d), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    TempDir dir;
    write_file(dir / "f", "abc");
    EXPECT_EQ(file_digest(dir / "f"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(file_digest(dir / "missing"), std::nullopt);
    EXPECT_EQ(file_digest(dir.path), std::nullopt);  // a directory is no message
}

// A mail's digest leaves out a leading envelope line, however the input
// is cut into pieces; everything else counts.
TEST(Journal, MailDigestSkipsTheEnvelopeLine) {
    // This is the reference: it digests the whole text with no envelope skipping.
    auto plain = [](const std::string& text) {
        Digest d;
        digest_start(d);
        digest_add(d, text);
        return digest_hex(d);
    };
    struct Case {
        std::string mail;
        std::string digested;
    } cases[] = {
        {"From a@b  Thu Dec 17 01:00:00 2026\nFrom: a@b\n\nx\n", "From: a@b\n\nx\n"},
        {"From: a@b\n\nx\n", "From: a@b\n\nx\n"},
        {"Fro", "Fro"},
        {"From a@b", ""},
        {"Return-Path: <a@b>\nFrom a@b x\n", "Return-Path: <a@b>\nFrom a@b x\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mail);
        // Pieces of 1 and 3 bytes split the envelope line across several adds, and size+1 feeds
        // the mail in one piece. Only a leading "From " line is dropped, up to and including its
        // newline. "From a@b" with no newline drops everything, "Fro" is too short to be dropped,
        // and a later "From " line counts.
        for (size_t piece : {size_t{1}, size_t{3}, c.mail.size() + 1}) {
            Digest d;
            digest_start_mail(d);
            for (size_t at = 0; at < c.mail.size(); at += piece) digest_add(d, std::string_view(c.mail).substr(at, piece));
            EXPECT_EQ(digest_hex(d), plain(c.digested)) << piece;
        }
        TempDir dir;
        write_file(dir / "m", c.mail);
        // file_digest applies the same envelope rule to a file.
        EXPECT_EQ(file_digest(dir / "m"), plain(c.digested));
    }
}

// A record line is time, digest, target and message id, separated by tabs and ended by a newline.
// Tabs and line ends inside the id become spaces, so one record is always one line.
TEST(Journal, LinesRoundTripAndDamageIsSkipped) {
    JournalRecord r;
    r.time = 1700000000;
    r.digest = kDigestA;
    r.target = "incoming/17";
    r.message_id = "<a\tb\nc@x>";  // tabs and line ends cannot split a record
    std::string line = journal_line(r);
    EXPECT_EQ(line, "1700000000\t" + kDigestA + "\tincoming/17\t<a b c@x>\n");
    // The parser takes the line without its trailing newline.
    auto back = parse_journal_line(line.substr(0, line.size() - 1));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->time, 1700000000);
    EXPECT_EQ(back->target, "incoming/17");
    const std::vector<std::string> bad_lines = {
        "", "garbage", "12\t" + kDigestA + "\tx",  // too few fields
        "x12\t" + kDigestA + "\tx\t", "12\tABC\tx\t", "12\t" + kDigestA + "\t\t"};
    for (const std::string& bad : bad_lines) {
        EXPECT_FALSE(parse_journal_line(bad)) << bad;
    }
}

// Records older than kJournalKeepSeconds before now are ignored. A record matches on its digest
// and, when an id is given, on that id as well, while an empty id matches every live record of the
// digest. "<old@x>" finds nothing because its only record has expired.
TEST(Journal, FindsOnlyLiveRecordsOfTheSameMail) {
    TempDir dir;
    const std::string path = dir / ".journal";
    const time_t now = 2000000000;
    auto add = [&](time_t t, const std::string& digest, const std::string& target, const std::string& id) {
        JournalRecord r{t, digest, target, id};
        UniqueFd fd = journal_append(path, r);
        // Each record is synced before the next one is added, so every find sees all four.
        EXPECT_TRUE(journal_sync(fd));
    };
    add(now - kJournalKeepSeconds - 1, kDigestA, "incoming/1", "<old@x>");  // expired
    add(now - 10, kDigestA, "incoming/2", "<one@x>");
    add(now - 5, kDigestB, "incoming/3", "");
    add(now - 1, kDigestA, "incoming/4", "<two@x>");
    auto targets = [&](const std::string& digest, const std::string& id) {
        std::vector<std::string> out;
        for (const auto& r : journal_find(path, digest, id, now)) out.push_back(r.target);
        return out;
    };
    EXPECT_EQ(targets(kDigestA, "<one@x>"), std::vector<std::string>{"incoming/2"});
    EXPECT_EQ(targets(kDigestA, ""), (std::vector<std::string>{"incoming/2", "incoming/4"}));
    EXPECT_EQ(targets(kDigestA, "<old@x>"), std::vector<std::string>{});
    EXPECT_EQ(targets(kDigestB, ""), std::vector<std::string>{"incoming/3"});
    EXPECT_TRUE(journal_find(dir / "missing", kDigestA, "", now).empty());
}

// The file already holds more than kJournalCompactBytes of expired records plus a torn last line.
// Appending compacts it, dropping both, so only the new live record remains.
TEST(Journal, StaysBoundedWhateverIsAppended) {
    TempDir dir;
    const std::string path = dir / ".journal";
    const time_t now = 2000000000;
    std::string old;
    JournalRecord expired{now - kJournalKeepSeconds - 60, kDigestB, "incoming/1", "<old@x>"};
    while (old.size() < static_cast<size_t>(kJournalCompactBytes) + 1000) old += journal_line(expired);
    write_file(path, old + "torn line without its end");
    JournalRecord live{now, kDigestA, "incoming/2", "<new@x>"};
    UniqueFd fd = journal_append(path, live);
    ASSERT_TRUE(journal_sync(fd));
    EXPECT_EQ(read_file(path), journal_line(live));
    // Live records alone past the bound: the newest are kept.
    std::string many;
    int count = 0;
    while (many.size() <= static_cast<size_t>(kJournalCompactBytes))
        many += journal_line({now - 100, kDigestB, "incoming/" + std::to_string(count++), ""});
    write_file(path, many);
    fd = journal_append(path, live);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The 200 bytes of slack leave room for the line just appended on top of the kept bytes.
    EXPECT_LE(static_cast<size_t>(st.st_size), kJournalKeepBytes + 200);
    EXPECT_EQ(journal_find(path, kDigestA, "<new@x>", now).size(), 1u);
    // The last surviving line is the newest old record, count-1, which shows trimming drops the
    // oldest records from the front.
    EXPECT_EQ(journal_find(path, kDigestB, "", now).back().target, "incoming/" + std::to_string(count - 1));
}

}  // namespace
}  // namespace qf::test
