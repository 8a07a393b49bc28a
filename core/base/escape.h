// Text transforms for HTML body text, double-quoted attribute values and link
// query strings, their reverse decoders, and the HTML selection list printed
// from a NameList.
#pragma once

#include <string>
#include <string_view>

#include "core/base/charset.h"
#include "core/base/names.h"

namespace qf {

// '+' becomes a space, then "%XX" becomes its byte (a produced '%' is never
// decoded again).  In place.
void url_decode(std::string& text);

// url_decode, then "&lt;", "&gt;", "&amp;" become '<', '>', '&' (a produced
// '&' may start another entity).  In place; returns text.
std::string& url_html_decode(std::string& text);

// '<' '>' '&' become entities; valid UTF-8 passes unchanged; control bytes
// (other than white space) and bytes that are not part of a valid UTF-8
// sequence become '.' unless the "display binary" option is on.  '"' stays.
std::string html_escape(std::string_view text);

// For the value of an editable field (a text area's content, an input's
// value attribute): '&' '<' '>' '"' become entities and every other byte
// is kept, so that what the browser sends back is the text itself.
std::string field_escape(std::string_view text);

// "&lt;", "&gt;", "&amp;" become '<', '>', '&' (a produced '&' may start
// another entity); nothing else changes.  In place; returns text.
std::string& entity_decode(std::string& text);

// Each byte of "\"\n\r'&<> \t+;%#" becomes "%XX" (upper-case hex).
std::string url_escape(std::string_view text);

// '"' becomes "&quot;"; nothing else changes.
std::string attr_escape(std::string_view text);

// Every ' ' becomes '+', in place.
void spaces_to_plus(std::string& text);

// Prints "<select name=...>" with an empty first choice and one option per
// name (value attr_escape'd, label html_escape'd); selected may be null.
void print_name_select(const NameList* list, const char* field_name, const std::string* selected);

}  // namespace qf
