// Composing and sending replies (not written yet).
#include <cstdio>

#include "web/web.h"

namespace qf {

void compose_reply() { std::printf("<p>not available yet</p>\n"); }
void send_reply() { std::printf("<p>not available yet</p>\n"); }
void resend_reply() { std::printf("<p>not available yet</p>\n"); }

}  // namespace qf
namespace qf {
void send_reply_mail(const std::string&, const std::string&, const std::string*, const std::string*,
                     const std::string*, const std::string&, const std::string*) {}
std::string reply_address(const MessageInfo&, const std::string&) { return std::string(); }
std::string get_quote(const MessageInfo&, const std::string&) { return std::string(); }
std::string reply_body(const MessageInfo&, const std::string&) { return std::string(); }
std::string faq_directory() { return std::string(); }
}  // namespace qf
