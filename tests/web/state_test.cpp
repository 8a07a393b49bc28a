// The request state in process: the view state read from request variables
// and written back into links and forms, the preferences loading, the font
// attribute check and the directory path check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/base/config.h"
#include "core/base/request.h"
#include "tests/support/support.h"
#include "web/web.h"

namespace qf {
namespace {

using test::capture_stdout;

// The code under test keeps its state in globals (config, CGI variables, request, view, prefs,
// guest_mode), so every test starts by resetting all of them; fatal errors are made to throw so a
// test can capture the message.
class StateTest : public ::testing::Test {
protected:
    test::TempDir dir;
    void SetUp() override {
        test::install_throwing_fatal();
        reset_config();
        reset_cgi_vars();
        request = RequestState{};
        view = ViewState{};
        prefs = Preferences{};
        guest_mode = false;
        // No PATH_INFO means no current directory unless a test sets one; SCRIPT_NAME is fixed so
        // every expected link begins with /cgi-bin/tracker.
        unsetenv("PATH_INFO");
        setenv("SCRIPT_NAME", "/cgi-bin/tracker", 1);
    }
    // Loads a link's query as the request's variables and reads the view state.
    void request_with(const std::string& query) {
        // The variables must be loaded before read_view_state, which reads them.
        load_query_string(query, nullptr);
        read_view_state();
    }
};

// With no state item set, links still get a query, the placeholder "null=0", while forms get no
// hidden fields at all.
TEST_F(StateTest, NoStateGivesNullQuery) {
    request_with("");
    EXPECT_EQ(state_query(), "null=0");
    EXPECT_EQ(capture_stdout(print_state_fields), "");
}

// page is given twice; the first value, 3, is kept. Links list items in a fixed order (expression,
// page, user) whatever the query order.
TEST_F(StateTest, FirstOccurrenceWinsInLinks) {
    request_with("page=3;expression=abc;page=1;user=bob");
    EXPECT_EQ(view.page, 3);
    EXPECT_EQ(state_query(), "expression=abc;page=3;user=bob");
}

// Links percent-encode the expression (space as %20, semicolon and quote encoded), while forms
// print it decoded with the quote as &quot;. Forms put user before page, unlike links.
TEST_F(StateTest, EveryItemInOrder) {
    request_with("messagetype=2&fullheaders=1&addsignature=1&casesensitive=1&numquotelines=4&selectid=17"
                 "&user=bob&page=2&expression=a+b%3Bc%22");
    EXPECT_EQ(state_query(),
              "expression=a%20b%3Bc%22;page=2;user=bob;selectid=17;numquotelines=4;casesensitive=1;"
              "addsignature=1;fullheaders=1;messagetype=2");
    EXPECT_EQ(capture_stdout(print_state_fields),
              "<input type=hidden name=expression value=\"a b;c&quot;\">\n"
              "<input type=hidden name=user value=\"bob\">\n"
              "<input type=hidden name=page value=\"2\">\n"
              "<input type=hidden name=selectid value=\"17\">\n"
              "<input type=hidden name=numquotelines value=\"4\">\n"
              "<input type=hidden name=casesensitive value=\"1\">\n"
              "<input type=hidden name=addsignature value=\"1\">\n"
              "<input type=hidden name=fullheaders value=\"1\">\n"
              "<input type=hidden name=messagetype value=\"2\">\n");
}

// A 99-character expression still goes into links; at 100 it is dropped from links, but the hidden
// form field always carries it.
TEST_F(StateTest, LongExpressionStaysOutOfLinksButNotForms) {
    for (size_t length : {99u, 100u}) {
        view.expression = std::string(length, 'e');
        bool in_link = state_query().find("expression=") != std::string::npos;
        EXPECT_EQ(in_link, length < 100) << length;
        EXPECT_NE(capture_stdout(print_state_fields).find(view.expression), std::string::npos);
    }
}

// Integers are read from leading sign and digits: "abc" gives 0, "+12x" gives 12, and "-1" keeps
// its sign.
TEST_F(StateTest, IntegersWithoutDigitsAreZero) {
    request_with("page=abc&selectid=+12x&messagetype=-1&user=bob");
    EXPECT_EQ(view.page, 0);
    EXPECT_EQ(view.selectid, 12);
    EXPECT_EQ(view.messagetype, -1);
}

// Guest mode forces the name "guest" even when the given name would be refused; an empty or absent
// name is accepted as empty.
TEST_F(StateTest, UserName) {
    struct Case {
        const char* query;
        bool guest;
        const char* user;  // null: fatal "invalid username"
    } cases[] = {
        {"user=bob", false, "bob"},
        {"user=", false, ""},
        {"", false, ""},
        {"user=b", false, nullptr},
        {"user=bob%21", false, nullptr},
        {"user=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false, nullptr},  // 31
        {"user=b", true, "guest"},
        {"user=bob", true, "guest"},
    };
    // SetUp runs once for the whole loop, so each case clears the CGI variables and request
    // itself.
    for (const Case& c : cases) {
        reset_cgi_vars();
        request = RequestState{};
        guest_mode = c.guest;
        std::string fatal = test::fatal_message([&] { request_with(c.query); });
        if (c.user) {
            EXPECT_EQ(fatal, "(no fatal)") << c.query;
            EXPECT_EQ(request.user_name, c.user) << c.query;
        } else {
            EXPECT_EQ(fatal, "invalid username") << c.query;
        }
    }
}

// The path comes already decoded by the server: "%20" stays literal and is escaped again to %2520.
// Only a whole ".." component, a leading extra slash or an empty component is fatal; "a..b" and
// "%2e%2e" pass.
TEST_F(StateTest, RequestPath) {
    struct Case {
        const char* path_info;
        const char* directory;  // null: none; "!": fatal
        const char* escaped;
    } cases[] = {
        {"/", nullptr, nullptr},
        {"/bugs", "bugs", "bugs"},
        // The server has decoded the path: it is taken as it comes.
        {"/new bugs", "new bugs", "new%20bugs"},
        {"/v1+2", "v1+2", "v1%2B2"},
        {"/new%20bugs", "new%20bugs", "new%2520bugs"},
        {"/a&amp;b", "a&amp;b", "a%26amp%3Bb"},
        {"/a..b/c", "a..b/c", "a..b/c"},
        {"/../etc", "!", nullptr},
        {"//etc", "!", nullptr},
        {"/a/../b", "!", nullptr},
        {"/a/..", "!", nullptr},
        {"/%2e%2e/x", "%2e%2e/x", "%252e%252e/x"},
    };
    for (const Case& c : cases) {
        request = RequestState{};
        setenv("PATH_INFO", c.path_info, 1);
        std::string fatal = test::fatal_message([&] { request_with(""); });
        if (c.directory && std::string(c.directory) == "!") {
            EXPECT_EQ(fatal, "can't change directory") << c.path_info;
            continue;
        }
        EXPECT_EQ(fatal, "(no fatal)") << c.path_info;
        EXPECT_EQ(request.current_directory.value_or("(none)"), c.directory ? c.directory : "(none)")
            << c.path_info;
        EXPECT_EQ(request.escaped_directory.value_or("(none)"), c.escaped ? c.escaped : "(none)") << c.path_info;
    }
}

// SCRIPT_NAME is 16 characters; adding "/" and 884 d's gives 901, still accepted, while 885 d's
// makes 902 and is fatal "string too long".
TEST_F(StateTest, ScriptUrl) {
    EXPECT_EQ(script_url(), "/cgi-bin/tracker");
    request.escaped_directory = "bugs";
    EXPECT_EQ(script_url(), "/cgi-bin/tracker/bugs");
    request.escaped_directory = std::string(900 - 16, 'd');
    EXPECT_EQ(script_url().size(), 901u);
    request.escaped_directory = std::string(900 - 15, 'd');
    EXPECT_EQ(test::fatal_message([] { script_url(); }), "string too long");
}

// Each directory link escapes its name ("a b" becomes a%20b) and carries the state query, here
// page=2;user=bob.
TEST_F(StateTest, NavigationCarriesTheState) {
    request.user_name = "bob";
    view.page = 2;
    request.directory_list = {"a b", "incoming"};
    EXPECT_EQ(capture_stdout(print_navigation),
              "<A HREF=\"/cgi-bin/tracker?page=2;user=bob\">Up to top level</A><br>\n"
              "<A HREF=\"/cgi-bin/tracker/a%20b?page=2;user=bob\">a b</A>&nbsp;&nbsp;\n"
              "<A HREF=\"/cgi-bin/tracker/incoming?page=2;user=bob\">incoming</A>&nbsp;&nbsp;\n"
              "<p><b>Logged in as bob</b><p>\n");
}

// By these cases only face, size and color attributes pass, names in any case, values
// double-quoted or unquoted without spaces, spaces allowed around "=" and needed between
// attributes; anything else, including empty input, gives "".
TEST_F(StateTest, SafeFont) {
    struct Case {
        const char* value;
        bool kept;
    } cases[] = {
        {"face=\"Courier New\" size=2", true},
        {"color=#ff0000", true},
        {"SIZE=+1 Color=\"dark-blue\"", true},
        {"face = \"Helvetica, Arial\"", true},
        {"size=-1.5", true},
        {"", false},
        {"   ", false},
        {"onmouseover=alert(1)", false},
        {"face=x onload=y", false},
        {"face=\"x\" style=\"y\"", false},
        {"face=\"x>\"", false},
        {"face=<b>", false},
        {"face=\"unterminated", false},
        {"face=\"a\"\"", false},
        {"face='x'", false},
        {"face=Times New Roman", false},
        {"face=", false},
        {"face", false},
        {"face=\"a\"size=2", false},
    };
    for (const Case& c : cases) EXPECT_EQ(safe_font(c.value), c.kept ? c.value : "") << c.value;
}

TEST_F(StateTest, PreferencesClampAndRequestWins) {
    // Preferences are read as <user>.prefs from the working directory.
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    test::write_file(dir / "bob.prefs",
                     "fullname=Ann+Lee&notesx=40&maxmessagesize=999&gzipencoding=-3&dircols=abc&"
                     "textfont=face%3D%22x%22&bgcolour=red&");
    request.user_name = "bob";
    // Request values override the file: notesx is 40 in the file, 60 in the query, and 60 wins.
    load_query_string("notesx=60;notesy=0;noteslines=-4", nullptr);
    load_preferences();
    EXPECT_EQ(prefs.fullname, "Ann Lee");
    EXPECT_EQ(prefs.notesx, 60);
    // Clamps traced: notesy 0 becomes 1, noteslines -4 becomes 1, maxmessagesize 999 becomes 1000,
    // non-numeric dircols becomes 1; gzipencoding -3 is kept as given.
    EXPECT_EQ(prefs.notesy, 1);
    EXPECT_EQ(prefs.noteslines, 1);
    EXPECT_EQ(prefs.maxmessagesize, 1000);
    EXPECT_EQ(prefs.gzipencoding, -3);
    EXPECT_EQ(prefs.dircols, 1);
    // The file value is URL-decoded before the font check, which it passes.
    EXPECT_EQ(prefs.textfont, "face=\"x\"");
    EXPECT_EQ(prefs.bgcolour, "red");
    EXPECT_EQ(prefs.mailx, 85);  // missing keys keep their defaults
}

// With no guest.prefs file the request's dircols=2 is ignored and the default 4 kept; once the
// file exists, the request value applies.
TEST_F(StateTest, GuestWithoutPrefsFileKeepsDefaults) {
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    guest_mode = true;
    request.user_name = "guest";
    load_query_string("dircols=2", nullptr);
    load_preferences();
    EXPECT_EQ(prefs.dircols, 4);

    test::write_file(dir / "guest.prefs", "notesx=50&");
    load_preferences();
    EXPECT_EQ(prefs.dircols, 2);
    EXPECT_EQ(prefs.notesx, 50);
}

// Refused: a leading slash or a ".." component; names that merely contain dots are allowed.
TEST_F(StateTest, DirectoryPathCheck) {
    for (const char* ok : {"bugs", "a/b", "a..b", "...", ".x"}) EXPECT_TRUE(safe_directory_path(ok)) << ok;
    for (const char* bad : {"/bugs", "..", "../x", "a/..", "a/../b", "/"}) EXPECT_FALSE(safe_directory_path(bad)) << bad;
}

}  // namespace
}  // namespace qf
