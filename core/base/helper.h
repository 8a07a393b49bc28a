// Helper programs: the programs a static program runs beside itself for
// work that needs a shared library (reading MIME with GMime, the full-text
// index).  A helper gets an empty environment, bounded processor time and
// memory, and no core file, so that hostile input can neither steer it nor
// hold a request; the only arguments are the caller's fixed words.  Either
// one run per question (start_helper), or a helper that serves a whole
// request's questions, each framed as "<length>\n<bytes>" both ways, and is
// started afresh after it failed (HelperServer).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/handles.h"

namespace qf {

struct HelperLimits {
    long cpu_seconds = 10;     // processor time; the helper is killed past it
    size_t memory_bytes = 0;   // address space; 0 for no limit
};

struct HelperProcess {
    pid_t pid = -1;
    UniqueFd to_child;    // its standard input, when the caller feeds it
    UniqueFd from_child;  // its standard output
};

// Starts program with args.  Its standard input is input_fd, read from its
// start, or a pipe returned in to_child when input_fd is -1.  nullopt when
// it cannot be started (missing, not executable for this user, refused by
// the system); then why, when given, holds one line saying so.
std::optional<HelperProcess> start_helper(const std::string& program, const std::vector<std::string>& args,
                                          int input_fd, const HelperLimits& limits, std::string* why = nullptr);

// Waits for the helper; its exit status, or -1 when it did not exit (a
// signal, a limit).
int wait_helper(pid_t pid);

// The program beside the running one with the given name; empty when the
// running program cannot be found.  Call it before changing root.
std::string program_beside_self(const std::string& name);

// A helper that serves framed questions until its input ends.
struct HelperServer {
    std::string program;
    std::vector<std::string> args;
    HelperLimits limits;
    HelperProcess process;
    bool running = false;
    // Why the last question got no answer: the helper could not be started,
    // or it failed on the question.  Empty after an answer.
    std::string problem;
    bool could_not_start = false;

    HelperServer() = default;
    HelperServer(const HelperServer&) = delete;
    HelperServer& operator=(const HelperServer&) = delete;
    ~HelperServer();
};

// The helper's answer to request; the helper is started at the first
// question.  nullopt when it cannot be started, or it failed or answered out
// of form: it is then stopped, and the next question starts a new one.  An
// answer may be at most max_answer bytes.
std::optional<std::string> ask_helper(HelperServer& server, std::string_view request,
                                      size_t max_answer = size_t{1} << 31);

// Ends the helper (end of its input) and reaps it.
void stop_helper(HelperServer& server);

}  // namespace qf
