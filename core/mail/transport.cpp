// Outgoing mail: the SMTP client and the local-mailer pipe behind
// mail_open/mail_printf/mail_write/mail_close.  This file owns the dialogue,
// the reply reading, the dot-stuffing and CR LF conversion, and the command
// and reply buffers that smtp_error_text reports.  It trusts the
// configuration; it checks the header texts it is given for line breaks
// (they could smuggle headers or SMTP commands) and bounds every wait on the
// server, because the intake sends while it holds the store lock.
#include "core/mail/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "core/base/config.h"
#include "core/base/handles.h"
#include "core/base/text.h"
#include "core/mail/outgoing.h"
#include "core/store/store.h"

namespace qf {
namespace {

constexpr size_t kCommandBufferSize = 8192;
constexpr size_t kReplyBufferSize = 1024;
constexpr int kDefaultSmtpTimeout = 120;
constexpr int kMaxSmtpTimeout = 24 * 60 * 60;
constexpr size_t kSendChunk = 16384;
constexpr size_t kFileChunk = 65536;

using Clock = std::chrono::steady_clock;

// The last text formatted by mail_printf (for SMTP, the last command) and
// the reply being read; both are cleared after every good reply.
std::string command_buffer;
std::string reply_buffer;

// The open SMTP connection: its socket, whether the next byte sent begins a
// line, bytes converted but not yet sent, and reply bytes read past the end
// of the last reply.  Output is held until a reply is awaited or a chunk is
// full: the server answers nothing in between, and a write per piece of
// body would leave each one waiting on delayed acknowledgements.
UniqueFd smtp_socket;
bool smtp_line_start = true;
std::string smtp_output;
std::string smtp_input;

// The running mailer command: its process (also its process group) and
// the write end of its standard input.
pid_t mailer_pid = -1;
UniqueFd mailer_input;

// The run's shared sending deadline; max() while none is set.
Clock::time_point send_deadline = Clock::time_point::max();
constexpr int kDefaultSendDeadline = 60;

// The mail data from the header block on is gathered while the mail is
// open and sent at mail_close, when compose_outgoing can complete its
// header block and choose the body's transfer encoding from all of it.
bool composing = false;
std::string composed;

// The caller's envelope of the open mail, when it gave one.
Envelope* open_envelope = nullptr;

// The last good reply's text, and whether the server's EHLO answer offered
// 8BITMIME (8-bit bodies go out unencoded only then).
std::string good_reply;
bool smtp_eight_bit = false;

bool use_mailer() { return has_value(cfg_mailer()); }

// An EHLO answer line "250-8BITMIME" or "250 8BITMIME" (any case).
bool offers_8bitmime(std::string_view reply) {
    size_t pos = 0;
    while (pos < reply.size()) {
        size_t nl = reply.find('\n', pos);
        std::string_view line = reply.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() >= 4) {
            std::string_view keyword = line.substr(4);
            while (!keyword.empty() && (keyword.back() == ' ' || keyword.back() == '\t')) keyword.remove_suffix(1);
            if (equals_ignore_case(keyword, "8BITMIME")) return true;
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return false;
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

Clock::time_point wait_deadline() {
    return std::min(Clock::now() + std::chrono::seconds(smtp_timeout_seconds()), send_deadline);
}

// Waits until fd is ready for events or the deadline passes; false on
// time-out or error.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        struct pollfd p = {fd, events, 0};
        int n = ::poll(&p, 1, remaining_ms(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // POLLHUP/POLLERR: let the following read or send report it.
        return true;
    }
}

// "a.b.c.d" or "a.b.c.d:port"; no name lookup.
bool parse_smtp_address(const std::string& text, struct sockaddr_in& addr) {
    std::string host = text;
    long port = 25;
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        std::string digits = text.substr(colon + 1);
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        port = std::strtol(digits.c_str(), nullptr, 10);
        if (port < 1 || port > 65535) return false;
    }
    addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1;
}

// A connected, non-blocking socket to the configured server, or -1.
int smtp_connect() {
    struct sockaddr_in addr;
    const std::string* configured = cfg_smtp_address();
    if (!parse_smtp_address(configured ? *configured : "127.0.0.1", addr)) return -1;
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return -1;
    if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return -1;
        if (!wait_ready(fd.fd, POLLOUT, wait_deadline())) return -1;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return -1;
    }
    // Output is already gathered into whole commands and chunks.
    int one = 1;
    ::setsockopt(fd.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd.release();
}

// Sends every byte or fails; each wait for room is bounded.
bool send_all(int fd, const char* data, size_t size) {
    Clock::time_point deadline = wait_deadline();
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            deadline = wait_deadline();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, POLLOUT, deadline)) continue;
        return false;
    }
    return true;
}

