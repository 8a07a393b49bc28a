// Unit tests of the message store: naming rules, reading and atomic saving of
// files, headers and addresses, reply counts, the store-wide search,
// get_info, user_email and base_path.  Each test works in a fresh temporary
// directory that is also the current directory.
#include "core/store/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/config.h"
#include "core/base/request.h"
#include "core/store/durable.h"
#include "tests/support/support.h"

namespace qf {
namespace {

using test::fatal_message;
using test::make_dir;
using test::read_file;
using test::TempDir;
using test::write_file;

// Fixture for the store tests: each test starts from reset global state and runs with a fresh
// temporary directory as its current directory, so bare names such as "notes" are created inside
// it.
class StoreTest : public ::testing::Test {
protected:
    // The directory every test of the fixture works in; SetUp makes it current, and entries()
    // lists it.
    TempDir dir;
    // Current directory before SetUp; TearDown returns to it so later tests do not keep running
    // inside this test's directory.
    std::string old_cwd;

    // The resets clear state an earlier test may have left: configuration, request variables and
    // store caches (such as the users list that UserEmailRetriesUnreadableUsersFile shows is kept
    // once loaded). root_changed is cleared because base_path consults it.
    void SetUp() override {
        test::install_throwing_fatal();
        reset_config();
        reset_cgi_vars();
        reset_store_caches();
        root_changed = false;
        char buf[PATH_MAX];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        old_cwd = buf;
        // From here on every relative path in the test resolves inside the temporary directory.
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
    }
    // EXPECT rather than ASSERT, so root_changed is still cleared when chdir fails.
    void TearDown() override {
        EXPECT_EQ(chdir(old_cwd.c_str()), 0);
        root_changed = false;
    }

    // Names in the test directory without "." and "..", in readdir order, which is unspecified;
    // callers sort the list or compare it against a single name. Used to prove that no temporary
    // file is left behind.
    std::vector<std::string> entries() {
        std::vector<std::string> names;
        DIR* d = opendir(dir.path.c_str());
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
        return names;
    }
};

// Both naming rules are driven from one table. From the rows: an id is 1 to 10 digits, leading
// zeros allowed; a user name is 2 to 30 letters or digits. Dots, underscores, spaces, signs and
// slashes fail both. Each row also checks that the *_name variants agree with valid_id and
// valid_user.
TEST(StoreNames, ValidIdAndUser) {
    struct Case {
        const char* text;
        bool id;
        bool user;
    };
    const Case cases[] = {
        {"", false, false},
        {"1", true, false},
        {"1234567890", true, true},
        {"12345678901", false, true},
        {"007", true, true},
        {"12a", false, true},
        {"-1", false, false},
        {"ab", false, true},
        {"a", false, false},
        {"abcdefghijklmnopqrstuvwxyz0123", false, true},   // 30
        {"abcdefghijklmnopqrstuvwxyz01234", false, false}, // 31
        {"bob.smith", false, false},
        {"bob_smith", false, false},
        {"bob smith", false, false},
        {"../1", false, false},
    };
    for (const Case& c : cases) {
        // The text is quoted in the failure message so that the empty case stays visible.
        EXPECT_EQ(valid_id(c.text), c.id) << '"' << c.text << '"';
        EXPECT_EQ(valid_user(c.text), c.user) << '"' << c.text << '"';
        EXPECT_EQ(valid_id_name(c.text), c.id) << '"' << c.text << '"';
        EXPECT_EQ(valid_user_name(c.text), c.user) << '"' << c.text << '"';
    }
}

// load_file gives nullopt for an empty file, a missing file or a directory. An optional limit caps
// the bytes read, while the stat output still describes the whole file.
TEST_F(StoreTest, LoadFileEmptyMissingAndLimit) {
    write_file("empty", "");
    EXPECT_EQ(load_file("empty"), std::nullopt);
    EXPECT_EQ(load_file("missing"), std::nullopt);
    EXPECT_EQ(load_file("."), std::nullopt);  // a directory reads nothing

    // Markers at indexes 9 and 10 catch an off-by-one: a limit of 10 must include the 'b' and
    // exclude the 'c'.
    std::string hundred(100, 'x');
    hundred[0] = 'a';
    hundred[9] = 'b';
    hundred[10] = 'c';
    write_file("hundred", hundred);
    struct stat st;
    // Ten bytes come back, while st_size still reports all 100.
    EXPECT_EQ(load_file("hundred", &st, 10), hundred.substr(0, 10));
    EXPECT_EQ(st.st_size, 100);
    EXPECT_EQ(load_file("hundred"), hundred);
    // A limit larger than the file returns the whole file.
    EXPECT_EQ(load_file("hundred", nullptr, 1000), hundred);

    // Bytes come back as they are on disk, carriage returns and NULs included.
    write_file("raw", std::string("a\r\n\0b", 5));
    // The length argument of 5 keeps the embedded NUL, which a plain C string would cut off.
    EXPECT_EQ(load_file("raw"), std::string("a\r\n\0b", 5));
}

TEST_F(StoreTest, SaveFileDropsCarriageReturnsAndReplacesAtomically) {
    // Every CR is dropped, including a lone one: "one\r\ntwo\r\n\rthree" is saved as
    // "one\ntwo\nthree".
    ASSERT_TRUE(save_file("notes", "one\r\ntwo\r\n\rthree"));
    EXPECT_EQ(read_file("notes"), "one\ntwo\nthree");
    struct stat st;
    ASSERT_EQ(stat("notes", &st), 0);
    // umask(umask(0)) reads the process umask without changing it: the inner call sets 0 and
    // returns the old mask, and the outer call restores it.
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~static_cast<mode_t>(umask(umask(0))));

