// The scriptable SMTP server for tests.  A forked child listens on an
// ephemeral loopback port, serves one connection after another until it is
// killed, answers each command line by the SmtpScript, and appends every byte
// it receives to the record file before it answers, so the parent can read
// the record as soon as it has seen a reply.  The child never returns into
// the test framework: it leaves only through _exit or a signal.
#include "tests/support/fake_smtp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/base/handles.h"
#include "tests/support/support.h"

namespace qf::test {
namespace {

// Sends until every byte is out, retrying on EINTR; MSG_NOSIGNAL turns a peer that has closed into
// an error return rather than SIGPIPE. A zero or negative send returns false, which callers pass
// on to end the connection.
bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool reply(int fd, const char* text) { return write_all(fd, text, std::strlen(text)); }

// Case-insensitive prefix match on the command's length only, so "mail from:<a@b>" matches "MAIL
// FROM" and anything after the prefix is ignored.
bool starts_with_command(const std::string& line, const char* command) {
    return strncasecmp(line.c_str(), command, std::strlen(command)) == 0;
}

// Answers one command line; false ends the connection.
bool answer(int fd, const SmtpScript& script, const std::string& line, bool& in_data) {
    // While in data, every line except a lone "." is body and gets no answer. A dot-stuffed line
    // such as ".." stays in the data.
    if (in_data) {
        if (line == ".") {
            in_data = false;
            // The delay falls between the end of the data and the 250, so a client killed in that
            // gap has sent the whole mail but never seen the server's answer.
            if (script.data_delay_ms > 0) ::usleep(static_cast<useconds_t>(script.data_delay_ms) * 1000);
            if (script.reject_message) return reply(fd, "552 5.3.4 message refused\r\n");
            return reply(fd, "250 2.0.0 queued as FAKE1\r\n");
        }
        return true;
    }
    if (starts_with_command(line, "EHLO")) {
        if (script.reject_ehlo) return reply(fd, "500 5.5.1 command unrecognised\r\n");
        if (script.multiline_ehlo)
            return reply(fd, "250-fake.test greets localhost\r\n250-SIZE 10240000\r\n250-8BITMIME\r\n250 HELP\r\n");
        return reply(fd, "250 fake.test greets localhost\r\n");
    }
    if (starts_with_command(line, "HELO")) return reply(fd, "250 fake.test\r\n");
    if (starts_with_command(line, "MAIL FROM")) {
        if (script.reject_size && line.find("SIZE=") != std::string::npos)
            return reply(fd, "501 5.5.4 SIZE not supported\r\n");
        return reply(fd, "250 2.1.0 sender ok\r\n");
    }
    if (starts_with_command(line, "RCPT TO")) {
        if (!script.reject_rcpt.empty() && line.find(script.reject_rcpt) != std::string::npos)
            return reply(fd, "550 5.1.1 no such user here\r\n");
        return reply(fd, "250 2.1.5 recipient ok\r\n");
    }
    if (starts_with_command(line, "DATA")) {
        if (script.reject_data) return reply(fd, "554 5.3.0 no mail today\r\n");
        in_data = true;
        return reply(fd, "354 end data with <CR><LF>.<CR><LF>\r\n");
    }
    // The 221 is sent whether or not it can be written, and QUIT always ends the connection.
    if (starts_with_command(line, "QUIT")) {
        reply(fd, "221 2.0.0 bye\r\n");
        return false;
    }
    if (starts_with_command(line, "RSET") || starts_with_command(line, "NOOP")) return reply(fd, "250 2.0.0 ok\r\n");
    // An unknown command gets a 500 but keeps the connection open.
    return reply(fd, "500 5.5.2 command not recognised\r\n");
}

// Serves one client until it disconnects, a send fails or QUIT arrives. The bytes are recorded
// first, then split into lines that answer() replies to in order, carrying in_data from line to
// line.
void serve_connection(int fd, const SmtpScript& script, int record_fd, const std::string& record_path) {
    // A connection of its own: what one client said is never mixed with
    // what another said at the same time.
    UniqueFd own;
    if (script.connection_files) {
        // In concurrent mode each forked child starts from the listener's count, which stays 0, so
        // it names its file with suffix 1 and the pid keeps names apart. Serving in one process,
        // the pid stays the same and the count gives 1, 2, 3 and so on.
        static int connections = 0;
        std::string path = record_path + "." + std::to_string(getpid()) + "." + std::to_string(++connections);
        own = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        // If the file cannot be opened, this connection's bytes go to the shared record instead.
        if (own) record_fd = own.fd;
    }
    if (!script.silent && !reply(fd, "220 fake.test ESMTP ready\r\n")) return;
    std::string pending;
    bool in_data = false;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the client closed the connection, and a negative value other than EINTR is an
        // error; both end the connection.
        if (n <= 0) return;
        // Record before answering: once the client sees a reply, the bytes
        // that led to it are in the file.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(record_fd, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            // A failed write leaves the rest of this chunk unrecorded, but the chunk is still
            // answered.
            if (w <= 0) break;
            done += w;
        }
        // A silent server records everything and never parses or replies.
        if (script.silent) continue;
        pending.append(buf, static_cast<size_t>(n));
        size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            // Both CRLF and bare LF endings give the same line.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!answer(fd, script, line, in_data)) return;
        }
    }
}

