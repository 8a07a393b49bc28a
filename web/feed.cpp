// The Atom feed of one directory ("DIR?feed=atom"): its newest reports
// (highest numbers) with their subjects and authors, the time of each
// report's last reply or followup, and links to the message view.
//
// The feed is a page like the others: the web server's authentication
// decides between staff and guest, and get_info decides privacy exactly as
// it does for the listing, so a guest sees public reports only.  Every
// stored text is made well-formed XML here (valid UTF-8, no control
// characters, escaped), whatever bytes the mail carried.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/base/config.h"
#include "core/base/escape.h"
#include "core/base/request.h"
#include "core/base/text.h"
#include "core/store/store.h"
#include "web/guard.h"
#include "web/web.h"

namespace qf {
namespace {

constexpr size_t kFeedEntries = 50;

struct FeedEntry {
    std::string id;  // the message number
    std::string subject;
    std::string author;
    time_t published = 0;
    time_t updated = 0;
};

// The Subject and the author as the feed shows them: the same texts as the
// listing rows, as plain text.  The one place that decides how a message's
// headers read in the feed; a guest's addresses, where the operator hides
// them, go in the answer's address filter as on every page.
void feed_fields(const MessageInfo& info, FeedEntry& entry) {
    // get_info decodes the header words and then escapes them for HTML.
    entry.subject = info.subject;
    entity_decode(entry.subject);
    entry.author = info.from;
    entity_decode(entry.author);
}

// Length of the UTF-8 sequence at text[i] when it is well formed and
// allowed in XML, else 0.
size_t xml_char_length(std::string_view text, size_t i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) return (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') && c != 0x7f ? 1 : 0;
    size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    if (n == 0 || c > 0xf4 || i + n > text.size()) return 0;
    unsigned long cp = c & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
        unsigned char t = static_cast<unsigned char>(text[i + k]);
        if ((t & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (t & 0x3f);
    }
    // Overlong forms, surrogates, beyond Unicode, C1 controls, non-characters.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff))) return 0;
    if ((cp >= 0xd800 && cp <= 0xdfff) || (cp >= 0x80 && cp <= 0x9f) || cp == 0xfffe || cp == 0xffff) return 0;
    return n;
}

// Text as XML character data or attribute value: escaped, and every byte
// that is not a well-formed, allowed character becomes U+FFFD.
std::string xml_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t n = xml_char_length(text, i);
        if (n == 0) {
            out += "\xef\xbf\xbd";
            ++i;
            continue;
        }
        switch (text[i]) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out.append(text.substr(i, n));
        }
        i += n;
    }
    return out;
}

std::string rfc3339(time_t when) {
    struct tm utc;
    gmtime_r(&when, &utc);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buf;
}

// The program's absolute address: the configured one that fits the
// request (guests "public url", staff "base url"), else the one the request
// came in on.
std::string program_url() {
    const std::string* configured = guest_mode ? cfg_public_url() : cfg_base_url();
    if (has_value(configured)) {
        std::string url = *configured;
        while (!url.empty() && url.back() == '/') url.pop_back();
        return url;
    }
    const char* https = std::getenv("HTTPS");
    bool secure = https && *https && std::string(https) != "off";
    std::string host = env_or_empty("HTTP_HOST");
    if (host.empty()) {
        // A server that names no host still answers on some address: its
        // own name, its address, or this machine.
        host = env_or_empty("SERVER_NAME");
        if (host.empty()) host = env_or_empty("SERVER_ADDR");
        if (host.empty()) host = "localhost";
        if (const char* port = std::getenv("SERVER_PORT"); port && *port && std::string(port) != (secure ? "443" : "80"))
            host += std::string(":") + port;
    }
    return std::string(secure ? "https://" : "http://") + host + env_or_empty("SCRIPT_NAME");
}

