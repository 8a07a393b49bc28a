// Report links for outsiders (see links.h).  The number is the caller's,
// checked before it gets here; the base URL is the operator's.
#include "core/base/links.h"

#include "core/base/config.h"

namespace qf {

namespace {
constexpr std::string_view kLinkPlaceholder = "%PRURL%";
}

std::string report_link(std::string_view number) {
    if (!has_value(cfg_public_url())) return std::string();
    std::string link = *cfg_public_url();
    link += "?report=";
    link.append(number);
    return link;
}

std::string fill_report_link(std::string text, std::string_view number) {
    const std::string link = report_link(number);
    for (size_t p = text.find(kLinkPlaceholder); p != std::string::npos; p = text.find(kLinkPlaceholder, p)) {
        text.replace(p, kLinkPlaceholder.size(), link);
        p += link.size();
    }
    return text;
}

}  // namespace qf