    // Replacing goes through a new file: a reader holding the old one keeps
    // seeing the old content whole, and the target is never half-written.
    ino_t old_inode = st.st_ino;
    // Opened before the replacement, so this stream stays on the old inode.
    FILE* old_reader = fopen("notes", "r");
    ASSERT_NE(old_reader, nullptr);
    // After this chmod the replacement still comes out 0644 less the umask, so the new file does
    // not copy the old file's mode.
    chmod("notes", 0600);
    // An absolute path to the same target works as well.
    ASSERT_TRUE(save_file(dir / "notes", "replaced"));
    EXPECT_EQ(read_file("notes"), "replaced");
    ASSERT_EQ(stat("notes", &st), 0);
    EXPECT_NE(st.st_ino, old_inode);
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~static_cast<mode_t>(umask(umask(0))));
    char buf[32] = {};
    // 13 is the length of "one\ntwo\nthree"; the old reader still sees the complete old content.
    EXPECT_EQ(fread(buf, 1, sizeof buf, old_reader), 13u);
    EXPECT_STREQ(buf, "one\ntwo\nthree");
    fclose(old_reader);

    // An empty text gives an empty file.
    ASSERT_TRUE(save_file("blank", ""));
    EXPECT_EQ(read_file("blank"), "");

    // Nothing but the targets is left behind: no temporary files.
    std::vector<std::string> names = entries();
    // Sorted because readdir order is unspecified.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"blank", "notes"}));
}

TEST_F(StoreTest, SaveFileThatCannotBeWrittenReportsFalse) {
    // A missing parent directory gives false, and save_file does not create that directory.
    EXPECT_FALSE(save_file("nodir/file", "text"));
    EXPECT_FALSE(test::exists("nodir"));

    // A target that is a directory cannot be replaced; nothing is left behind.
    make_dir("adir");
    EXPECT_FALSE(save_file("adir", "text"));
    EXPECT_TRUE(is_directory("adir"));
    EXPECT_EQ(entries(), std::vector<std::string>{"adir"});
}

// RLIMIT_FSIZE of 4 bytes lets the open succeed but makes a later write fail. SIGXFSZ is ignored
// so that the write returns EFBIG instead of ending the test process. Both the limit and the
// signal are restored before any check.
TEST_F(StoreTest, SaveFileWriteFailureReportsFalseAndKeepsOldContent) {
    // A file size limit makes the writes fail after the open succeeded, as a
    // full disk would.  The caller hears of it and says what failed.
    write_file("keep", "old");
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit small = old_limit;
    small.rlim_cur = 4;
    signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // errno is cleared first, so an EFBIG seen afterwards comes from save_file. It is copied right
    // away, before setrlimit can change it.
    errno = 0;
    bool saved = true;
    // Wrapped in fatal_message to prove that the failure reaches the caller as false, without a
    // fatal error; "(no fatal)" is what fatal_message returns when none happened.
    std::string message = fatal_message([&] { saved = save_file("keep", "much more than four bytes"); });
    int error = errno;
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(message, "(no fatal)");
    EXPECT_FALSE(saved);
    EXPECT_EQ(error, EFBIG);
    // The failed replacement leaves the old content and no temporary file.
    EXPECT_EQ(read_file("keep"), "old");
    EXPECT_EQ(entries(), std::vector<std::string>{"keep"});
}

