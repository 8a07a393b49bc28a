// The expression search over a directory's messages: which files to read
// comes from the directory index (no probing for the end of a reply chain,
// no stat of a private mark), and the files are read on worker threads, as
// many as the cores this process may run on.  The work is read-only: the
// workers open and read store files and nothing else, touch no process
// state, and each has its own compiled expression (a compiled expression
// serialises the threads that share it).
#include <regex.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/store.h"
#include "core/text.h"
#include "web/web.h"

namespace qf {
namespace {

// Messages a worker takes at a time: small enough to share out uneven
// reply chains, large enough that the shared counter is rarely touched.
constexpr size_t kBatch = 32;
// Fewer candidates than this a thread are not worth starting one for.
constexpr size_t kMessagesPerThread = 64;

// One thread's compiled expression and its required literal.
struct Matcher {
    regex_t regex{};
    bool usable = false;
    std::string required;

    explicit Matcher(const std::string& expression) : required(required_literal(expression)) {
        // As regex_matches compiles it: basic syntax, newline-sensitive.
        usable = regcomp(&regex, expression.c_str(), REG_NEWLINE) == 0;
    }
    ~Matcher() {
        if (usable) regfree(&regex);
    }
    Matcher(const Matcher&) = delete;
    Matcher& operator=(const Matcher&) = delete;

    // regex_matches on a text, with this thread's compiled expression.
    bool matches(const std::string& text) const {
        if (text.empty() || !usable) return false;
        if (!required.empty()) {
            size_t length = std::strlen(text.c_str());
            if (!::memmem(text.data(), length, required.data(), required.size())) return false;
        }
        regmatch_t match[1];
        return regexec(&regex, text.c_str(), 1, match, 0) == 0;
    }
};

// file_matches for one file, on a worker.
bool searched_file_matches(const char* path, const SearchRequest& search, const Matcher& matcher) {
    auto text = load_file(path, nullptr, search.limit);
    if (!text) return false;
    text_to_match(*text);
    if (search.fold_case) lowercase(*text);
    return matcher.matches(*text);
}

// message_matches for one message of the index: the message, its notes, its
// replies and its followups, in that order, up to the first match.
bool indexed_message_matches(const IndexedMessage& m, const SearchRequest& search, const Matcher& matcher) {
    std::string name = message_name(m);
    if (searched_file_matches(name.c_str(), search, matcher)) return true;
    char path[64];
    if (m.has_notes) {
        std::snprintf(path, sizeof path, "%s.notes", name.c_str());
        if (searched_file_matches(path, search, matcher)) return true;
    }
    for (unsigned k = 1; k <= m.replies; ++k) {
        std::snprintf(path, sizeof path, "%s.reply.%u", name.c_str(), k);
        if (searched_file_matches(path, search, matcher)) return true;
    }
    for (unsigned k = 1; k <= m.followups; ++k) {
        std::snprintf(path, sizeof path, "%s.followup.%u", name.c_str(), k);
        if (searched_file_matches(path, search, matcher)) return true;
    }
    return false;
}

}  // namespace

void text_to_match(std::string& text) {
    // The stored bytes as they are.
    (void)text;
}

std::string required_literal(std::string_view expression) {
    if (expression.find_first_of("\\[") != std::string_view::npos) return std::string();
    std::string best, run;
    for (size_t i = 0; i < expression.size(); ++i) {
        char c = expression[i];
        bool starred = i + 1 < expression.size() && expression[i + 1] == '*';
        if (c == '.' || c == '*' || c == '^' || c == '$' || starred) {
            run.clear();
            continue;
        }
        run += c;
        if (run.size() > best.size()) best = run;
    }
    return best;
}

unsigned search_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

void search_messages(const std::vector<IndexedMessage>& messages, std::vector<char>& keep,
                     const SearchRequest& search) {
    std::vector<size_t> candidates;
    for (size_t i = 0; i < messages.size(); ++i)
        if (keep[i]) candidates.push_back(i);
    if (candidates.empty()) return;
    if (search.expression.empty()) return;  // an empty expression matches every text

    // Each worker writes only the entries of its own batches.
    std::atomic<size_t> next{0};
    auto work = [&]() {
        Matcher matcher(search.expression);
        for (;;) {
            size_t first = next.fetch_add(kBatch, std::memory_order_relaxed);
            if (first >= candidates.size()) break;
            size_t last = std::min(candidates.size(), first + kBatch);
            for (size_t c = first; c < last; ++c) {
                size_t i = candidates[c];
                keep[i] = indexed_message_matches(messages[i], search, matcher) ? 1 : 0;
            }
        }
    };
    size_t wanted =
        std::min<size_t>(search_threads(), (candidates.size() + kMessagesPerThread - 1) / kMessagesPerThread);
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < wanted; ++t) helpers.emplace_back(work);
    work();
    for (auto& helper : helpers) helper.join();
}

}  // namespace qf
