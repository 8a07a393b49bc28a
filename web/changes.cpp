// Message and directory changes (not written yet).
#include <cstdio>

#include "web/web.h"

namespace qf {

void do_msg_changes() { std::printf("<p>not available yet</p>\n"); }
void do_dir_changes() { std::printf("<p>not available yet</p>\n"); }

}  // namespace qf