// Every way of syncing replaces the content whole and leaves no temporary
// file; a fixed temporary name left by a killed run is taken over.
TEST_F(StoreTest, ReplaceFileAtEachSyncLevel) {
    // The same round is repeated at every Sync level; the trace prints the level's integer value
    // to tell the rounds apart.
    for (Sync sync : {Sync::full, Sync::data, Sync::none}) {
        SCOPED_TRACE(static_cast<int>(sync));
        write_file("counter", "17");
        ASSERT_TRUE(replace_file("counter", "18", sync));
        EXPECT_EQ(read_file("counter"), "18");

        // An explicit temporary name that already holds stale content must be overwritten and then
        // renamed away, leaving only the target.
        const std::string temp = ".counter.new";
        write_file(temp, "left by a killed run");
        ASSERT_TRUE(replace_file("counter", "19", sync, &temp));
        EXPECT_EQ(read_file("counter"), "19");
        EXPECT_EQ(entries(), std::vector<std::string>{"counter"});

        // A missing directory makes replace_file return false, with errno left at ENOENT.
        EXPECT_FALSE(replace_file("nodir/counter", "1", sync));
        EXPECT_EQ(errno, ENOENT);
        // Removed so that the next round starts again from write_file.
        ASSERT_EQ(unlink("counter"), 0);
    }
}

// load_companion reads the file named "<id>.<suffix>" and gives nullopt when it is missing. An
// 86-character id makes the name too long for its 100-byte buffer, and the guard reports a length
// of 101 against 100.
TEST_F(StoreTest, LoadCompanion) {
    write_file("17.notes", "a note\n");
    EXPECT_EQ(load_companion("17", "notes"), "a note\n");
    EXPECT_EQ(load_companion("17", "notify"), std::nullopt);
    EXPECT_EQ(fatal_message([] { load_companion(std::string(86, '1'), "notes"); }), "buffer overflow 101 100\n");
}

// From the table: the name matches case-insensitively but only at the start of a line; the first
// match wins; the search does not stop at the blank line before the body; a line with no final
// newline is not found; spaces, tabs and a trailing CR are trimmed; folded continuation lines are
// not joined; quote escapes <, > and & as HTML.
TEST(StoreHeaders, GetHeader) {
    struct Case {
        const char* text;
        const char* name;
        bool quote;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"From: a\nSUBJECT:   Hello  \n\nbody\n", "subject:", false, "Hello"},
        {"Subject: first\nSubject: second\n", "Subject:", false, "first"},
        {"From: a\n\nSubject: in the body\n", "Subject:", false, "in the body"},
        {"From: a\nSubject: cut", "Subject:", false, std::nullopt},
        {"Subject:\t \n", "Subject:", false, ""},
        {"Subject: x\r\n", "Subject:", false, "x"},
        {"Subject: a <b> & c\n", "Subject:", true, "a &lt;b&gt; &amp; c"},
        {"Subject: a <b>\n", "Subject:", false, "a <b>"},
        {"Subject: folded\n  continued\n", "Subject:", false, "folded"},
        {"X-Subject: no\n", "Subject:", false, std::nullopt},
        {"From: a\n", "Subject:", false, std::nullopt},
        {"", "Subject:", false, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(get_header(c.text, c.name, c.quote), c.want) << c.text;
    }
}

// When quoting, a control byte becomes '.' unless the "display binary" option is set. The
// configuration is reset on both sides because this test has no fixture to do it.
TEST(StoreHeaders, GetHeaderQuotesBinaryUnlessDisplayBinary) {
    test::install_throwing_fatal();
    reset_config();
    EXPECT_EQ(get_header("Subject: a\x01" "b\n", "Subject:", true), "a.b");
    set_config_option("display binary", "yes", false);
    EXPECT_EQ(get_header("Subject: a\x01" "b\n", "Subject:", true), "a\x01" "b");
    reset_config();
}

