// Message view and side views (not written yet).
#include <cstdio>

#include "web/web.h"

namespace qf {

void view_message(const std::string&) { std::printf("<p>not available yet</p>\n"); }
void print_download_links(const std::string&) { std::printf("<p>not available yet</p>\n"); }
void view_audit() { std::printf("<p>not available yet</p>\n"); }
void view_autopatch() { std::printf("<p>not available yet</p>\n"); }
void file_decodeview() { std::printf("<p>not available yet</p>\n"); }
void view_system_audit() { std::printf("<p>not available yet</p>\n"); }
void find_id() { std::printf("<p>not available yet</p>\n"); }

}  // namespace qf
namespace qf {
std::string sources_path() { return std::string(); }
}  // namespace qf
