// print_notes_excerpt on arbitrary notes text with 1 to 8 notes lines (the
// first input byte); an input of one byte stands for absent notes.  The page
// goes to /dev/null.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "web/web.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qf::fuzz::init();
    if (size == 0) return 0;
    qf::prefs.noteslines = 1 + data[0] % 8;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        qf::print_notes_excerpt(size == 1 ? nullptr : &text);
    } catch (const qf::fuzz::Fatal&) {
    }
    std::fflush(stdout);
    return 0;
}
