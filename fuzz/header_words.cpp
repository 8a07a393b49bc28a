// Header words and the reader test on arbitrary text: the decoded text is
// always UTF-8, gains no line break, and plain ASCII without encoded words
// comes back unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/mail/mime.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qf::fuzz::init();
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string shown = qf::decode_header_words(text);
    if (!qf::valid_utf8(shown)) std::abort();
    if (std::count(shown.begin(), shown.end(), '\n') > std::count(text.begin(), text.end(), '\n')) std::abort();
    bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii && text.find("=?") == std::string::npos && shown != text) std::abort();
    if (qf::valid_utf8(text) != (qf::text_to_utf8(text) == text)) std::abort();
    if (auto subject = qf::decoded_subject(text); subject && !qf::valid_utf8(*subject)) std::abort();
    qf::needs_mime_decoding(text);
    return 0;
}
