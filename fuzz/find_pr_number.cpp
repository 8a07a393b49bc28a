// find_pr_number against a plain model of the rule: the first Subject line
// (after a line feed, ended by one) on which an occurrence of the report tag
// is followed by a non-zero number decides; failing that, the first
// Subject unfolded and decoded.  The first input byte picks the
// tag, so tags that overlap themselves or the digits are covered too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/base/config.h"
#include "core/base/text.h"
#include "core/mail/mime.h"
#include "fuzz/fuzz_support.h"
#include "intake/intake.h"

namespace {

// The first occurrence of tag in line followed by a non-zero number.
long scan(const std::string& line, const std::string& tag) {
    for (size_t at = 0; at + tag.size() <= line.size(); ++at) {
        if (line.compare(at, tag.size(), tag) != 0) continue;
        long n = qf::parse_decimal(line.substr(at + tag.size()));
        if (n != 0) return n;
    }
    return 0;
}

long model(const std::string& text, const std::string& tag) {
    size_t pos = 0;
    while ((pos = text.find("\nSubject:", pos)) != std::string::npos) {
        size_t start = pos + 9;
        size_t end = text.find('\n', start);
        if (end == std::string::npos) return 0;
        if (long n = scan(text.substr(start, end - start), tag)) return n;
        pos = start;
    }
    // None on a line as written: the first Subject once more, unfolded and
    // decoded (a client's encoded or folded Subject).
    size_t first = text.find("\nSubject:");
    if (first == std::string::npos) return 0;
    auto subject = qf::decoded_subject(text.substr(first + 1));
    return subject ? scan(*subject, tag) : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qf::fuzz::init();
    if (size == 0) return 0;
    static const char* const kTags[] = {"PR#", "#", "BUG-", "1", "aa", "Subject:"};
    std::string tag = kTags[data[0] % (sizeof kTags / sizeof kTags[0])];
    qf::set_config_option("pr identifier", tag, false);
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (qf::find_pr_number(text) != model(text, tag)) std::abort();
    return 0;
}
