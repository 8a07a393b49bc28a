// The command line both index programs read: where the store and the index
// are, the command, and the search's own arguments.
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/base/config.h"
#include "core/store/store.h"
#include "index/index.h"

namespace qf {
namespace {

// realpath resolves links and ".." components; a path it cannot resolve, such as a directory not
// yet made, comes back unchanged.
std::string real(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

// The index lives outside the store: a rebuild there would mix its files
// with the store's.
bool outside_store(const IndexPlace& place) {
    std::string base = real(place.base), index = real(place.index);
    // Comparing against base plus "/" keeps a sibling like "/srv/store2" from counting as inside
    // "/srv/store"; an index equal to the base is refused as well.
    return index != base && index.compare(0, base.size() + 1, base + "/") != 0;
}

long number_argument(const char* text) {
    char* end = nullptr;
    long n = std::strtol(text, &end, 10);
    // Only a whole decimal string from 0 to 1000000 passes: "12x", "-1" and "2000000" give -1,
    // while an empty string passes as 0.
    return end && *end == '\0' && n >= 0 && n <= 1000000 ? n : -1;
}

}  // namespace

int index_usage() {
    std::fputs("usage: quillfen-index [--config NAME | --base DIR --index DIR] rebuild | update | "
               "search [--guest] [--relevance] [--read-only] [--offset N] [--limit N] QUERY | grep [-c] EXPRESSION\n",
               stderr);
    return 2;
}

int read_command_line(int argc, char** argv, CommandLine& line) {
    // Never as a web server's program: a query string could become
    // arguments.
    if (std::getenv("GATEWAY_INTERFACE") || std::getenv("REQUEST_METHOD")) {
        std::fputs("quillfen-index is run by quillfen, not by the web server\n", stderr);
        return 1;
    }
    IndexPlace& place = line.place;
    int i = 1;
    // Options come in pairs, flag then value, so i steps by two; the first argument not starting
    // with "--" ends them and becomes the command.
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
        if (i + 1 >= argc) return index_usage();
        std::string option = argv[i];
        if (option == "--config") {
            // Options apply in order, so a later --base or --index overrides what --config set.
            load_config(argv[i + 1]);
            place.base = base_path();
            const std::string* index = cfg_index_directory();
            if (!has_value(index)) {
                std::fputs("quillfen-index: the configuration sets no \"index directory\"\n", stderr);
                return 1;
            }
            const std::string* chroot_dir = cfg_chroot_directory();
            // The chroot directory, when set, is put in front of the configured index directory,
            // as base_path does for the base while the root is unchanged.
            place.index = has_value(chroot_dir) ? *chroot_dir + *index : *index;
        } else if (option == "--base") {
            place.base = argv[i + 1];
        } else if (option == "--index") {
            place.index = argv[i + 1];
        } else if (option == "--indexer") {
            line.indexer = argv[i + 1];
        } else {
            return index_usage();
        }
    }
    // A command must follow the options, and both places must be known by then.
    if (i >= argc || place.base.empty() || place.index.empty()) return index_usage();
    // Absolute: the scan changes directory as it goes.
    place.base = real(place.base);
    if (place.index[0] != '/') {
        char cwd[PATH_MAX];
        // If getcwd fails, the relative path is left as given.
        if (::getcwd(cwd, sizeof cwd)) place.index = std::string(cwd) + "/" + place.index;
    }
    // "index/" and "index" are one place: a rebuild makes "index.new" beside it.
    while (place.index.size() > 1 && place.index.back() == '/') place.index.pop_back();
    line.command = argv[i++];
    // read_search_request starts reading at next, the first argument after the command.
    line.next = i;
    if (!outside_store(place)) {
        std::fputs("quillfen-index: the index directory must lie outside the store\n", stderr);
        return 1;
    }
    return 0;
}

bool read_search_request(int argc, char** argv, int i, SearchRequestLine& request) {
    // The last argument is always the query, so flags stop before it; --offset and --limit also
    // need a query after their value.
    for (; i < argc - 1; ++i) {
        std::string flag = argv[i];
        if (flag == "--guest") request.guest = true;
        else if (flag == "--relevance") request.newest_first = false;
        else if (flag == "--read-only") request.may_write = false;
        else if ((flag == "--offset" || flag == "--limit") && i + 2 < argc) {
            long n = number_argument(argv[++i]);
            if (n < 0) return false;
            (flag == "--offset" ? request.offset : request.limit) = n;
        } else if (flag == "--") {
            ++i;
            break;
        } else {
            return false;
        }
    }
    // Exactly one argument must remain for the query.
    if (i != argc - 1) return false;
    request.query = argv[i];
    return true;
}

}  // namespace qf
