// Helper programs: fork and exec, no shell.  A helper's output is outside
// text to its caller as far as its form goes: lengths are checked before
// anything is read, and a helper that breaks the form is stopped.
#include "core/base/helper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "core/store/durable.h"

namespace qf {
namespace {

// A helper that dies early must not take its caller down with SIGPIPE.
bool write_to_helper(int fd, std::string_view data) {
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    bool ok = write_all(fd, data);
    ::sigaction(SIGPIPE, &old, nullptr);
    return ok;
}

bool read_exactly(int fd, std::string& out, size_t n) {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, &out[got], n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// The decimal length line of a frame; false at an early end or when it is
// not one.
bool read_length_line(int fd, size_t& length) {
    std::string line;
    for (;;) {
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (c == '\n') break;
        if (c < '0' || c > '9' || line.size() >= 18) return false;
        line += c;
    }
    if (line.empty()) return false;
    length = 0;
    for (char c : line) length = length * 10 + static_cast<size_t>(c - '0');
    return true;
}

}  // namespace

std::optional<HelperProcess> start_helper(const std::string& program, const std::vector<std::string>& args,
                                          int input_fd, const HelperLimits& limits, std::string* why) {
    auto refuse = [&](const std::string& reason) -> std::optional<HelperProcess> {
        if (why) *why = program + ": " + reason;
        return std::nullopt;
    };
    // A missing helper costs one check, not a process per question.
    if (program.empty()) return refuse("not found");
    if (::access(program.c_str(), X_OK) != 0) return refuse(std::strerror(errno));
    int in[2] = {-1, -1}, out[2], exec_report[2];
    if (input_fd < 0 && ::pipe2(in, O_CLOEXEC) != 0) return refuse(std::strerror(errno));
    UniqueFd in_read(in[0]), in_write(in[1]);
    // A big question goes through in fewer turns of both processes; where
    // the system allows less, the pipe keeps its size.
    if (in_write) ::fcntl(in_write.fd, F_SETPIPE_SZ, 1 << 20);
    if (::pipe2(out, O_CLOEXEC) != 0) return refuse(std::strerror(errno));
    UniqueFd out_read(out[0]), out_write(out[1]);
    // Closed by a successful exec; otherwise the child writes its errno.
    if (::pipe2(exec_report, O_CLOEXEC) != 0) return refuse(std::strerror(errno));
    UniqueFd report_read(exec_report[0]), report_write(exec_report[1]);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) return refuse(std::strerror(errno));
    if (pid == 0) {
        int source = input_fd >= 0 ? input_fd : in_read.fd;
        if (::dup2(source, 0) < 0 || ::dup2(out_write.fd, 1) < 0) ::_exit(127);
        if (input_fd >= 0) ::lseek(0, 0, SEEK_SET);
        // Hostile input may find a slow or greedy path in a library: the
        // helper gets a bounded share of the processor and of memory, and no
        // core file.  A helper that dies of it is a failed one.
        struct rlimit cpu = {static_cast<rlim_t>(limits.cpu_seconds), static_cast<rlim_t>(limits.cpu_seconds + 1)};
        struct rlimit no_core = {0, 0};
        ::setrlimit(RLIMIT_CPU, &cpu);
        ::setrlimit(RLIMIT_CORE, &no_core);
        if (limits.memory_bytes != 0) {
            struct rlimit memory = {limits.memory_bytes, limits.memory_bytes};
            ::setrlimit(RLIMIT_AS, &memory);
        }
        // An empty environment: a helper needs none, and refuses to run
        // where it finds a CGI request's variables.
        char* no_environment[] = {nullptr};
        ::execve(program.c_str(), argv.data(), no_environment);
        int error = errno;
        ssize_t ignored = ::write(report_write.fd, &error, sizeof error);
        (void)ignored;
        ::_exit(127);
    }
    report_write.reset();
    int error = 0;
    ssize_t n;
    while ((n = ::read(report_read.fd, &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof error)) {
        wait_helper(pid);
        return refuse(std::strerror(error));
    }
    HelperProcess p;
    p.pid = pid;
    p.to_child = std::move(in_write);
    p.from_child = std::move(out_read);
    return p;
}

int wait_helper(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string program_beside_self(const std::string& name) {
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return std::string();
    std::string exe(self, static_cast<size_t>(n));
    size_t slash = exe.rfind('/');
    if (slash == std::string::npos) return std::string();
    return exe.substr(0, slash + 1) + name;
}

HelperServer::~HelperServer() { stop_helper(*this); }

void stop_helper(HelperServer& server) {
    if (!server.running) return;
    server.process.to_child.reset();  // end of input: the helper exits
    server.process.from_child.reset();
    wait_helper(server.process.pid);
    server.running = false;
}

std::optional<std::string> ask_helper(HelperServer& server, std::string_view request, size_t max_answer) {
    server.could_not_start = false;
    if (!server.running) {
        auto process = start_helper(server.program, server.args, -1, server.limits, &server.problem);
        if (!process) {
            server.could_not_start = true;
            return std::nullopt;
        }
        server.process = std::move(*process);
        server.running = true;
    }
    int to = server.process.to_child.fd, from = server.process.from_child.fd;
    std::string frame = std::to_string(request.size()) + "\n";
    size_t length = 0;
    std::string answer;
    bool ok = write_to_helper(to, frame) && write_to_helper(to, request) && read_length_line(from, length) &&
              length <= max_answer && read_exactly(from, answer, length);
    if (!ok) {
        stop_helper(server);
        server.problem = server.program + ": failed";
        return std::nullopt;
    }
    server.problem.clear();
    return answer;
}

}  // namespace qf
