// Shared by the fuzz targets: fatal errors become exceptions that a target
// catches, so a fatal path is an ordinary outcome and never a crash.
#pragma once

#include <stdexcept>
#include <string>

#include "core/base/fatal.h"

namespace qf::fuzz {

struct Fatal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] inline void throwing_handler(const std::string& message, int) { throw Fatal(message); }

inline void init() { set_fatal_handler(throwing_handler); }

}  // namespace qf::fuzz
