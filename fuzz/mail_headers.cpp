// Header lookup and address extraction on arbitrary mail text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/store/store.h"
#include "fuzz/fuzz_support.h"

// Quoting changes only the value's bytes, so the raw and the quoted lookup must find the same line
// or neither.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qf::fuzz::init();
    std::string text(reinterpret_cast<const char*>(data), size);
    for (const char* name : {"From:", "Subject:", "Date:", "X-Loop:"}) {
        auto raw = qf::get_header(text, name, false);
        auto quoted = qf::get_header(text, name, true);
        if (raw.has_value() != quoted.has_value()) std::abort();
        if (raw && raw->find('\n') != std::string::npos) std::abort();
        if (raw) {
            std::string a = qf::extract_address(*raw);
            // extract_address may only cut a raw value down, never return more bytes than it was
            // given.
            if (a.size() > raw->size()) std::abort();
        }
        // Quoted values and the whole text only have to pass through without a crash.
        if (quoted) (void)qf::extract_address(*quoted);
    }
    (void)qf::extract_address(text);
    return 0;
}
