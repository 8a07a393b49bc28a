// The request's variables: one process-wide table of name/value pairs filled
// from the POST body and the query string, and later from preferences files.
// First occurrence wins; at most 10000 variables; nothing is ever removed.
// Values returned point into the table and live until the process ends.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace qf {

constexpr int kMaxVariables = 10000;

// stream null: the current request (body when REQUEST_METHOD is POST and
// CONTENT_LENGTH > 0, standard input closed afterwards, then QUERY_STRING).
// A body longer than the option "max post size" is not read: fatal "The
// request of %ld bytes is larger than the %ld bytes this tracker accepts\n".
// stream a seekable file: every field of the whole file.  With a prefix each
// name is stored as "%s_%s" of prefix and name.
void load_cgi_vars(FILE* stream, const char* prefix);

// The pure halves, for tests and fuzzing: fields of a body or file text
// (separated by '&', LF or NUL; CR dropped), and of a query string
// (separated by '&' and ';').
void load_cgi_fields(std::string_view body, const char* prefix);
void load_query_string(std::string_view query, const char* prefix);

// The first value stored under name, or nullptr.
const std::string* cgi_var(std::string_view name);

// The index-th entry's value (name through name_out), or nullptr when out of range.
const std::string* cgi_var_at(int index, std::string* name_out);

int cgi_var_count();

// Empties the table (for tests).
void reset_cgi_vars();

// The environment variable's value, or "(NULL)" when unset.
std::string env_or_null(const char* name);

// The environment variable's value, or "" when unset: for pages and
// feeds, which must never show "(NULL)".
std::string env_or_empty(const char* name);

}  // namespace qf
