// The search page and the search box at the top of every page: a query in
// words, phrases and prefixes over every directory, answered by the search
// program "quillfen-search" beside this program (or, where it is missing,
// the index program "quillfen-index"; they hold the only link to the index
// library), one row per report.  When the index cannot answer
// (none configured, missing, locked for a rebuild, damaged) the page scans
// the store for the query's words instead and says so in one line.
//
// Trusts the index program for which reports match, never for what a guest
// may see: every row shown to a guest is checked again against the store.
// The query reaches the index program as one argument of an exec, never
// through a shell.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/config.h"
#include "core/base/escape.h"
#include "core/base/handles.h"
#include "core/base/helper.h"
#include "core/base/request.h"
#include "core/base/text.h"
#include "core/store/dir_scan.h"
#include "core/store/lock.h"
#include "core/store/store.h"
#include "web/web.h"

namespace qf {
namespace {

constexpr size_t kMaxAnswer = 4 << 20;      // bytes of the index program's answer read at most
constexpr long kIndexCpuSeconds = 20;     // processor time the index program may use
constexpr size_t kMaxQuery = 1000;

std::string& index_program_path() {
    static std::string path;
    return path;
}

// The search program: "quillfen-search" beside this program when it is
// there (it answers without the MIME library and hands over to the index
// program when it must), else the index program itself.
std::string& search_program_path() {
    static std::string path;
    return path;
}

const std::string& search_program() {
    std::string& path = search_program_path();
    if (path.empty()) {
        std::string beside = program_beside_self("quillfen-search");
        path = !beside.empty() && ::access(beside.c_str(), X_OK) == 0 ? beside : index_program();
    }
    return path;
}

// Found at start-up, before the root changes (/proc may then be out of reach).
const std::string& program_at_start = index_program();
const std::string& search_program_at_start = search_program();

struct Hit {
    std::string dir, id, file;
    long long activity = 0;
    std::string snippet;
};

struct Answer {
    bool answered = false;   // false: scan instead
    std::string reason;      // why not
    std::string error;       // the query could not be read
    long total = 0;
    bool exact = true;
    std::vector<Hit> hits;
};

// Runs the index program with args (a helper: empty environment, bounded
// time, no core file); its standard output in out.  The exit status, or -1
// when it could not be run.
int run_search_program(const std::vector<std::string>& args, std::string& out) {
    const std::string& path = search_program();
    if (path.empty()) return -1;
    UniqueFd nothing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    HelperLimits limits;
    limits.cpu_seconds = kIndexCpuSeconds;
    std::fflush(stdout);
    auto helper = start_helper(path, args, nothing.fd, limits);
    if (!helper) return -1;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(helper->from_child.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (out.size() < kMaxAnswer) out.append(buffer, static_cast<size_t>(n));
    }
    helper->from_child.reset();
    return wait_helper(helper->pid);
}

std::vector<std::string> split_tabs(std::string_view line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        fields.emplace_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    return fields;
}

// Asks the index program; Answer.answered false with a reason when it cannot.
Answer ask_index(const std::string& query, bool newest_first, long offset, long limit) {
    Answer a;
    const std::string* index = cfg_index_directory();
    if (!has_value(index)) {
        a.reason = "no index directory is configured";
        return a;
    }
    std::vector<std::string> args = {"--base", base_path(), "--index", *index, "search"};
    if (search_program() != index_program()) args.insert(args.begin(), {"--indexer", index_program()});
    if (guest_mode) args.push_back("--guest");
    if (!newest_first) args.push_back("--relevance");
    // Never the index's writer while this process holds the store lock.
    if (lock_depth() > 0) args.push_back("--read-only");
    args.insert(args.end(), {"--offset", std::to_string(offset), "--limit", std::to_string(limit), "--", query});
    std::string out;
    int status = run_search_program(args, out);
    size_t nl = out.find('\n');
    std::vector<std::string> head = split_tabs(std::string_view(out).substr(0, nl == std::string::npos ? 0 : nl));
    if (status < 0 || nl == std::string::npos) {
        a.reason = status < 0 ? "the index program cannot be run" : "the index program gave no answer";
        return a;
    }
    if (head[0] == "unavailable") {
        a.reason = head.size() > 1 ? head[1] : "the index cannot answer";
        return a;
    }
    if (head[0] == "error") {
        a.answered = true;
        a.error = head.size() > 1 ? head[1] : "the query cannot be read";
        return a;
    }
    if (head[0] != "ok" || head.size() < 3 || status != 0) {
        a.reason = "the index program gave no answer";
        return a;
    }
    a.answered = true;
    a.total = std::atol(head[1].c_str());
    a.exact = head[2] == "1";
    size_t pos = nl + 1;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) break;
        std::vector<std::string> f = split_tabs(std::string_view(out).substr(pos, end - pos));
        pos = end + 1;
        if (f.size() < 5 || !valid_id(f[1])) continue;
        a.hits.push_back({f[0], f[1], f[2], std::atoll(f[3].c_str()), f[4]});
    }
    return a;
}

