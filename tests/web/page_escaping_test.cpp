// Markup and quote characters fed through every request and store value
// that the listing, main, login, preferences, submission and download pages
// print: none of them may turn into markup of the page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/tracker.h"

namespace qf::test {
namespace {

// Breaks out of a double-quoted attribute, a text area and a select list,
// and opens a tag that carries the marker "pwn".  A directory name cannot
// hold '/', so it gets a payload of its own.
const std::string kPayload = "\"'></textarea></select><b id=pwn>&x";
const std::string kDirectory = "d\"'><b id=pwn>&x";

// The tags of a page as a browser would split them, each with its
// double-quoted attribute values taken out: what remains is markup.
std::vector<std::string> bare_tags(const std::string& html) {
    std::vector<std::string> tags;
    size_t i = 0;
    while (i < html.size()) {
        if (html[i] != '<') {
            ++i;
            continue;
        }
        std::string tag;
        bool quoted = false;
        size_t j = i + 1;
        for (; j < html.size(); ++j) {
            char c = html[j];
            if (c == '"') {
                quoted = !quoted;
                continue;
            }
            if (quoted) continue;
            if (c == '>') break;
            tag += c;
        }
        tags.push_back(tag);
        i = j + 1;
    }
    return tags;
}

CgiRequest cgi(const std::string& query, const std::string& body = "", const std::string& path_info = "",
                bool guest = false) {
    CgiRequest r;
    r.query = query;
    r.body = body;
    r.path_info = path_info;
    r.guest = guest;
    return r;
}

void expect_no_markup(const std::string& page) {
    EXPECT_NE(page.find("pwn"), std::string::npos) << "the payload is not on the page at all";
    for (const auto& tag : bare_tags(page)) EXPECT_EQ(tag.find("pwn"), std::string::npos) << "<" << tag << ">";
}

TEST(PageEscaping, NoValueBecomesMarkup) {
    Tracker t;
    t.put("users", "bob\n");
    t.put("bob.prefs", "fullname=Bob&");
    const std::string dir = kDirectory;
    const std::string message =
        "From: " + kPayload + "\nSubject: " + kPayload + "\nDate: " + kPayload + "\n\n" + kPayload + "\n";
    t.put(dir + "/1", message);
    t.put(dir + "/1.notes", kPayload + "\n" + kPayload + "\n");
    t.put(dir + "/.notify", kPayload);
    t.put("bugs/2", message);

    const std::string expression = "expression=" + test::url_encode(kPayload);
    std::string prefs_fields;
    for (const char* key : {"fullname", "email", "signature", "textfont", "editfont", "bgcolour", "textcolour",
                            "linkcolour", "vlinkcolour", "alinkcolour"})
        prefs_fields += std::string(";") + key + "=" + test::url_encode(kPayload);

    struct Case {
        std::string what;
        CgiRequest request;
    } cases[] = {
        {"directory page", cgi("user=bob;" + expression, "", "/" + test::url_encode(dir))},
        {"directory page, private", cgi("user=bob;" + expression, "", "/bugs")},
        {"main page", cgi("user=bob;" + expression)},
        {"guest main page", cgi(expression, "", "", true)},
        {"preferences page", cgi("user=bob;preferences=1" + prefs_fields + ";" + expression)},
        {"login page", cgi("user=;newuser=" + test::url_encode(kPayload) + ";createuser=1;" + expression)},
        {"submission page", cgi("user=bob;newbug=1;" + expression)},
        {"submission", cgi("", "sendbugreport=1&from=" + test::url_encode(kPayload) + "&subject=" + test::url_encode(kPayload) + "&body=" +
                                test::url_encode(kPayload) + "&opt_" + test::url_encode(kPayload) + "=" + test::url_encode(kPayload) + "&" + expression,
                        "", true)},
        {"refused download", cgi("user=bob;download=" + test::url_encode("bugs/" + kPayload + ".bin"))},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = t.web(c.request);
        EXPECT_EQ(r.status, 0);
        expect_no_markup(page_body(r.out));
    }
    EXPECT_EQ(t.get("users"), "bob\n");
}

}  // namespace
}  // namespace qf::test
