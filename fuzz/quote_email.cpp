// quote_email on arbitrary mail text: the result always opens with an empty
// line and a quoted one, and every line of it is quoted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "web/web.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qf::fuzz::init();
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string quoted = qf::quote_email(text);
    if (quoted.compare(0, 3, "\n> ") != 0) std::abort();
    for (size_t p = 0; (p = quoted.find('\n', p)) != std::string::npos; ++p)
        if (p + 1 >= quoted.size() || quoted[p + 1] != '>') std::abort();
    return 0;
}
