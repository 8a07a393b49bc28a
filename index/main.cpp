// quillfen-index: the full-text index of a tracker's store, kept by and for
// one host, outside the store.  Linked dynamically (Xapian and the MIME
// library exist on Debian only as shared libraries), it runs beside the
// static programs:
//
//   quillfen-index [--config NAME | --base DIR --index DIR] COMMAND
//     rebuild        make the index again from the store (progress on a terminal)
//     update         catch up with the store's changes
//     listings       bring only the listing files up to date (core/listings.h)
//     search [--guest] [--relevance] [--read-only] [--offset N] [--limit N] QUERY
//                    the web program's question; answers on standard output:
//                    "ok\t<count>\t<exact 0|1>\t<current|overlay>\n", then one
//                    line per report "<dir>\t<id>\t<file>\t<activity>\t<snippet>\n"
//                    (the snippet's matched words between \x01 and \x02); or
//                    "error\t<why>\n" for a query it cannot read; or
//                    "unavailable\t<why>\n" and exit status 3 when the index
//                    cannot answer (the web program then scans)
//     grep [-c] EXPRESSION
//                    the listing's "search program": the numbers of the
//                    reports whose files the basic regular expression
//                    matches, one per line, as the listing's own scan decides
//                    (without regard to case unless -c); candidates come
//                    from the index when the expression holds a literal word
//
// Refuses to run under a web server: the web program runs it with an empty
// environment, and as the search program it is named as "env -i ...".
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/fatal.h"
#include "core/listings.h"
#include "core/message_index.h"
#include "core/store.h"
#include "core/text.h"
#include "index/index.h"
#include "mime/reader.h"
#include "web/web.h"

