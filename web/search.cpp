// The expression search over a directory's messages: which files to read
// comes from the directory index (no probing for the end of a reply chain,
// no stat of a private mark), and the files are read on worker threads, as
// many as the cores this process may run on.  The work is read-only: the
// workers open and read store files and nothing else, touch no process
// state, and each has its own compiled expression (a compiled expression
// serialises the threads that share it).
#include <fcntl.h>
#include <regex.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/base/handles.h"
#include "core/base/text.h"
#include "core/mail/mime.h"
#include "core/store/lock.h"
#include "core/store/store.h"
#include "web/web.h"

namespace qf {
namespace {

// The MIME reader serves one question at a time.
std::mutex mime_reader_turn;

// Messages a worker takes at a time: small enough to share out uneven
// reply chains, large enough that the shared counter is rarely touched.
constexpr size_t kBatch = 32;
// Fewer candidates than this a thread are not worth starting one for.
constexpr size_t kMessagesPerThread = 64;

// Whether the literal starts at p, comparing p lower-cased (as lowercase
// does: ASCII letters only) when fold is set.
bool literal_at(const char* p, const std::string& literal, bool fold) {
    for (size_t k = 0; k < literal.size(); ++k) {
        unsigned char c = static_cast<unsigned char>(p[k]);
        if (fold && static_cast<unsigned char>(c - 'A') < 26) c = static_cast<unsigned char>(c + ('a' - 'A'));
        if (c != static_cast<unsigned char>(literal[k])) return false;
    }
    return true;
}

// Whether [text, text + length), lower-cased when fold is set, contains the
// literal (lower-case already when fold is set), without lower-casing the
// text: most texts of a search do not contain it and are never copied.
// Sixteen places at a time are tested for the literal's first and last
// byte with bit 0x20 set (which makes both cases of a letter alike and,
// for other bytes, at worst lets a false candidate through to literal_at).
bool contains_literal(const char* text, size_t length, const std::string& literal, bool fold) {
    const size_t n = literal.size();
    if (n == 0) return true;
    if (n > length) return false;
    const unsigned char mask = fold ? 0x20 : 0;
    const unsigned char first = static_cast<unsigned char>(literal[0]) | mask;
    const unsigned char last = static_cast<unsigned char>(literal[n - 1]) | mask;
    size_t i = 0;
#ifdef __SSE2__
    const __m128i want_first = _mm_set1_epi8(static_cast<char>(first));
    const __m128i want_last = _mm_set1_epi8(static_cast<char>(last));
    const __m128i set = _mm_set1_epi8(static_cast<char>(mask));
    for (; i + (n - 1) + 16 <= length; i += 16) {
        __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i)), set);
        __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + n - 1)), set);
        unsigned bits = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, want_first), _mm_cmpeq_epi8(b, want_last))));
        while (bits != 0) {
            if (literal_at(text + i + static_cast<size_t>(__builtin_ctz(bits)), literal, fold)) return true;
            bits &= bits - 1;
        }
    }
#endif
    for (; i + n <= length; ++i) {
        if ((static_cast<unsigned char>(text[i]) | mask) == first && literal_at(text + i, literal, fold)) return true;
    }
    return false;
}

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

    // regex_matches on a text, lower-cased first when fold is set (as
    // text_matches does), with this thread's compiled expression.
    bool matches(std::string& text, bool fold) const {
        if (text.empty() || !usable) return false;
        // The matcher sees the text up to its first NUL; so does the test.
        if (!required.empty() && !contains_literal(text.data(), std::strlen(text.c_str()), required, fold))
            return false;
        if (fold) lowercase(text);
        regmatch_t match[1];
        return regexec(&regex, text.c_str(), 1, match, 0) == 0;
    }
};

// file_matches for one file, on a worker.
bool searched_file_matches(const char* path, const SearchRequest& search, const Matcher& matcher, std::string& text) {
    if (!read_searched(path, search.limit, text)) return false;
    // A MIME mail that does not match as stored is tried again as the
    // reader decodes it, so a word in quoted-printable, base64 or another
    // charset matches like the same word in plain text.  The reader is one
    // process per request: the workers take turns with it.
    std::optional<std::string> original;
    if (needs_mime_decoding(text)) original = text;
    if (matcher.matches(text, search.fold_case)) return true;
    if (!original) return false;
    std::optional<MimeRendering> decoded;
    {
        std::lock_guard<std::mutex> turn(mime_reader_turn);
        decoded = render_mime(*original);
    }
    return decoded && matcher.matches(decoded->text, search.fold_case);
}

// message_matches for one message of the index: the message, its notes, its
// replies and its followups, in that order, up to the first match.
bool indexed_message_matches(const ScannedMessage& m, const SearchRequest& search, const Matcher& matcher,
                             std::string& text) {
    std::string name = message_name(m);
    if (searched_file_matches(name.c_str(), search, matcher, text)) return true;
    char path[64];
    if (m.has_notes) {
        std::snprintf(path, sizeof path, "%s.notes", name.c_str());
        if (searched_file_matches(path, search, matcher, text)) return true;
    }
    for (unsigned k = 1; k <= m.replies; ++k) {
        std::snprintf(path, sizeof path, "%s.reply.%u", name.c_str(), k);
        if (searched_file_matches(path, search, matcher, text)) return true;
    }
    for (unsigned k = 1; k <= m.followups; ++k) {
        std::snprintf(path, sizeof path, "%s.followup.%u", name.c_str(), k);
        if (searched_file_matches(path, search, matcher, text)) return true;
    }
    return false;
}

}  // namespace

// With a limit one read does: a regular file reads short only at its end,
// and a file that changes meanwhile gives what was there (as load_file).
bool read_searched(const char* path, size_t limit, std::string& text) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    size_t want = limit;
    if (want == 0) {
        struct stat st;
        if (::fstat(fd.fd, &st) != 0) return false;
        want = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
        if (want == 0) return false;
    }
    text.resize(want);
    size_t got = 0;
    while (got < want) {
        ssize_t n = ::read(fd.fd, &text[got], want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        if (limit != 0) break;
    }
    text.resize(got);
    return got > 0;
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

void search_messages(const std::vector<ScannedMessage>& messages, std::vector<char>& keep,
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
        std::string text;
        for (;;) {
            size_t first = next.fetch_add(kBatch, std::memory_order_relaxed);
            if (first >= candidates.size()) break;
            size_t last = std::min(candidates.size(), first + kBatch);
            for (size_t c = first; c < last; ++c) {
                size_t i = candidates[c];
                keep[i] = indexed_message_matches(messages[i], search, matcher, text) ? 1 : 0;
            }
        }
    };
    size_t wanted =
        std::min<size_t>(search_threads(), (candidates.size() + kMessagesPerThread - 1) / kMessagesPerThread);
    // Threads only for reading: a request that holds the store lock is in
    // the middle of changing the store, and its search stays on this thread.
    if (lock_depth() > 0) wanted = 1;
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < wanted; ++t) {
        // A thread that cannot be started (a process limit) leaves its share
        // to the others: the batches go to whoever asks next.
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
    for (auto& helper : helpers) helper.join();
}

}  // namespace qf
