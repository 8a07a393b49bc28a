// The one fatal path shared by both programs.
//
// Core code reports every condition that ends the run through fatal_error.
// Each program installs its own handler at start (the web program finishes
// the HTML page, the intake writes to standard error); unit tests install one
// that throws so that every fatal message can be asserted.  This file also
// owns printf-style formatting into std::string.
#pragma once

#include <cstdarg>
#include <string>

#define QF_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))

namespace qf {

// Receives the formatted message and the errno saved before formatting.
// A handler must not return; if it does, fatal_error aborts.
using FatalHandler = void (*)(const std::string& message, int saved_errno);

void set_fatal_handler(FatalHandler handler);

// Formats the message and hands it to the installed handler.  A handler that
// fails while reporting is called once more (so it can finish what it has
// begun, e.g. the web page); a failure inside that second call skips the
// handler, writes the message to standard error and exits 1.
[[noreturn]] void fatal_error(const char* format, ...) QF_PRINTF(1, 2);

// printf into a new string; the whole result, never cut.
std::string format_text(const char* format, ...) QF_PRINTF(1, 2);
std::string vformat_text(const char* format, va_list args) QF_PRINTF(1, 0);

}  // namespace qf