[[noreturn]] void run_server(const SmtpScript& script, const std::string& record_path, int port_pipe) {
    // Never outlive the test that started the server.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    signal(SIGPIPE, SIG_IGN);
    int port = 0;
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int record_fd = ::open(record_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    // Port 0 lets the kernel choose a free port, and getsockname below reads back which one it
    // chose.
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener >= 0 && record_fd >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(listener, 16) == 0 && ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    // Any setup failure leaves port at 0, which is still written so the parent learns of the
    // failure at once and does not have to wait for the pipe to close.
    if (::write(port_pipe, &port, sizeof port) != sizeof port || port == 0) _exit(1);
    ::close(port_pipe);
    for (;;) {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            _exit(1);
        }
        if (script.concurrent) {
            pid_t child = ::fork();
            if (child == 0) {
                ::close(listener);
                serve_connection(fd, script, record_fd, record_path);
                _exit(0);
            }
            ::close(fd);
            // Reaps finished connection children without blocking, so they do not pile up as
            // zombies. This only runs after each accept.
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            continue;
        }
        serve_connection(fd, script, record_fd, record_path);
        ::close(fd);
    }
}

}  // namespace

FakeSmtp start_fake_smtp(const SmtpScript& script, const std::string& record_path) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("fake smtp: pipe failed");
    // Creates or empties the shared record before the fork, so it exists even if no client ever
    // connects.
    write_file(record_path, "");
    pid_t pid = fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error("fake smtp: fork failed");
    }
    if (pid == 0) {
        ::close(fds[0]);
        run_server(script, record_path, fds[1]);
    }
    ::close(fds[1]);
    int port = 0;
    ssize_t n;
    // Blocks until the child writes its port. If the child exits first, the pipe closes and the
    // read returns 0, which counts as a failure below.
    while ((n = ::read(fds[0], &port, sizeof port)) < 0 && errno == EINTR) {}
    ::close(fds[0]);
    FakeSmtp server;
    server.pid = pid;
    server.record_path = record_path;
    // On failure, kills and reaps the child before throwing.
    if (n != sizeof port || port <= 0) {
        stop_fake_smtp(server);
        throw std::runtime_error("fake smtp: server did not start");
    }
    server.port = port;
    return server;
}

// Setting pid to -1 makes a second call skip the kill. Only the shared record is returned;
// per-connection files are left where they are.
std::string stop_fake_smtp(FakeSmtp& server) {
    if (server.pid > 0) {
        ::kill(server.pid, SIGKILL);
        while (::waitpid(server.pid, nullptr, 0) < 0 && errno == EINTR) {}
        server.pid = -1;
    }
    return read_file(server.record_path).value_or("");
}

std::string smtp_config_line(const FakeSmtp& server) {
    return "smtp address = 127.0.0.1:" + std::to_string(server.port);
}

}  // namespace qf::test
