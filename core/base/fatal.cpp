// fatal_error front end: saves errno, formats, calls the program's handler,
// and guards against re-entry from inside a handler.
#include "core/base/fatal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace qf {
namespace {

FatalHandler installed_handler = nullptr;
// Handler calls under way.  A handler may fail once while reporting (the web
// handler then delivers the page it has); a failure inside that is the end.
int fatal_depth = 0;
constexpr int kMaxFatalDepth = 2;

}  // namespace

void set_fatal_handler(FatalHandler handler) { installed_handler = handler; }

std::string vformat_text(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, args);
    return std::string(big.data(), static_cast<size_t>(n));
}

std::string format_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string s = vformat_text(format, args);
    va_end(args);
    return s;
}

void fatal_error(const char* format, ...) {
    int saved_errno = errno;
    va_list args;
    va_start(args, format);
    std::string message = vformat_text(format, args);
    va_end(args);
    if (fatal_depth >= kMaxFatalDepth || installed_handler == nullptr) {
        std::fputs(message.c_str(), stderr);
        std::exit(1);
    }
    ++fatal_depth;
    struct Reset {
        ~Reset() { --fatal_depth; }  // a throwing test handler leaves the guard clear
    } reset;
    errno = saved_errno;
    installed_handler(message, saved_errno);
    std::abort();
}

}  // namespace qf
