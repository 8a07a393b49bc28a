// What one store file contributes to the index.  A mail is read as the page
// shows it: mail that needs MIME reading through the shared reader (every
// text part decoded, HTML as text, attachment names), other mail as
// stored; both with their shown header fields decoded.  Notes are plain
// text.  The reader is linked here, not run as a program: the index reads
// the same text the reader program gives the page.  The stored bytes are also cut into raw words, so that a regular
// expression's literal finds every file the scan would.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>

#include "core/base/charset.h"
#include "core/base/handles.h"
#include "core/mail/mime.h"
#include "core/mail/mime_words.h"
#include "index/index.h"

namespace qf {
namespace {

// Null until set_mail_reader installs one; while null, extract_file throws NeedsReader and
// shown_text answers nullopt for mail that needs MIME reading.
MailReader installed_reader = nullptr;

// Lower case; shown_header_line compares ignoring case.
constexpr const char* kShownHeaders[] = {"from", "to", "date", "cc", "subject"};

// O_NOFOLLOW refuses a symbolic link and the fstat check anything but a regular file; the buffer
// is sized from st_size and cut to what was read, so a short or failing read still returns true
// with the first bytes, and an empty file gives true with empty text.
bool read_whole(const std::string& path, std::string& text) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return false;
    struct stat st;
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    text.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd.fd, &text[got], text.size() - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    return true;
}

bool shown_header_line(std::string_view line) {
    for (const char* name : kShownHeaders) {
        size_t n = std::strlen(name);
        // The colon must follow the name at once: "Subject:" matches, "Subjects:" does not.
        if (line.size() > n && line[n] == ':' && strncasecmp(line.data(), name, n) == 0) return true;
    }
    return false;
}

// A plain mail as the page shows it: the shown header fields (unfolded,
// encoded words decoded), an empty line, the body.
std::string plain_shown(std::string_view mail) {
    std::string head;
    size_t pos = 0;
    bool keeping = false;
    // The header block ends at the first empty line, a lone "\r" included; pos then points at the
    // body, or at the end when no empty line exists.
    while (pos < mail.size()) {
        size_t end = mail.find('\n', pos);
        std::string_view line = mail.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? mail.size() : end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;
        if (line[0] == ' ' || line[0] == '\t') {
            // A continuation joins a kept field: its newline becomes a space and the line minus
            // its first blank is added, so "Subject: a" then " b" gives "Subject: a b";
            // continuations of dropped fields are skipped.
            if (keeping) head.back() = ' ', head += std::string(line.substr(1)), head += '\n';
            continue;
        }
        keeping = shown_header_line(line);
        if (keeping) head += std::string(line) + "\n";
    }
    std::string shown;
    size_t start = 0;
    while (start < head.size()) {
        size_t end = head.find('\n', start);
        // head always ends with a line feed, so end is never npos here; each field is decoded
        // alone.
        shown += decode_header_words(std::string_view(head).substr(start, end - start)) + "\n";
        start = end + 1;
    }
    // The empty line between keeps the header and body split that extract_file's body cut looks
    // for.
    return shown + "\n" + text_to_utf8(mail.substr(pos));
}

std::string field(std::string_view shown, const char* name) {
    auto value = mime_header_field(shown, name);
    return value ? *value : std::string();
}

// Only the first three letters count, so "March" and "mar" both give 2; the result is 0-based as
// tm_mon wants.
int month_number(std::string_view m) {
    static const char* names[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    if (m.size() < 3) return -1;
    for (int i = 0; i < 12; ++i)
        if (strncasecmp(m.data(), names[i], 3) == 0) return i;
    return -1;
}

}  // namespace

// A word is a run of ASCII letters, digits or bytes of 0x80 and up, with ASCII lower-cased, so
// "Foo-bar42" gives "foo" and "bar42"; a run longer than kMaxRawWord is dropped and sets long_run;
// words are appended, never cleared.
void raw_words_of(std::string_view text, std::vector<std::string>& words, bool& long_run) {
    size_t i = 0;
    while (i < text.size()) {
        auto word_byte = [](unsigned char c) { return c >= 0x80 || std::isalnum(c); };
        while (i < text.size() && !word_byte(static_cast<unsigned char>(text[i]))) ++i;
        size_t start = i;
        while (i < text.size() && word_byte(static_cast<unsigned char>(text[i]))) ++i;
        if (i == start) continue;
        if (i - start > kMaxRawWord) {
            long_run = true;
            continue;
        }
        std::string word(text.substr(start, i - start));
        for (char& c : word)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        words.push_back(std::move(word));
    }
}

time_t parse_mail_date(std::string_view value) {
    // "[Day,] DD Mon YYYY HH:MM[:SS] [+-HHMM|zone]"
    std::string v(value);
    size_t comma = v.find(',');
    if (comma != std::string::npos) v = v.substr(comma + 1);
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    char month[16] = {0}, zone[16] = {0};
    // A time without seconds stops this pattern after five fields, so it is read again without
    // them.
    int n = std::sscanf(v.c_str(), " %d %15s %d %d:%d:%d %15s", &day, month, &year, &hour, &minute, &second, zone);
    if (n < 6) {
        second = 0;
        zone[0] = '\0';
        n = std::sscanf(v.c_str(), " %d %15s %d %d:%d %15s", &day, month, &year, &hour, &minute, zone);
        if (n < 5) return 0;
    }
    int mon = month_number(month);
    if (mon < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return 0;
    // Values below 50 gain 2000 and others below 1000 gain 1900.
    if (year < 50) year += 2000;
    else if (year < 1000) year += 1900;
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = mon;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // timegm reads the fields as UTC; a numeric zone is then taken off, e.g. "+0130" gives 130,
    // 5400 seconds subtracted; named zones are ignored.
    time_t at = timegm(&t);
    if ((zone[0] == '+' || zone[0] == '-') && std::isdigit(static_cast<unsigned char>(zone[1]))) {
        int hhmm = std::atoi(zone + 1);
        long offset = (hhmm / 100) * 3600L + (hhmm % 100) * 60L;
        at += zone[0] == '+' ? -offset : offset;
    }
    // 0, also the answer to every parse failure, means no date to extract_file.
    return at > 0 ? at : 0;
}

void set_mail_reader(MailReader reader) { installed_reader = reader; }

bool have_mail_reader() { return installed_reader != nullptr; }

std::optional<std::string> shown_text(const std::string& path, FileKind kind) {
    std::string raw;
    // An unreadable file gives an empty text, not nullopt; nullopt only means MIME mail with no
    // reader.
    if (!read_whole(path, raw)) return std::string();
    if (kind == FileKind::Notes) return text_to_utf8(raw);
    if (needs_mime_decoding(raw)) {
        if (!installed_reader) return std::nullopt;
        if (auto rendered = installed_reader(raw)) return std::move(rendered->text);
    }
    return plain_shown(raw);
}

bool extract_file(const std::string& path, FileKind kind, time_t mtime, ExtractedFile& out) {
    std::string raw;
    if (!read_whole(path, raw)) return false;
    out = ExtractedFile{};
    out.date = mtime;
    // Words of the stored bytes come first, so a regular expression's literal that matches the
    // stored text finds the file even when decoding changes it.
    raw_words_of(raw, out.raw_words, out.long_run);
    if (kind == FileKind::Notes) {
        out.body = text_to_utf8(raw);
        std::sort(out.raw_words.begin(), out.raw_words.end());
        out.raw_words.erase(std::unique(out.raw_words.begin(), out.raw_words.end()), out.raw_words.end());
        return true;
    }
    std::string shown;
    bool rendered_ok = false;
    if (needs_mime_decoding(raw)) {
        // MIME mail is never indexed as plain text while no reader is installed; the caller gets
        // NeedsReader.
        if (!installed_reader) throw NeedsReader{};
        if (auto rendered = installed_reader(raw)) {
            shown = std::move(rendered->text);
            out.stored_text = shown;
            for (auto& a : rendered->attachments)
                if (!a.filename.empty()) out.attachments.push_back(std::move(a.filename));
            rendered_ok = true;
        }
    }
    // A reader that returns nothing falls back to the plain view.
    if (!rendered_ok) shown = plain_shown(raw);
    raw_words_of(shown, out.raw_words, out.long_run);
    std::sort(out.raw_words.begin(), out.raw_words.end());
    // Raw and shown words together, sorted and without duplicates.
    out.raw_words.erase(std::unique(out.raw_words.begin(), out.raw_words.end()), out.raw_words.end());
    out.from = field(shown, "From");
    out.subject = field(shown, "Subject");
    out.to = field(shown, "To");
    std::string cc = field(shown, "Cc");
    // ", " goes between only when both To and Cc are present.
    if (!cc.empty()) out.to += (out.to.empty() ? "" : ", ") + cc;
    // The Date field replaces the file time only when it parses to a non-zero time.
    if (time_t date = parse_mail_date(field(shown, "Date"))) out.date = date;
    // When shown starts with a line feed no field was kept and the body begins at 1; with no empty
    // line at all the body is empty.
    size_t blank = shown.compare(0, 1, "\n") == 0 ? 0 : shown.find("\n\n");
    out.body = blank == std::string::npos ? std::string() : shown.substr(blank + (blank == 0 ? 1 : 2));
    return true;
}

}  // namespace qf
