// A whole tracker in a temporary directory for tests that run the real
// programs: a configuration directory, a store with an "incoming" directory,
// and helpers to run quillfen as a web server would and fenpost as a mail
// system would.
//
// When the tests run as root the store belongs to uid/gid 65534 and the
// configuration names those ids, so quillfen really switches identity; the
// fixture hands every file it writes to that owner before each run.
// Otherwise the configuration names the test's own ids and nothing switches.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace qf::test {

struct CgiRequest {
    std::string query;                 // QUERY_STRING (unset when empty and !set_query)
    std::string body;                  // POST body; non-empty means POST
    std::string path_info;             // PATH_INFO, unset when empty
    bool guest = false;                // no AUTH_TYPE
    std::string remote_user;           // REMOTE_USER when set
    std::map<std::string, std::string> extra_env;
};

struct Tracker {
    TempDir root;
    std::string config_dir;  // root/etc
    std::string base;        // root/store
    int owner_uid;           // who owns the store (65534 as root, else getuid())
    int owner_gid;
    std::vector<std::string> config_lines;  // written by write_config()
    std::string web_program;                // quillfen to run; "" for the build's

    // Creates the directories and a configuration with the mandatory
    // options plus extra_lines; "incoming" exists in the store.
    explicit Tracker(const std::vector<std::string>& extra_lines = {});

    // Rewrites the configuration files ("quillfen" for the web program,
    // "tracker.cfg" for the intake) from config_lines.
    void write_config();
    void add_config(const std::string& line);

    // A file below the store (relative path), owned by the store's owner.
    void put(const std::string& relpath, const std::string& content);
    std::string get(const std::string& relpath) const;  // "" when missing
    bool has(const std::string& relpath) const;
    void mkdir(const std::string& relpath);
    // Gives every file of the store to the store's owner.
    void fix_ownership() const;

    // Runs quillfen for one request and returns what it printed.
    RunResult web(const CgiRequest& request);
    // Runs fenpost with the configuration "tracker.cfg" (and a directory
    // when given) on one mail.
    RunResult fenpost(const std::string& mail, const std::string& directory = "",
                      const std::map<std::string, std::string>& extra_env = {});
};

// The environment of one staff POST request to directory dir, as the web
// server gives it.
std::map<std::string, std::string> web_post_env(const Tracker& t, const std::string& dir, const std::string& body);

// Starts quillfen on one POST request to directory dir without waiting for
// it (its output discarded), under the command of prefix (a tracer) when
// one is given; -1 when it cannot be started.
pid_t start_web_post(const Tracker& t, const std::string& dir, const std::string& body,
                     std::vector<std::string> prefix = {});

// The body of a CGI answer after its header block ("" when none).
std::string page_body(const std::string& out);

}  // namespace qf::test
