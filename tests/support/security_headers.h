// The CGI header lines the web program puts in front of every answer, for
// tests that compare whole answers or look at the page's own header.
#pragma once

#include <string>
#include <string_view>

namespace qf::test {

inline const std::string kSecurityHeaders =
    "X-Content-Type-Options: nosniff\n"
    "Referrer-Policy: same-origin\n"
    "X-Frame-Options: DENY\n"
    "Content-Security-Policy: default-src 'self'; script-src 'none'; object-src 'none'; "
    "style-src 'self' 'unsafe-inline'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'\n";

// The header of a download of the file named name.
inline std::string download_headers(const std::string& name) {
    return kSecurityHeaders + "Content-Disposition: attachment; filename=\"" + name + "\"\n" +
           "Content-Type: application/octet-stream\n\n";
}

// A CGI header block (no final line feed) without the lines every answer
// carries, so what is left is the answer's own.
inline std::string without_security_headers(std::string header) {
    // The status an error or a redirection carries comes first, and a
    // redirection's target after it.
    if (header.compare(0, 8, "Status: ") == 0) header.erase(0, header.find('\n') + 1);
    if (header.compare(0, 10, "Location: ") == 0) header.erase(0, header.find('\n') + 1);
    std::string lines = kSecurityHeaders;
    if (header.compare(0, lines.size(), lines) == 0) header.erase(0, lines.size());
    const std::string disposition = "Content-Disposition: attachment";
    if (header.compare(0, disposition.size(), disposition) == 0) header.erase(0, header.find('\n') + 1);
    return header;
}

}  // namespace qf::test
