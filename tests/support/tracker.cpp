// Implementation of the whole-tracker test fixture.
#include "tests/support/tracker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace qf::test {

Tracker::Tracker(const std::vector<std::string>& extra_lines) {
    // root's operator/ joins its path and the name with "/".
    config_dir = root / "etc";
    base = root / "store";
    make_dir(config_dir);
    make_dir(base + "/incoming");
    // Only root can hand files to another user, so a root run uses 65534 and makes the programs
    // really switch identity.
    bool as_root = getuid() == 0;
    owner_uid = as_root ? 65534 : static_cast<int>(getuid());
    owner_gid = as_root ? 65534 : static_cast<int>(getgid());
    // The mailer appends every sent mail to root/mailbox, so tests read outgoing mail from that
    // file.
    config_lines = {
        "from address = tracker@example.org",
        "base directory = " + base,
        "uid = " + std::to_string(owner_uid),
        "gid = " + std::to_string(owner_gid),
        "guest uid = " + std::to_string(owner_uid),
        "guest gid = " + std::to_string(owner_gid),
        "mailer = cat >> " + (root / "mailbox"),
    };
    // Extra lines come after the mandatory ones.
    for (const auto& l : extra_lines) config_lines.push_back(l);
    write_config();
    fix_ownership();
}

// Both files get the same text. The web program reads "quillfen", and fenpost is given
// "tracker.cfg" as its argument.
void Tracker::write_config() {
    std::string text;
    for (const auto& l : config_lines) text += l + "\n";
    write_file(config_dir + "/quillfen", text);
    write_file(config_dir + "/tracker.cfg", text);
}

// Each call rewrites both files in full.
void Tracker::add_config(const std::string& line) {
    config_lines.push_back(line);
    write_config();
}

// Missing parent directories are created first. Ownership is fixed afterwards, so the new file and
// its directories go to the store's owner.
void Tracker::put(const std::string& relpath, const std::string& content) {
    std::filesystem::path p = base + "/" + relpath;
    make_dir(p.parent_path().string());
    write_file(p.string(), content);
    fix_ownership();
}

// A missing file and an empty file both give "".
std::string Tracker::get(const std::string& relpath) const {
    auto s = read_file(base + "/" + relpath);
    return s ? *s : std::string();
}

bool Tracker::has(const std::string& relpath) const { return exists(base + "/" + relpath); }

void Tracker::mkdir(const std::string& relpath) {
    make_dir(base + "/" + relpath);
    fix_ownership();
}

void Tracker::fix_ownership() const {
    if (getuid() != 0) return;
    std::error_code ec;
    // If the store's own directory cannot be handed over, nothing below it is tried. lchown
    // changes symbolic links themselves, not their targets.
    if (lchown(base.c_str(), static_cast<uid_t>(owner_uid), static_cast<gid_t>(owner_gid)) != 0) return;
    for (auto it = std::filesystem::recursive_directory_iterator(base, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // An error while walking ends the walk, but a failed lchown on one entry is ignored and
        // the walk goes on.
        if (ec) break;
        if (lchown(it->path().c_str(), static_cast<uid_t>(owner_uid), static_cast<gid_t>(owner_gid)) != 0) {
        }
    }
    // The mailbox the default mailer appends to must be writable after the switch.
    std::string mailbox = root / "mailbox";
    // The mailbox is created empty, so it exists and can be handed to the owner before a mailer
    // running as that owner appends to it.
    if (!exists(mailbox)) write_file(mailbox, "");
    if (lchown(mailbox.c_str(), static_cast<uid_t>(owner_uid), static_cast<gid_t>(owner_gid)) != 0) {
    }
}

// Ownership is fixed before every run because the test may have written store files directly.
RunResult Tracker::web(const CgiRequest& r) {
    fix_ownership();
    std::map<std::string, std::string> env = {
        {"QUILLFEN_CONFIG_DIR", config_dir},
        {"SCRIPT_NAME", "/cgi-bin/quillfen"},
        {"REMOTE_ADDR", "127.0.0.1"},
        {"REMOTE_HOST", "localhost"},
        {"GATEWAY_INTERFACE", "CGI/1.1"},
    };
    if (!r.query.empty()) env["QUERY_STRING"] = r.query;
    if (!r.path_info.empty()) env["PATH_INFO"] = r.path_info;
    // AUTH_TYPE marks a signed-in request, and a guest request carries none.
    if (!r.guest) env["AUTH_TYPE"] = "Basic";
    if (!r.remote_user.empty()) env["REMOTE_USER"] = r.remote_user;
    // A non-empty body means POST, with its byte count as CONTENT_LENGTH. An empty body means GET
    // with no input.
    if (!r.body.empty()) {
        env["REQUEST_METHOD"] = "POST";
        env["CONTENT_LENGTH"] = std::to_string(r.body.size());
    } else {
        env["REQUEST_METHOD"] = "GET";
    }
    // extra_env is applied last, so it can override any variable above, including REQUEST_METHOD.
    for (const auto& [k, v] : r.extra_env) env[k] = v;
    return run_program({web_program.empty() ? bin_dir() + "/quillfen" : web_program}, env, r.body);
}

RunResult Tracker::fenpost(const std::string& mail, const std::string& directory,
                           const std::map<std::string, std::string>& extra_env) {
    std::map<std::string, std::string> env = {{"QUILLFEN_CONFIG_DIR", config_dir}};
    for (const auto& [k, v] : extra_env) env[k] = v;
    std::vector<std::string> argv = {bin_dir() + "/fenpost", "tracker.cfg"};
    if (!directory.empty()) argv.push_back(directory);
    RunResult r = run_program(argv, env, mail);
    // Runs after fenpost, so files it created in the store go to the owner before the next run.
    fix_ownership();
    return r;
}

std::string page_body(const std::string& out) {
    // The first blank line ends the CGI header. For example, "Content-Type: text/html\n\n<p>"
    // gives "<p>".
    auto p = out.find("\n\n");
    return p == std::string::npos ? std::string() : out.substr(p + 2);
}

// Starts quillfen on one POST request without waiting for it, under the
// tracer command of prefix when one is given.
std::map<std::string, std::string> web_post_env(const Tracker& t, const std::string& dir, const std::string& body) {
    // Unlike web(), this sets PATH itself, because start_program adds no PATH.
    return {{"QUILLFEN_CONFIG_DIR", t.config_dir},
            {"SCRIPT_NAME", "/cgi-bin/quillfen"},
            {"REMOTE_ADDR", "127.0.0.1"},
            {"AUTH_TYPE", "Basic"},
            {"REQUEST_METHOD", "POST"},
            {"CONTENT_LENGTH", std::to_string(body.size())},
            {"PATH_INFO", "/" + dir},
            {"PATH", "/usr/bin:/bin"}};
}

pid_t start_web_post(const Tracker& t, const std::string& dir, const std::string& body,
                     std::vector<std::string> prefix) {
    // The program goes after the prefix, so a tracer command such as strace_command's runs it. An
    // empty prefix runs quillfen directly.
    prefix.push_back(bin_dir() + "/quillfen");
    return start_program(prefix, web_post_env(t, dir, body), body);
}

}  // namespace qf::test
