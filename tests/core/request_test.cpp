// Request variables: body, file and query-string parsing, first occurrence
// wins, prefixed loads, the table limit, and the real request read from the
// environment and standard input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/base/handles.h"
#include "core/base/request.h"
#include "tests/support/support.h"

namespace qf {
namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

// Walks cgi_var_at from index 0 until it returns nullptr, keeping entries in table order,
// duplicates included.
Vars all_vars() {
    Vars vars;
    std::string name;
    for (int i = 0; const std::string* value = cgi_var_at(i, &name); ++i) vars.emplace_back(name, *value);
    return vars;
}

// The variable table is shared by the process, so it is cleared before and after each test.
class RequestTest : public ::testing::Test {
protected:
    void SetUp() override { reset_cgi_vars(); }
    void TearDown() override { reset_cgi_vars(); }
};

// A body splits at '&', at line ends and at NUL, but not at ';'. Pieces with no '=' are dropped,
// an empty name is kept, only the first '=' splits, and %XX and '+' are decoded in both names and
// values.
TEST_F(RequestTest, BodyFieldsSplitAtAmpersandLineFeedAndNul) {
    struct Case {
        std::string body;
        Vars want;
    } cases[] = {
        {"a=1&b=2\r\nc=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"x=1;y=2", {{"x", "1;y=2"}}},
        {"n=a=b&=v", {{"n", "a=b"}, {"", "v"}}},
        {std::string("a=1\0b=2", 7), {{"a", "1"}, {"b", "2"}}},
        {"noequals&&\n\nk=v%20w+x&", {{"k", "v w x"}}},
        {"na%6De=%3D&we+ird=1", {{"name", "="}, {"we ird", "1"}}},
        {"", {}},
    };
    for (const Case& c : cases) {
        reset_cgi_vars();
        load_cgi_fields(c.body, nullptr);
        EXPECT_EQ(all_vars(), c.want) << c.body;
    }
}

// Here ';' separates as well. An encoded %26 or %3B is decoded after splitting, so it does not
// split, and a raw line feed stays in the value.
TEST_F(RequestTest, QueryStringSplitsAtAmpersandAndSemicolon) {
    struct Case {
        std::string query;
        Vars want;
    } cases[] = {
        {"x=1;y=2", {{"x", "1"}, {"y", "2"}}},
        {"&&a=1&;b", {{"a", "1"}}},
        {";;", {}},
        {"d=a%26b%3Bc&e=%25", {{"d", "a&b;c"}, {"e", "%"}}},
        {"l=1\n2", {{"l", "1\n2"}}},
    };
    for (const Case& c : cases) {
        reset_cgi_vars();
        load_query_string(c.query, nullptr);
        EXPECT_EQ(all_vars(), c.want) << c.query;
    }
}

// Lookup returns the first entry and is case-sensitive, but both entries stay in the table. An
// index out of range gives nullptr and leaves the name untouched.
TEST_F(RequestTest, FirstOccurrenceWinsAndAllEntriesStayVisible) {
    load_cgi_fields("a=1", nullptr);
    load_query_string("a=2", nullptr);
    ASSERT_NE(cgi_var("a"), nullptr);
    EXPECT_EQ(*cgi_var("a"), "1");
    EXPECT_EQ(cgi_var("A"), nullptr);
    EXPECT_EQ(all_vars(), (Vars{{"a", "1"}, {"a", "2"}}));
    std::string untouched = "keep";
    EXPECT_EQ(cgi_var_at(2, &untouched), nullptr);
    EXPECT_EQ(cgi_var_at(-1, &untouched), nullptr);
    EXPECT_EQ(untouched, "keep");
}

// The prefix turns the file's names into ops_email and ops_bgcolour, so they cannot replace the
// request's own email.
TEST_F(RequestTest, PrefixedFileLoadCannotShadowRequestVariables) {
    test::TempDir dir;
    test::write_file(dir / "ops", "email=x%40y&bgcolour=light+grey\n");
    load_cgi_fields("email=me@example.org", nullptr);
    FilePtr f(std::fopen((dir / "ops").c_str(), "r"));
    ASSERT_TRUE(f);
    load_cgi_vars(f.get(), "ops");
    EXPECT_EQ(all_vars(), (Vars{{"email", "me@example.org"}, {"ops_email", "x@y"}, {"ops_bgcolour", "light grey"}}));

    // An empty file adds nothing.
    test::write_file(dir / "empty", "");
    FilePtr e(std::fopen((dir / "empty").c_str(), "r"));
    load_cgi_vars(e.get(), nullptr);
    // The empty file adds nothing, so the count stays at the three entries loaded above.
    EXPECT_EQ(cgi_var_count(), 3);
}

// One query entry and kMaxVariables−1 body entries fill the table exactly.
TEST_F(RequestTest, TableStopsAt10000AndKeepsItsValuesInPlace) {
    load_query_string("first=1", nullptr);
    const std::string* first = cgi_var("first");
    std::string body;
    for (int i = 1; i < kMaxVariables; ++i) body += "v" + std::to_string(i) + "=" + std::to_string(i) + "&";
    load_cgi_fields(body, nullptr);
    ASSERT_EQ(cgi_var_count(), kMaxVariables);
    // The pointer taken before the table grew must still point at the same value.
    EXPECT_EQ(cgi_var("first"), first);  // still the same storage after growth
    EXPECT_EQ(*first, "1");

    test::TempDir dir;
    test::write_file(dir / "prefs", "late=3\n");
    FilePtr f(std::fopen((dir / "prefs").c_str(), "r"));
    // Once the table is full, body, query and file loads all add nothing, so late is absent.
    // v9999, one of the last entries added while there was room, is kept.
    load_cgi_fields("late=1", nullptr);
    load_query_string("late=2", nullptr);
    load_cgi_vars(f.get(), nullptr);
    EXPECT_EQ(cgi_var_count(), kMaxVariables);
    EXPECT_EQ(cgi_var("late"), nullptr);
    ASSERT_NE(cgi_var("v9999"), nullptr);
    EXPECT_EQ(*cgi_var("v9999"), "9999");
}

// An unset variable gives the literal "(NULL)", while one set to empty gives "".
TEST(EnvOrNull, UnsetGivesTheNullText) {
    unsetenv("QF_TEST_SURELY_UNSET");
    EXPECT_EQ(env_or_null("QF_TEST_SURELY_UNSET"), "(NULL)");
    setenv("QF_TEST_SET", "", 1);
    EXPECT_EQ(env_or_null("QF_TEST_SET"), "");
}

// The real request reads the process's environment and standard input and
// closes standard input, so each case runs in a child process.  The child
// prints the variables and what fd 0 became.
struct RequestCase {
    const char* method;          // nullptr: unset
    const char* content_length;  // nullptr: unset
    const char* query;           // nullptr: unset
    // Written to a file that becomes the child's standard input.
    std::string input;
    // The expected output: each "name=value;" pair in table order, then what fd 0 became.
    std::string want;
};

// Forks a child, which sets or clears the three variables, points stdin at the input file and
// loads the real request. The child writes the table and the state of fd 0 to a file, which the
// parent reads after waiting for it.
std::string run_request(const RequestCase& c) {
    test::TempDir dir;
    test::write_file(dir / "in", c.input);
    std::string out_path = dir / "out";
    // Flushed so the child does not start with stdout output still pending.
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        auto set = [](const char* name, const char* value) { value ? setenv(name, value, 1) : unsetenv(name); };
        set("REQUEST_METHOD", c.method);
        set("CONTENT_LENGTH", c.content_length);
        set("QUERY_STRING", c.query);
        // Exit codes 2 and 3 mark setup failures in the child, which the parent reports as "child
        // failed".
        if (!std::freopen((dir / "in").c_str(), "r", stdin)) _exit(2);
        reset_cgi_vars();
        // Null file and null prefix make it read the real request from the environment and stdin.
        load_cgi_vars(nullptr, nullptr);
        struct stat in_stat, null_stat;
        // fd 0 counts as closed when it is the character device /dev/null.
        bool devnull = fstat(0, &in_stat) == 0 && stat("/dev/null", &null_stat) == 0 &&
                       in_stat.st_rdev == null_stat.st_rdev && S_ISCHR(in_stat.st_mode);
        FILE* out = std::fopen(out_path.c_str(), "w");
        if (!out) _exit(3);
        std::string name;
        for (int i = 0; const std::string* v = cgi_var_at(i, &name); ++i)
            std::fprintf(out, "%s=%s;", name.c_str(), v->c_str());
        std::fprintf(out, "stdin:%s", devnull ? "closed" : "open");
        std::fclose(out);
        // _exit leaves the child without running test-framework teardown or exit handlers.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A signal or any nonzero exit turns into "child failed".
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
    return test::read_file(out_path).value_or("no output");
}

TEST(LoadCgiVars, ReadsTheBodyOnlyForPostThenTheQueryString) {
    const std::string body = "a=1&b=2\r\nc=3&d=4";  // the first 12 bytes end after c=3
    // The method is matched in any case. Only POST reads the body, at most CONTENT_LENGTH bytes,
    // with the query string loaded after it. A missing, negative or non-numeric length reads
    // nothing, and " 7" reads "a=1&b=2". Stdin ends up closed every time, even for GET.
    RequestCase cases[] = {
        {"post", "12", nullptr, body, "a=1;b=2;c=3;stdin:closed"},
        {"POST", "12", "c=9;e=5", body, "a=1;b=2;c=3;c=9;e=5;stdin:closed"},
        {"GET", "12", "q=1", body, "q=1;stdin:closed"},
        {nullptr, "12", nullptr, body, "stdin:closed"},
        {"POST", nullptr, nullptr, body, "stdin:closed"},
        {"POST", "-5", nullptr, body, "stdin:closed"},
        {"POST", "abc", nullptr, body, "stdin:closed"},
        {"POST", " 7", nullptr, body, "a=1;b=2;stdin:closed"},
        {"POST", "1000000", nullptr, "x=1", "x=1;stdin:closed"},  // short body ends at end of file
    };
    for (const RequestCase& c : cases)
        EXPECT_EQ(run_request(c), c.want) << (c.method ? c.method : "(unset)") << " "
                                          << (c.content_length ? c.content_length : "(unset)");
}

}  // namespace
}  // namespace qf
