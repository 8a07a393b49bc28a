// Sending the mail a request owes (outbox.h): once the changes that owe it
// are made and the store lock is released, within one bound per request so
// that a mail server that never answers cannot hold the page; and the
// lines that tell the user what became of each recipient.  Server replies
// come from outside and are escaped.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/base/escape.h"
#include "core/mail/outbox.h"
#include "core/mail/transport.h"
#include "web/web.h"

namespace qf {
namespace {

bool deadline_set = false;

void set_request_deadline() {
    if (deadline_set) return;
    deadline_set = true;
    int seconds = std::min(kWebSendSeconds, send_deadline_seconds());
    set_send_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
}

}  // namespace

std::vector<OutboxOutcome> send_owed_mail(const std::string& key) {
    if (guest_mode || !outbox_has_own()) return {};
    set_request_deadline();
    return outbox_send(false, key);
}

void print_outcomes(const std::vector<OutboxOutcome>& outcomes) {
    for (const OutboxOutcome& o : outcomes) {
        if (o.state == OutboxOutcome::sent) continue;
        if (o.state == OutboxOutcome::refused)
            std::printf("<b>%s to %s refused: %s</b><br>\n", html_escape(o.what).c_str(),
                        html_escape(o.recipient).c_str(), html_escape(o.reason).c_str());
        else
            std::printf("<b>%s to %s not sent yet (%s); it will be sent later</b><br>\n", html_escape(o.what).c_str(),
                        html_escape(o.recipient).c_str(), html_escape(o.reason).c_str());
    }
}

void send_after_request() {
    if (guest_mode) return;
    if (!outbox_has_own() && !outbox_has_leftovers()) return;
    // The page is whole: the web server may deliver it while this mail goes.
    send_answer_now();
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    set_request_deadline();
    outbox_send(true);
}

}  // namespace qf
