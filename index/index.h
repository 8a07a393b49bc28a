// Private header of quillfen-index: the records its parts exchange.  No
// Xapian type appears here; index.cpp alone speaks to the library.
//
//   extract.cpp  what one store file contributes to the index: the text the
//                page shows (through the shared MIME reader), its fields,
//                its date, its raw words
//   index.cpp    the database: layout, catching up, rebuilding, searching
//   main.cpp     the command line: rebuild, update, search, grep
#pragma once

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <string>
#include <vector>

#include "core/mail/mime_bridge.h"

namespace qf {

// ---- extract.cpp

enum class FileKind { Message, Notes, Reply, Followup };

// What one file of a report gives the index.
struct ExtractedFile {
    std::string from, to, subject;        // decoded header values
    std::string body;                     // the text the page shows below its header block
    std::vector<std::string> attachments; // attachment names, UTF-8
    time_t date = 0;                      // the Date header; the file's time when it has none
    std::vector<std::string> raw_words;   // words of the stored bytes and of the text (see below), sorted, once each
    bool long_run = false;                // some run of word bytes was too long to be a word
    std::string stored_text;              // for a MIME mail, the shown text, kept for snippets
};

// The file at path as the index reads it.  Words for the regular
// expression's candidates: runs of ASCII letters and digits and of bytes
// 0x80 and above, ASCII lower-cased, at most kMaxRawWord bytes (longer runs
// set long_run instead).  False when the file cannot be read.
constexpr size_t kMaxRawWord = 64;
bool extract_file(const std::string& path, FileKind kind, time_t mtime, ExtractedFile& out);

// The text shown for the file (headers and body), for snippets; nullopt
// when it is a mail only the MIME reader can read and none is installed.
std::optional<std::string> shown_text(const std::string& path, FileKind kind);

// The MIME reader (mime/reader.h), installed by the indexing program.  The
// search program links none: it starts faster, reads what it needs from the
// index, and hands a request over to the indexing program when indexing is
// needed first.  Without a reader, extract_file throws NeedsReader for a
// MIME mail.
struct NeedsReader {};
using MailReader = std::optional<MimeRendering> (*)(std::string_view mail);
void set_mail_reader(MailReader reader);
bool have_mail_reader();

// The words as extract_file cuts them, added to words.
void raw_words_of(std::string_view text, std::vector<std::string>& words, bool& long_run);

// A mail's Date as seconds since the epoch; 0 when it cannot be read.
time_t parse_mail_date(std::string_view value);

// ---- command_line.cpp

struct IndexPlace {
    std::string base;   // the store's base directory
    std::string index;  // the index directory
};

struct CommandLine {
    IndexPlace place;
    std::string indexer;  // --indexer: the indexing program the search program hands over to
    std::string command;
    int next = 0;         // the first argument after the command
};

// Reads the options and the command; 0, or the exit status to end with
// (the reason on standard error).
int read_command_line(int argc, char** argv, CommandLine& line);
int index_usage();

struct SearchRequestLine;
// The search command's arguments from argv[i]; false on a usage error.
bool read_search_request(int argc, char** argv, int i, SearchRequestLine& request);

// ---- index.cpp

// Catches up with the store (or, with rebuild, recreates the index from
// nothing).  progress: report on standard error as it goes.  Returns 0, or
// 1 with the reason on standard error, or, without a MIME reader, kHandOver
// (nothing written) when the update needs the indexing program.
int update_index(const IndexPlace& place, bool rebuild, bool progress);

struct SearchRequestLine {
    std::string query;
    bool guest = false;        // private reports are left out
    bool newest_first = true;  // else by relevance
    bool may_write = true;     // may catch the index up itself
    long offset = 0;
    long limit = 10;
};

// Answers a search on standard output (see main.cpp for the protocol).
// Returns 0, or 3 after an "unavailable" line when the index cannot answer,
// or, without a MIME reader, kHandOver (nothing written) when the request
// needs the indexing program: the index is behind the store, or a hit is
// a mail whose shown text the index does not keep.
constexpr int kHandOver = 4;
int search_index(const IndexPlace& place, const SearchRequestLine& request);

// The reports whose files may match the regular expression: every report
// with a raw word containing literal (lower-case), or with a run too long
// to be a word.  Written as "<directory>\t<id>" pairs.  False (reason on
// standard error) when the index cannot answer.
// Runs body with the library's exceptions stopped here: a Xapian::Error
// that escapes the commands is reported on standard error and gives 1.
int run_guarded(const std::function<int()>& body);

bool regex_candidates(const IndexPlace& place, const std::string& literal,
                      std::vector<std::pair<std::string, std::string>>& reports);

}  // namespace qf
