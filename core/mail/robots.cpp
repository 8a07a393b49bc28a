// Recognising list traffic, spam marks and robot addresses.  Headers are
// matched by field name at the start of a header line only, so a quoted
// header in a body never counts; addresses by their local part alone.
#include "core/mail/robots.h"

#include <string>

#include "core/base/text.h"
#include "core/mail/message_ids.h"
#include "core/store/store.h"

namespace qf {
namespace {

bool has_field(std::string_view headers, std::string_view name) {
    for (size_t pos = 0; pos < headers.size();) {
        size_t nl = headers.find('\n', pos);
        std::string_view line = headers.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (line.empty() || line == "\r") return false;
        if (line.size() > name.size() && line[name.size()] == ':' &&
            equals_ignore_case(line.substr(0, name.size()), name))
            return true;
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return false;
}

// The field's first word, lower-cased ("yes" of "Yes, score=7.1").
std::string first_word(std::string_view headers, std::string_view name) {
    std::string value = header_field(headers, name);
    size_t end = value.find_first_of(" \t,;(");
    return lowercased(value.substr(0, end));
}

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() > tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

bool is_list_mail(std::string_view headers) {
    return has_field(headers, "List-Id") || has_field(headers, "List-Unsubscribe") ||
           has_field(headers, "List-Post") || first_word(headers, "Precedence") == "list";
}

bool is_spam_mail(std::string_view headers) {
    return first_word(headers, "X-Spam-Flag") == "yes" || first_word(headers, "X-Spam-Status") == "yes";
}

bool is_robot_address(std::string_view address) {
    std::string bare = bare_address(address);
    std::string local = lowercased(std::string_view(bare).substr(0, bare.rfind('@')));
    // "list-bounces+alice=example.org": the robot's name is before the '+'.
    std::string_view name = std::string_view(local).substr(0, local.find('+'));
    return name == "mailer-daemon" || name == "postmaster" || name == "no-reply" || name == "noreply" ||
           ends_with(name, "-request") || ends_with(name, "-owner") || ends_with(name, "-bounces") ||
           (name.size() > 6 && name.compare(0, 6, "owner-") == 0);
}

}  // namespace qf
