// Links that lead outsiders to a report: built from the option "public url"
// (the program as guests reach it) and carrying only the report's number, so
// they stay valid when the report moves between directories.  The web
// program answers them by finding the report wherever it is.
#pragma once

#include <string>
#include <string_view>

namespace qf {

// "<public url>?report=<number>", or "" when "public url" is not set.
std::string report_link(std::string_view number);

// text with every "%PRURL%" replaced by report_link(number); where there is
// no public URL the placeholder is dropped.
std::string fill_report_link(std::string text, std::string_view number);

}  // namespace qf
