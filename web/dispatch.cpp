// placeholder: being written
#include "web/web.h"
namespace qf {
int run_request(int, char**) { return 0; }
}  // namespace qf