// Sends what smtp_send_text queued.  A failure drops the rest: the
// connection is unusable and the next reply wait reports it.
bool smtp_flush(int fd) {
    bool ok = send_all(fd, smtp_output.data(), smtp_output.size());
    smtp_output.clear();
    return ok;
}

// Reads one reply; 1 when its last line begins with the expected class
// digit (both buffers are then cleared), 0 otherwise, on end of connection,
// on a read error or when the server stays silent past the bound.  A last
// line is a code of three digits followed by a space or by the line's end
// (a bare "250" line is a complete reply); a code followed by '-' continues.
int smtp_reply(int fd, char expected) {
    reply_buffer.clear();
    if (!smtp_flush(fd)) return 0;
    std::string line;  // the current line's first four bytes
    Clock::time_point deadline = wait_deadline();
    for (;;) {
        while (smtp_input.empty()) {
            if (!wait_ready(fd, POLLIN, deadline)) return 0;
            char buf[1024];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) return 0;
            smtp_input.assign(buf, static_cast<size_t>(n));
        }
        // Consume up to the next line feed only: what follows belongs to the
        // next reply.
        size_t eol = smtp_input.find('\n');
        size_t take = eol == std::string::npos ? smtp_input.size() : eol + 1;
        std::string_view piece(smtp_input.data(), take);
        if (reply_buffer.size() < kReplyBufferSize - 1)
            reply_buffer.append(piece.substr(0, kReplyBufferSize - 1 - reply_buffer.size()));
        if (line.size() < 4) line.append(piece.substr(0, 4 - line.size()));
        smtp_input.erase(0, take);
        if (eol == std::string::npos) continue;
        bool digits = line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                      std::isdigit(static_cast<unsigned char>(line[1])) &&
                      std::isdigit(static_cast<unsigned char>(line[2]));
        bool last = digits && (line[3] == ' ' || line[3] == '\r' || line[3] == '\n');
        if (last) {
            if (line[0] != expected) return 0;
            good_reply = reply_buffer;
            reply_buffer.clear();
            command_buffer.clear();
            return 1;
        }
        line.clear();
    }
}

// Queues text as mail data or commands: carriage returns are dropped, every
// line feed goes out as CR LF, and a '.' that begins a line is doubled
// unless this is the end-of-data marker (which only smtp_close sends, so no
// caller text can end the data early).  The line-start state carries over
// from one call to the next.  0 when a full chunk could not be sent, else 1.
int smtp_send_text(int fd, std::string_view text, bool end_marker = false) {
    for (char c : text) {
        if (c == '\r') continue;
        if (c == '\n') {
            smtp_output += "\r\n";
            smtp_line_start = true;
        } else {
            if (c == '.' && smtp_line_start && !end_marker) smtp_output += '.';
            smtp_output += c;
            smtp_line_start = false;
        }
        if (smtp_output.size() >= kSendChunk && !smtp_flush(fd)) return 0;
    }
    return 1;
}

void smtp_disconnect() {
    smtp_socket.reset();
    smtp_output.clear();
    smtp_input.clear();
}

// Sends a command through mail_printf (so the command buffer shows it) and
// reads its reply; a command that cannot be sent counts as a failed reply.
bool smtp_command(char expected, const std::string& command) {
    int fd = smtp_socket.fd;
    if (!mail_printf(fd, "%s", command.c_str())) return false;
    return smtp_reply(fd, expected) == 1;
}

