// The tracker's configuration: the fixed table of its options, loading the
// one file of "name = value" lines, and the read-only accessors.  The file is
// trusted as the operator's; every line is still checked against the table,
// and anything unknown or malformed ends the program before it does any work.
// The configuration name only picks a file inside the configuration directory.
#include "core/base/config.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/base/fatal.h"
#include "core/base/handles.h"
#include "core/base/text.h"

namespace qf {
namespace {

enum class OptionType { Boolean, Integer, String };

// The fixed part of one option, built into the program.
struct ConfigOption {
    const char* name;
    OptionType type;
    bool mandatory;
    const char* default_value;  // converted like a file value; nullptr for none
};

// The current value of one option.
struct OptionValue {
    bool set_by_file = false;
    int number = 0;         // boolean and integer options
    bool has_text = false;  // string options: text counts only when set
    std::string text;
};

constexpr OptionType kBool = OptionType::Boolean;
constexpr OptionType kInt = OptionType::Integer;
constexpr OptionType kString = OptionType::String;

// Table order is behaviour: defaults are applied in it and the mandatory check
// reports the first missing option in it.  The accessors below index it.
enum OptionIndex {
    kIncoming, kMailer, kFromAddress, kSmtpAddress, kTitle, kBaseUrl, kBaseDirectory,
    kChrootDirectory, kAuthUser, kGuestGid, kGuestUid, kUid, kGid, kDisplayBinary,
    kBackground, kGroupAuthentication, kSearchProgram, kForwardAll, kForwardPublic,
    kGzipPath, kReplyStrings, kGuestDownload, kGzipDownload, kAutopatch, kDecoder,
    kPrIdentifier, kLockStaleSeconds, kLockRefreshSeconds, kAutomaticDirectory, kMaxPostSize, kGuestAddresses, kPublicUrl,
    kReplyAddress, kSpamDirectory, kIndexDirectory, kGuestNotes, kOptionCount
};

constexpr ConfigOption kConfigOptions[kOptionCount] = {
    {"incoming", kString, false, "incoming"},
    {"mailer", kString, false, nullptr},
    {"from address", kString, true, nullptr},
    {"smtp address", kString, false, "127.0.0.1"},
    {"title", kString, false, "Quillfen"},
    {"base url", kString, false, nullptr},
    {"base directory", kString, true, nullptr},
    {"chroot directory", kString, false, nullptr},
    {"auth user", kString, false, nullptr},
    {"guest gid", kInt, true, nullptr},
    {"guest uid", kInt, true, nullptr},
    {"uid", kInt, true, nullptr},
    {"gid", kInt, true, nullptr},
    {"display binary", kBool, false, nullptr},
    {"background", kString, false, "/images/back.gif"},
    {"group authentication", kBool, false, nullptr},
    {"search program", kString, false, nullptr},
    {"forward all", kString, false, nullptr},
    {"forward public", kString, false, nullptr},
    {"gzip path", kString, false, "/usr/bin/gzip"},
    {"reply strings", kString, false, nullptr},
    {"guest download", kBool, false, nullptr},
    {"gzip download", kBool, false, nullptr},
    {"autopatch", kString, false, nullptr},
    {"decoder", kString, false, nullptr},
    {"pr identifier", kString, false, "PR#"},
    // How old a lock held on another host must be to count as abandoned, and
    // how often a holder renews its lock's time meanwhile (seconds).
    {"lock stale seconds", kInt, false, "120"},
    {"lock refresh seconds", kInt, false, "10"},
    {"automatic directory", kString, false, nullptr},
    // Bytes of a POST body the web program reads at most (10 MB).
    {"max post size", kInt, false, "10485760"},
    // Off: guests see every mail address as "<hidden>".
    {"guest addresses", kBool, false, "yes"},
    {"public url", kString, false, nullptr},
    {"reply address", kString, false, nullptr},
    {"spam directory", kString, false, nullptr},
    // Where this host keeps its full-text index of the store (outside it).
    {"index directory", kString, false, nullptr},
    // Off: guests see neither a report's notes nor their excerpts.
    {"guest notes", kBool, false, "yes"},
};

// Lives until the process ends, so the texts handed out by the accessors do.
std::array<OptionValue, kOptionCount>& values() {
    static std::array<OptionValue, kOptionCount> table;
    return table;
}

const std::string* text_option(OptionIndex i) {
    const OptionValue& v = values()[i];
    return v.has_text ? &v.text : nullptr;
}

int number_option(OptionIndex i) { return values()[i].number; }

bool starts_with_digit(const std::string& value) { return !value.empty() && value[0] >= '0' && value[0] <= '9'; }

// The decimal value of the leading digits; the options hold 32-bit numbers,
// so a longer run of digits saturates instead of wrapping.
int leading_digits(const std::string& value) {
    long n = parse_decimal(value);
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

// The last path component: after the last '/', else after the last '\\'
// (names given by systems that use backslashes), else the whole name.
std::string last_component(const std::string& name) {
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) return name.substr(slash + 1);
    size_t backslash = name.rfind('\\');
    if (backslash != std::string::npos) return name.substr(backslash + 1);
    return name;
}

}  // namespace

std::string config_directory() {
    const char* dir = secure_getenv("QUILLFEN_CONFIG_DIR");
    if (dir && *dir) return dir;
    return "/etc/quillfen";
}

std::string config_path(const std::string& name) {
    // Only the component counts for the suffix: the directory may contain
    // dots of its own when overridden.  A component such as ".." becomes
    // "..cfg", so a name can never leave the configuration directory.
    std::string component = last_component(name);
    size_t dot = component.rfind('.');
    if (dot != std::string::npos) component.replace(dot, std::string::npos, ".cfg");
    return config_directory() + "/" + component;
}

int parse_boolean(const std::string& value) {
    if (equals_ignore_case(value, "yes") || equals_ignore_case(value, "true")) return 1;
    if (equals_ignore_case(value, "no") || equals_ignore_case(value, "false")) return 0;
    if (!starts_with_digit(value)) fatal_error("\"%s\" is not an acceptable boolean\n", value.c_str());
    return leading_digits(value);
}

void set_config_option(const std::string& name, const std::string& value, bool from_file) {
    int index = 0;
    while (index < kOptionCount && name != kConfigOptions[index].name) ++index;
    if (index == kOptionCount) fatal_error("unknown config option \"%s\"\n", name.c_str());
    const ConfigOption* option = &kConfigOptions[index];
    OptionValue& current = values()[static_cast<size_t>(index)];
    switch (option->type) {
        case OptionType::Integer:
            // No sign: ids and similar numbers are never negative.
            if (!starts_with_digit(value)) fatal_error("You must use an integer for \"%s\"\n", option->name);
            current.number = leading_digits(value);
            break;
        case OptionType::Boolean:
            current.number = parse_boolean(value);
            break;
        case OptionType::String:
            current.text = value;
            current.has_text = true;
            break;
    }
    if (from_file) current.set_by_file = true;
}

void parse_config_line(std::string line) {
    // Only spaces are trimmed: a tab or carriage return stays part of the line.
    trim_string(line, "", "\n");
    trim_string(line, " ", " ");
    if (line.empty() || line[0] == '#') return;
    size_t eq = line.find('=');
    if (eq == std::string::npos) fatal_error("malformed config line \"%s\"\n", line.c_str());
    std::string name = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    trim_string(name, " ", " ");
    trim_string(value, " ", " ");
    set_config_option(name, value, true);
}

void load_config(const std::string& name) {
    for (const ConfigOption& o : kConfigOptions)
        if (o.default_value) set_config_option(o.name, o.default_value, false);

    std::string path = config_path(name);
    FilePtr file(std::fopen(path.c_str(), "r"));
    if (!file) fatal_error("cannot open config file %s : %s\n", path.c_str(), std::strerror(errno));

    // Read in pieces of at most 1022 bytes; a longer line's further pieces are
    // handled as lines of their own.
    char buf[1024];
    while (std::fgets(buf, 1023, file.get())) parse_config_line(std::string(buf, std::strlen(buf)));
    file.reset();

    if (const std::string* pattern = text_option(kReplyAddress); pattern && !pattern->empty() &&
                                                               !valid_reply_address(*pattern))
        fatal_error("\"reply address\" must hold one %%d and no other %%: \"%s\"\n", pattern->c_str());

    for (int i = 0; i < kOptionCount; ++i)
        if (kConfigOptions[i].mandatory && !values()[static_cast<size_t>(i)].set_by_file)
            fatal_error("mandatory option \"%s\" not set\n", kConfigOptions[i].name);
}

void reset_config() {
    // Cleared in place so that pointers handed out earlier stay valid.
    for (OptionValue& v : values()) {
        v.set_by_file = false;
        v.number = 0;
        v.has_text = false;
        v.text.clear();
    }
}

const std::string* cfg_incoming() { return text_option(kIncoming); }
const std::string* cfg_mailer() { return text_option(kMailer); }
const std::string* cfg_from_address() { return text_option(kFromAddress); }
const std::string* cfg_smtp_address() { return text_option(kSmtpAddress); }
const std::string* cfg_title() { return text_option(kTitle); }
const std::string* cfg_base_url() { return text_option(kBaseUrl); }
const std::string* cfg_base_directory() { return text_option(kBaseDirectory); }
const std::string* cfg_chroot_directory() { return text_option(kChrootDirectory); }
const std::string* cfg_auth_user() { return text_option(kAuthUser); }
const std::string* cfg_background() { return text_option(kBackground); }
const std::string* cfg_search_program() { return text_option(kSearchProgram); }
const std::string* cfg_forward_all() { return text_option(kForwardAll); }
const std::string* cfg_forward_public() { return text_option(kForwardPublic); }
const std::string* cfg_gzip_path() { return text_option(kGzipPath); }
const std::string* cfg_reply_strings() { return text_option(kReplyStrings); }
const std::string* cfg_autopatch() { return text_option(kAutopatch); }
const std::string* cfg_decoder() { return text_option(kDecoder); }
const std::string* cfg_pr_identifier() { return text_option(kPrIdentifier); }
const std::string* cfg_automatic_directory() { return text_option(kAutomaticDirectory); }
const std::string* cfg_public_url() { return text_option(kPublicUrl); }
const std::string* cfg_reply_address() { return text_option(kReplyAddress); }
const std::string* cfg_spam_directory() { return text_option(kSpamDirectory); }

bool valid_reply_address(std::string_view pattern) {
    size_t mark = pattern.find("%d");
    if (mark == std::string_view::npos) return false;
    std::string_view before = pattern.substr(0, mark), after = pattern.substr(mark + 2);
    if (before.find('%') != std::string_view::npos || after.find('%') != std::string_view::npos) return false;
    // One '@', after the number: the number is in the local part.
    size_t at = after.find('@');
    if (at == std::string_view::npos || after.find('@', at + 1) != std::string_view::npos ||
        before.find('@') != std::string_view::npos)
        return false;
    for (char c : pattern) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= ' ' || u >= 0x7F) return false;
        if (std::string_view("<>,;:\"()[]\\").find(c) != std::string_view::npos) return false;
    }
    return true;
}
const std::string* cfg_index_directory() { return text_option(kIndexDirectory); }

int cfg_guest_gid() { return number_option(kGuestGid); }
int cfg_guest_uid() { return number_option(kGuestUid); }
int cfg_uid() { return number_option(kUid); }
int cfg_gid() { return number_option(kGid); }
int cfg_max_post_size() { return number_option(kMaxPostSize); }
int cfg_display_binary() { return number_option(kDisplayBinary); }
int cfg_group_authentication() { return number_option(kGroupAuthentication); }
int cfg_guest_download() { return number_option(kGuestDownload); }
int cfg_guest_addresses() { return number_option(kGuestAddresses); }
int cfg_guest_notes() { return number_option(kGuestNotes); }
int cfg_gzip_download() { return number_option(kGzipDownload); }
int cfg_lock_stale_seconds() { return number_option(kLockStaleSeconds); }
int cfg_lock_refresh_seconds() { return number_option(kLockRefreshSeconds); }

}  // namespace qf
