// Implementation of the intake test helpers.
#include "tests/intake/intake_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <regex>
#include <stdexcept>

namespace qf::test {

std::string make_mail(const std::string& from, const std::string& subject, const std::string& body,
                      const std::string& extra_headers) {
    // "To:" does not follow "From:" here, so a mail quoted whole in a
    // notification is not taken for a mail of its own in the mailbox.
    return "From: Some One <" + from + ">\n" + extra_headers + "Subject: " + subject +
           "\nTo: tracker@example.org\nDate: Mon, 1 Jan 2024 10:00:00 +0000\n\n" + body;
}

std::vector<SentMail> sent_mails(const Tracker& tracker) {
    // A missing mailbox reads as an empty string, which yields no mails.
    std::string box = read_file(tracker.root / "mailbox").value_or("");
    // A mail starts with a "From: " line directly followed by a "To: " line.
    std::vector<size_t> starts;
    // Walks the mailbox one line start at a time, so a "From: " in the middle of a line never
    // starts a mail.
    for (size_t p = 0; p < box.size();) {
        if (box.compare(p, 6, "From: ") == 0) {
            size_t eol = box.find('\n', p);
            if (eol != std::string::npos && box.compare(eol + 1, 4, "To: ") == 0) starts.push_back(p);
        }
        size_t next = box.find('\n', p);
        if (next == std::string::npos) break;
        p = next + 1;
    }
    std::vector<SentMail> mails;
    for (size_t i = 0; i < starts.size(); ++i) {
        // Each mail runs up to the next start, or to the end of the mailbox for the last one.
        size_t end = i + 1 < starts.size() ? starts[i + 1] : box.size();
        std::string text = box.substr(starts[i], end - starts[i]);
        size_t blank = text.find("\n\n");
        SentMail m;
        // The header block keeps the newline that ends its last line, so header_of finds every
        // header line terminated; with no blank line, the whole text is headers and the body is
        // empty.
        m.headers = blank == std::string::npos ? text : text.substr(0, blank + 1);
        m.body = blank == std::string::npos ? "" : text.substr(blank + 2);
        mails.push_back(m);
    }
    return mails;
}

// Matching is exact and case-sensitive at the start of a line, and continuation lines are not
// joined; with "Subject: Crash 4\n" and name "Subject", the value is "Crash 4".
std::optional<std::string> header_of(const SentMail& mail, const std::string& name) {
    std::string key = name + ": ";
    for (size_t p = 0; p < mail.headers.size();) {
        size_t eol = mail.headers.find('\n', p);
        // Lets a last line with no newline still be matched.
        if (eol == std::string::npos) eol = mail.headers.size();
        if (mail.headers.compare(p, key.size(), key) == 0) return mail.headers.substr(p + key.size(), eol - p - key.size());
        p = eol + 1;
    }
    return std::nullopt;
}

// A mail without a Subject never matches; the pointer stays valid only while mails is unchanged
// and alive.
const SentMail* find_sent(const std::vector<SentMail>& mails, const std::string& subject) {
    for (const auto& m : mails)
        if (header_of(m, "Subject") == subject) return &m;
    return nullptr;
}

pid_t spawn_fenpost(const Tracker& tracker, const Spawn& how) {
    // Both arrays are built before fork, so the child only hands already prepared pointers to
    // execve.
    std::vector<std::string> argv = {bin_dir() + "/fenpost", "tracker.cfg"};
    argv.insert(argv.end(), how.args.begin(), how.args.end());
    // The child's environment is only these entries plus how.env; nothing is inherited from the
    // test process.
    std::vector<std::string> envs = {"QUILLFEN_CONFIG_DIR=" + tracker.config_dir,
                                     "PATH=/usr/local/bin:/usr/bin:/bin"};
    for (const auto& [k, v] : how.env) envs.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int in = open(how.stdin_path.c_str(), O_RDONLY);
        int err = open(how.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        int null = open("/dev/null", O_WRONLY);
        // Exit status 126 tells a failed redirection or identity change apart from 127, a failed
        // execve.
        if (in < 0 || err < 0 || null < 0) _exit(126);
        dup2(in, 0);
        dup2(null, 1);
        dup2(err, 2);
        // The group is changed before the user, because once the uid is no longer root, setgid is
        // refused.
        if (how.as_store_owner && getuid() == 0) {
            if (setgid(static_cast<gid_t>(tracker.owner_gid)) != 0 || setuid(static_cast<uid_t>(tracker.owner_uid)) != 0)
                _exit(126);
        }
        // An ignored SIGPIPE would survive execve, so the default is restored first.
        signal(SIGPIPE, SIG_DFL);
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    return pid;
}

int wait_status(pid_t pid) {
    int status = 0;
    // Retries when a signal interrupts the wait; any other error gives -1.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    // A run killed by SIGKILL (signal 9) reports 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Spawn is taken by value, so replacing stderr_path leaves the caller's copy alone; the file name
// carries the test process's pid.
RunResult run_fenpost(const Tracker& tracker, Spawn how) {
    std::string err_path = tracker.root / ("stderr." + std::to_string(getpid()));
    how.stderr_path = err_path;
    RunResult r;
    r.status = wait_status(spawn_fenpost(tracker, how));
    r.err = read_file(err_path).value_or("");
    unlink(err_path.c_str());
    return r;
}

std::vector<std::string> stored_messages(const Tracker& tracker) {
    // regex_match must cover the whole name: "17" and "17.followup.3" match, but "17.reply" and
    // "x17" do not.
    static const std::regex kMessage("[0-9]+(\\.(reply|followup)\\.[0-9]+)?");
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(tracker.base, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // An error stops the walk and keeps what was found so far; a missing store gives an empty
        // list.
        if (ec) break;
        if (it->is_regular_file() && std::regex_match(it->path().filename().string(), kMessage))
            found.push_back(std::filesystem::relative(it->path(), tracker.base).string());
    }
    // The sort is by text, so "10" comes before "9".
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace qf::test
