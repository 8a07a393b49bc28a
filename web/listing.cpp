// Directory listing and message selection (not written yet).
#include <cstdio>

#include "web/web.h"

namespace qf {

void directory_page() { std::printf("<p>not available yet</p>\n"); }
void print_filter_form() { std::printf("<p>not available yet</p>\n"); }

}  // namespace qf
namespace qf {
int count_matching_messages() { return 0; }
bool message_selected(const std::string&, MessageInfo&) { return false; }
bool message_matches(const std::string&) { return false; }
bool file_matches(const std::string&) { return false; }
bool regex_matches(const std::string&, const std::string&) { return false; }
bool search_program_matches(const std::string&, const std::string&) { return false; }
time_t notes_mtime(const std::string&) { return 0; }
void free_info(MessageInfo& info) { info = MessageInfo{}; }
void print_page_links(int) {}
}  // namespace qf
