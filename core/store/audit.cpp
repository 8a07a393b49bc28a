#include "core/store/audit.h"

#include <ctime>

#include "core/base/text.h"

namespace qf {

std::string audit_line(std::string_view user, std::string event) {
    char date[100] = "";
    time_t now = std::time(nullptr);
    struct tm local;
    // The locale's own date and time is the trail's format, year as it gives it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-y2k"
    if (!localtime_r(&now, &local) || std::strftime(date, sizeof date, "%c", &local) == 0) date[0] = '\0';
#pragma GCC diagnostic pop
    for (char& c : event)
        if (c == '\n' || c == '\r') c = ' ';
    return format_text("%s\t%.*s\t%s\n", date, static_cast<int>(user.size()), user.data(), event.c_str());
}

}  // namespace qf
