// quillfen-search: the search command of quillfen-index (same arguments,
// same answer), in a program that links the index library but not the MIME
// library and its many dependencies, so that it starts in a fraction of the
// time; the web program runs it for every search.  It answers only from an
// index that is current, taking snippets from the text the index keeps for
// MIME mail.  Whenever indexing is needed first (the store changed since
// the last update) or a hit's text is not kept, it hands the whole request
// to the indexing program by exec, before writing anything.  Its update
// catches up the same way, plain mail itself and anything else by the
// indexing program, so that catching up after a filed mail costs no more
// than the mail:
//
//   quillfen-search [--indexer PROGRAM] [--config NAME | --base DIR --index DIR] search ...
//   quillfen-search [...] update
//
// The indexing program is "quillfen-index" beside this one unless
// --indexer names it (the web program does, having found it before any
// change of root).
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "core/base/fatal.h"
#include "core/base/helper.h"
#include "index/index.h"

namespace qf {
namespace {

[[noreturn]] void search_fatal(const std::string& message, int) {
    std::fprintf(stderr, "quillfen-search: %s", message.c_str());
    if (message.empty() || message.back() != '\n') std::fputc('\n', stderr);
    std::exit(1);
}

[[noreturn]] void hand_over(const CommandLine& line, char** argv) {
    std::string indexer = line.indexer.empty() ? program_beside_self("quillfen-index") : line.indexer;
    std::fflush(stdout);
    argv[0] = const_cast<char*>(indexer.c_str());
    ::execv(indexer.c_str(), argv);
    std::printf("unavailable\tthe index program cannot be run\n");
    std::exit(3);
}

int run(int argc, char** argv) {
    CommandLine line;
    if (int status = read_command_line(argc, argv, line)) return status;
    if (line.command == "update" && line.next == argc) {
        int status = update_index(line.place, false, false);
        if (status == kHandOver) hand_over(line, argv);
        return status;
    }
    if (line.command != "search") hand_over(line, argv);
    SearchRequestLine request;
    if (!read_search_request(argc, argv, line.next, request)) return index_usage();
    int status = search_index(line.place, request);
    if (status == kHandOver) hand_over(line, argv);
    return status;
}

}  // namespace
}  // namespace qf

int main(int argc, char** argv) {
    qf::set_fatal_handler(qf::search_fatal);
    try {
        return qf::run_guarded([&] { return qf::run(argc, argv); });
    } catch (const std::bad_alloc&) {
        qf::fatal_error("out of memory");
    }
}
