// The escapes and decoders, with the properties that must hold:
// url_decode(url_escape(x)) == x; html_escape output holds no '<' or '>';
// attr_escape output holds no '"'; url_escape output holds none of the bytes
// that would end or split a query value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/base/escape.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qf::fuzz::init();
    std::string text(reinterpret_cast<const char*>(data), size);

    std::string u = qf::url_escape(text);
    if (u.find_first_of("\"\n\r'&<> \t+;#") != std::string::npos) std::abort();
    std::string back = u;
    qf::url_decode(back);
    if (back != text) std::abort();

    std::string h = qf::html_escape(text);
    if (h.find_first_of("<>") != std::string::npos) std::abort();

    std::string a = qf::attr_escape(text);
    if (a.find('"') != std::string::npos) std::abort();

    std::string d = text;
    qf::url_html_decode(d);
    if (d.size() > text.size()) std::abort();
    return 0;
}