// From the table: the address is the part inside angle brackets (the innermost when they nest),
// and HTML-escaped brackets count too. Otherwise it is the first word, after skipping a
// parenthesised comment. An unclosed '<' falls back to the first word. Blank input gives "". A
// 95-character bracketed address gives back the whole 106-character input unchanged.
TEST(StoreHeaders, ExtractAddress) {
    struct Case {
        std::string text;
        std::string want;
    };
    const std::string long_text = "Somebody <" + std::string(95, 'a') + ">";
    const Case cases[] = {
        {"Joe User <joe@example.org>", "joe@example.org"},
        {"Joe User &lt;joe@example.org&gt;", "joe@example.org"},
        {"a <b <joe@x.org> c> d", "joe@x.org"},
        {"joe@example.org (Joe User)", "joe@example.org"},
        {"  (Joe) joe@example.org trailing", "joe@example.org"},
        {"joe@example.org", "joe@example.org"},
        {"MAILER-DAEMON", "MAILER-DAEMON"},
        {"  staff  list", "staff"},
        {"", ""},
        {"   ", ""},
        {"no close <here", "no"},
        {long_text, long_text},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(extract_address(c.text), c.want) << c.text;
    }
}

TEST_F(StoreTest, CountRepliesStopsAtFirstGap) {
    // With no replies, both counts are 0 and the time output is set to 0, overwriting 12345.
    EXPECT_EQ(count_replies("17"), 0);
    time_t last = 12345;
    EXPECT_EQ(count_followups("17", &last), 0);
    EXPECT_EQ(last, 0);

    // Replies 1, 2 and 4 exist but 3 does not, so counting stops at 2. "17.followup.1" counts only
    // as a follow-up.
    for (const char* name : {"17.reply.1", "17.reply.2", "17.reply.4", "17.followup.1"}) write_file(name, "x\n");
    // reply.1 gets mtime 1000000000 and reply.2 gets 1200000000, so the reported last time must be
    // the newest of the counted files.
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    utimensat(AT_FDCWD, "17.reply.1", times, 0);
    times[0].tv_sec = times[1].tv_sec = 1200000000;
    utimensat(AT_FDCWD, "17.reply.2", times, 0);

    EXPECT_EQ(count_replies("17", &last), 2);
    EXPECT_EQ(last, 1200000000);
    EXPECT_EQ(count_followups("17"), 1);
    // Id "1" finds no reply: "17.reply.1" is not taken as a reply of "1".
    EXPECT_EQ(count_replies("1"), 0);

    // The intake passes a path to the message file.
    make_dir("incoming");
    write_file("incoming/5.reply.1", "x\n");
    EXPECT_EQ(count_replies("incoming/5"), 1);
    // An 81-digit id overflows the 100-byte name buffer; the guard reports 101 against 100.
    EXPECT_EQ(fatal_message([] { count_replies(std::string(81, '1')); }), "buffer overflow 101 100\n");
}

