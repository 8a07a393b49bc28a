// The listing over many messages, run through the real program: the
// expression search, which reads the files on several threads, selects
// exactly what the one-file-at-a-time rules select (message, notes, reply
// and followup runs up to their first gap, case folding, MIME mail decoded,
// private messages and guests, with a message type), in listing order and
// page by page; and
// names with leading zeros list in name order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/tracker.h"

namespace qf::test {
namespace {

std::string message(const std::string& subject, const std::string& body) {
    return "From: a@example.org\nSubject: " + subject + "\nDate: Mon, 1 Jan 2024\n\n" + body + "\n";
}

// The message names of the listing's rows, in page order.
std::vector<std::string> listed_names(const std::string& body) {
    std::vector<std::string> names;
    const std::string row = "<tr valign=top><td><A HREF=\"";
    for (size_t at = body.find(row); at != std::string::npos; at = body.find(row, at + 1)) {
        size_t id = body.find("?id=", at) + 4;
        names.push_back(body.substr(id, body.find(';', id) - id));
    }
    return names;
}

std::string listing(Tracker& t, const std::string& query, bool guest = false) {
    CgiRequest r;
    r.path_info = "/many";
    r.query = guest ? query : "user=bob;" + query;
    r.guest = guest;
    RunResult result = t.web(r);
    EXPECT_EQ(result.status, 0);
    return page_body(result.out);
}

std::vector<std::string> slice(const std::vector<std::string>& v, size_t first, size_t count) {
    if (first >= v.size()) return {};
    return std::vector<std::string>(v.begin() + static_cast<long>(first),
                                    v.begin() + static_cast<long>(std::min(v.size(), first + count)));
}

TEST(ListingAtScale, ParallelSearchSelectsAsTheRulesDo) {
    Tracker t;
    t.put("users", "bob\n");
    t.put("bob.prefs", "fullname=Bob&");
    struct Expected {
        std::vector<std::string> staff, guest, replied, capitals;
    } expected;
    // Written directly and owned once at the end: a put per file would walk
    // the whole tree each time.
    t.mkdir("many");
    auto put = [&t](const std::string& relpath, const std::string& content) {
        write_file(t.base + "/" + relpath, content);
    };
    const int count = 700;
    for (int i = 1; i <= count; ++i) {
        std::string id = std::to_string(i), path = "many/" + id;
        bool hit = false, has_reply = false;
        std::string body = "nothing to see";
        if (i % 11 == 0) body = "a walrus here", hit = true;
        if (i % 29 == 0) body = "A WALRUS in capitals", hit = true;
        if (i % 37 == 0 || i % 41 == 0) {
            // Found only as the MIME reader decodes it, on the worker threads.
            bool qp = i % 37 == 0;
            put(path, "From: a@example.org\nSubject: report " + id +
                          "\nMIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n"
                          "Content-Transfer-Encoding: " + (qp ? "quoted-printable" : "base64") + "\n\n" +
                          (qp ? "the wal=\nrus hides here\n" : "YSB3YWxydXMgaW4gYmFzZTY0Cg==\n"));
            hit = true;
        } else {
            put(path, message("report " + id, body));
        }
        if (i % 13 == 0) put(path + ".notes", "walrus in the notes\n"), hit = true;
        if (i % 17 == 0) {
            put(path + ".reply.1", "From: r\n\nplain\n");
            put(path + ".reply.2", "From: r\n\nthe walrus again\n");
            has_reply = hit = true;
        }
        if (i % 19 == 0) {
            put(path + ".reply.1", "From: r\n\nplain\n");
            put(path + ".followup.1", "From: f\n\nplain\n");
            put(path + ".followup.2", "From: f\n\nwalrus at the end\n");
            has_reply = hit = true;
        }
        if (i % 23 == 0) {  // beyond a gap: never searched
            put(path + ".reply.1", "From: r\n\nplain\n");
            put(path + ".reply.3", "From: r\n\nwalrus beyond the gap\n");
            has_reply = true;
        }
        bool hidden = i % 31 == 0;
        if (hidden) put(path + ".private", "");
        if (!hit) continue;
        expected.staff.push_back(id);
        if (!hidden) expected.guest.push_back(id);
        if (has_reply) expected.replied.push_back(id);
        if (i % 29 == 0) expected.capitals.push_back(id);
    }
    t.fix_ownership();
    ASSERT_GT(expected.staff.size(), 100u);

    struct Case {
        std::string query;
        bool guest;
        const std::vector<std::string>& ids;
    } cases[] = {
        {"expression=walrus", false, expected.staff},
        {"expression=walrus", true, expected.guest},
        {"expression=walrus;messagetype=2", false, expected.replied},
        {"expression=WALRUS;casesensitive=1", false, expected.capitals},
        {"expression=W.LRUS", false, expected.staff},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query + (c.guest ? " as guest" : ""));
        size_t n = c.ids.size(), last = (n - 1) / 10;
        for (size_t page : {size_t{0}, std::min(size_t{3}, last), last}) {
            std::string body = listing(t, c.query + ";page=" + std::to_string(page), c.guest);
            EXPECT_NE(body.find("<p><b>many has " + std::to_string(count) + " messages</b><p>\n"), std::string::npos);
            EXPECT_NE(body.find("<p><b>" + std::to_string(n) + " messages match search criterion</b><p>\n"),
                      std::string::npos);
            EXPECT_EQ(listed_names(body), slice(c.ids, page * 10, 10)) << "page " << page;
        }
    }
}

TEST(ListingAtScale, LeadingZerosListInNameOrder) {
    Tracker t;
    t.put("users", "bob\n");
    t.put("bob.prefs", "fullname=Bob&");
    for (const char* name : {"10", "7", "0", "07", "8", "00", "007", "0010"}) t.put(std::string("many/") + name, "x\n");
    std::string body = listing(t, "");
    EXPECT_EQ(listed_names(body), (std::vector<std::string>{"0", "00", "007", "07", "7", "8", "0010", "10"}));
}

}  // namespace
}  // namespace qf::test
