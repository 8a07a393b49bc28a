// The tracker's configuration: one file of "name = value" lines, read once
// at start by load_config and then read through one accessor per option.
//
// The configuration directory is "/etc/quillfen", or QUILLFEN_CONFIG_DIR when
// it is set and the process is not set-id (secure_getenv).  Every load error
// is fatal; nothing is partly loaded.
#pragma once

#include <string>
#include <string_view>

namespace qf {

// Builds the path, applies defaults, reads the file and checks mandatory
// options.  Fatal: "cannot open config file %s : %s\n", "malformed config
// line \"%s\"\n", "unknown config option \"%s\"\n", "You must use an integer
// for \"%s\"\n", "\"%s\" is not an acceptable boolean\n", "mandatory option
// \"%s\" not set\n".
void load_config(const std::string& name);

// The configuration directory in force (see above).
std::string config_directory();

// The file that load_config reads for a configuration name.
std::string config_path(const std::string& name);

// Applies one line as read from the file.
void parse_config_line(std::string line);

// Converts value by the option's type and stores it.  Fatal for an unknown name.
void set_config_option(const std::string& name, const std::string& value, bool from_file);

// "yes"/"true" 1, "no"/"false" 0 (any case), else leading digits; fatal otherwise.
int parse_boolean(const std::string& value);

// Clears every option back to its unloaded state (for tests).
void reset_config();

// String options: nullptr while unset; the text lives until the process ends.
const std::string* cfg_incoming();
const std::string* cfg_mailer();
const std::string* cfg_from_address();
const std::string* cfg_smtp_address();
const std::string* cfg_title();
const std::string* cfg_base_url();
const std::string* cfg_base_directory();
const std::string* cfg_chroot_directory();
const std::string* cfg_auth_user();
const std::string* cfg_background();
const std::string* cfg_search_program();
const std::string* cfg_forward_all();
const std::string* cfg_forward_public();
const std::string* cfg_gzip_path();
const std::string* cfg_reply_strings();
const std::string* cfg_autopatch();
const std::string* cfg_decoder();
const std::string* cfg_pr_identifier();
// Where the intake files automatic mail (bounces, out-of-office replies);
// unset: such mail is filed like any other, without an automatic reply.
const std::string* cfg_automatic_directory();
// The tracker's public base URL (the program as guests reach it): reports'
// links for reporters are built from it.
const std::string* cfg_public_url();
// A pattern with one "%d" for each report's own address
// ("bugs+%d@example.org"); mail to it is filed under the report.
const std::string* cfg_reply_address();
// Where the intake files mail an upstream filter marked as spam; unset:
// the "automatic directory".
const std::string* cfg_spam_directory();

// "reply address": exactly one "%d" and no other '%', no blanks, control
// bytes or address punctuation, and an '@' after the number.  load_config
// refuses any other value, since the pattern builds addresses in headers.
bool valid_reply_address(std::string_view pattern);

// Where this host keeps its full-text index of the store: outside the
// store, reached like the base directory (below the chroot directory while
// the root has not been changed).  Unset: searches scan the store.
const std::string* cfg_index_directory();

// Integer and boolean options: 0 while unset.
int cfg_guest_gid();
int cfg_guest_uid();
int cfg_uid();
int cfg_gid();
int cfg_display_binary();
int cfg_group_authentication();
int cfg_guest_download();
int cfg_gzip_download();
// The store lock's bounds in seconds (0 while unset: the lock uses its own
// defaults).  See core/lock.h.
int cfg_lock_stale_seconds();
int cfg_lock_refresh_seconds();
// The largest POST body the web program accepts, in bytes.
int cfg_max_post_size();
// Default on; off hides mail addresses from guests.
int cfg_guest_addresses();
// Default on; off keeps staff notes from guests.
int cfg_guest_notes();

// A string option's text, or "" when unset / "(NULL)" where printed as such.
inline const std::string& or_empty(const std::string* s) {
    static const std::string empty;
    return s ? *s : empty;
}
inline bool has_value(const std::string* s) { return s && !s->empty(); }

}  // namespace qf
