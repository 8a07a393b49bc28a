// Implementation of the shared test helpers.
#include "tests/support/support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/base/fatal.h"

namespace qf::test {
namespace {

[[noreturn]] void throwing_handler(const std::string& message, int) { throw FatalThrown(message); }

// In a forked child: becomes argv[0] with exactly env, or exits with 127.
[[noreturn]] void exec_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
}

}  // namespace

void install_throwing_fatal() { set_fatal_handler(throwing_handler); }

std::string fatal_message(const std::function<void()>& fn) {
    install_throwing_fatal();
    try {
        fn();
    } catch (const FatalThrown& e) {
        return e.what();
    }
    return "(no fatal)";
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qftest.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path = buf.data();
    chmod(path.c_str(), 0755);
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f << content;
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void make_dir(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
}

void walk_tree(const std::string& dir, const std::function<void(const std::string& path)>& fn) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        fn(it->path().string());
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string capture_stdout(const std::function<void()>& fn) {
    std::fflush(stdout);
    char name[] = "/tmp/qfcapture.XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    unlink(name);
    int saved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    struct Restore {
        int saved, fd;
        ~Restore() {
            std::fflush(stdout);
            dup2(saved, STDOUT_FILENO);
            close(saved);
        }
    };
    std::string out;
    {
        Restore restore{saved, fd};
        fn();
    }
    lseek(fd, 0, SEEK_SET);
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

RunResult run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      const std::string& input, const std::string& cwd) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) throw std::runtime_error("pipe failed");
    // A program may answer without reading all its input (a refused POST,
    // a refused mail): the test sees that as a short write, not a SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        std::map<std::string, std::string> with_path = env;
        with_path.emplace("PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
        exec_program(argv, with_path);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // Feed stdin and drain both outputs together so no pipe can fill up.
    RunResult r;
    size_t written = 0;
    int in_fd = in_pipe[1];
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    bool out_open = true, err_open = true;
    while (out_open || err_open || in_fd >= 0) {
        struct pollfd fds[3];
        int n = 0;
        int oi = -1, ei = -1, ii = -1;
        if (out_open) { fds[n] = {out_pipe[0], POLLIN, 0}; oi = n++; }
        if (err_open) { fds[n] = {err_pipe[0], POLLIN, 0}; ei = n++; }
        if (in_fd >= 0) { fds[n] = {in_fd, POLLOUT, 0}; ii = n++; }
        if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        char buf[65536];
        if (oi >= 0 && (fds[oi].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t k = read(out_pipe[0], buf, sizeof buf);
            if (k > 0) r.out.append(buf, static_cast<size_t>(k)); else out_open = false;
        }
        if (ei >= 0 && (fds[ei].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t k = read(err_pipe[0], buf, sizeof buf);
            if (k > 0) r.err.append(buf, static_cast<size_t>(k)); else err_open = false;
        }
        if (ii >= 0 && (fds[ii].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t k = write(in_fd, input.data() + written, input.size() - written);
            if (k > 0) written += static_cast<size_t>(k);
            if (k < 0 && errno != EAGAIN) written = input.size();
            if (written >= input.size()) { close(in_fd); in_fd = -1; }
        }
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

pid_t start_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    const std::string& input, const std::string& out, bool own_group) {
    int in[2];
    if (pipe(in) != 0) return -1;
    bool fed = write(in[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
    close(in[1]);
    if (!fed) {
        close(in[0]);
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        if (own_group) setpgid(0, 0);
        dup2(in[0], 0);
        int fd = out.empty() ? open("/dev/null", O_WRONLY) : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        exec_program(argv, env);
    }
    close(in[0]);
    // Also here, so that the group exists before the caller signals it.
    if (pid > 0 && own_group) setpgid(pid, pid);
    return pid;
}

std::string tracing_refused() {
    RunResult probe = run_program({kStrace, "-qq", "-o", "/dev/null", "/bin/true"}, {});
    return probe.status == 0 ? std::string() : "tracing is not allowed here: " + probe.err;
}

std::string signal_at(const std::string& call, const std::string& signal, int n) {
    return call + ":signal=" + signal + ":when=" + std::to_string(n);
}

std::vector<std::string> strace_command(const std::string& trace_path, const std::string& calls,
                                        const std::vector<std::string>& faults) {
    std::vector<std::string> args = {kStrace, "-qq", "-o", trace_path, "-e", "trace=" + calls};
    // The sanitizers' leak check cannot run under a tracer.
    args.insert(args.end(), {"-E", "ASAN_OPTIONS=detect_leaks=0"});
    for (const auto& fault : faults) args.insert(args.end(), {"-e", "inject=" + fault});
    return args;
}

std::string url_encode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string outside_attributes(const std::string& page) {
    std::string out;
    for (size_t i = 0; i < page.size(); ++i) {
        if (page[i] == '=' && i + 1 < page.size() && page[i + 1] == '"') {
            auto end = page.find('"', i + 2);
            if (end == std::string::npos) break;
            i = end;
            continue;
        }
        out += page[i];
    }
    return out;
}

namespace {

// The build's programs, placed where the store's owner can run them.  As
// root the tests run the programs as that owner (or the programs switch to
// it and then start their helpers), who cannot reach a build tree in a
// private checkout such as root's home directory.  So, as an installation
// would, the programs go together (the web program finds its MIME reader
// beside itself) into a directory anyone may enter, for as long as the
// test process runs.
struct ProgramCopies {
    std::string dir;
    pid_t owner = 0;

    ProgramCopies() {
        TempDir made;
        dir = made.path;
        made.path.clear();  // kept: it goes with this object
        owner = getpid();
        for (const auto& entry : std::filesystem::directory_iterator(QF_BIN_DIR)) {
            const std::string name = entry.path().filename().string();
            // Every program of the build, not the test programs.
            if (!entry.is_regular_file() || (name.size() >= 5 && name.compare(name.size() - 5, 5, "_test") == 0))
                continue;
            const std::string to = dir + "/" + name;
            // A link costs nothing where both are on one file system.
            if (link(entry.path().c_str(), to.c_str()) != 0)
                std::filesystem::copy_file(entry.path(), to, std::filesystem::copy_options::overwrite_existing);
            chmod(to.c_str(), 0755);
        }
    }
    ~ProgramCopies() {
        // A forked child that exits must not take them from its parent.
        if (getpid() != owner) return;
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

}  // namespace

std::string bin_dir() {
    if (getuid() != 0) return QF_BIN_DIR;
    static const ProgramCopies copies;
    return copies.dir;
}

namespace {
// Placed as the test program starts, before any test forks: a child that
// placed its own would leave them behind, as children end with _exit.
const std::string placed_programs = bin_dir();
}  // namespace
std::string source_dir() { return QF_SOURCE_DIR; }

}  // namespace qf::test