MailHandle smtp_open(const std::string& sender, const std::string& to, const std::string& cc,
                     const std::string& bcc, const std::optional<std::string>& subject, long size) {
    // Resolve every recipient before connecting: an address taken from a
    // user's preferences must not carry a line break into the dialogue.
    std::vector<std::string> recipients;
    std::vector<std::string> words;
    if (open_envelope && !open_envelope->recipients.empty()) {
        words = open_envelope->recipients;
    } else {
        for (const std::string* list : {&to, &cc, &bcc})
            for (std::string& token : split_words(*list)) words.push_back(std::move(token));
    }
    {
        for (const std::string& token : words) {
            std::string address = user_email(token);
            if (has_line_break(address)) return -1;
            recipients.push_back(std::move(address));
        }
    }

    smtp_disconnect();
    int fd = smtp_connect();
    if (fd < 0) return -1;
    smtp_socket = UniqueFd(fd);
    smtp_line_start = true;

    bool ok = smtp_reply(fd, '2') == 1;
    smtp_eight_bit = false;
    if (ok && smtp_command('2', "EHLO localhost\n"))
        smtp_eight_bit = offers_8bitmime(good_reply);
    else
        ok = ok && smtp_command('2', "HELO localhost\n");
    if (ok) {
        std::string envelope = extract_address(sender);
        // The body may hold 8-bit text: say so where the server takes it.
        const char* body = smtp_eight_bit ? " BODY=8BITMIME" : "";
        ok = smtp_command('2', format_text("MAIL FROM: <%s> SIZE=%ld%s\n", envelope.c_str(), size + 5000, body));
        if (!ok) {
            smtp_eight_bit = false;
            ok = smtp_command('2', format_text("MAIL FROM: <%s>\n", envelope.c_str()));
        }
    }
    if (!open_envelope) {
        for (size_t i = 0; ok && i < recipients.size(); ++i)
            ok = smtp_command('2', format_text("RCPT TO: <%s>\n", recipients[i].c_str()));
    } else if (ok) {
        // Each recipient on its own: one refused address must not cost
        // the others their mail.  A reply that never came ends the
        // dialogue; the recipients not yet asked are then no refusal.
        size_t taken = 0;
        for (size_t i = 0; ok && i < recipients.size(); ++i) {
            if (smtp_command('2', format_text("RCPT TO: <%s>\n", recipients[i].c_str()))) {
                ++taken;
            } else if (!reply_buffer.empty()) {
                Envelope::Refusal refusal;
                refusal.recipient = words[i];
                refusal.reply = reply_buffer;
                while (!refusal.reply.empty() && (refusal.reply.back() == '\n' || refusal.reply.back() == '\r'))
                    refusal.reply.pop_back();
                refusal.permanent = reply_buffer[0] == '5';
                open_envelope->refused.push_back(std::move(refusal));
            } else {
                ok = false;
            }
        }
        ok = ok && taken > 0;
    }
    ok = ok && smtp_command('3', "DATA\n");
    if (!ok) {
        smtp_disconnect();
        return -1;
    }
    composing = true;
    composed.clear();
    if (subject) {
        mail_printf(fd, "From: %s\n", sender.c_str());
        mail_printf(fd, "To: %s\n", to.c_str());
        mail_printf(fd, "Subject: %s\n", subject->c_str());
        if (!cc.empty()) mail_printf(fd, "CC: %s\n", cc.c_str());
    }
    return fd;
}

int smtp_close(int fd) {
    // The end of data is the command the server answers next: name it in
    // the error text if that answer is a refusal.
    command_buffer = "\n.\n";
    bool ok = smtp_send_text(fd, command_buffer, true) && smtp_reply(fd, '2') == 1;
    if (ok && open_envelope) {
        // Taken: whatever becomes of QUIT, the mail is on its way.
        open_envelope->accepted = true;
        if (open_envelope->on_accepted) open_envelope->on_accepted();
    }
    ok = ok && smtp_command('2', "QUIT\n");
    smtp_disconnect();
    return ok ? 0 : -1;
}

// Writes text minus carriage returns to the mailer's pipe, each wait for
// room bounded by the send deadline.  SIGPIPE is ignored meanwhile so a
// mailer that exits early cannot kill the caller.
int mailer_send_text(int fd, std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\r') out += c;
    struct sigaction ignore {}, saved {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &saved);
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::write(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && wait_ready(fd, POLLOUT, send_deadline)) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    sigaction(SIGPIPE, &saved, nullptr);
    return done == out.size() ? 1 : 0;
}