namespace qf {
namespace {

[[noreturn]] void index_fatal(const std::string& message, int) {
    std::fprintf(stderr, "quillfen-index: %s", message.c_str());
    if (message.empty() || message.back() != '\n') std::fputc('\n', stderr);
    std::exit(1);
}

int usage() {
    std::fputs("usage: quillfen-index [--config NAME | --base DIR --index DIR] rebuild | update | listings | "
               "search [--guest] [--relevance] [--read-only] [--offset N] [--limit N] QUERY | grep [-c] EXPRESSION\n",
               stderr);
    return 2;
}

std::string real(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

// The index lives outside the store: a rebuild there would mix its files
// with the store's.
bool outside_store(const IndexPlace& place) {
    std::string base = real(place.base), index = real(place.index);
    return index != base && index.compare(0, base.size() + 1, base + "/") != 0;
}

// The longest run of word bytes in the literal every match contains,
// lower-cased: each file a match can be in has a raw word holding it.
std::string literal_word(const std::string& literal) {
    std::string best, run;
    for (char c : literal) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x80 || std::isalnum(u)) {
            run += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            if (run.size() > best.size()) best = run;
        } else {
            run.clear();
        }
    }
    return best;
}

// The report's entry as a directory listing gives it, found by probing.
IndexedMessage probe_message(const std::string& id) {
    IndexedMessage m{};
    uint64_t value = 0;
    for (char c : id) value = value * 10 + static_cast<uint64_t>(c - '0');
    m.number = value;
    m.length = id.size();
    m.replies = static_cast<unsigned>(count_replies(id));
    m.followups = static_cast<unsigned>(count_followups(id));
    m.has_notes = file_exists(id + ".notes");
    return m;
}

// Every directory of the store, for a scan without candidates.
void all_directories(const std::string& base, const std::string& dir, std::vector<std::string>& out) {
    std::string path = dir.empty() ? base : base + "/" + dir;
    auto names = load_name_list(path, nullptr);
    if (!names) return;
    for (const auto& name : *names) {
        if (name.empty() || name[0] == '.') continue;
        std::string sub = dir.empty() ? name : dir + "/" + name;
        if (!is_directory(base + "/" + sub)) continue;
        out.push_back(sub);
        all_directories(base, sub, out);
    }
}

int grep(const IndexPlace& place, const std::string& expression, bool fold) {
    SearchRequest search{fold ? lowercased(expression) : expression, fold, 0};
    std::string word = literal_word(required_literal(search.expression));
    std::map<std::string, std::vector<std::string>> by_directory;
    bool scan_all = true;
    if (!word.empty()) {
        std::vector<std::pair<std::string, std::string>> reports;
        if (regex_candidates(place, word, reports)) {
            scan_all = false;
            for (auto& r : reports) by_directory[r.first].push_back(r.second);
        }
    }
    if (scan_all) {
        std::vector<std::string> dirs;
        all_directories(place.base, "", dirs);
        for (const auto& d : dirs) by_directory[d];
    }
    for (const auto& entry : by_directory) {
        if (::chdir((place.base + "/" + entry.first).c_str()) != 0) continue;
        std::vector<IndexedMessage> messages;
        if (scan_all) {
            auto listed = load_message_index(".", true);
            if (!listed) continue;
            messages = std::move(*listed);
        } else {
            for (const auto& id : entry.second)
                if (file_exists(id)) messages.push_back(probe_message(id));
        }
        std::vector<char> keep(messages.size(), 1);
        search_messages(messages, keep, search);
        for (size_t i = 0; i < messages.size(); ++i)
            if (keep[i]) std::printf("%s\n", message_name(messages[i]).c_str());
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

long number_argument(const char* text) {
    char* end = nullptr;
    long n = std::strtol(text, &end, 10);
    return end && *end == '\0' && n >= 0 && n <= 1000000 ? n : -1;
}

int run(int argc, char** argv) {
    // 1. Never as a web server's program: a query string could become
    //    arguments.
    if (std::getenv("GATEWAY_INTERFACE") || std::getenv("REQUEST_METHOD")) {
        std::fputs("quillfen-index is run by quillfen, not by the web server\n", stderr);
        return 1;
    }
    // 2. Where the store and the index are.
    IndexPlace place;
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
        if (i + 1 >= argc) return usage();
        std::string option = argv[i];
        if (option == "--config") {
            load_config(argv[i + 1]);
            place.base = base_path();
            const std::string* index = cfg_index_directory();
            if (!has_value(index)) {
                std::fputs("quillfen-index: the configuration sets no \"index directory\"\n", stderr);
                return 1;
            }
            const std::string* chroot_dir = cfg_chroot_directory();
            place.index = has_value(chroot_dir) ? *chroot_dir + *index : *index;
        } else if (option == "--base") {
            place.base = argv[i + 1];
        } else if (option == "--index") {
            place.index = argv[i + 1];
        } else {
            return usage();
        }
    }
    if (i >= argc || place.base.empty() || place.index.empty()) return usage();
    // Absolute: the scan changes directory as it goes.
    place.base = real(place.base);
    if (place.index[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd)) place.index = std::string(cwd) + "/" + place.index;
    }
    std::string command = argv[i++];
    if (!outside_store(place)) {
        std::fputs("quillfen-index: the index directory must lie outside the store\n", stderr);
        return 1;
    }
    // 3. The command; GMime is set up for the reader from here on.
    MimeLibrary mime;
    if (command == "rebuild" || command == "update") {
        if (i != argc) return usage();
        return update_index(place, command == "rebuild", command == "rebuild" && ::isatty(2));
    }
    if (command == "listings") {
        if (i != argc) return usage();
        update_listings(ListingPlace{place.base, place.index}, store_directories(place.base), ::isatty(2));
        return 0;
    }
    if (command == "search") {
        SearchRequestLine request;
        for (; i < argc - 1; ++i) {
            std::string flag = argv[i];
            if (flag == "--guest") request.guest = true;
            else if (flag == "--relevance") request.newest_first = false;
            else if (flag == "--read-only") request.may_write = false;
            else if ((flag == "--offset" || flag == "--limit") && i + 2 < argc) {
                long n = number_argument(argv[++i]);
                if (n < 0) return usage();
                (flag == "--offset" ? request.offset : request.limit) = n;
            } else if (flag == "--") {
                ++i;
                break;
            } else {
                return usage();
            }
        }
        if (i != argc - 1) return usage();
        request.query = argv[i];
        return search_index(place, request);
    }
    if (command == "grep") {
        bool fold = true;
        if (i < argc && std::strcmp(argv[i], "-c") == 0) {
            fold = false;
            ++i;
        }
        if (i != argc - 1) return usage();
        return grep(place, argv[i], fold);
    }
    return usage();
}

}  // namespace
}  // namespace qf

int main(int argc, char** argv) {
    qf::set_fatal_handler(qf::index_fatal);
    try {
        return qf::run_guarded([&] { return qf::run(argc, argv); });
    } catch (const std::bad_alloc&) {
        qf::fatal_error("out of memory");
    }
}