// ---- The scan, when the index cannot answer

struct Term {
    std::string text;  // lower-case, as written
    bool negated = false;
};

// The query's words and phrases, its prefixes dropped (from:x looks for x)
// and its operators read as "all of these"; NOT and '-' exclude.  dir:
// narrows the directories instead.
std::vector<Term> scan_terms(const std::string& query, std::string& dir) {
    std::vector<Term> terms;
    size_t i = 0;
    bool negate_next = false;
    while (i < query.size()) {
        while (i < query.size() && (query[i] == ' ' || query[i] == '\t')) ++i;
        if (i >= query.size()) break;
        bool negated = negate_next;
        negate_next = false;
        if (query[i] == '-') {
            negated = true;
            ++i;
        }
        std::string word;
        if (query[i] == '"') {
            size_t end = query.find('"', i + 1);
            word = query.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
            i = end == std::string::npos ? query.size() : end + 1;
        } else {
            size_t end = query.find_first_of(" \t", i);
            word = query.substr(i, end == std::string::npos ? std::string::npos : end - i);
            i = end == std::string::npos ? query.size() : end;
            if (word == "AND" || word == "OR") continue;
            if (word == "NOT") {
                negate_next = true;
                continue;
            }
            size_t colon = word.find(':');
            if (colon != std::string::npos) {
                std::string prefix = word.substr(0, colon);
                std::string value = word.substr(colon + 1);
                if (prefix == "dir") {
                    dir = value;
                    continue;
                }
                if (prefix == "date" || prefix == "is" || prefix == "id") continue;
                if (prefix == "from" || prefix == "to" || prefix == "subject" || prefix == "file") word = value;
                if (!value.empty() && value[0] == '"') word = value.substr(1, value.find('"', 1) - 1);
            }
        }
        if (!word.empty()) terms.push_back({lowercased(word), negated});
    }
    return terms;
}

// A basic regular expression that matches text literally.
std::string literal_expression(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::strchr(".[]*^$\\", c)) out += '\\';
        out += c;
    }
    return out;
}

struct ScanRow {
    std::string dir, id;
    uint64_t number;
};

