// The audit trail's line: "<date>\t<user>\t<event>\n", the date in the
// locale's own format, as every program writes it beside a message.
#pragma once

#include <string>
#include <string_view>

namespace qf {

// One line of the trail for event, done now by user (empty for the
// intake).  One event is one line: a line break carried in by a request
// value or a mail (a directory name, a remote host, an address) becomes a
// space, so it cannot forge further lines.
std::string audit_line(std::string_view user, std::string event);

}  // namespace qf
