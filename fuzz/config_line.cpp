// One configuration line: applied or refused, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/base/config.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qf::fuzz::init();
    qf::reset_config();
    try {
        qf::parse_config_line(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const qf::fuzz::Fatal&) {
    }
    return 0;
}
