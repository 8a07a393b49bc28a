// A whole filing of an arbitrary mail: the real fenpost of this build runs
// once per input on a fresh scratch store (three messages, a reply, an
// automatic reply text, subscribers, forwarding lists) with every outgoing
// mail sent to a sink.  It must answer 0, 1 or 75; a filed mail lies in the
// store exactly once and whole; a refused or deferred one is not filed; no
// lock, counter or temporary file is left half done.  Sanitizer reports of
// the child end the run with their own exit status and are shown.  The
// intake's parsers also run in process, only so that the fuzzer's coverage
// sees what the child will make of the mail and steers toward new paths.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/config.h"
#include "fuzz/fuzz_support.h"
#include "intake/intake.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSanitizerStatus = 86;

std::string scratch_root;

void remove_scratch() {
    std::error_code ec;
    if (!scratch_root.empty()) fs::remove_all(scratch_root, ec);
}

void write(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f) std::abort();
}

std::string read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The seeded store: relative path -> content.
const std::map<std::string, std::string>& seed() {
    static const std::map<std::string, std::string> files = {
        {"incoming/1", "From: ann@example.org\nSubject: crash on start\n\nIt crashes.\n"},
        {"incoming/1.reply.1", "From: Bob <tracker@example.org>\nSubject: Re: crash on start (PR#1)\n\nFixed?\n"},
        {"incoming/1.notify", "watcher@example.org"},
        {"incoming/2", "From: cy@example.org\nSubject: PRIVATE: keys\n\nsecret\n"},
        {"incoming/.notify", "sub@example.org, other@example.org"},
        {"done/3", "From: dee@example.org\nSubject: old one\n\nold\n"},
        {".nextid", "4"},
        {"autoreply.txt", "Your report is %PRNUM% - thanks\n"},
    };
    return files;
}

void make_store(const std::string& run) {
    fs::create_directories(run + "/etc");
    fs::create_directories(run + "/store/incoming");
    fs::create_directories(run + "/store/done");
    for (const auto& [rel, text] : seed()) write(run + "/store/" + rel, text);
    std::string ids = std::to_string(getuid());
    std::string gids = std::to_string(getgid());
    write(run + "/etc/tracker.cfg",
          "from address = tracker@example.org\n"
          "base directory = " + run + "/store\n"
          "uid = " + ids + "\ngid = " + gids + "\nguest uid = " + ids + "\nguest gid = " + gids + "\n"
          "mailer = cat > /dev/null\n"
          "reply strings = tracker staff\n"
          "forward all = list@example.org\n"
          "forward public = public@example.org\n");
}

// Runs fenpost with the mail on standard input; returns its exit status
// (128 + signal when killed).
int run_fenpost(const std::string& run, const std::string& mail_path) {
    std::vector<std::string> env = {
        "QUILLFEN_CONFIG_DIR=" + run + "/etc",
        "PATH=/usr/bin:/bin",
        "QUILLFEN_LOCK_TIMEOUT=5",
        "ASAN_OPTIONS=abort_on_error=0:detect_leaks=1:exitcode=" + std::to_string(kSanitizerStatus),
        "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=" + std::to_string(kSanitizerStatus),
        "LSAN_OPTIONS=exitcode=" + std::to_string(kSanitizerStatus),
    };
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = QF_FENPOST_BIN;
    std::string config = "tracker.cfg";
    char* argv[] = {bin.data(), config.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, mail_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string err = run + "/stderr";
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    int rc = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        std::fprintf(stderr, "cannot start %s\n", bin.c_str());
        std::abort();
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

[[noreturn]] void finding(const std::string& run, const std::string& what) {
    std::fprintf(stderr, "fenpost_filing: %s\n--- fenpost's standard error:\n%s\n", what.c_str(),
                 read(run + "/stderr").c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qf::fuzz::init();
    qf::set_config_option("pr identifier", "PR#", false);
    qf::set_config_option("reply strings", "tracker staff", false);
    char dir[] = "/tmp/qffuzz-fenpost.XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    scratch_root = dir;
    std::atexit(remove_scratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string mail(reinterpret_cast<const char*>(data), size);
    try {
        (void)qf::find_pr_number(mail);
        (void)qf::mail_subject(mail);
        (void)qf::mail_sender(mail);
        (void)qf::is_automatic_mail(mail);
    } catch (const qf::fuzz::Fatal&) {
    }
    const std::string run = scratch_root + "/run";
    std::error_code ec;
    fs::remove_all(run, ec);
    make_store(run);
    const std::string mail_path = run + "/mail";
    write(mail_path, mail);

    int status = run_fenpost(run, mail_path);
    if (status != 0 && status != 1 && status != 75)
        finding(run, "exit status " + std::to_string(status));

    // What the run left in the store beyond the seeded files.
    const std::string store = run + "/store";
    int filed = 0;
    for (auto it = fs::recursive_directory_iterator(store); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_regular_file()) continue;
        std::string rel = it->path().string().substr(store.size() + 1);
        std::string name = it->path().filename().string();
        std::string text = read(it->path().string());
        if (name == ".lock" || name == ".nextid.new" || name.find(".tmp") != std::string::npos)
            finding(run, "left behind: " + rel);
        if (rel == ".newmsg") {
            if (status == 0) finding(run, ".newmsg left after filing");
            if (text != mail) finding(run, ".newmsg holds part of the mail");
            continue;
        }
        if (rel == ".lock.break") continue;
        // The redelivery journal, the reply breaker and audit trails are
        // the intake's own records, not mail.
        if (rel == ".journal" || rel == ".autoreplies" ||
            (name.size() > 6 && name.compare(name.size() - 6, 6, ".audit") == 0))
            continue;
        auto s = seed().find(rel);
        if (s != seed().end()) {
            if (rel == ".nextid") {
                if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
                    finding(run, "counter is not a number: " + text);
            } else if (s->second != text) {
                finding(run, "seeded file changed: " + rel);
            }
            continue;
        }
        if (text != mail) finding(run, "partial or foreign file: " + rel);
        ++filed;
    }
    if (status == 0 && filed != 1) finding(run, "filed " + std::to_string(filed) + " times");
    if (status != 0 && filed != 0) finding(run, "filed although refused");
    return 0;
}
