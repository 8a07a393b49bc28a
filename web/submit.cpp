// Bug submission and download (not written yet).
#include <cstdio>

#include "web/web.h"

namespace qf {

void submission_page() { std::printf("<p>not available yet</p>\n"); }
void send_bug_report() { std::printf("<p>not available yet</p>\n"); }
void download_file(std::string) { std::printf("<p>not available yet</p>\n"); }

}  // namespace qf
namespace qf {
const char* download_suffix() { return ".bin"; }
}  // namespace qf
