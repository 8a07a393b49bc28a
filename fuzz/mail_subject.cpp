// mail_subject on arbitrary mail text: present exactly when a line feed is
// followed by "Subject:", a single line of the text, trimmed of spaces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "intake/intake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qf::fuzz::init();
    std::string text(reinterpret_cast<const char*>(data), size);
    auto subject = qf::mail_subject(text);
    if (subject.has_value() != (text.find("\nSubject:") != std::string::npos)) std::abort();
    if (!subject) return 0;
    if (subject->find('\n') != std::string::npos) std::abort();
    if (!subject->empty() && (subject->front() == ' ' || subject->back() == ' ')) std::abort();
    if (text.find(*subject) == std::string::npos) std::abort();
    return 0;
}
