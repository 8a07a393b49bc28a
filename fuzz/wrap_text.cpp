// wrap_text at widths 1 to 160 (the first input byte): the text keeps its
// length and only blanks turn into line feeds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/base/text.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qf::fuzz::init();
    if (size == 0) return 0;
    int width = 1 + data[0] % 160;
    const std::string original(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string text = original;
    qf::wrap_text(text, width);
    if (text.size() != original.size()) std::abort();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == original[i]) continue;
        if (text[i] != '\n' || (original[i] != ' ' && original[i] != '\t')) std::abort();
    }
    return 0;
}
