// Users, the login page and the preferences page, run through the real
// program: creating users (duplicates in another case, invalid names), the
// login page's messages and list, the preferences form and the exact file
// a commit writes.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/tracker.h"

namespace qf::test {
namespace {

// Sends the fields as a POST body joined with '&' and no path, which gives the main or login page.
// The run must exit with status 0.
std::string post(Tracker& t, const std::string& body, bool guest = false) {
    CgiRequest r;
    r.body = body;
    r.guest = guest;
    RunResult result = t.web(r);
    EXPECT_EQ(result.status, 0);
    return page_body(result.out);
}

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Both messages are matched as whole lines, markup included.
const std::string kInvalid = "<b>new username not valid!</b>\n";
const std::string kMustEnter = "<b>Must enter a valid username!</b>\n";

TEST(Pages1Users, CreatesAUserAndListsItOnTheSamePage) {
    Tracker t;
    // The login form sends an empty user beside the new name.
    std::string body = post(t, "user=&newuser=bob&createuser=Create+User");
    EXPECT_EQ(t.get("users"), "bob\n");
    // The audit entry is a tab-separated line naming the new user.
    EXPECT_TRUE(contains(t.get("system.audit"), "\tcreated user bob\n")) << t.get("system.audit");
    // The new name appears at once in the user list, under an empty, selected first option.
    EXPECT_TRUE(contains(body, "<select name=user>\n<option SELECTED value=\"\">\n<option  value=\"bob\">bob\n"
                               "</select>\n"))
        << body;
    EXPECT_TRUE(contains(body, "Welcome to Quillfen version 1.6.2-OS2<p>\n"));
    EXPECT_TRUE(contains(body, "<input type=hidden name=enter value=enter>\n"));
    EXPECT_FALSE(contains(body, kInvalid));
}

// A name already listed in any case is dropped with no message. Invalid names — one letter, a
// hyphen, markup, 31 letters — get the "not valid" line.
TEST(Pages1Users, RefusesDuplicatesAndInvalidNames) {
    struct Case {
        std::string newuser;
        bool invalid_message;
    } cases[] = {
        {"Bob", false},  // already listed in another case: ignored in silence
        {"bob", false},
        {"b", true},
        {"bo-b", true},
        {"bob%3Cb%3E", true},
        {std::string(31, 'x'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.newuser);
        // Each case starts from a new tracker holding only bob.
        Tracker t;
        t.put("users", "bob\n");
        std::string body = post(t, "user=&newuser=" + c.newuser + "&createuser=Create+User");
        EXPECT_EQ(t.get("users"), "bob\n");
        EXPECT_FALSE(contains(t.get("system.audit"), "created user"));
        EXPECT_EQ(contains(body, kInvalid), c.invalid_message);
        EXPECT_FALSE(contains(body, kMustEnter));
    }
}

TEST(Pages1Users, GuestsCannotCreateUsers) {
    Tracker t;
    post(t, "newuser=carol&createuser=Create+User", true);
    // A guest request leaves no users file at all.
    EXPECT_FALSE(t.has("users"));
}

TEST(Pages1LoginPage, MessagesAndSelection) {
    Tracker t;
    // Bob and bob are both valid and listed in file order, while x and no-good are invalid.
    t.put("users", "bob\nBob\nx\nno-good\n");
    // A submitted login form always sends "newuser"; only a bare empty
    // "user" asks for a valid name.
    std::string bare = post(t, "user=");
    EXPECT_TRUE(contains(bare, kMustEnter));
    // Sent together with newuser, even an empty user gives no "must enter" line.
    EXPECT_FALSE(contains(post(t, "user=&newuser="), kMustEnter));

    // Logged in: the main page ends with the login form, bob (exact case) selected.
    t.put("bob.prefs", "fullname=Bob&");
    std::string main = post(t, "user=bob");
    // The selected entry matches the user's case exactly, so bob is selected and Bob is not.
    EXPECT_TRUE(contains(main, "<option  value=\"Bob\">Bob\n<option SELECTED value=\"bob\">bob\n</select>\n")) << main;
    EXPECT_FALSE(contains(main, "Welcome to Quillfen"));
    EXPECT_FALSE(contains(main, "name=enter value=enter>"));
    EXPECT_FALSE(contains(main, "value=\"x\""));  // invalid names are not listed
    EXPECT_TRUE(contains(main, "<p>Or create a new directory:<br>\n<input type=text size=25 name=newdir>\n"));

    // A guest's main page has neither the directory controls nor the login form.
    std::string guest = post(t, "", true);
    // The guest page has neither the new-directory field nor the user field.
    EXPECT_FALSE(contains(guest, "name=newdir"));
    EXPECT_FALSE(contains(guest, "name=newuser"));
}

// Out-of-range values are clamped: notesx 0 becomes 1, maxmessagesize 999 becomes 1000, and
// dircols "abc" becomes 1. gzipencoding -3 is kept, and notesy 12 survives from the old file.
// Missing fields take defaults such as mailx 85. The file writes '&' as %26 and keeps CR LF as
// %0D%0A, so the injected "&fullname=x" stays inside textcolour.
TEST(Pages1Preferences, CommitWritesTheExactFile) {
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
              "alinkcolour=&");

    // What was written reads back unchanged.
    std::string page = post(t, "user=bob&preferences=1");
    // The stored %26 reads back as '&' and is shown escaped as &amp;.
    EXPECT_TRUE(contains(page, "<tr><td>Full name: </td><td><input type=text size=60 name=fullname "
                               "value=\"A&amp;B\"></td></tr>\n"))
        << page;
    // The signature's CR LF returns unchanged in the text area.
    EXPECT_TRUE(contains(page, "<textarea name=signature rows=8 cols=80 wrap=physical>line1\r\nline2</textarea>"));
    EXPECT_TRUE(contains(page, "<tr><td>Background Colour: </td><td><input type=text size=10 name=bgcolour "
                               "value=\"#ffffff\"></td></tr>\n"));

    // No commit without a user, and none for a guest.
    Tracker g;
    post(g, "commit=Commit&fullname=Guest", true);
    // A guest's commit writes no prefs file.
    EXPECT_FALSE(g.has("guest.prefs"));
}

TEST(Pages1Preferences, PageShowsEveryRowInOrder) {
    Tracker t;
    t.put("users", "bob\n");
    t.put("bob.prefs", "fullname=Ann+Lee&notesx=40&");
    // dircols=2 comes only from the request. It shows in the form, while the unset fields show
    // defaults such as notesy 10 and maxmessagesize 5000.
    std::string page = post(t, "user=bob&preferences=1&dircols=2");
    const std::string rows =
        "<p>Editing preferences for bob\n"
        "<input type=submit name=commit Value=Commit>\n"
        " <input type=submit name=preferences Value=Refresh><br>\n"
        "<p><table border=0>\n"
        "<tr><td>Full name: </td><td><input type=text size=60 name=fullname value=\"Ann Lee\"></td></tr>\n"
        "<tr><td>Email address: </td><td><input type=text size=60 name=email value=\"\"></td></tr>\n"
        "<tr><td>gzip encoding: </td><td><input type=text size=5 name=gzipencoding value=\"0\"></td></tr>\n"
        "<tr><td>notes lines: </td><td><input type=text size=5 name=noteslines value=\"3\"></td></tr>\n"
        "<tr><td>Notes columns: </td><td><input type=text size=5 name=notesx value=\"40\"></td></tr>\n"
        "<tr><td>Notes rows: </td><td><input type=text size=5 name=notesy value=\"10\"></td></tr>\n"
        "<tr><td>Mailer columns: </td><td><input type=text size=5 name=mailx value=\"85\"></td></tr>\n"
        "<tr><td>Mailer rows: </td><td><input type=text size=5 name=maily value=\"20\"></td></tr>\n"
        "<tr><td>Messages/screen: </td><td><input type=text size=5 name=messagespscreen value=\"10\"></td></tr>\n"
        "<tr><td>Directory columns: </td><td><input type=text size=5 name=dircols value=\"2\"></td></tr>\n"
        "<tr><td>Maximum message size: </td><td><input type=text size=8 name=maxmessagesize value=\"5000\">"
        "</td></tr>\n"
        "<tr><td>Background Colour: </td><td><input type=text size=10 name=bgcolour value=\"\"></td></tr>\n"
        "<tr><td>Text Colour: </td><td><input type=text size=10 name=textcolour value=\"\"></td></tr>\n"
        "<tr><td>Link Colour: </td><td><input type=text size=10 name=linkcolour value=\"\"></td></tr>\n"
        "<tr><td>Active Link Colour: </td><td><input type=text size=10 name=alinkcolour value=\"\"></td></tr>\n"
        "<tr><td>Visited Link Colour: </td><td><input type=text size=10 name=vlinkcolour value=\"\"></td></tr>\n"
        "<tr><td>Text Font: </td><td><input type=text size=30 name=textfont value=\"\"></td></tr>\n"
        "<tr><td>Edit Font: </td><td><input type=text size=30 name=editfont value=\"\"></td></tr>\n"
        "</table>\n"
        "Signature:<br>\n"
        "<textarea name=signature rows=8 cols=80 wrap=physical></textarea>\n"
        "<p>Editing preferences for bob\n"
        "<input type=submit name=commit Value=Commit>\n"
        " <input type=submit name=preferences Value=Refresh>\n";
    // The whole form must appear as one exact block, rows in this order, with the name and buttons
    // both above and below it.
    EXPECT_TRUE(contains(page, rows)) << page;
    EXPECT_TRUE(contains(page, "</form>\n"));
    // A plain preferences request without commit leaves the stored file byte for byte as it was.
    EXPECT_EQ(t.get("bob.prefs"), "fullname=Ann+Lee&notesx=40&");  // Refresh saves nothing
}

}  // namespace
}  // namespace qf::test
