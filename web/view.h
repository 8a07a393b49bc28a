// Helpers shared by the message pages (view.cpp, changes.cpp, reply.cpp):
// quoting one argument for the command interpreter, and a selection list
// whose labels are HTML-escaped.
#pragma once

#include <string>
#include <string_view>

#include "core/names.h"

namespace qf {

// The text as one literal word of the command interpreter: wrapped in single
// quotes, each single quote inside written as '\''.  Whatever the text holds
// (blanks, ';', '$', '`', quotes), the program receives it unchanged as one
// argument.
std::string shell_quote(std::string_view text);

// Prints "<select name=...>" with an empty first choice (selected when
// selected is null or empty) and one option per name; values go through
// attr_escape and labels through html_escape, so a stored name cannot
// inject markup.  list may be null.
void print_escaped_select(const NameList* list, const char* field_name, const std::string* selected);

}  // namespace qf
