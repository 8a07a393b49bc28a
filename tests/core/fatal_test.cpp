// The fatal path: the message reaches the installed handler formatted, a
// handler that fails while reporting gets one more call to finish, and a
// failure inside that one ends the process on standard error.
#include "core/base/fatal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/support.h"

namespace qf {
namespace {

std::vector<std::string> seen;

// Fails again while reporting until `fail_times` calls have been made.
int fail_times = 0;
[[noreturn]] void failing_handler(const std::string& message, int) {
    seen.push_back(message);
    if (static_cast<int>(seen.size()) <= fail_times) fatal_error("inside %d", static_cast<int>(seen.size()));
    throw test::FatalThrown(message);
}

TEST(Fatal, AHandlerThatFailsWhileReportingIsCalledOnceMore) {
    seen.clear();
    fail_times = 1;
    set_fatal_handler(failing_handler);
    EXPECT_THROW(fatal_error("first %s", "error"), test::FatalThrown);
    EXPECT_EQ(seen, (std::vector<std::string>{"first error", "inside 1"}));
    // The guard is clear again afterwards.
    seen.clear();
    fail_times = 0;
    EXPECT_THROW(fatal_error("again"), test::FatalThrown);
    EXPECT_EQ(seen, std::vector<std::string>{"again"});
}

TEST(FatalDeathTest, AThirdFailureEndsOnStandardError) {
    EXPECT_EXIT(
        {
            seen.clear();
            fail_times = 2;
            set_fatal_handler(failing_handler);
            fatal_error("first");
        },
        ::testing::ExitedWithCode(1), "inside 2");
}

}  // namespace
}  // namespace qf
