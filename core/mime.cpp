// Header words decoded to UTF-8 without the MIME library, the cheap test
// for whether a mail needs the MIME reader at all, and the bridge to the
// reader program "quillfen-mime" (fork and exec, no shell: the only
// arguments are fixed words and a number).  Stored mail is only read here.
// The reader's output is trusted as far as its format: every field is
// checked before use, and a reader that fails only means the mail is
// shown as stored.
#include "core/mime.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/handles.h"
#include "core/text.h"

namespace qf {
namespace {

// Windows-1252's characters for 0x80..0x9F; 0 where it defines none.
constexpr unsigned short kWindows1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

void append_code_point(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// ISO-8859-15 differs from Latin-1 in eight places.
unsigned latin9_code_point(unsigned char c) {
    switch (c) {
        case 0xA4: return 0x20AC;
        case 0xA6: return 0x0160;
        case 0xA8: return 0x0161;
        case 0xB4: return 0x017D;
        case 0xB8: return 0x017E;
        case 0xBC: return 0x0152;
        case 0xBD: return 0x0153;
        case 0xBE: return 0x0178;
        default: return c;
    }
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::optional<std::string> decode_q(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '_') {
            out += ' ';
        } else if (c == '=') {
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> decode_b(std::string_view text) {
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=') break;
        int v = base64_value(c);
        if (v < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

// The charset's bytes as UTF-8, or nullopt for a charset not known here.
std::optional<std::string> charset_to_utf8(std::string charset, std::string_view bytes) {
    lowercase(charset);
    if (charset == "utf-8" || charset == "utf8" || charset == "us-ascii" || charset == "ascii")
        return as_utf8(bytes);
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "iso_8859-1" || charset == "windows-1252" ||
        charset == "cp1252")
        return windows1252_to_utf8(bytes);
    if (charset == "iso-8859-15" || charset == "latin9") {
        std::string out;
        for (char c : bytes) append_code_point(out, latin9_code_point(static_cast<unsigned char>(c)));
        return out;
    }
    return std::nullopt;
}

// The encoded word "=?charset?enc?text?=" at pos: its decoded text and its
// length; nullopt when there is none or it cannot be decoded here.  With
// any_charset, a charset not known here still gives its bytes (read as
// UTF-8 or Windows-1252): its ASCII, such as a report tag, stays readable.
std::optional<std::string> encoded_word_at(std::string_view value, size_t pos, size_t& length,
                                           bool any_charset) {
    if (value.compare(pos, 2, "=?") != 0) return std::nullopt;
    size_t q1 = value.find('?', pos + 2);
    if (q1 == std::string_view::npos || q1 + 2 >= value.size() || value[q1 + 2] != '?') return std::nullopt;
    std::string charset(value.substr(pos + 2, q1 - pos - 2));
    if (charset.empty() || charset.find_first_of(" \t") != std::string::npos) return std::nullopt;
    // An RFC 2231 language tag follows the charset after a star.
    charset = charset.substr(0, charset.find('*'));
    char encoding = value[q1 + 1];
    size_t text_start = q1 + 3;
    // The text holds no '?' (Q encodes it, B has none), so the first one
    // ends the word.  Looking further for "?=" would make a header of many
    // unfinished words cost quadratic time.
    size_t end = value.find('?', text_start);
    if (end == std::string_view::npos || end + 1 >= value.size() || value[end + 1] != '=') return std::nullopt;
    std::string_view text = value.substr(text_start, end - text_start);
    if (text.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
    std::optional<std::string> bytes;
    if (encoding == 'Q' || encoding == 'q') bytes = decode_q(text);
    else if (encoding == 'B' || encoding == 'b') bytes = decode_b(text);
    if (!bytes) return std::nullopt;
    auto decoded = charset_to_utf8(charset, *bytes);
    if (!decoded && any_charset) decoded = as_utf8(*bytes);
    if (!decoded) return std::nullopt;
    length = end + 2 - pos;
    return decoded;
}

// The header block: up to the first empty line (LF or CR LF).
std::string_view header_block_of(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        if (text[pos] == '\n') return text.substr(0, pos);
        if (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') return text.substr(0, pos);
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return text;
}

// The value from the start of a header line's value through its
// continuation lines, line ends removed and CRs dropped.
std::string unfold_from(std::string_view text, size_t start) {
    std::string out;
    size_t pos = start;
    for (;;) {
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        for (char c : line)
            if (c != '\r') out += c;
        if (nl == std::string_view::npos || nl + 1 >= text.size() || !is_blank(text[nl + 1])) break;
        pos = nl + 1;
    }
    return out;
}

void trim_blanks(std::string& s) {
    size_t b = 0;
    while (b < s.size() && (is_blank(s[b]) || s[b] == '\r' || s[b] == '\n')) ++b;
    size_t e = s.size();
    while (e > b && (is_blank(s[e - 1]) || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    s = s.substr(b, e - b);
}

bool has_8bit(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
}

std::string parameter_of(std::string_view value, std::string_view name) {
    std::string lower = lowercased(value);
    size_t p = 0;
    while ((p = lower.find(name, p)) != std::string::npos) {
        bool at_start = p == 0 || lower[p - 1] == ';' || is_blank(lower[p - 1]);
        size_t after = p + name.size();
        if (at_start && after < lower.size() && lower[after] == '=') {
            std::string v = lower.substr(after + 1);
            v = v.substr(0, v.find(';'));
            trim_blanks(v);
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return v;
        }
        p = after;
    }
    return std::string();
}

}  // namespace

bool valid_utf8(std::string_view text) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size(), i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            // Runs of ASCII, most of most mail, eight bytes at a time: every
            // file a search reads comes through here.
            ++i;
            uint64_t word;
            while (i + sizeof word <= n) {
                std::memcpy(&word, s + i, sizeof word);
                if (word & 0x8080808080808080ull) break;
                i += sizeof word;
            }
            continue;
        }
        size_t len;
        unsigned cp;
        if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
        else return false;
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // No overlong forms, no surrogates, nothing past U+10FFFF.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

std::string windows1252_to_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x80) out += ch;
        else if (c < 0xA0 && kWindows1252High[c - 0x80] != 0) append_code_point(out, kWindows1252High[c - 0x80]);
        else append_code_point(out, c);
    }
    return out;
}

std::string as_utf8(std::string_view text) {
    if (valid_utf8(text)) return std::string(text);
    return windows1252_to_utf8(text);
}

namespace {

std::string decode_words(std::string_view value, bool any_charset) {
    if (value.find("=?") == std::string_view::npos && !has_8bit(value)) return std::string(value);
    std::string out, raw;
    bool last_was_word = false;
    size_t pos = 0;
    while (pos < value.size()) {
        size_t length = 0;
        if (value[pos] == '=') {
            if (auto word = encoded_word_at(value, pos, length, any_charset)) {
                // Only blanks since the last encoded word: they are dropped.
                bool blanks_only = last_was_word;
                for (char c : raw)
                    if (!is_blank(c)) blanks_only = false;
                if (!blanks_only) out += as_utf8(raw);
                raw.clear();
                // A decoded line break or control byte must not start a
                // new header line wherever the text is written again.
                for (char c : *word) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
                pos += length;
                last_was_word = true;
                continue;
            }
        }
        if (!is_blank(value[pos])) {
            if (last_was_word && !raw.empty()) {
                out += as_utf8(raw);
                raw.clear();
            }
            last_was_word = false;
        }
        raw += value[pos++];
    }
    out += as_utf8(raw);
    return out;
}

}  // namespace

std::string decode_header_words(std::string_view value) { return decode_words(value, false); }

std::optional<std::string> get_display_header(std::string_view text, std::string_view name) {
    size_t line = 0;
    while (line <= text.size()) {
        if (text.size() - line >= name.size() && equals_ignore_case(text.substr(line, name.size()), name)) {
            size_t start = line + name.size();
            while (start < text.size() && is_blank(text[start])) ++start;
            size_t end = text.find_first_of("\n\r", start);
            if (end == std::string_view::npos) return std::nullopt;
            size_t first_end = end;
            while (first_end > start && (is_blank(text[first_end - 1]) || text[first_end - 1] == '\v' ||
                                         text[first_end - 1] == '\f'))
                --first_end;
            std::string first(text.substr(start, first_end - start));
            std::string unfolded = unfold_from(text, start);
            if (unfolded.find("=?") == std::string::npos && !has_8bit(unfolded)) return first;
            trim_blanks(unfolded);
            return decode_header_words(unfolded);
        }
        size_t nl = text.find('\n', line);
        if (nl == std::string_view::npos) break;
        line = nl + 1;
    }
    return std::nullopt;
}

std::optional<std::string> mime_header_field(std::string_view text, std::string_view name) {
    std::string_view block = header_block_of(text);
    size_t pos = 0;
    while (pos < block.size()) {
        size_t nl = block.find('\n', pos);
        if (!is_blank(block[pos]) && block.size() - pos > name.size() &&
            equals_ignore_case(block.substr(pos, name.size()), name) && block[pos + name.size()] == ':') {
            std::string value = unfold_from(block, pos + name.size() + 1);
            trim_blanks(value);
            return value;
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return std::nullopt;
}

std::optional<std::string> decoded_subject(std::string_view text) {
    auto subject = mime_header_field(text, "Subject");
    if (!subject) return std::nullopt;
    return decode_words(*subject, true);
}

std::string without_crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

bool needs_mime_decoding(std::string_view text) {
    std::string_view block = header_block_of(text);
    if (block.find('\r') != std::string_view::npos) return true;
    for (const char* name : {"From", "To", "Cc", "Subject"}) {
        auto v = mime_header_field(text, name);
        if (v && (v->find("=?") != std::string::npos)) return true;
    }
    if (auto type = mime_header_field(text, "Content-Type")) {
        std::string lower = lowercased(*type);
        std::string bare = lower.substr(0, lower.find(';'));
        trim_blanks(bare);
        if (bare != "text/plain") return true;
        std::string charset = parameter_of(lower, "charset");
        if (!charset.empty() && charset != "us-ascii" && charset != "utf-8" && charset != "utf8") return true;
    }
    if (auto encoding = mime_header_field(text, "Content-Transfer-Encoding")) {
        std::string e = lowercased(*encoding);
        if (e != "7bit" && e != "8bit" && e != "binary") return true;
    }
    return !valid_utf8(text);
}

// ---- The reader program ----------------------------------------------

namespace {

std::string& program_path() {
    static std::string path;
    return path;
}

// Seconds of processor time one reader may use (it serves a whole request).
constexpr rlim_t kReaderCpuSeconds = 10;

struct Reader {
    pid_t pid = -1;
    UniqueFd to_child;    // its standard input, when we feed it
    UniqueFd from_child;  // its standard output
};

// Starts the reader with the given arguments; its standard input is
// input_fd, or a pipe returned in to_child when input_fd is -1.
std::optional<Reader> start_reader(const std::vector<std::string>& args, int input_fd) {
    const std::string& path = mime_program();
    // A missing reader costs one check, not a process per mail.
    if (path.empty() || ::access(path.c_str(), X_OK) != 0) return std::nullopt;
    int in[2] = {-1, -1}, out[2];
    if (input_fd < 0 && ::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
    UniqueFd in_read(in[0]), in_write(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    UniqueFd out_read(out[0]), out_write(out[1]);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        int source = input_fd >= 0 ? input_fd : in_read.fd;
        if (::dup2(source, 0) < 0 || ::dup2(out_write.fd, 1) < 0) ::_exit(127);
        if (input_fd >= 0) ::lseek(0, 0, SEEK_SET);
        // Hostile mail may find a slow path in the parser: the reader gets a
        // bounded share of the processor and no core file.  A reader that
        // dies of it is seen as a failed one: the mail shows as stored, and
        // the next question starts a new reader.
        struct rlimit cpu = {kReaderCpuSeconds, kReaderCpuSeconds + 1}, no_core = {0, 0};
        ::setrlimit(RLIMIT_CPU, &cpu);
        ::setrlimit(RLIMIT_CORE, &no_core);
        // An empty environment: the reader needs none, and it refuses to
        // run where it finds a CGI request's variables.
        char* no_environment[] = {nullptr};
        ::execve(path.c_str(), argv.data(), no_environment);
        ::_exit(127);
    }
    Reader r;
    r.pid = pid;
    r.to_child = std::move(in_write);
    r.from_child = std::move(out_read);
    return r;
}

bool write_fully(int fd, std::string_view data) {
    // A reader that dies early must not take the page down with SIGPIPE.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    bool ok = true;
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    ::sigaction(SIGPIPE, &old, nullptr);
    return ok;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
        if (!parse_long(line.substr(0, t1), k) || k < 1 || k > INT_MAX || !parse_long(line.substr(t1 + 1, t2 - t1 - 1), a.size))
            return std::nullopt;
        a.number = static_cast<int>(k);
        a.type = std::string(line.substr(t2 + 1, t3 - t2 - 1));
        a.filename = without_bidi_controls(line.substr(t3 + 1));
        r.attachments.push_back(std::move(a));
    }
    r.text = output.substr(pos);
    return r;
}

}  // namespace

const std::string& mime_program() {
    std::string& path = program_path();
    if (path.empty()) {
        char self[PATH_MAX];
        ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) {
            std::string exe(self, static_cast<size_t>(n));
            size_t slash = exe.rfind('/');
            if (slash != std::string::npos) path = exe.substr(0, slash + 1) + "quillfen-mime";
        }
    }
    return path;
}

namespace {

// The reader in "serve" mode, started at the first MIME mail of the process
// and kept for the rest of it: a page that shows or searches many such
// mails pays for one start.
struct Server {
    bool running = false;
    Reader reader;
};
Server server;

void stop_server() {
    if (!server.running) return;
    server.reader.to_child.reset();  // end of input: the reader exits
    server.reader.from_child.reset();
    wait_for(server.reader.pid);
    server.running = false;
}

bool start_server() {
    static bool registered = false;
    auto reader = start_reader({"serve"}, -1);
    if (!reader) return false;
    server.reader = std::move(*reader);
    server.running = true;
    if (!registered) {
        std::atexit(stop_server);
        registered = true;
    }
    return true;
}

bool read_exactly(int fd, std::string& out, size_t n) {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, &out[got], n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// One mail through the server: its answer, empty when the reader could
// not read the mail, nullopt when the reader failed (it is then stopped,
// and the next mail starts a new one).
std::optional<std::string> ask_server(std::string_view mail) {
    if (!server.running && !start_server()) return std::nullopt;
    int to = server.reader.to_child.fd, from = server.reader.from_child.fd;
    std::string frame = std::to_string(mail.size()) + "\n";
    std::string line;
    bool ok = write_fully(to, frame) && write_fully(to, mail);
    while (ok && line.size() < 24) {
        char c;
        ssize_t n = ::read(from, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        if (c == '\n') break;
        line += c;
    }
    long length = 0;
    std::string answer;
    ok = ok && parse_long(line, length) && read_exactly(from, answer, static_cast<size_t>(length));
    if (!ok) {
        stop_server();
        return std::nullopt;
    }
    return answer;
}

}  // namespace

namespace {
// Found at start-up, before the web program changes its root: afterwards
// /proc may be out of reach.
const std::string& program_at_start = mime_program();
}  // namespace

std::optional<MimeRendering> render_mime(std::string_view mail) {
    std::optional<std::string> answer = ask_server(mail);
    if (!answer || answer->empty()) return std::nullopt;
    return parse_rendering(std::move(*answer));
}

void set_mime_program(const std::string& path) {
    stop_server();
    program_path() = path;
}

std::optional<MimePartStream> open_mime_part(int mail_fd, int number) {
    auto reader = start_reader({"part", std::to_string(number)}, mail_fd);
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
        wait_for(reader->pid);
        return std::nullopt;
    }
    MimePartStream part;
    part.type = line.substr(0, tab);
    part.filename = without_bidi_controls(std::string_view(line).substr(tab + 1));
    part.pid = reader->pid;
    part.fd = reader->from_child.release();
    return part;
}

void finish_mime_part(MimePartStream& part) {
    if (part.fd >= 0) ::close(part.fd);
    part.fd = -1;
    if (part.pid > 0) wait_for(part.pid);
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
    trim_blanks(out);
    while (!out.empty() && out.front() == '.') out.erase(0, 1);
    if (out.empty() || !valid_utf8(out)) return "part" + std::to_string(number);
    return out;
}

}  // namespace qf