std::vector<ScanRow> scan_store(const std::string& query) {
    std::string only_dir;
    std::vector<Term> terms = scan_terms(query, only_dir);
    std::vector<ScanRow> rows;
    UniqueFd base(::open(base_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueFd back(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base || !back) return rows;
    for (const auto& dir : request.directory_list) {
        if (!only_dir.empty() && dir != only_dir) continue;
        if (::fchdir(base.fd) != 0 || ::chdir(dir.c_str()) != 0) continue;
        auto messages = scan_directory(".", true);
        if (!messages) continue;
        std::vector<char> keep(messages->size(), 1);
        for (const auto& t : terms) {
            if (t.negated) continue;
            search_messages(*messages, keep, SearchRequest{literal_expression(t.text), true, 0});
        }
        for (const auto& t : terms) {
            if (!t.negated) continue;
            std::vector<char> hit(keep);
            search_messages(*messages, hit, SearchRequest{literal_expression(t.text), true, 0});
            for (size_t i = 0; i < keep.size(); ++i)
                if (hit[i]) keep[i] = 0;
        }
        for (size_t i = 0; i < messages->size(); ++i) {
            if (!keep[i]) continue;
            std::string name = message_name((*messages)[i]);
            // Guests: what get_info refuses is not there.
            if (guest_mode && message_is_private(name)) continue;
            rows.push_back({dir, name, (*messages)[i].number});
        }
    }
    if (::fchdir(back.fd) != 0) fatal_error("can't change directory");
    std::sort(rows.begin(), rows.end(), [](const ScanRow& a, const ScanRow& b) { return a.number > b.number; });
    return rows;
}

// ---- The page

long per_page() { return std::max(1, prefs.messagespscreen); }

std::string search_query() {
    const std::string* q = cgi_var("search");
    std::string query = q ? *q : std::string();
    if (query.size() > kMaxQuery) query.resize(kMaxQuery);
    for (char& c : query)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    return query;
}

bool newest_first() {
    const std::string* order = cgi_var("order");
    return !order || *order != "relevance";
}

std::string search_link(const std::string& query, long page) {
    std::string link = format_text("%s?search=%s;", env_or_empty("SCRIPT_NAME").c_str(), url_escape(query).c_str());
    if (!newest_first()) link += "order=relevance;";
    link += format_text("page=%ld;", page);
    ViewState saved = view;
    view.page = 0;
    view.expression.clear();
    link += state_query();
    view = saved;
    return link;
}

void print_search_pages(const std::string& query, long total, long page) {
    long m = per_page();
    if (total <= m) return;
    long last = (total - 1) / m;
    std::printf("<span class=\"qf-pages\">page %ld of %ld (%ld at a time): \n", page + 1, last + 1, m);
    auto step = [&](bool possible, long target, const char* label) {
        if (possible) std::printf("<A HREF=\"%s\">%s</A> \n", attr_escape(search_link(query, target)).c_str(), label);
        else std::printf("%s \n", label);
    };
    step(page > 0, 0, "first");
    step(page > 0, page - 1, "previous");
    step(page < last, page + 1, "next");
    step(page < last, last, "last");
    std::printf("</span>\n");
}

// The snippet escaped, its matched words marked.
std::string marked_snippet(const std::string& snippet) {
    std::string out, segment;
    for (char c : snippet) {
        if (c != '\x01' && c != '\x02') {
            segment += c;
            continue;
        }
        out += html_escape(segment) + (c == '\x01' ? "<b>" : "</b>");
        segment.clear();
    }
    return out + html_escape(segment);
}

// One report's row; false (nothing printed) when the store no longer
// shows it to this user.
bool print_hit(const Hit& hit, int base_fd) {
    if (::fchdir(base_fd) != 0 || ::chdir(hit.dir.c_str()) != 0) return false;
    MessageInfo info;
    // get_info refuses a private report to a guest, as every page does.
    if (!get_info(hit.id, info, 2000, request_audience())) return false;
    std::string script = env_or_empty("SCRIPT_NAME");
    std::string dir_url = script + "/" + url_escape(hit.dir);
    std::string query = state_query();
    std::printf("<tr valign=top><td><A HREF=\"%s?id=%s;%s\">%s</A></td>\n", attr_escape(dir_url).c_str(),
                hit.id.c_str(), query.c_str(), hit.id.c_str());
    std::printf("<td><A HREF=\"%s?%s\">%s</A></td>\n", attr_escape(dir_url).c_str(), query.c_str(),
                html_escape(hit.dir).c_str());
    std::printf("<td><b>%s</b><br>%s<br>%s%s</td>\n", info.subject.c_str(), info.from.c_str(), info.date.c_str(),
                info.is_private ? "<br><b>PRIVATE</b>" : "");
    std::printf("<td>");
    if (!hit.file.empty() && hit.file != hit.id)
        std::printf("in <A HREF=\"%s?id=%s;%s\">%s</A>: ", attr_escape(dir_url).c_str(), hit.id.c_str(), query.c_str(),
                    html_escape(hit.file).c_str());
    std::printf("%s</td></tr>\n", marked_snippet(hit.snippet).c_str());
    return true;
}

void print_table_head() {
    std::printf(
        "<p><table width=\"100%%\" border=1 class=\"qf-search\"><tr bgcolor=\"#00A020\"><th><font "
        "color=\"#FFFF00\">Id</font></th><th><font color=\"#FFFF00\">Directory</font></th><th><font "
        "color=\"#FFFF00\">Summary</font></th><th><font color=\"#FFFF00\">Match</font></th></tr>\n");
}

}  // namespace

const std::string& index_program() {
    std::string& path = index_program_path();
    if (path.empty()) path = program_beside_self("quillfen-index");
    return path;
}

void set_index_program(const std::string& path) {
    index_program_path() = path;
    search_program_path() = path;
}

void print_search_box() {
    if (!valid_user(request.user_name) && request.user_name != "guest") return;
    std::printf("<form method=GET action=\"%s\" class=\"qf-searchbox\">"
                "<input type=text size=40 name=search value=\"%s\"> <input type=submit value=\"Search\">"
                "<input type=hidden name=user value=\"%s\"></form>\n",
                attr_escape(env_or_empty("SCRIPT_NAME")).c_str(), attr_escape(search_query()).c_str(),
                attr_escape(request.user_name).c_str());
}

void search_page() {
    std::string query = search_query();
    long m = per_page();
    long page = std::max(0, view.page);
    bool newest = newest_first();
    std::printf("<h2>Search</h2>\n");
    std::printf("<form method=GET action=\"%s\">\n", attr_escape(env_or_empty("SCRIPT_NAME")).c_str());
    std::printf("<input type=text size=60 name=search value=\"%s\">\n", attr_escape(query).c_str());
    std::printf("<input type=radio name=order value=newest %s>newest first&nbsp;\n", newest ? "CHECKED" : "");
    std::printf("<input type=radio name=order value=relevance %s>most relevant first\n", newest ? "" : "CHECKED");
    std::printf("<input type=submit value=\"Search\">\n");
    std::printf("<input type=hidden name=user value=\"%s\">\n", attr_escape(request.user_name).c_str());
    std::printf("</form>\n");
    std::printf("<p><small>Words, \"phrases\", AND, OR, NOT, and from:, to:, subject:, dir:, file:, "
                "date:YYYY-MM-DD..YYYY-MM-DD, is:private, is:replied, is:unreplied.</small>\n");
    if (query.find_first_not_of(' ') == std::string::npos) {
        print_navigation();
        return;
    }

    UniqueFd base(::open(base_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueFd back(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base || !back) fatal_error("can't change directory");
    Answer answer = ask_index(query, newest, page * m, m);
    if (answer.answered && !answer.error.empty()) {
        std::printf("<p><b>The search could not be read: %s</b>\n", html_escape(answer.error).c_str());
        print_navigation();
        return;
    }
    if (answer.answered) {
        if (answer.total > 0 && page * m >= answer.total) {
            page = (answer.total - 1) / m;
            answer = ask_index(query, newest, page * m, m);
        }
        std::printf("<p><b>%s%ld reports match</b><p>\n", answer.exact ? "" : "about ", answer.total);
        print_search_pages(query, answer.total, page);
        print_table_head();
        for (const auto& hit : answer.hits) print_hit(hit, base.fd);
        std::printf("</table><p>\n");
        print_search_pages(query, answer.total, page);
    } else {
        std::printf("<p class=\"qf-fallback\"><b>The search index cannot answer (%s): these results come from a "
                    "scan of the store for the words as written.</b>\n",
                    html_escape(answer.reason).c_str());
        std::vector<ScanRow> rows = scan_store(query);
        long total = static_cast<long>(rows.size());
        if (total > 0 && page * m >= total) page = (total - 1) / m;
        std::printf("<p><b>%ld reports match</b><p>\n", total);
        print_search_pages(query, total, page);
        print_table_head();
        for (long k = page * m; k < std::min(total, (page + 1) * m); ++k)
            print_hit(Hit{rows[static_cast<size_t>(k)].dir, rows[static_cast<size_t>(k)].id, "", 0, ""}, base.fd);
        std::printf("</table><p>\n");
        print_search_pages(query, total, page);
    }
    if (::fchdir(back.fd) != 0) fatal_error("can't change directory");
    print_navigation();
}

}  // namespace qf
