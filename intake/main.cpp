// fenpost: files one incoming mail (standard input) into the store and
// answers the mail system with its exit status.
//   fenpost CONFIG [DIRECTORY] [--recipient ADDRESS]
//   fenpost --rebuild-message-ids CONFIG
// The recipient is the envelope's (see envelope_recipients); the second
// form rebuilds the Message-ID map from the stored mail.
// 0: filed (or filed before); 1: refused for good, the message is on
// standard error; 75: a temporary failure or a fault the operator can
// repair (configuration, store), nothing filed or sent, the mail system
// keeps the mail and retries.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/config.h"
#include "core/base/fatal.h"
#include "core/mail/message_ids.h"
#include "core/store/lock.h"
#include "core/store/store.h"
#include "intake/intake.h"

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The message goes to the mail system's log; the status says what became
// of the mail (see fatal_exit_status).  The lock is released: what a run
// leaves behind on any path is consistent, and a stale lock only delays
// the next mail.
[[noreturn]] void intake_fatal(const std::string& message, int) {
    std::fputs(message.c_str(), stderr);
    // Nothing filed: nothing is owed either.
    if (qf::fatal_exit_status == qf::kExitTempFail && qf::lock_depth() > 0) qf::forget_queued_pass_on();
    qf::discard_private_copy();
    qf::unlock_store();
    std::exit(qf::fatal_exit_status);
}

// The operator's command: the map rebuilt under the lock.
int rebuild_map() {
    qf::lock_store();
    long count = qf::rebuild_message_ids();
    qf::unlock_store();
    if (count < 0) {
        std::fprintf(stderr, "Can't write %s : %s\n", qf::kMessageIdDirectory, std::strerror(errno));
        return 1;
    }
    std::printf("%ld message ids\n", count);
    return 0;
}

int run(int argc, char** argv) {
    // Until the mail is filed every failure is temporary (75): the mail
    // system keeps the mail while the operator repairs what is wrong.
    qf::fatal_exit_status = qf::kExitTempFail;
    // 1. Options (anywhere), and the configuration name, which is required.
    const char* recipient = nullptr;
    bool rebuild = false;
    std::vector<char*> args = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--recipient" && i + 1 < argc) {
            recipient = argv[++i];
        } else if (arg.compare(0, 12, "--recipient=") == 0) {
            recipient = argv[i] + 12;
        } else if (arg == "--rebuild-message-ids") {
            rebuild = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    argc = static_cast<int>(args.size());
    argv = args.data();
    if (argc < 2) {
        std::fputs("You must specify a configuration to use\n", stderr);
        return qf::kExitTempFail;
    }
    // 2. The configuration; any fault in it ends the run with its message.
    qf::load_config(argv[1]);
    // 3. Everything happens in the base directory.
    const std::string base = qf::base_path();
    if (::chdir(base.c_str()) != 0) {
        std::fprintf(stderr, "Failed to chdir to %s : %s\n", base.c_str(), std::strerror(errno));
        return qf::kExitTempFail;
    }
    if (rebuild) return rebuild_map();
    // 4. Where a new message goes.
    const std::string directory = argc > 2 ? argv[2] : qf::or_empty(qf::cfg_incoming());
    // 5. Files readable by the web program.
    ::umask(022);
    // 6. The whole mail, on disk, before the store is touched: a slow
    //    sender holds nobody up.
    qf::IncomingMail mail = qf::read_mail();
    mail.recipients = qf::envelope_recipients(recipient);
    // 7. Mail that can never be filed.
    if (int refused = qf::refuse_mail(mail)) return refused;
    // 8. One filing at a time in the store; a lock we cannot have is temporary.
    auto asked = Clock::now();
    qf::lock_store();
    auto locked = Clock::now();
    qf::FiledMail filed = qf::file_mail(mail, directory);
    // 9. Let the next mail in before anything is sent.
    qf::unlock_store();
    // For the benchmark: how long this run waited for the lock and held it.
    if (const char* timing = ::secure_getenv("QUILLFEN_INTAKE_TIMING"); timing && *timing)
        std::fprintf(stderr, "fenpost timing: lock wait %.3f ms, held %.3f ms\n", milliseconds(locked - asked),
                     milliseconds(Clock::now() - locked));
    // 10. Delivered again: the first copy stands, and what its run owed is
    //     in the outbox (sent below if that run died before sending it).
    if (filed.duplicate) std::fprintf(stderr, "duplicate of %s\n", filed.target.c_str());
    // 11. Forwards, the automatic reply and notifications, and what killed
    //     or stalled runs left, within one deadline.
    qf::pass_on_mail();
    // 12. The answer to the mail system.
    return qf::kExitFiled;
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
