// One attachment of a stored mail as a download: the part the MIME reader
// numbers k, decoded, with its own type and a sanitised file name.  The
// caller (the download) has already checked the name and the access rules
// of the whole message; the number and everything the reader reports are
// checked here before they reach a header, and while addresses are hidden
// from guests, what a guest may have of the part.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/base/fatal.h"
#include "core/base/handles.h"
#include "core/mail/mime.h"
#include "web/guard.h"
#include "web/web.h"

namespace qf {
namespace {

constexpr size_t kMaxPartDigits = 5;

// "filename*=UTF-8''..." for a name beyond ASCII (RFC 5987 form).
std::string extended_name(const std::string& name) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
            c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

void download_part(const std::string& name, const std::string& number) {
    if (number.empty() || number.size() > kMaxPartDigits || number.find_first_not_of("0123456789") != std::string::npos)
        fatal_error("illegal filename");
    int k = std::stoi(number);
    if (k < 1) fatal_error("illegal filename");

    UniqueFd mail(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!mail || ::fstat(mail.fd, &st) != 0 || !S_ISREG(st.st_mode)) fatal_error("unable to open file");
    std::optional<MimePartStream> part = open_mime_part(mail.fd, k);
    if (!part) fatal_error("illegal filename");

    // While addresses are hidden from guests, a guest gets a text part as
    // decoded text for the guests' filter, and no other part: an address
    // in a picture or an archive is out of its reach.
    std::optional<std::string> guest_text;
    if (hiding_addresses()) {
        bool text = part->type.compare(0, 5, "text/") == 0 || part->type.compare(0, 8, "message/") == 0;
        if (text) {
            std::string bytes;
            char block[65536];
            for (;;) {
                ssize_t n = ::read(part->fd, block, sizeof block);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                bytes.append(block, static_cast<size_t>(n));
            }
            guest_text = text_for_guests(bytes, part->type != "text/plain");
        }
        finish_mime_part(*part);
        if (!guest_text) fatal_error("download refused: guests are given only text whose addresses can be hidden");
        part->type = "text/plain; charset=UTF-8";
    }

    // The stored name may hold anything; only its safe form reaches the
    // header, in the plain form for ASCII and the extended form beside it.
    std::string filename = safe_attachment_name(part->filename, k);
    bool ascii = true;
    for (unsigned char c : filename) ascii &= c < 0x80;
    // Like every answer, and the whole-message download: never sniffed, never framed.
    print_security_headers();
    // A part is the mail's sender's bytes: whatever it claims to be, it runs
    // nothing and reaches nothing, even opened on its own.
    std::printf("Content-Security-Policy: sandbox; default-src 'none'\n");
    std::printf("Content-Type: %s\n", part->type.c_str());
    if (ascii) {
        std::printf("Content-Disposition: attachment; filename=\"%s\"\n", filename.c_str());
    } else {
        std::printf("Content-Disposition: attachment; filename=\"part%d\"; filename*=UTF-8''%s\n", k,
                    extended_name(filename).c_str());
    }
    std::printf("\n");
    std::fflush(stdout);
    if (guest_text) {
        std::fwrite(guest_text->data(), 1, guest_text->size(), stdout);
        std::fflush(stdout);
        return;
    }

    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(part->fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (std::fwrite(buffer, 1, static_cast<size_t>(n), stdout) != static_cast<size_t>(n)) break;
    }
    std::fflush(stdout);
    finish_mime_part(*part);
}

}  // namespace qf
