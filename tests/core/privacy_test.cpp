// Privacy decided on the whole header block: get_info (whatever its size
// limit) and message_is_private agree on every message, however long its
// header block, folded its Subject or CR LF its line ends.
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "core/base/config.h"
#include "core/store/store.h"
#include "tests/support/support.h"

namespace qf {
namespace {

// Adds Received lines until the trace holds at least 10240 bytes, so a Subject after it lies past
// every limit tried below.
std::string long_trace() {
    std::string h;
    for (int k = 0; h.size() < 10240; ++k)
        h += "Received: from relay" + std::to_string(k) + ".example.net by mx.example.org\n";
    return h;
}

// get_info is given a bare id, so the test works inside the temporary directory and returns to the
// saved one at the end.
TEST(Privacy, TheWholeHeaderBlockDecides) {
    test::install_throwing_fatal();
    reset_config();
    test::TempDir dir;
    char old[PATH_MAX];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    const std::string trace = long_trace();
    struct Case {
        const char* name;
        std::string text;
        bool is_private;
    } cases[] = {
        {"subject after 10 KB of trace", trace + "Subject: PRIVATE x\n\nbody\n", true},
        {"crlf, subject after the trace", "From: a\r\n" + trace + "Subject: PRIVATE x\r\n\r\nbody\r\n", true},
        {"folded subject", trace + "Subject: about\n\tthe PRIVATE part\n\nbody\n", true},
        {"header block only, no blank line", trace + "Subject: PRIVATE x\n", true},
        {"public after the trace", trace + "Subject: public\n\nSubject: PRIVATE in the body\n", false},
        {"plain public", "From: a\nSubject: hello\n\nbody\n", false},
        {"word in another field", trace + "X-Note: PRIVATE\nSubject: hello\n\nbody\n", false},
        {"encoded-word subject", "From: a\nSubject: =?UTF-8?B?UFJJVkFURSB4?=\n\nbody\n", true},
        {"folded encoded words after the trace",
         trace + "Subject: =?UTF-8?Q?about_the?=\r\n =?UTF-8?Q?_PRIVATE_part?=\r\n\r\nbody\r\n", true},
    };
    // Each case is written to its own file, named 1, 2, …
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = std::to_string(++n);
        test::write_file(dir / id, c.text);
        // message_is_private is given the file's path rather than its id.
        EXPECT_EQ(message_is_private(dir / id), c.is_private);
        // Limit 0 is checked along with 1000 and 5000, which all end before the trace does.
        for (size_t limit : {size_t{0}, size_t{1000}, size_t{5000}}) {
            MessageInfo info;
            // Staff always get the info. For guests, get_info fails exactly when the message is
            // private.
            ASSERT_TRUE(get_info(id, info, limit, Audience::staff));
            EXPECT_EQ(info.is_private, c.is_private) << limit;
            EXPECT_EQ(get_info(id, info, limit, Audience::guest), !c.is_private) << limit;
        }
    }
    ASSERT_EQ(chdir(old), 0);
}

}  // namespace
}  // namespace qf
