// The bridge to the reader program "quillfen-mime": the only arguments are
// fixed words and a number.  The reader's output is trusted as far as its
// format: every field is checked before use, and a reader that fails only
// means the mail is shown as stored, with a word to staff.
#include "core/mime_bridge.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/charset.h"
#include "core/helper.h"
#include "core/text.h"

namespace qf {
namespace {

// Seconds of processor time one reader may use (it serves a whole request).
constexpr long kReaderCpuSeconds = 10;

std::string& program_path() {
    static std::string path;
    return path;
}

// The reader in "serve" mode, started at the first MIME mail of the process
// and kept for the rest of it: a page that shows or searches many such
// mails pays for one start.  Ended when the process ends.
HelperServer& server() {
    static HelperServer s;
    return s;
}

bool parse_long(std::string_view s, long& value) {
    if (s.empty() || s.size() > 18) return false;
    long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    value = v;
    return true;
}

// "<count>\n", then count lines "<k>\t<size>\t<type>\t<filename>\n", then
// the rendered mail.
std::optional<MimeRendering> parse_rendering(std::string output) {
    MimeRendering r;
    size_t nl = output.find('\n');
    long count = 0;
    if (nl == std::string::npos || !parse_long(std::string_view(output).substr(0, nl), count)) return std::nullopt;
    size_t pos = nl + 1;
    for (long i = 0; i < count; ++i) {
        nl = output.find('\n', pos);
        if (nl == std::string::npos) return std::nullopt;
        std::string_view line = std::string_view(output).substr(pos, nl - pos);
        pos = nl + 1;
        size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1), t3 = line.find('\t', t2 + 1);
        if (t1 == std::string_view::npos || t2 == std::string_view::npos || t3 == std::string_view::npos)
            return std::nullopt;
        MimeAttachment a;
        long k = 0;
        if (!parse_long(line.substr(0, t1), k) || k < 1 || k > INT_MAX ||
            !parse_long(line.substr(t1 + 1, t2 - t1 - 1), a.size))
            return std::nullopt;
        a.number = static_cast<int>(k);
        a.type = std::string(line.substr(t2 + 1, t3 - t2 - 1));
        a.filename = std::string(line.substr(t3 + 1));
        r.attachments.push_back(std::move(a));
    }
    r.text = output.substr(pos);
    return r;
}

HelperLimits reader_limits() {
    HelperLimits limits;
    limits.cpu_seconds = kReaderCpuSeconds;
    return limits;
}

}  // namespace

const std::string& mime_program() {
    std::string& path = program_path();
    if (path.empty()) path = program_beside_self("quillfen-mime");
    return path;
}

namespace {
// Found at start-up, before the web program changes its root: afterwards
// /proc may be out of reach.
const std::string& program_at_start = mime_program();
}  // namespace

void set_mime_program(const std::string& path) {
    stop_helper(server());
    server().problem.clear();
    program_path() = path;
}

std::optional<MimeRendering> render_mime(std::string_view mail) {
    HelperServer& s = server();
    if (s.program != mime_program()) {
        stop_helper(s);
        s.program = mime_program();
        s.args = {"serve"};
        s.limits = reader_limits();
    }
    std::optional<std::string> answer = ask_helper(s, mail);
    if (!answer) {
        s.problem = s.could_not_start ? "The MIME reader could not be started (" + s.problem +
                                            "): this mail is shown as stored."
                                      : "The MIME reader failed on this mail: it is shown as stored.";
        return std::nullopt;
    }
    if (answer->empty()) return std::nullopt;
    return parse_rendering(std::move(*answer));
}

const std::string& mime_reader_problem() { return server().problem; }

std::optional<MimePartStream> open_mime_part(int mail_fd, int number) {
    auto reader = start_helper(mime_program(), {"part", std::to_string(number)}, mail_fd, reader_limits());
    if (!reader) return std::nullopt;
    // The first line names the part: "<type>\t<filename>\n".
    std::string line;
    bool complete = false;
    char c;
    while (line.size() < 4096) {
        ssize_t n = ::read(reader->from_child.fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (c == '\n') {
            complete = true;
            break;
        }
        line += c;
    }
    size_t tab = line.find('\t');
    if (!complete || tab == std::string::npos) {
        reader->from_child.reset();
        wait_helper(reader->pid);
        return std::nullopt;
    }
    MimePartStream part;
    part.type = line.substr(0, tab);
    part.filename = line.substr(tab + 1);
    part.pid = reader->pid;
    part.fd = reader->from_child.release();
    return part;
}

void finish_mime_part(MimePartStream& part) {
    if (part.fd >= 0) ::close(part.fd);
    part.fd = -1;
    if (part.pid > 0) wait_helper(part.pid);
    part.pid = -1;
}

std::string safe_attachment_name(std::string_view name, int number) {
    size_t slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    std::string out;
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == '"' || c == '\\' || c == ';') continue;
        out += c;
    }
    trim_string(out, " ", " ");
    while (!out.empty() && out.front() == '.') out.erase(0, 1);
    if (out.empty() || !valid_utf8(out)) return "part" + std::to_string(number);
    return out;
}

}  // namespace qf