// Ends the mailer: its input is closed and it is waited for until the send
// deadline, then killed with everything it started.  False when it had to
// be killed.
bool reap_mailer() {
    mailer_input.reset();
    if (mailer_pid < 0) return true;
    pid_t pid = std::exchange(mailer_pid, -1);
    int status = 0;
    for (int pause_ms = 1;; pause_ms = std::min(pause_ms * 2, 50)) {
        pid_t r = ::waitpid(pid, &status, send_deadline == Clock::time_point::max() ? 0 : WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return true;
        if (r < 0) continue;
        if (Clock::now() >= send_deadline) break;
        ::usleep(static_cast<useconds_t>(std::min(pause_ms, std::max(remaining_ms(send_deadline), 1))) * 1000);
    }
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return false;
}

MailHandle mailer_open(const std::string& sender, const std::string& to, const std::string& cc,
                       const std::string& bcc, const std::optional<std::string>& subject) {
    reap_mailer();
    if (Clock::now() >= send_deadline) return -1;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
    // The operator's command line is run through the shell on purpose; no
    // outside text is part of it.  It gets a process group of its own, so
    // that a mailer that hangs is ended with every child it started.
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::setpgid(0, 0);
        ::signal(SIGPIPE, SIG_DFL);
        if (::dup2(read_end.fd, STDIN_FILENO) < 0) ::_exit(127);
        ::execl("/bin/sh", "sh", "-c", cfg_mailer()->c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(pid, pid);  // both sides, so the group exists before any kill
    mailer_pid = pid;
    read_end.reset();
    if (send_deadline != Clock::time_point::max()) ::fcntl(write_end.fd, F_SETFL, O_NONBLOCK);
    mailer_input = std::move(write_end);
    int fd = mailer_input.fd;
    composing = true;
    composed.clear();
    if (subject) {
        mail_printf(fd, "From: %s\n", sender.c_str());
        mail_printf(fd, "To: %s\n", to.c_str());
        if (!cc.empty()) mail_printf(fd, "CC: %s\n", cc.c_str());
        if (!bcc.empty()) mail_printf(fd, "BCC: %s\n", bcc.c_str());
        mail_printf(fd, "Subject: %s\n", subject->c_str());
        mail_printf(fd, "Date: %s\n", rfc5322_date(std::time(nullptr)).c_str());
    }
    return fd;
}

// Waits for the mailer to end.  Its exit status is not reported: the mail
// has been handed over once the pipe took it.  -1 when it was killed at
// the send deadline.
int mailer_close() { return reap_mailer() ? 0 : -1; }

int write_text(MailHandle handle, std::string_view text) {
    if (handle < 0) return 0;
    if (composing) {
        composed.append(text);
        return 1;
    }
    return use_mailer() ? mailer_send_text(handle, text) : smtp_send_text(handle, text);
}

// Whole seconds from the environment variable name, at most a day;
// fallback when it is unset or not a positive number.
int seconds_from_environment(const char* name, int fallback) {
    const char* value = ::secure_getenv(name);
    if (value && *value) {
        char* end = nullptr;
        long seconds = std::strtol(value, &end, 10);
        if (end && *end == '\0' && seconds > 0) return seconds > kMaxSmtpTimeout ? kMaxSmtpTimeout : static_cast<int>(seconds);
    }
    return fallback;
}

}  // namespace

int smtp_timeout_seconds() { return seconds_from_environment("QUILLFEN_SMTP_TIMEOUT", kDefaultSmtpTimeout); }

void set_send_deadline(Clock::time_point deadline) { send_deadline = deadline; }

int send_deadline_seconds() { return seconds_from_environment("QUILLFEN_SEND_DEADLINE", kDefaultSendDeadline); }

MailHandle mail_open(const std::string& sender, const std::string& to, const std::string& cc,
                     const std::string& bcc, const std::optional<std::string>& subject, long size) {
    return mail_open(sender, to, cc, bcc, subject, size, nullptr);
}

MailHandle mail_open(const std::string& sender, const std::string& to, const std::string& cc,
                     const std::string& bcc, const std::optional<std::string>& subject, long size,
                     Envelope* envelope) {
    open_envelope = nullptr;
    set_outgoing_message_id(envelope ? envelope->message_id : std::string());
    if (Clock::now() >= send_deadline) return -1;
    if (has_line_break(sender) || has_line_break(to) || has_line_break(cc) || has_line_break(bcc) ||
        (subject && has_line_break(*subject)))
        return -1;
    // A mail left open by an earlier caller must not swallow the dialogue.
    composing = false;
    composed.clear();
    open_envelope = envelope;
    MailHandle handle =
        use_mailer() ? mailer_open(sender, to, cc, bcc, subject) : smtp_open(sender, to, cc, bcc, subject, size);
    if (handle < 0) open_envelope = nullptr;
    return handle;
}

int mail_printf(MailHandle handle, const char* format, ...) {
    char buf[kCommandBufferSize];
    va_list args;
    va_start(args, format);
    size_t n = vslprintf(buf, sizeof buf, format, args);
    va_end(args);
    command_buffer.assign(buf, n);
    return write_text(handle, command_buffer);
}

int mail_write(MailHandle handle, std::string_view text) { return write_text(handle, text); }

int mail_write_file(MailHandle handle, int fd, long long offset) {
    if (handle < 0) return 0;
    // The file is read up to the size it had at the first pass, so that
    // both passes see the same bytes.
    std::vector<char> buffer(kFileChunk);
    auto each_piece = [&](long long limit, auto&& use) {
        long long at = offset;
        while (limit < 0 || at < limit) {
            size_t want = buffer.size();
            if (limit >= 0 && static_cast<long long>(want) > limit - at) want = static_cast<size_t>(limit - at);
            ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            at += n;
            if (!use(std::string_view(buffer.data(), static_cast<size_t>(n)))) break;
        }
        return at;
    };
    if (!composing) {
        int ok = 1;
        each_piece(-1, [&](std::string_view piece) { return (ok = write_text(handle, piece)) == 1; });
        return ok;
    }

    // The header block gathered so far, and any body text written after it.
    std::string gathered;
    gathered.reserve(composed.size());
    for (char c : composed)
        if (c != '\r') gathered += c;
    std::string_view head, prefix;
    if (!split_header_block(gathered, head, prefix)) {
        // The header block is not finished: the file is part of it.  Such
        // a mail is gathered whole, as every other.
        each_piece(-1, [&](std::string_view piece) {
            composed.append(piece);
            return true;
        });
        return 1;
    }

    auto without_cr = [](std::string_view piece, std::string& out) {
        out.clear();
        for (char c : piece)
            if (c != '\r') out += c;
    };
    std::string piece_text;
    BodyScan scan;
    body_scan_piece(scan, prefix);
    long long limit = each_piece(-1, [&](std::string_view piece) {
        without_cr(piece, piece_text);
        body_scan_piece(scan, piece_text);
        return true;
    });
    composing = false;
    // The mailer path has no 8BITMIME to ask for: its bodies go out 7-bit
    // clean.
    OutgoingHeader header = compose_header(head, body_scan_finish(scan), !use_mailer() && smtp_eight_bit);
    int ok = write_text(handle, header.text);
    BodyEncoder encoder;
    encoder.encoding = header.encoding;
    std::string out;
    body_encode_piece(encoder, prefix, out);
    composed.clear();
    gathered.clear();
    each_piece(limit, [&](std::string_view piece) {
        without_cr(piece, piece_text);
        body_encode_piece(encoder, piece_text, out);
        ok = ok && write_text(handle, out);
        out.clear();
        return ok == 1;
    });
    body_encode_finish(encoder, out);
    ok = ok && write_text(handle, out);
    return ok;
}

int mail_close(MailHandle handle) {
    if (handle < 0) return -1;
    if (composing) {
        // The mailer path has no 8BITMIME to ask for: its bodies go out
        // 7-bit clean.
        composing = false;
        std::string mail = compose_outgoing(std::move(composed), !use_mailer() && smtp_eight_bit);
        composed.clear();
        write_text(handle, mail);
    }
    if (use_mailer()) {
        int result = mailer_close();
        if (result == 0 && open_envelope) {
            open_envelope->accepted = true;
            if (open_envelope->on_accepted) open_envelope->on_accepted();
        }
        open_envelope = nullptr;
        return result;
    }
    if (handle != smtp_socket.fd) {
        ::close(handle);
        open_envelope = nullptr;
        return -1;
    }
    int result = smtp_close(handle);
    open_envelope = nullptr;
    return result;
}

std::string smtp_error_text() {
    return format_text("After command: %s\nReceived: %s\n", command_buffer.c_str(), reply_buffer.c_str());
}

}  // namespace qf
