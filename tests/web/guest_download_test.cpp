// Guest downloads while "guest addresses" is off: an address must reach a
// guest in no encoding a mail may use (base64, quoted-printable, encoded
// words, UTF-16, UTF-7, HTML character references), whether the guest
// downloads the whole message, one part or the decoder's output.  Text is
// given decoded with its addresses hidden; what cannot be is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/tracker.h"

namespace qf::test {
namespace {

// Plain substring test; `got.out` may hold null bytes, and `find` still searches all of it.
bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// Wraps one MIME part as the second part of a two-part mail after a plain "See attached." part.
// The sender's address, tracker-user@, is on the banned list, so every served download of such a
// mail must hide the header too.
std::string multipart(const std::string& part) {
    return "From: Ann <tracker-user@example.net>\nTo: tracker@example.org\nSubject: logs\nMIME-Version: 1.0\n"
           "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\nSee attached.\n--b\n" +
           part + "\n--b--\n";
}

// Ways of writing ada@example.org that a raw download would carry.
const char* const kEncodedAddresses[] = {
    "ada@",
    "ada=40",
    "YWRhQGV4YW1wbGUub3Jn",       // base64, aligned
    "AGQAYQBAAGUAeABh",           // base64 of UTF-16
    "ada+AEA-",
    "ada&#64;",
    "tracker-user@",
};

// Each case goes through every banned spelling and the UTF-16 form, whatever its outcome. A
// refusal passes only if it also leaks none of them.
TEST(GuestDownloads, NoAddressReachesAGuestInAnyEncoding) {
    // One stored mail and the download that asks for it.
    struct Case {
        const char* name;
        std::string mail;
        std::string query;  // after "download=incoming%2F1.bin"
        bool served;        // else refused
        // Searched in the page body only, so the headers and frame cannot match it.
        const char* shown;  // a text the served download holds
    } cases[] = {
        {"base64 body",
         "From: ann@example.net\nSubject: s\nMIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n"
         "Content-Transfer-Encoding: base64\n\nV3JpdGUgdG8gYWRhQGV4YW1wbGUub3JnIHBsZWFzZS4K\n",
         "", true, "Write to <hidden> please."},
        {"quoted-printable body",
         "From: ann@example.net\nSubject: s\nMIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n"
         "Content-Transfer-Encoding: quoted-printable\n\nWrite to ada=40example.org please.\n",
         "", true, "Write to <hidden> please."},
        {"UTF-16 body",
         "From: ann@example.net\nSubject: s\nMIME-Version: 1.0\nContent-Type: text/plain; charset=utf-16\n"
         "Content-Transfer-Encoding: base64\n\n"
         "//5XAHIAaQB0AGUAIAB0AG8AIABhAGQAYQBAAGUAeABhAG0AcABsAGUALgBvAHIAZwAgAHAAbABlAGEAcwBlAC4ACgA=\n",
         "", true, "Write to <hidden> please."},
        {"encoded word in a header",
         "From: ann@example.net\nCc: =?utf-8?b?YWRhQGV4YW1wbGUub3Jn?=\nSubject: s\n\nhello\n", "", true,
         "<hidden>"},
        {"decoder passing base64 through",
         "From: ann@example.net\nSubject: s\nMIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n"
         "Content-Transfer-Encoding: base64\n\nV3JpdGUgdG8gYWRhQGV4YW1wbGUub3JnIHBsZWFzZS4K\n",
         ";decode=1", false, ""},
        {"base64 text attachment",
         multipart("Content-Type: text/plain; name=\"c.txt\"\nContent-Disposition: attachment; filename=\"c.txt\"\n"
                   "Content-Transfer-Encoding: base64\n\nUmVhY2ggYWRhQGV4YW1wbGUub3JnIHRvZGF5Lgo="),
         ";part=1", true, "Reach <hidden> today."},
        {"HTML attachment with character references",
         multipart("Content-Type: text/html; name=\"c.html\"\nContent-Disposition: attachment; filename=\"c.html\"\n\n"
                   "<p>Reach ada&#64;example&#x2E;org today.</p>"),
         ";part=1", true, "Reach <hidden> today."},
        {"UTF-16 text attachment",
         multipart("Content-Type: text/plain; charset=utf-16le; name=\"c.txt\"\n"
                   "Content-Disposition: attachment; filename=\"c.txt\"\nContent-Transfer-Encoding: base64\n\n"
                   "YwBvAG4AdABhAGMAdABzADoAIABhAGQAYQBAAGUAeABhAG0AcABsAGUALgBvAHIAZwAKAA=="),
         ";part=1", false, ""},
        {"UTF-7 text attachment",
         multipart("Content-Type: text/plain; charset=utf-7; name=\"c.txt\"\n"
                   "Content-Disposition: attachment; filename=\"c.txt\"\n\nReach ada+AEA-example.org today."),
         ";part=1", false, ""},
        {"picture", multipart("Content-Type: image/png; name=\"p.png\"\nContent-Transfer-Encoding: base64\n\niVBORw0KGgo="),
         ";part=1", false, ""},
    };
    // Built with an explicit length because a C string would stop at the first null byte. These
    // seven bytes are "ada@" in UTF-16LE, without the high byte after '@'.
    const std::string utf16_at("a\0d\0a\0@", 7);
    // Each case gets a fresh tracker, so no mail, user or option carries over from the case
    // before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With /bin/cat as decoder, the decoder's output is the stored mail unchanged, still
        // base64. That is why the ";decode=1" case expects a refusal, not decoded text.
        Tracker t({"guest addresses = no", "guest download = yes", "decoder = /bin/cat"});
        t.put("incoming/1", c.mail);
        CgiRequest r;
        // %2F decodes to '/', so the download names incoming/1.bin.
        r.query = "download=incoming%2F1.bin" + c.query;
        r.guest = true;
        RunResult got = t.web(r);
        for (const char* encoded : kEncodedAddresses) {
            EXPECT_FALSE(contains(got.out, encoded)) << encoded << "\n" << got.out;
        }
        EXPECT_FALSE(contains(got.out, utf16_at));
        // A served download must be the decoded text with the address replaced by <hidden>, not a
        // fatal page.
        if (c.served) {
            EXPECT_FALSE(contains(got.out, "fatal error")) << got.out;
            EXPECT_TRUE(contains(page_body(got.out), c.shown)) << got.out;
        } else {
            EXPECT_TRUE(contains(got.out, "download refused")) << got.out;
        }

        // Staff, and guests where the option is on, get the bytes as stored.
        CgiRequest staff = r;
        staff.guest = false;
        staff.query = "user=bob;" + r.query;
        // Registers bob and gives him a full name, so the preferences page does not take the place
        // of the download.
        t.put("users", "bob\n");
        t.put("bob.prefs", "fullname=Bob&");
        // Only the whole-message download is compared byte for byte with the stored mail. The part
        // and decoder requests give other content, so they are not checked here.
        if (c.query.empty()) {
            EXPECT_EQ(page_body(t.web(staff).out), c.mail);
        }
    }
}

}  // namespace
}  // namespace qf::test
