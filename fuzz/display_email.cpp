// display_email on an arbitrary stored mail.  The first input byte sets the
// full-headers view and the size limit (none, the smallest, the default), so
// the header walk, the link scanner and the cut at the limit all meet odd
// text.  The page itself goes to /dev/null.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "web/web.h"

namespace {

char scratch_dir[] = "/tmp/qffuzz-display.XXXXXX";

void remove_scratch() {
    std::remove((std::string(scratch_dir) + "/mail").c_str());
    rmdir(scratch_dir);
}

std::string scratch_file() {
    if (!mkdtemp(scratch_dir)) std::abort();
    std::atexit(remove_scratch);
    return std::string(scratch_dir) + "/mail";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = scratch_file();
    qf::fuzz::init();
    if (size == 0) return 0;
    qf::view.fullheaders = data[0] & 1;
    static const int kLimits[] = {0, 1000, 5000, 1000};
    qf::prefs.maxmessagesize = kLimits[(data[0] >> 1) & 3];
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);
    try {
        qf::display_email(path);
    } catch (const qf::fuzz::Fatal&) {
    }
    std::fflush(stdout);
    return 0;
}
