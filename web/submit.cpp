// Bug submission and download: the report form, the mail a submitted
// report becomes, and sending one stored message, reply or followup file
// as it is or through the operator's decoder.
//
// Request values are outside text: a report's header fields may not hold
// line breaks, and a download name must designate a message file of a store
// directory before it is opened or handed, as one quoted word, to the
// decoder's shell.  While addresses are hidden from guests, a guest's
// download is decoded text (or refused), so that no encoding carries an
// address past the guests' filter.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/config.h"
#include "core/base/handles.h"
#include "core/base/request.h"
#include "core/base/text.h"
#include "core/mail/mime.h"
#include "core/mail/transport.h"
#include "web/guard.h"
#include "web/web.h"

namespace qf {
namespace {

constexpr size_t kMaxHeaderField = 500;  // "from", recipient and subject
constexpr long kDecoderCommandSize = 1000;
constexpr size_t kCopyChunk = 1000;

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// A reply or followup sequence number as the store writes it: 1 to 999,
// no leading zero.
bool valid_sequence(std::string_view text) {
    return !text.empty() && text.size() <= 3 && text[0] != '0' && all_digits(text);
}

// The message number a stored file's name belongs to: the name itself, or
// the number in front of ".reply.<k>" / ".followup.<k>".  Empty for any
// other name (notes, audit, notify and private files included).
std::string message_of_file(std::string_view file) {
    if (valid_id(file)) return std::string(file);
    auto dot = file.find('.');
    if (dot == std::string_view::npos) return "";
    std::string_view id = file.substr(0, dot);
    std::string_view rest = file.substr(dot + 1);
    if (!valid_id(id)) return "";
    for (std::string_view kind : {std::string_view("reply."), std::string_view("followup.")}) {
        if (rest.substr(0, kind.size()) == kind && valid_sequence(rest.substr(kind.size()))) return std::string(id);
    }
    return "";
}

// Splits "dir[/sub...]/file" into its directory and file.  False unless
// every directory part is a plain name (not empty, not starting with '.')
// and the whole directory exists.
bool split_store_path(const std::string& name, std::string& directory, std::string& file) {
    auto slash = name.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    directory = name.substr(0, slash);
    file = name.substr(slash + 1);
    size_t start = 0;
    while (start <= directory.size()) {
        size_t end = directory.find('/', start);
        if (end == std::string::npos) end = directory.size();
        if (end == start || directory[start] == '.') return false;
        start = end + 1;
    }
    return is_directory(directory);
}

// Everything a stream gives until its end.
std::string read_all(FILE* source) {
    std::string data;
    std::vector<char> buffer(kCopyChunk * 64);
    size_t got;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), source)) > 0) data.append(buffer.data(), got);
    return data;
}

// A stored mail as a guest may have it while addresses are hidden: as the
// MIME reader renders it (headers and text parts decoded, attachments
// left out), or, without the reader, a mail that needs no MIME reading
// with its header words decoded.  nullopt when neither can be had.
std::optional<std::string> mail_for_guests(const std::string& mail) {
    if (auto rendering = render_mime(mail)) return text_for_guests(rendering->text, false);
    if (needs_mime_decoding(mail)) return std::nullopt;
    std::string out;
    size_t pos = 0;
    bool in_header = true;
    while (pos < mail.size()) {
        size_t nl = mail.find('\n', pos);
        size_t end = nl == std::string::npos ? mail.size() : nl + 1;
        std::string_view line = std::string_view(mail).substr(pos, end - pos);
        if (line == "\n") in_header = false;
        out += in_header ? decode_header_words(line) : std::string(line);
        pos = end;
    }
    return text_for_guests(out, false);
}

// The download of a whole message, or of the decoder's output, for a guest
// from whom addresses are hidden: text alone, decoded, for the guests'
// filter to hide the addresses in; what cannot be made such text is refused.
void download_for_guest(const std::string& name, const std::string& filename, bool decode) {
    std::optional<std::string> text;
    if (decode && has_value(cfg_decoder())) {
        check_length(static_cast<long>(cfg_decoder()->size() + name.size()) + 10, kDecoderCommandSize);
        std::string command = *cfg_decoder() + " " + shell_quote(name);
        std::fflush(stdout);
        PipePtr decoder(popen(command.c_str(), "r"));
        if (!decoder) fatal_error("unable to open file");
        std::string output = read_all(decoder.get());
        close_pipe(decoder);
        // A decoder that passes mail through undecoded passes its encodings too.
        if (!needs_mime_decoding(output)) text = text_for_guests(output, false);
    } else {
        FilePtr stored(std::fopen(name.c_str(), "rb"));
        struct stat st;
        if (!stored || fstat(fileno(stored.get()), &st) != 0 || !S_ISREG(st.st_mode)) fatal_error("unable to open file");
        text = mail_for_guests(read_all(stored.get()));
    }
    if (!text) fatal_error("download refused: guests are given only text whose addresses can be hidden");
    print_attachment_headers(filename, true);
    std::printf("Content-Type: application/octet-stream\n");
    std::printf("\n");
    std::fwrite(text->data(), 1, text->size(), stdout);
    std::fflush(stdout);
}

}  // namespace

void submission_page() {
    print_navigation();
    std::printf("<form method=POST action=\"%s\" accept-charset=\"UTF-8\">\n", script_url().c_str());
    include_file("/reportform.html", true);
    print_state_fields();
    std::printf("</form>\n");
}

