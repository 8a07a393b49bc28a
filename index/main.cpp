// quillfen-index: the full-text index of a tracker's store, kept by and for
// one host, outside the store.  Linked dynamically (Xapian and the MIME
// library exist on Debian only as shared libraries), it runs beside the
// static programs:
//
//   quillfen-index [--config NAME | --base DIR --index DIR] COMMAND
//     (quillfen-search answers the search command faster; see search_main.cpp)
//     rebuild        make the index again from the store (progress on a terminal)
//     update         catch up with the store's changes
//     listings       bring only the listing files up to date (core/store/listings.h)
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

#include "core/base/config.h"
#include "core/base/fatal.h"
#include "core/base/text.h"
#include "core/store/listings.h"
#include "core/store/dir_scan.h"
#include "core/store/store.h"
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
ScannedMessage probe_message(const std::string& id) {
    ScannedMessage m{};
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
        std::vector<ScannedMessage> messages;
        if (scan_all) {
            auto listed = scan_directory(".", true);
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

int run(int argc, char** argv) {
    CommandLine line;
    if (int status = read_command_line(argc, argv, line)) return status;
    const IndexPlace& place = line.place;
    const std::string& command = line.command;
    int i = line.next;
    // GMime is set up for the reader from here on.
    MimeLibrary mime;
    set_mail_reader(read_mail);
    if (command == "rebuild" || command == "update") {
        if (i != argc) return index_usage();
        return update_index(place, command == "rebuild", command == "rebuild" && ::isatty(2));
    }
    if (command == "listings") {
        if (i != argc) return index_usage();
        update_listings(ListingPlace{place.base, place.index}, store_directories(place.base), ::isatty(2));
        return 0;
    }
    if (command == "search") {
        SearchRequestLine request;
        if (!read_search_request(argc, argv, i, request)) return index_usage();
        return search_index(place, request);
    }
    if (command == "grep") {
        bool fold = true;
        if (i < argc && std::strcmp(argv[i], "-c") == 0) {
            fold = false;
            ++i;
        }
        if (i != argc - 1) return index_usage();
        return grep(place, argv[i], fold);
    }
    return index_usage();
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
