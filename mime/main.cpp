// quillfen-mime: reads one mail on standard input with the MIME reader and
// prints either its readable form ("render") or one attachment decoded
// ("part k"); "serve" answers a whole request's mails.  The web program is
// static for its start-up cost and GMime cannot be, so the web program
// runs this only for mail that needs MIME reading.
//
// Output of "render" (and of each answer of "serve", see serve): "<n>\n"
// ("<n> incomplete\n" when the reader stopped at its limits), n
// lines "<k>\t<size>\t<type>\t<filename>\n" (no tab or line feed inside a
// field), then the mail as read_mail gives it.  Output of "part k":
// "<type>\t<filename>\n" then the part's decoded bytes; exit status 2 and
// no output when the mail has no part k.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "mime/reader.h"

namespace {

std::string read_input() {
    std::string data;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buffer, static_cast<size_t>(n));
    }
    return data;
}

bool write_out(std::string_view data) {
    return std::fwrite(data.data(), 1, data.size(), stdout) == data.size();
}

// The "render" answer for one mail; empty when it cannot be parsed.
std::string render(std::string_view mail) {
    std::optional<qf::MimeRendering> r = qf::read_mail(mail);
    if (!r) return std::string();
    std::string out = std::to_string(r->attachments.size()) + (r->incomplete ? " incomplete\n" : "\n");
    for (const auto& a : r->attachments)
        out += std::to_string(a.number) + "\t" + std::to_string(a.size) + "\t" + a.type + "\t" + a.filename + "\n";
    return out + r->text;
}

// Exactly n bytes of standard input; false at an early end.
bool read_exactly(std::string& data, size_t n) {
    data.resize(n);
    size_t got = 0;
    while (got < n) {
        size_t r = std::fread(&data[got], 1, n - got, stdin);
        if (r == 0) return false;
        got += r;
    }
    return true;
}

// "serve": one web request's mails, one after another, each framed as
// "<length>\n<bytes>" both ways (length 0: not readable), so a page that
// shows or searches many MIME mails starts the reader once.
int serve() {
    constexpr size_t kMaxMail = size_t{1} << 31;
    for (;;) {
        char line[32];
        if (!std::fgets(line, sizeof line, stdin)) return 0;
        char* end = nullptr;
        unsigned long long n = std::strtoull(line, &end, 10);
        if (end == line || *end != '\n' || n > kMaxMail) return 1;
        std::string mail;
        if (!read_exactly(mail, static_cast<size_t>(n))) return 1;
        std::string answer = render(mail);
        std::string frame = std::to_string(answer.size()) + "\n";
        if (!write_out(frame) || !write_out(answer) || std::fflush(stdout) != 0) return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Installed beside the web program, it could be reached as a CGI
    // program of its own; the web program runs it with no environment.
    if (std::getenv("GATEWAY_INTERFACE") || std::getenv("REQUEST_METHOD")) {
        std::fputs("quillfen-mime is run by quillfen, not by the web server\n", stderr);
        return 1;
    }
    // The request: serve, render, or one part by its number.
    bool serving = argc == 2 && std::strcmp(argv[1], "serve") == 0;
    bool rendering = argc == 2 && std::strcmp(argv[1], "render") == 0;
    int wanted = 0;
    if (!serving && !rendering) {
        if (argc != 3 || std::strcmp(argv[1], "part") != 0) {
            std::fputs("usage: quillfen-mime serve | render | part <k>\n", stderr);
            return 1;
        }
        char* end = nullptr;
        long k = std::strtol(argv[2], &end, 10);
        if (!end || *end != '\0' || k < 1 || k > 100000) return 2;
        wanted = static_cast<int>(k);
    }

    int status = 0;
    {
        qf::MimeLibrary library;
        if (serving) {
            status = serve();
        } else if (rendering) {
            std::string answer = render(read_input());
            if (answer.empty()) status = 1;
            else if (!write_out(answer)) status = 1;
        } else if (std::optional<qf::MimePartContent> part = qf::read_part(read_input(), wanted)) {
            std::string line = part->type + "\t" + part->filename + "\n";
            if (!write_out(line) || !write_out(part->bytes)) status = 1;
        } else {
            status = 2;
        }
    }
    if (std::fflush(stdout) != 0) status = 1;
    return status;
}