std::string submission_origin() {
    // Most web servers resolve no host names: the address alone is the
    // real origin then, never "(NULL)".
    const char* host = std::getenv("REMOTE_HOST");
    const char* address = std::getenv("REMOTE_ADDR");
    bool has_host = host && *host && (!address || std::strcmp(host, address) != 0);
    bool has_address = address && *address;
    if (has_host && has_address) return format_text("%s (%s)", host, address);
    if (has_host) return host;
    if (has_address) return address;
    return "unknown";
}

void send_bug_report() {
    const std::string* from = cgi_var("from");
    const std::string* subject = cgi_var("subject");
    const std::string* body_var = cgi_var("body");
    const std::string* recipient = cfg_from_address();
    bool is_private = cgi_int("private") != 0;

    if (!has_value(recipient) || !has_value(from) || !has_value(body_var) || !has_value(subject))
        fatal_error("you must fill in all fields");
    if (from->size() > kMaxHeaderField || recipient->size() > kMaxHeaderField || subject->size() > kMaxHeaderField)
        fatal_error("internal overflow sending bug report");
    // The header is written here, not by the transport: a line break in a
    // header field would add header lines (a mailer reading recipients from
    // the header would then mail whoever the submitter names).
    if (has_line_break(*from) || has_line_break(*subject))
        fatal_error("line breaks are not allowed in the from and subject fields");

    std::string body = *body_var;
    wrap_text(body, 80);

    MailHandle mail = mail_open(*from, *recipient, "", "", std::nullopt, static_cast<long>(body.size()) + 2000);
    if (mail < 0) fatal_error("%s", smtp_error_text().c_str());

    int ok = 1;
    ok &= mail_printf(mail, "From: %s\n", from->c_str());
    ok &= mail_printf(mail, "To: %s\n", recipient->c_str());
    ok &= mail_printf(mail, "Subject: %s%s\n", is_private ? "PRIVATE: " : "", subject->c_str());
    ok &= mail_printf(mail, "\n");
    int count = cgi_var_count();
    for (int i = 0; i < count; ++i) {
        std::string name;
        const std::string* value = cgi_var_at(i, &name);
        if (!value || name.compare(0, 4, "opt_") != 0) continue;
        ok &= mail_printf(mail, "%s: %s\n", name.c_str() + 4, value->c_str());
    }
    ok &= mail_printf(mail, "Submission from: %s\n", submission_origin().c_str());
    if (!guest_mode) ok &= mail_printf(mail, "Submitted by: %s\n", request.user_name.c_str());
    ok &= mail_printf(mail, "\n\n");
    ok &= mail_write(mail, body);
    // A report that did not go out must not be confirmed.
    if (mail_close(mail) != 0 || !ok) fatal_error("%s", smtp_error_text().c_str());

    std::printf("<b>Submission successful</b><p>\n");
}

const char* download_suffix() { return prefs.gzipencoding != 0 || cfg_gzip_download() ? ".bin.gz" : ".bin"; }

void download_file(std::string name) {
    bool decode = carries("decode");
    if (guest_mode && !cfg_guest_download()) fatal_error("guest download has been disabled\n");

    std::string_view suffix = download_suffix();
    if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        fatal_error("illegal filename");
    name.resize(name.size() - suffix.size());

    if (name.empty() || name[0] == '/' || name.find("..") != std::string::npos)
        fatal_error("illegal filename %s\n", name.c_str());
    // Only message, reply and followup files of store directories are
    // downloads; the users list, preferences, audit trails, notes and the
    // FAQ directory are not, for guests least of all.
    std::string directory, file;
    if (!split_store_path(name, directory, file)) fatal_error("illegal filename %s\n", name.c_str());
    std::string id = message_of_file(file);
    if (id.empty()) fatal_error("illegal filename %s\n", name.c_str());

    if (guest_mode && (message_is_private(directory + "/" + id) || hidden_from_guests(directory)))
        fatal_error("unable to open file");

    // One attachment of the mail, decoded.
    if (const std::string* part = cgi_var("part")) return download_part(name, *part);
    // Stored mail carries addresses in every encoding mail has.
    if (hiding_addresses()) return download_for_guest(name, file + std::string(suffix), decode);

    FilePtr stored;
    PipePtr decoder;
    FILE* source = nullptr;
    if (decode && has_value(cfg_decoder())) {
        // The decoder is the operator's command; the name follows it as one
        // quoted word, so no character of it reaches the shell.
        check_length(static_cast<long>(cfg_decoder()->size() + name.size()) + 10, kDecoderCommandSize);
        std::string command = *cfg_decoder() + " " + shell_quote(name);
        decoder.reset(popen(command.c_str(), "r"));
        source = decoder.get();
    } else {
        stored.reset(std::fopen(name.c_str(), "rb"));
        struct stat st;
        if (stored && (fstat(fileno(stored.get()), &st) != 0 || !S_ISREG(st.st_mode))) stored.reset();
        source = stored.get();
    }
    if (!source) fatal_error("unable to open file");
    print_attachment_headers(file + std::string(suffix), true);

    std::printf("Content-Type: application/octet-stream\n");
    std::printf("\n");
    std::fflush(stdout);

    std::vector<char> buffer(kCopyChunk);
    size_t got;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), source)) > 0) {
        if (std::fwrite(buffer.data(), 1, got, stdout) != got) break;
    }
    std::fflush(stdout);
    if (decoder) close_pipe(decoder);
    close_file(stored);
}

}  // namespace qf
