// The process-wide table of request variables: filled from the POST body and
// the query string at start-up, and later from preferences files.  Reading
// the environment and standard input is kept apart from the parsing
// (load_cgi_fields, load_query_string), which takes any bytes and never fails.
// The first occurrence of a name wins; the table never holds more than
// kMaxVariables entries.
#include "core/base/request.h"

#include <cstdlib>
#include <deque>
#include <utility>

#include "core/base/config.h"
#include "core/base/escape.h"
#include "core/base/fatal.h"
#include "core/base/text.h"

namespace qf {
namespace {

// The "max post size" default, for a process that loaded no configuration.
constexpr long kDefaultPostLimit = 10485760;

// A deque keeps every element where it is while the table grows: callers
// keep the pointers that cgi_var hands out.
std::deque<std::pair<std::string, std::string>>& table() {
    static std::deque<std::pair<std::string, std::string>> variables;
    return variables;
}

bool table_full() { return table().size() >= static_cast<size_t>(kMaxVariables); }

// Stores one "name=value" field; a field without '=' is ignored.
void store_field(std::string_view field, const char* prefix) {
    if (table_full()) return;
    size_t eq = field.find('=');
    if (eq == std::string_view::npos) return;
    std::string name(field.substr(0, eq));
    std::string value(field.substr(eq + 1));
    if (prefix) name = std::string(prefix) + "_" + name;
    url_decode(value);
    url_decode(name);
    table().emplace_back(std::move(name), std::move(value));
}

// Reads at most budget bytes of stream, stopping early at end of file or on
// a read error.  Memory follows what actually arrives, not what was claimed.
std::string read_budget(FILE* stream, long budget) {
    std::string data;
    char buf[8192];
    while (budget > 0) {
        size_t want = budget < static_cast<long>(sizeof buf) ? static_cast<size_t>(budget) : sizeof buf;
        size_t got = std::fread(buf, 1, want, stream);
        data.append(buf, got);
        budget -= static_cast<long>(got);
        if (got < want) break;
    }
    return data;
}

// Standard input is closed once the body is read; fd 0 is then pointed at
// /dev/null so that no file opened later takes its place and no child
// program started later reads from the web server's connection.
void close_standard_input() {
    if (!std::freopen("/dev/null", "r", stdin)) std::fclose(stdin);
}

}  // namespace

void load_cgi_fields(std::string_view body, const char* prefix) {
    std::string field;
    for (size_t i = 0; i <= body.size() && !table_full(); ++i) {
        // The end of the body ends the last field like a delimiter.
        if (i == body.size() || body[i] == '&' || body[i] == '\n' || body[i] == '\0') {
            store_field(field, prefix);
            field.clear();
        } else if (body[i] != '\r') {
            field.push_back(body[i]);
        }
    }
}

void load_query_string(std::string_view query, const char* prefix) {
    size_t i = 0;
    while (i < query.size() && !table_full()) {
        size_t end = query.find_first_of("&;", i);
        if (end == std::string_view::npos) end = query.size();
        if (end > i) store_field(query.substr(i, end - i), prefix);
        i = end + 1;
    }
}

void load_cgi_vars(FILE* stream, const char* prefix) {
    if (stream) {
        // Preferences files and the like: the whole file, by its size.
        if (std::fseek(stream, 0, SEEK_END) != 0) return;
        long size = std::ftell(stream);
        if (std::fseek(stream, 0, SEEK_SET) != 0) return;
        if (size > 0) load_cgi_fields(read_budget(stream, size), prefix);
        return;
    }

    const char* length_text = std::getenv("CONTENT_LENGTH");
    long length = length_text ? parse_decimal(length_text) : 0;
    const char* method = std::getenv("REQUEST_METHOD");
    if (length > 0 && method && equals_ignore_case(method, "POST")) {
        // Refused before a byte is read: the claimed length alone decides,
        // so a huge body costs neither memory nor time.
        long limit = cfg_max_post_size() > 0 ? cfg_max_post_size() : kDefaultPostLimit;
        if (length > limit) {
            close_standard_input();
            fatal_error("The request of %ld bytes is larger than the %ld bytes this tracker accepts\n", length,
                        limit);
        }
        load_cgi_fields(read_budget(stdin, length), prefix);
    }
    close_standard_input();

    // After the body, so that a body variable wins over a query variable.
    if (const char* query = std::getenv("QUERY_STRING")) load_query_string(query, prefix);
}

const std::string* cgi_var(std::string_view name) {
    for (const auto& entry : table())
        if (entry.first == name) return &entry.second;
    return nullptr;
}

const std::string* cgi_var_at(int index, std::string* name_out) {
    if (index < 0 || static_cast<size_t>(index) >= table().size()) return nullptr;
    const auto& entry = table()[static_cast<size_t>(index)];
    if (name_out) *name_out = entry.first;
    return &entry.second;
}

int cgi_var_count() { return static_cast<int>(table().size()); }

void reset_cgi_vars() { table().clear(); }

std::string env_or_null(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "(NULL)";
}

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace qf
