// Shared test helpers: a throwing fatal handler, temporary directories,
// file helpers, standard-output capture and running a real program with a
// given environment and standard input.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qf::test {

// Thrown by the test fatal handler; what() is the exact message.
struct FatalThrown : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Installs the handler that throws FatalThrown.
void install_throwing_fatal();

// Runs fn and returns the fatal message it ended with, or "(no fatal)".
std::string fatal_message(const std::function<void()>& fn);

// A fresh directory under $TMPDIR (or /tmp), removed with its content at
// scope end.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

void write_file(const std::string& path, const std::string& content);
// The whole file, or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string& path);
void make_dir(const std::string& path);
// Calls fn with the path of every entry below dir, directories included,
// without following symbolic links.  A missing dir calls nothing.
void walk_tree(const std::string& dir, const std::function<void(const std::string& path)>& fn);
bool exists(const std::string& path);

// Runs fn with standard output redirected; returns what it printed.
std::string capture_stdout(const std::function<void()>& fn);

struct RunResult {
    int status = -1;    // exit status, or 128+signal
    std::string out;
    std::string err;
};

// Runs argv[0] (a path) with exactly the environment env (plus PATH), the
// given standard input and working directory.
RunResult run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      const std::string& input = "", const std::string& cwd = "");

// Starts argv[0] (a path) with exactly the environment env without waiting
// for it: input waits in a pipe (small enough never to block the writer),
// standard output and error go to the file out ("" for /dev/null), and with
// own_group it leads a process group of its own (so that a signal to the
// group reaches a tracer and what it traces).  -1 when it cannot be started.
pid_t start_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    const std::string& input, const std::string& out = "", bool own_group = false);

// The tracer of the fault-injection tests.
constexpr const char* kStrace = "/usr/bin/strace";

// Why strace cannot trace a program here ("" when it can): a container
// that allows no tracing.
std::string tracing_refused();

// The no-replace rename refused, as FUSE file systems and the Linux NFS
// client refuse it: every rename that must not replace goes by link and
// unlink.  A fault for strace_command.
constexpr const char* kNoReplaceRenameRefused = "renameat2:error=EINVAL";

// The fault for strace_command that delivers signal on entry to the n-th
// call of call (KILL ends the program before the call does anything).
std::string signal_at(const std::string& call, const std::string& signal, int n);

// The command that runs a program (appended by the caller) under strace:
// the calls named in calls (a trace= list) written to trace_path, and each
// of faults (strace's inject= rules) injected.
std::vector<std::string> strace_command(const std::string& trace_path, const std::string& calls,
                                        const std::vector<std::string>& faults);

// Every byte but letters and digits as "%XX": a value for a query string or
// a form body that reaches the program exactly as given.
std::string url_encode(const std::string& text);

// The page with every double-quoted attribute value removed: what remains is
// markup and body text, where no store or request text may open a tag.
std::string outside_attributes(const std::string& page);

// Directory of the built programs (build/bin) and of the source tree.
std::string bin_dir();
std::string source_dir();

}  // namespace qf::test
