// Users, login, preferences page and main page (not written yet).
#include <cstdio>

#include "web/web.h"

namespace qf {

void load_users() {}
void save_preferences() {}
void preferences_page() { std::printf("<p>not available yet</p>\n"); }
void login_page() { std::printf("<p>not available yet</p>\n"); }
void main_page() { std::printf("<p>not available yet</p>\n"); }

}  // namespace qf
