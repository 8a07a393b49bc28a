// fenpost: files one incoming mail (standard input) into the store and
// answers the mail system with its exit status.
//   fenpost CONFIG [DIRECTORY]
// 0: filed; 1: refused or misconfigured (the message is on standard error);
// 75: a temporary failure, nothing filed or sent, the mail system retries.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/config.h"
#include "core/fatal.h"
#include "core/lock.h"
#include "core/store.h"
#include "intake/intake.h"

namespace {

// The message goes to the mail system's log; the status says what became
// of the mail (see fatal_exit_status).  The lock is released: what a run
// leaves behind on any path is consistent, and a stale lock only delays
// the next mail.
[[noreturn]] void intake_fatal(const std::string& message, int) {
    std::fputs(message.c_str(), stderr);
    qf::unlock_store();
    std::exit(qf::fatal_exit_status);
}

int run(int argc, char** argv) {
    // 1. The configuration name is required.
    if (argc < 2) {
        std::fputs("You must specify a configuration to use\n", stderr);
        return qf::kExitRefused;
    }
    // 2. The configuration; any fault in it ends the run with its message.
    qf::load_config(argv[1]);
    // 3. Everything happens in the base directory.
    const std::string base = qf::base_path();
    if (::chdir(base.c_str()) != 0) {
        std::fprintf(stderr, "Failed to chdir to %s : %s\n", base.c_str(), std::strerror(errno));
        return qf::kExitRefused;
    }
    // 4. Where a new message goes.
    const std::string directory = argc > 2 ? argv[2] : qf::or_empty(qf::cfg_incoming());
    // 5. Files readable by the web program.
    ::umask(022);
    // 6. One mail at a time in the store; a lock we cannot have is temporary.
    qf::fatal_exit_status = qf::kExitTempFail;
    qf::lock_store();
    qf::fatal_exit_status = qf::kExitRefused;
    // 7. File the mail and pass it on.
    int status = qf::file_mail(directory);
    // 8. Let the next mail in.
    qf::unlock_store();
    // 9. The answer to the mail system.
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    qf::set_fatal_handler(intake_fatal);
    // A mailer that quits early must not kill the run after the mail is
    // filed; the write then just fails.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        qf::fatal_error("out of memory");
    }
}
