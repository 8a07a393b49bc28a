// fenpost: files one incoming mail (standard input) into the store.
//   fenpost CONFIG [DIRECTORY]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/config.h"
#include "core/fatal.h"

namespace {

[[noreturn]] void intake_fatal(const std::string& message, int) {
    std::fputs(message.c_str(), stderr);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    qf::set_fatal_handler(intake_fatal);
    if (argc < 2) qf::fatal_error("usage: fenpost config [directory]\n");
    qf::load_config(argv[1]);
    return 0;
}