// The newest kFeedEntries reports of the working directory that get_info
// shows to this request, newest first.
std::vector<FeedEntry> newest_entries() {
    auto names = load_name_list(".", valid_id_name);
    if (!names) fatal_error("failed to load dir");
    size_t limit = prefs.maxmessagesize > 0 ? static_cast<size_t>(prefs.maxmessagesize) : 0;
    std::vector<FeedEntry> entries;
    for (auto it = names->rbegin(); it != names->rend() && entries.size() < kFeedEntries; ++it) {
        MessageInfo info;
        struct stat st;
        if (!get_info(*it, info, limit, request_audience()) || !file_exists(*it, &st)) continue;
        FeedEntry entry;
        entry.id = *it;
        feed_fields(info, entry);
        entry.published = st.st_mtime;
        time_t last_reply = 0, last_followup = 0;
        count_replies(*it, &last_reply);
        count_followups(*it, &last_followup);
        entry.updated = std::max({st.st_mtime, last_reply, last_followup});
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace

void print_feed_link() {
    std::string user_part;
    if (!guest_mode && valid_user(request.user_name)) user_part = ";user=" + request.user_name;
    std::printf("<p><A HREF=\"%s?feed=atom%s\">Atom feed</A> of this directory's newest reports</p>\n",
                script_url().c_str(), user_part.c_str());
}

void directory_feed() {
    if (*cgi_var("feed") != "atom") fatal_error("unknown feed format %s", cgi_var("feed")->c_str());
    std::vector<FeedEntry> entries = newest_entries();

    const std::string root = program_url();
    const std::string directory_url = root + "/" + *request.escaped_directory;
    // Staff feeds carry the user so that their links open pages as that user.
    std::string user_part;
    if (!guest_mode && valid_user(request.user_name)) user_part = ";user=" + request.user_name;
    const std::string report_root = has_value(cfg_public_url()) ? *cfg_public_url() : root;

    time_t updated = 0;
    for (const auto& e : entries) updated = std::max(updated, e.updated);
    if (entries.empty()) {
        struct stat st;
        updated = file_exists(".", &st) ? st.st_mtime : std::time(nullptr);
    }

    // The answer's own CGI header, with the headers every answer carries.
    // For a guest while "guest addresses" is off, the whole answer passes
    // the address filter, which treats it as markup like a page.
    print_security_headers();
    std::printf("Content-Type: application/atom+xml; charset=utf-8\n\n");
    std::printf("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n");
    std::printf("<feed xmlns=\"http://www.w3.org/2005/Atom\">\n");
    std::printf("<title>%s</title>\n",
                xml_text(or_empty(cfg_title()) + " - " + *request.current_directory).c_str());
    std::printf("<id>%s</id>\n", xml_text(directory_url).c_str());
    std::printf("<link rel=\"self\" type=\"application/atom+xml\" href=\"%s\"/>\n",
                xml_text(directory_url + "?feed=atom" + user_part).c_str());
    std::printf("<link rel=\"alternate\" type=\"text/html\" href=\"%s\"/>\n",
                xml_text(directory_url + (user_part.empty() ? "" : "?" + user_part.substr(1))).c_str());
    std::printf("<updated>%s</updated>\n", rfc3339(updated).c_str());
    std::printf("<generator>Quillfen</generator>\n");
    for (const auto& e : entries) {
        std::printf("<entry>\n");
        std::printf("<title>%s</title>\n", xml_text(e.subject).c_str());
        std::printf("<id>%s</id>\n", xml_text(report_root + "?report=" + e.id).c_str());
        std::printf("<link rel=\"alternate\" type=\"text/html\" href=\"%s\"/>\n",
                    xml_text(directory_url + "?id=" + e.id + user_part).c_str());
        std::printf("<published>%s</published>\n", rfc3339(e.published).c_str());
        std::printf("<updated>%s</updated>\n", rfc3339(e.updated).c_str());
        std::printf("<author><name>%s</name></author>\n", xml_text(e.author).c_str());
        std::printf("</entry>\n");
    }
    std::printf("</feed>\n");
}

}  // namespace qf
