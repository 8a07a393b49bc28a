// Configuration: where the file is looked for, how lines are read, how values
// are converted, and the exact message of every load failure.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/base/config.h"
#include "tests/support/support.h"

namespace qf {
namespace {

using test::fatal_message;
using test::write_file;

// The six options a load needs; failure cases append a bad line to it, or cut it before its last
// line "gid = 4" (rfind finds that one, not the "gid" inside "guest gid = 1") so that only "gid"
// is missing.
const std::string kMandatory =
    "from address = bugs@example.org\n"
    "base directory = /srv/bugs\n"
    "guest gid = 1\n"
    "guest uid = 2\n"
    "uid = 3\n"
    "gid = 4\n";

// Each test gets its own temporary directory as the configuration directory, through the
// environment variable that overrides it.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Loaded values persist between tests, so the configuration is cleared both before the
        // test and after it.
        reset_config();
        setenv("QUILLFEN_CONFIG_DIR", dir.path.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("QUILLFEN_CONFIG_DIR");
        reset_config();
    }
    // Writes bugs.cfg and loads it under the name a CGI program would have.
    std::string load(const std::string& text) {
        write_file(dir / "bugs.cfg", text);
        // Only the last component of this path counts: "bugs.cgi" becomes bugs.cfg in the test
        // directory, the file just written. The result is the fatal message, or "(no fatal)" when
        // the load succeeds.
        return fatal_message([] { load_config("/usr/lib/cgi-bin/bugs.cgi"); });
    }
    test::TempDir dir;
};

// Both '\\' and '/' end a component; case is kept; a name without a dot is used whole. Only the
// last suffix changes: "bugs.old.cfg" keeps its name, and ".." becomes "..cfg". "../../etc/passwd"
// still lands inside the configuration directory.
TEST_F(ConfigTest, PathUsesTheLastComponentWithItsLastSuffixReplaced) {
    struct Case {
        const char* name;
        const char* file;
    } cases[] = {
        {"D:\\www\\cgi-bin\\BUGS.EXE", "BUGS.cfg"},
        {"/usr/lib/cgi-bin/bugs.cgi", "bugs.cfg"},
        {"bugs", "bugs"},
        {"bugs.exe", "bugs.cfg"},
        {"bugs.old.cfg", "bugs.old.cfg"},
        {"a\\b/c.x", "c.cfg"},
        {"../../etc/passwd", "passwd"},
        {"..", "..cfg"},
    };
    for (const Case& c : cases) EXPECT_EQ(config_path(c.name), dir / c.file) << c.name;
}

// An empty override is treated like an unset one.
TEST_F(ConfigTest, DirectoryDefaultsToEtcWhenTheOverrideIsUnsetOrEmpty) {
    unsetenv("QUILLFEN_CONFIG_DIR");
    EXPECT_EQ(config_directory(), "/etc/quillfen");
    EXPECT_EQ(config_path("/cgi/bugs.exe"), "/etc/quillfen/bugs.cfg");
    setenv("QUILLFEN_CONFIG_DIR", "", 1);
    EXPECT_EQ(config_directory(), "/etc/quillfen");
}

// The two title lines show that the value is split at the first '=', trimmed, kept whole with its
// '#', and replaced by the later line. "100x" shows an integer read from its leading digits, and
// "YES" shows that boolean words ignore case.
TEST_F(ConfigTest, LoadsValuesDefaultsCommentsAndLaterLinesWin) {
    ASSERT_EQ(load("# the tracker\n"
                   "   # an indented comment\n"
                   "\n"
                   "   \n" +
                   kMandatory +
                   "title = My tracker = beta\n"
                   "title  =   Second # not a comment  \n"
                   "uid = 100x\n"
                   "display binary = YES\n"
                   "guest download = 2\n"
                   "gzip download = False\n"
                   "reply strings = staff,\tadmin\n"
                   "chroot directory =\n"),
              "(no fatal)");
    EXPECT_EQ(or_empty(cfg_from_address()), "bugs@example.org");
    EXPECT_EQ(or_empty(cfg_base_directory()), "/srv/bugs");
    EXPECT_EQ(or_empty(cfg_title()), "Second # not a comment");
    EXPECT_EQ(cfg_guest_gid(), 1);
    EXPECT_EQ(cfg_guest_uid(), 2);
    EXPECT_EQ(cfg_uid(), 100);
    EXPECT_EQ(cfg_gid(), 4);
    EXPECT_EQ(cfg_display_binary(), 1);
    EXPECT_EQ(cfg_guest_download(), 2);
    EXPECT_EQ(cfg_gzip_download(), 0);
    EXPECT_EQ(cfg_group_authentication(), 0);
    EXPECT_EQ(or_empty(cfg_reply_strings()), "staff,\tadmin");
    ASSERT_NE(cfg_chroot_directory(), nullptr);  // set but empty is not unset
    EXPECT_EQ(*cfg_chroot_directory(), "");
    // Defaults stay where the file is silent; options without one stay unset.
    EXPECT_EQ(or_empty(cfg_incoming()), "incoming");
    EXPECT_EQ(or_empty(cfg_smtp_address()), "127.0.0.1");
    EXPECT_EQ(or_empty(cfg_background()), "/images/back.gif");
    EXPECT_EQ(or_empty(cfg_gzip_path()), "/usr/bin/gzip");
    EXPECT_EQ(or_empty(cfg_pr_identifier()), "PR#");
    for (const std::string* unset : {cfg_mailer(), cfg_base_url(), cfg_auth_user(), cfg_search_program(),
                                     cfg_forward_all(), cfg_forward_public(), cfg_autopatch(), cfg_decoder()})
        EXPECT_EQ(unset, nullptr);
}

// An empty value still sets a string option, so the mandatory check passes.
TEST_F(ConfigTest, EmptyMandatoryStringCountsAsSet) {
    ASSERT_EQ(load("from address =\nbase directory = /b\nguest gid = 1\nguest uid = 1\nuid = 1\ngid = 1\n"),
              "(no fatal)");
    ASSERT_NE(cfg_from_address(), nullptr);
    EXPECT_EQ(*cfg_from_address(), "");
}

// Before any load, string options are null and integer options are 0.
TEST_F(ConfigTest, AccessorsAreEmptyBeforeLoading) {
    EXPECT_EQ(cfg_title(), nullptr);
    EXPECT_EQ(cfg_uid(), 0);
}

// Only spaces may come before a comment's '#', so a tab-led line is malformed. Option names must
// match exactly, including their inner spaces. A tab after "= " makes an integer invalid, and so
// do a sign and an empty value.
TEST_F(ConfigTest, LoadFailuresEndWithTheirExactMessages) {
    struct Case {
        std::string file;
        std::string message;
    } cases[] = {
        {"", "mandatory option \"from address\" not set\n"},
        {"# nothing but a comment\n", "mandatory option \"from address\" not set\n"},
        {kMandatory.substr(0, kMandatory.rfind("gid = 4")), "mandatory option \"gid\" not set\n"},
        {kMandatory + "\t# tab first\n", "malformed config line \"\t# tab first\"\n"},
        {kMandatory + "  no equals sign  \n", "malformed config line \"no equals sign\"\n"},
        {kMandatory + "Title = x\n", "unknown config option \"Title\"\n"},
        {kMandatory + "from  address = x\n", "unknown config option \"from  address\"\n"},
        {kMandatory + "display binary = on\n", "\"on\" is not an acceptable boolean\n"},
        {kMandatory + "guest download =\n", "\"\" is not an acceptable boolean\n"},
        {kMandatory + "uid = -1\n", "You must use an integer for \"uid\"\n"},
        {kMandatory + "uid =\n", "You must use an integer for \"uid\"\n"},
        {kMandatory + "gid = \t4\n", "You must use an integer for \"gid\"\n"},
        // The first error ends the load, before the mandatory check.
        {"title = x\nbogus = 1\n", "unknown config option \"bogus\"\n"},
    };
    // Each case starts cleared, so no value from the previous file can satisfy the mandatory
    // check.
    for (const Case& c : cases) {
        reset_config();
        EXPECT_EQ(load(c.file), c.message) << c.file;
    }
}

// The message gives the resolved path and the system's error text.
TEST_F(ConfigTest, MissingFileNamesThePathAndTheSystemError) {
    EXPECT_EQ(fatal_message([] { load_config("absent.cgi"); }),
              "cannot open config file " + (dir / "absent.cfg") + " : No such file or directory\n");
}

// "title = " is 8 bytes, so 1014 't' bytes fill a 1022-byte piece. The newline left over reads as
// an empty line. With four more bytes, "rest" starts the next piece, a line with no '=', which is
// malformed.
TEST_F(ConfigTest, LongLinesAreReadInPiecesOf1022Bytes) {
    // Exactly 1022 bytes: the line feed left over is an empty line.
    std::string fits = "title = " + std::string(1022 - 8, 't');
    ASSERT_EQ(load(kMandatory + fits + "\n"), "(no fatal)");
    EXPECT_EQ(or_empty(cfg_title()), std::string(1014, 't'));

    reset_config();
    std::string longer = "title = " + std::string(1022 - 8, 't') + "rest";
    EXPECT_EQ(load(kMandatory + longer + "\n"), "malformed config line \"rest\"\n");
}

// Words ignore case; digits give their leading number ("2" is 2, "1abc" is 1). A sign, a leading
// space, an empty value and other words are all fatal.
TEST(ParseBoolean, WordsDigitsAndRejections) {
    struct Case {
        const char* value;
        int want;
    } cases[] = {{"yes", 1}, {"TRUE", 1}, {"No", 0}, {"false", 0}, {"0", 0}, {"2", 2}, {"1abc", 1}};
    for (const Case& c : cases) EXPECT_EQ(parse_boolean(c.value), c.want) << c.value;
    for (const char* bad : {"on", "off", "y", "-1", " yes", ""}) {
        EXPECT_EQ(test::fatal_message([bad] { parse_boolean(bad); }),
                  "\"" + std::string(bad) + "\" is not an acceptable boolean\n");
    }
}

// Setting an option again writes its new text into the same string, so a pointer taken earlier
// sees the new value.
TEST(SetConfigOption, UnknownNamesAreFatalAndStringsAreReplaced) {
    reset_config();
    EXPECT_EQ(test::fatal_message([] { set_config_option("no such", "1", false); }),
              "unknown config option \"no such\"\n");
    const std::string* before = nullptr;
    set_config_option("mailer", "/usr/sbin/sendmail -t", false);
    before = cfg_mailer();
    set_config_option("mailer", "/bin/cat", true);
    EXPECT_EQ(cfg_mailer(), before);  // the same text, updated in place
    EXPECT_EQ(*before, "/bin/cat");
    // An integer too large for int is clamped to 2147483647.
    set_config_option("uid", "99999999999", true);
    EXPECT_EQ(cfg_uid(), 2147483647);
    reset_config();
}

}  // namespace
}  // namespace qf
