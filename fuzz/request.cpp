// Request variables from a body, a query string and a preferences file.
// The first byte picks the source; the rest is the input.  Checks that the
// table never exceeds its limit and that every stored value is decoded.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/base/request.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    qf::fuzz::init();
    qf::reset_cgi_vars();
    std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            qf::load_cgi_fields(input, nullptr);
            break;
        case 1:
            qf::load_query_string(input, "ops");
            break;
        default: {
            FILE* f = tmpfile();
            if (!f) return 0;
            fwrite(input.data(), 1, input.size(), f);
            rewind(f);
            qf::load_cgi_vars(f, "ops");
            fclose(f);
        }
    }
    if (qf::cgi_var_count() > qf::kMaxVariables) std::abort();
    std::string name;
    for (int i = 0; i < qf::cgi_var_count(); ++i)
        if (!qf::cgi_var_at(i, &name)) std::abort();
    return 0;
}