// find_message walks the tree depth first with names in sorted order, comparing numeric directory
// names by value (9 before 10). It skips hidden directories, prefers a file directly in a
// directory over one in a subdirectory, and refuses ids that contain a path. The result joins the
// directory exactly as it was given.
TEST_F(StoreTest, FindMessageSearchesDepthFirstInSortedOrder) {
    make_dir("incoming");
    make_dir("a/deep");
    make_dir("b");
    make_dir("10");
    make_dir("9");
    make_dir(".hidden");
    write_file("incoming/17", "m\n");
    write_file("a/deep/18", "m\n");
    write_file("b/18", "m\n");
    write_file("10/19", "m\n");
    write_file("9/19", "m\n");
    write_file(".hidden/20", "m\n");
    write_file("21", "m\n");
    write_file("b/21", "m\n");

    struct Case {
        const char* directory;
        const char* id;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {".", "17", "./incoming/17"},
        {".", "18", "./a/deep/18"},  // 'a' before 'b', depth first
        {".", "19", "./9/19"},       // numeric order of directory names
        {".", "20", std::nullopt},   // hidden directories are not searched
        {".", "21", "./21"},         // a message right in the directory wins
        {"b", "18", "b/18"},
        {".", "99", std::nullopt},
        {"missing", "17", std::nullopt},
        {".", "../17", std::nullopt},
        {".", "incoming/17", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(find_message(c.directory, c.id), c.want) << c.directory << " " << c.id;
    }
    // An absolute directory gives an absolute path.
    EXPECT_EQ(find_message(dir.path, "17"), dir / "incoming/17");
}

TEST_F(StoreTest, GetInfo) {
    // Built to exactly 100 bytes: the headers, then 'b' padding, then a final newline, which is
    // why one is subtracted.
    const std::string hundred_bytes = [] {
        std::string m = "From: Joe <joe@x.org>\nSubject: Crash & burn\nDate: Mon, 1 Jan 2024\n\n";
        return m + std::string(100 - m.size() - 1, 'b') + "\n";
    }();
    write_file("1", hundred_bytes);
    write_file("2", "From: a\nSubject: PRIVATE matter\n\nx\n");
    write_file("3", "From: a\nSubject: private matter\n\nx\n");
    write_file("4", "X: y\n\nno headers\n");
    write_file("5", "From: \nSubject:   \nDate:\n\nx\n");
    write_file("6", "From: a\nSubject: plain\n\nx\n");
    write_file("6.private", "");
    write_file("7", "");

    struct Case {
        const char* id;
        bool guest;
        size_t limit;
        bool ok;
        bool is_private;
        const char* from;
        const char* subject;
        const char* date;
    };
    // From the rows: From, Subject and Date come back HTML-escaped; a missing or blank value
    // becomes "unknown" (or "none" for the subject). A message is private when its subject holds
    // "PRIVATE" in capitals or a ".private" companion exists; guests are refused private messages.
    // Empty files, missing files and invalid ids fail. With a limit of 30, the text holds the
    // 22-byte From line and only 8 bytes of the Subject line.
    const Case cases[] = {
        {"1", false, 0, true, false, "Joe &lt;joe@x.org&gt;", "Crash &amp; burn", "Mon, 1 Jan 2024"},
        {"1", true, 0, true, false, "Joe &lt;joe@x.org&gt;", "Crash &amp; burn", "Mon, 1 Jan 2024"},
        {"2", false, 0, true, true, "a", "PRIVATE matter", "unknown"},
        {"2", true, 0, false, false, "", "", ""},
        {"3", true, 0, true, false, "a", "private matter", "unknown"},
        {"4", false, 0, true, false, "unknown", "none", "unknown"},
        {"5", false, 0, true, false, "unknown", "none", "unknown"},
        {"6", false, 0, true, true, "a", "plain", "unknown"},
        {"6", true, 0, false, false, "", "", ""},
        {"7", false, 0, false, false, "", "", ""},
        {"8", false, 0, false, false, "", "", ""},
        {"x1", false, 0, false, false, "", "", ""},
        // A limit that cuts the Subject line: the cut line is not a header.
        {"1", false, 30, true, false, "Joe &lt;joe@x.org&gt;", "none", "unknown"},
    };
    for (const Case& c : cases) {
        MessageInfo info;
        // Set to "stale" so the check also proves that get_info overwrites every field, clearing
        // them on failure.
        info.subject = "stale";
        bool ok = get_info(c.id, info, c.limit, c.guest ? Audience::guest : Audience::staff);
        SCOPED_TRACE(std::string(c.id) + (c.guest ? " guest" : "") + " limit " + std::to_string(c.limit));
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(info.valid, c.ok);
        EXPECT_EQ(info.is_private, c.is_private);
        EXPECT_EQ(info.from, c.from);
        EXPECT_EQ(info.subject, c.subject);
        EXPECT_EQ(info.date, c.date);
    }

    MessageInfo info;
    ASSERT_TRUE(get_info("1", info, 10, Audience::staff));
    // size is the whole file's 100 bytes, although text holds only the first 10.
    EXPECT_EQ(info.size, 100);
    EXPECT_EQ(info.text, hundred_bytes.substr(0, 10));
    // A limit of 0 means no limit: the full text comes back.
    ASSERT_TRUE(get_info("1", info, 0, Audience::staff));
    EXPECT_EQ(info.text, hundred_bytes);
}

// user_email looks the name up case-insensitively in the users file, then reads that user's
// percent-decoded email setting from "<user>.prefs". It falls back to the name itself when the
// setting is empty, when there is no prefs file, or when the name is not listed. Text that is not
// a user name comes back unchanged.
TEST_F(StoreTest, UserEmail) {
    // Points the store at the test directory, so that "users" and the prefs files are found there.
    set_config_option("base directory", dir.path, false);
    write_file("users", "Ops\nbob\n carol\nnoprefs\n");
    write_file("Ops.prefs", "bgcolour=grey&email=ops%40example.org\n");
    write_file("bob.prefs", "email=\n");
    write_file("stranger.prefs", "email=stranger@example.org\n");
    // A request may carry variables named like another user's settings.
    load_query_string("given_email=given@example.org&bob_email=evil@example.org&ops_email=evil@example.org",
                      nullptr);

    struct Case {
        const char* name;
        const char* want;
    };
    const Case cases[] = {
        {"joe@example.org", "joe@example.org"},
        {"Joe User <joe@example.org>", "Joe User <joe@example.org>"},
        {"given", "given"},               // a request variable never names a user's address
        {"ops", "ops@example.org"},       // users lookup ignores case
        {"bob", "bob"},                   // empty email setting
        {"noprefs", "noprefs"},           // listed, but no preferences file
        {"carol", "carol"},               // " carol" fails the user-name filter
        {"stranger", "stranger"},         // has preferences but is not a user
    };
    for (const Case& c : cases) EXPECT_EQ(user_email(c.name), c.want) << c.name;
    // The other user's settings arrive prefixed and never as plain variables.
    EXPECT_EQ(cgi_var("email"), nullptr);
    ASSERT_NE(cgi_var("ops_bgcolour"), nullptr);
    EXPECT_EQ(*cgi_var("ops_bgcolour"), "grey");
}

// A missing users file is not cached as empty: the next call reads it again. Once it has been
// read, later additions are not seen.
TEST_F(StoreTest, UserEmailRetriesUnreadableUsersFile) {
    set_config_option("base directory", dir.path, false);
    write_file("ops.prefs", "email=ops@example.org\n");
    EXPECT_EQ(user_email("ops"), "ops");
    write_file("users", "ops\n");
    EXPECT_EQ(user_email("ops"), "ops@example.org");
    // Once loaded the list is kept: later users need a new process.
    write_file("users", "ops\nlate\n");
    write_file("late.prefs", "email=late@example.org\n");
    EXPECT_EQ(user_email("late"), "late");
}

// From the table: one trailing slash is removed and "/" gives "". The chroot directory is prefixed
// unless root_changed is set, and an empty chroot adds nothing.
TEST(StoreBasePath, ChrootPrefixAndTrailingSlash) {
    struct Case {
        const char* base;
        const char* chroot;
        bool changed;
        const char* want;
    };
    const Case cases[] = {
        {"/srv/quillfen/", nullptr, false, "/srv/quillfen"},
        {"/srv/quillfen", "/jail", false, "/jail/srv/quillfen"},
        {"/srv/quillfen//", "/jail", false, "/jail/srv/quillfen/"},
        {"/srv/quillfen", "/jail", true, "/srv/quillfen"},
        {"/srv/quillfen", "", false, "/srv/quillfen"},
        {"/", nullptr, false, ""},
    };
    test::install_throwing_fatal();
    for (const Case& c : cases) {
        reset_config();
        set_config_option("base directory", c.base, false);
        if (c.chroot) set_config_option("chroot directory", c.chroot, false);
        root_changed = c.changed;
        EXPECT_EQ(base_path(), c.want) << c.base << " " << (c.chroot ? c.chroot : "-");
    }

    reset_config();
    root_changed = false;
    // A 1014-character base fits. Adding the "/j" prefix overflows the 1024-byte buffer, and the
    // guard reports 1026 against 1024.
    set_config_option("base directory", "/" + std::string(1013, 'b'), false);
    EXPECT_EQ(base_path().size(), 1014u);
    set_config_option("chroot directory", "/j", false);
    EXPECT_EQ(fatal_message([] { base_path(); }), "buffer overflow 1026 1024\n");
    reset_config();
}

}  // namespace
}  // namespace qf
