// Users, the login page and the preferences page, run through the real
// program: creating users (duplicates in another case, invalid names), the
// login page's messages and list, the preferences form and the exact file
// a commit writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/tracker.h"

namespace qf::test {
namespace {

std::string post(Tracker& t, const std::string& body, bool guest = false) {
    CgiRequest r;
    r.body = body;
    r.guest = guest;
    RunResult result = t.web(r);
    EXPECT_EQ(result.status, 0);
    return page_body(result.out);
}

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

const std::string kInvalid = "<b>new username not valid!</b>\n";
const std::string kMustEnter = "<b>Must enter a valid username!</b>\n";

TEST(Users, CreatesAUserAndListsItOnTheSamePage) {
    Tracker t;
    std::string body = post(t, "user=&newuser=bob&createuser=Create+User");
    EXPECT_EQ(t.get("users"), "bob\n");
    EXPECT_TRUE(contains(t.get("system.audit"), "\tcreated user bob\n")) << t.get("system.audit");
    // The new user is confirmed and selected, so "Enter System" enters as bob.
    EXPECT_TRUE(contains(body, "<b>User bob created.</b>")) << body;
    EXPECT_TRUE(contains(body, "<select name=user>\n<option  value=\"\">\n<option SELECTED value=\"bob\">bob\n"
                               "</select>\n"))
        << body;
    EXPECT_TRUE(contains(body, "Welcome to Quillfen version 1.6.2-OS2<p>\n"));
    EXPECT_TRUE(contains(body, "<input type=hidden name=enter value=enter>\n"));
    EXPECT_FALSE(contains(body, kInvalid));
}

TEST(Users, RefusesDuplicatesAndInvalidNames) {
    struct Case {
        std::string newuser;
        bool invalid_message;
    } cases[] = {
        {"Bob", false},  // already listed in another case: nothing is written
        {"bob", false},
        {"b", true},
        {"bo-b", true},
        {"bob%3Cb%3E", true},
        {std::string(31, 'x'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.newuser);
        Tracker t;
        t.put("users", "bob\n");
        std::string body = post(t, "user=&newuser=" + c.newuser + "&createuser=Create+User");
        EXPECT_EQ(t.get("users"), "bob\n");
        EXPECT_FALSE(contains(t.get("system.audit"), "created user"));
        EXPECT_EQ(contains(body, kInvalid), c.invalid_message);
        EXPECT_FALSE(contains(body, kMustEnter));
    }
}

TEST(Users, GuestsCannotCreateUsers) {
    Tracker t;
    post(t, "newuser=carol&createuser=Create+User", true);
    EXPECT_FALSE(t.has("users"));
}

TEST(LoginPage, MessagesAndSelection) {
    Tracker t;
    t.put("users", "bob\nBob\nx\nno-good\n");
    // A submitted login form always sends "newuser"; only a bare empty
    // "user" asks for a valid name.
    std::string bare = post(t, "user=");
    EXPECT_TRUE(contains(bare, kMustEnter));
    EXPECT_FALSE(contains(post(t, "user=&newuser="), kMustEnter));

    // Logged in: the main page ends with the login form, bob (exact case) selected.
    t.put("bob.prefs", "fullname=Bob&");
    std::string main = post(t, "user=bob");
    EXPECT_TRUE(contains(main, "<option  value=\"Bob\">Bob\n<option SELECTED value=\"bob\">bob\n</select>\n")) << main;
    EXPECT_FALSE(contains(main, "Welcome to Quillfen"));
    EXPECT_FALSE(contains(main, "name=enter value=enter>"));
    EXPECT_FALSE(contains(main, "value=\"x\""));  // invalid names are not listed
    EXPECT_TRUE(contains(main, "<p>Or create a new directory:<br>\n<input type=text size=25 name=newdir>\n"));

    // A guest's main page has neither the directory controls nor the login form.
    std::string guest = post(t, "", true);
    EXPECT_FALSE(contains(guest, "name=newdir"));
    EXPECT_FALSE(contains(guest, "name=newuser"));
}

TEST(Preferences, CommitWritesTheExactFile) {
    Tracker t;
    t.put("users", "bob\n");
    t.put("bob.prefs", "fullname=Bob&notesy=12&");
    post(t,
         "user=bob&commit=Commit&fullname=A%26B&email=bob%40example.org"
         "&signature=line1%0D%0Aline2&notesx=0&gzipencoding=-3&maxmessagesize=999&dircols=abc"
         "&bgcolour=%23ffffff&textcolour=red%26fullname%3Dx&textfont=face%3D%22Courier%22");
    EXPECT_EQ(t.get("bob.prefs"),
              "signature=line1%0D%0Aline2&email=bob@example.org&fullname=A%26B&notesx=1&notesy=12&mailx=85&"
              "maily=20&textfont=face=%22Courier%22&editfont=&messagespscreen=10&dircols=1&gzipencoding=-3&"
              "noteslines=3&maxmessagesize=1000&bgcolour=#ffffff&textcolour=red%26fullname=x&linkcolour=&"
              "vlinkcolour=&"
              "alinkcolour=&newestfirst=0&mailfirst=0&");

    // What was written reads back unchanged.
    std::string page = post(t, "user=bob&preferences=1");
    EXPECT_TRUE(contains(page, "<input type=text size=60 id=\"pref-fullname\" name=fullname value=\"A&amp;B\">"))
        << page;
    EXPECT_TRUE(contains(page, "<textarea name=signature rows=8 cols=80 wrap=physical>line1\r\nline2</textarea>"));
    EXPECT_TRUE(contains(page, "<input type=color id=\"pref-bgcolour\" name=bgcolour value=\"#ffffff\">"));
    EXPECT_TRUE(contains(page, "<input type=checkbox name=textcolour value=\"red&amp;fullname=x\" CHECKED>"));

    // No commit without a user, and none for a guest.
    Tracker g;
    post(g, "commit=Commit&fullname=Guest", true);
    EXPECT_FALSE(g.has("guest.prefs"));
}

TEST(Preferences, PageShowsEveryRowInOrder) {
    Tracker t;
    t.put("users", "bob\n");
    t.put("bob.prefs", "fullname=Ann+Lee&notesx=40&bgcolour=red&textcolour=%23ABC&linkcolour=rgb(1,2,3)&");
    std::string page = post(t, "user=bob&preferences=1&dircols=2");
    EXPECT_TRUE(contains(page,
                         "<p>Editing preferences for bob\n"
                         "<input type=submit name=commit Value=Commit>\n"
                         " <input type=submit name=preferences Value=Refresh><br>\n"
                         "<p><table border=0>\n"))
        << page;
    // Every row names its field, says what it does, and edits the key the
    // preferences file holds.
    auto row = [](const std::string& key, const std::string& label, const std::string& control) {
        return "<tr><td><label for=\"pref-" + key + "\">" + label + "</label></td><td>" + control + "<br><small>";
    };
    auto text = [](const std::string& key, int size, const std::string& value) {
        return "<input type=text size=" + std::to_string(size) + " id=\"pref-" + key + "\" name=" + key +
               " value=\"" + value + "\">";
    };
    auto number = [](const std::string& key, int min, int value) {
        return "<input type=number min=" + std::to_string(min) + " id=\"pref-" + key + "\" name=" + key +
               " value=\"" + std::to_string(value) + "\">";
    };
    auto toggle = [](const std::string& key, bool on) {
        return "<input type=checkbox id=\"pref-" + key + "\" name=" + key + " value=1 " +
               (on ? "CHECKED" : "") + "><input type=hidden name=" + key + " value=0>";
    };
    auto colour = [](const std::string& key, const std::string& keep, bool site, const std::string& shown) {
        std::string c;
        if (!keep.empty())
            c += "<label><input type=checkbox name=" + key + " value=\"" + keep + "\" CHECKED> keep \"" + keep +
                 "\"</label> ";
        c += "<label><input type=checkbox name=" + key + " value=\"\" " + (site ? "CHECKED" : "") +
             "> the site's own</label> ";
        return c + "<input type=color id=\"pref-" + key + "\" name=" + key + " value=\"" + shown + "\">";
    };
    const std::vector<std::string> rows = {
        row("fullname", "Full name", text("fullname", 60, "Ann Lee")),
        row("email", "Email address", text("email", 60, "")),
        row("newestfirst", "Newest first", toggle("newestfirst", false)),
        row("mailfirst", "Mail first", toggle("mailfirst", false)),
        row("messagespscreen", "Messages per page", number("messagespscreen", 1, 10)),
        row("noteslines", "Notes lines in the listing", number("noteslines", 1, 3)),
        row("dircols", "Directory columns", number("dircols", 1, 2)),
        row("maxmessagesize", "Maximum message size", number("maxmessagesize", 1000, 5000)),
        row("notesx", "Notes box width", number("notesx", 1, 40)),
        row("notesy", "Notes box height", number("notesy", 1, 10)),
        row("mailx", "Reply box width", number("mailx", 1, 85)),
        row("maily", "Reply box height", number("maily", 1, 20)),
        row("gzipencoding", "Compressed download names", toggle("gzipencoding", false)),
        // A colour name and a short hex colour show in the picker; a colour
        // the picker cannot show is kept unless the box is cleared.
        row("bgcolour", "Background colour", colour("bgcolour", "", false, "#ff0000")),
        row("textcolour", "Text colour", colour("textcolour", "", false, "#aabbcc")),
        row("linkcolour", "Link colour", colour("linkcolour", "rgb(1,2,3)", false, "#000000")),
        row("alinkcolour", "Active link colour", colour("alinkcolour", "", true, "#000000")),
        row("vlinkcolour", "Visited link colour", colour("vlinkcolour", "", true, "#000000")),
        row("textfont", "Message font", text("textfont", 30, "")),
        row("editfont", "Editing font", text("editfont", 30, "")),
    };
    size_t at = 0;
    for (const auto& r : rows) {
        size_t found = page.find(r, at);
        EXPECT_NE(found, std::string::npos) << r;
        if (found != std::string::npos) at = found + r.size();
    }
    EXPECT_EQ(page.find("<tr><td>", at), std::string::npos) << "a row beyond the nineteen";
    EXPECT_TRUE(contains(page,
                         "</table>\n"
                         "Signature:<br>\n"
                         "<textarea name=signature rows=8 cols=80 wrap=physical></textarea>\n"
                         "<p>Editing preferences for bob\n"
                         "<input type=submit name=commit Value=Commit>\n"
                         " <input type=submit name=preferences Value=Refresh>\n"));
    EXPECT_TRUE(contains(page, "</form>\n"));
    // Refresh saves nothing.
    EXPECT_EQ(t.get("bob.prefs"), "fullname=Ann+Lee&notesx=40&bgcolour=red&textcolour=%23ABC&linkcolour=rgb(1,2,3)&");
}

// What the form sends back is what the file keeps: the first value of a
// key wins, so a ticked box beats its hidden "0" and a ticked "site's own"
// beats the picker's colour.
TEST(Preferences, SwitchesAndColourPickersCommitTheFileFormat) {
    struct Case {
        const char* form;
        const char* fields;  // expected in the saved file
    } cases[] = {
        {"newestfirst=1&newestfirst=0&gzipencoding=0", "gzipencoding=0&"},
        {"newestfirst=1&newestfirst=0", "newestfirst=1&"},
        {"newestfirst=0", "newestfirst=0&"},
        {"bgcolour=&bgcolour=%23123456", "bgcolour=&"},
        {"bgcolour=%23123456", "bgcolour=#123456&"},
        {"linkcolour=rgb(1,2,3)&linkcolour=&linkcolour=%23000000", "linkcolour=rgb(1,2,3)&"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        Tracker t;
        t.put("users", "bob\n");
        t.put("bob.prefs", "fullname=Bob&newestfirst=1&");
        post(t, std::string("user=bob&commit=Commit&") + c.form);
        EXPECT_TRUE(contains(t.get("bob.prefs"), c.fields)) << t.get("bob.prefs");
    }
}

}  // namespace
}  // namespace qf::test
