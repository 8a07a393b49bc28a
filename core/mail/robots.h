// Mail that no person wrote and addresses no person reads: mailing-list
// traffic, mail an upstream filter marked as spam, and the addresses of list
// robots and mail systems.  The tracker answers none of them and sends to
// none of them, so that it never talks to a robot that may talk back.  Pure
// text tests on a header block and an address.
#pragma once

#include <string_view>

namespace qf {

// A header block from a mailing list: a List-Id, List-Unsubscribe or
// List-Post field, or "Precedence: list".
bool is_list_mail(std::string_view headers);

// A header block an upstream filter marked as spam: "X-Spam-Flag: YES" or
// an "X-Spam-Status:" that begins with "Yes" (any case).
bool is_spam_mail(std::string_view headers);

// An address of a list robot or a mail system: local parts "*-request",
// "*-owner", "owner-*", "*-bounces" (also with a "+..." extension),
// "mailer-daemon", "postmaster", "no-reply" and "noreply", in any case; a
// display name and angle brackets are allowed.
bool is_robot_address(std::string_view address);

}  // namespace qf
