// The full-text index of the store, and the only file that speaks to Xapian.
//
// LAYOUT.  One Xapian database per host, in the "index directory", outside
// the store; it is derived and never the truth (rebuild makes it again).
//
// Documents: one per file of a report: the message itself, its notes, each
// reply and each followup.  A report is the set of documents that share its
// report term; a search collapses them so that a report is one row, shown
// with its best matching file.  The document's data is "<directory>\t<file
// name>", and for a mail read by the MIME reader "\t<the text it shows>"
// after that: the search program takes its snippets from it without the
// reader (a plain file it reads itself).  The data is kept compressed.
//
// Terms (kPrefixes is the one table; it is also stored in the metadata):
//   words       unprefixed, with positions: the Subject, From, To and Cc
//               fields, the attachment names and the text the page shows,
//               in that order, a gap of 100 positions between them so no
//               phrase spans two; "Z" + the English stem of each (the term
//               generator's stemmed forms: a query is stemmed, and the
//               exact form is ranked higher)
//   A S XTO XF  the From, Subject, To/Cc and attachment-name fields, free
//               text with positions (from:, subject:, to:, file:)
//   XD          the report's directory (dir:), boolean
//   XI          the report's number (id:), boolean
//   K           report state (is:): "private", "replied", "unreplied"
//   Q           the file, "<directory>/<name>": unique per document
//   XR          the report, "<directory>/<id>": all its documents
//   XB          a raw word (extract.cpp) of the stored bytes or of the shown
//               text that is not also an unprefixed term, for the regular
//               expression's candidates; "XL" marks a document with a run
//               too long to be a word
//   XW          the report's activity day, "YYYYMMDD" (UTC), for walking
//               newest first by day (newest_by_day)
// A boolean term whose value begins with a capital letter gets a ':'
// after a prefix of two or more letters, as the query parser writes it.
//
// Values: 0 the report "<directory>/<id>" (the collapse key); 1 the file's
// date as "YYYYMMDD" (UTC; date:); 2 the report's newest activity (the
// latest modification time of its files, 12 decimal digits; newest-first
// order); 3 the file's signature "<size>:<mtime ns>:<inode>" (a file whose
// signature is unchanged is not read again); 4 the report's state as
// indexed ("p<0|1> r<0|1> <activity>"); 5 the report's order, "<activity>
// <directory>/<id>": newest first sorts and collapses on it alone, one
// value read a match instead of two.
//
// Beside the database, "listings" holds the listing files of every
// directory indexed (core/store/listings.cpp describes them); each catch-up
// brings them up to date.
//
// Metadata: "format" (kFormatVersion), "prefixes" (kPrefixes as text),
// "changes" ("<record id> <offset>": how far the record of changes has been
// applied), "activity days" ("2": every document has its activity day term
// and its order value, see newest_by_day), and "dir\t<directory>" for every
// directory indexed: the modification time it had when its entries were
// last known to be indexed.
//
// CATCHING UP.  The programs append a line to the store's record of changes
// (core/store/change_log.h) for every report they change, under the store lock,
// with the directory's time before and after.  An update reads the record
// from its offset; each line's report is read again (files whose signature
// changed are indexed, vanished ones dropped, report state updated), and
// the line's times carry the directory's known time forward.  A time that
// does not follow (the line's "before" is not the known time) and a
// directory whose time differs from the known one at the end mean the
// directory changed in a way the record does not tell: it is rescanned
// (its entries listed and compared with its documents).  New and vanished
// directories are found by listing the base directory.  So an update costs
// one stat per directory plus the work for what changed.
//
// FAULTS AND CONCURRENCY.  One writer at a time: Xapian's own lock; a
// process that cannot have it (another writer, or no write permission)
// opens the database read-only, which never waits, and indexes the few
// reports the record names beyond the offset into a database in memory
// that stands in for their documents on disk.  Everything an update
// changes is committed at once, with the offset and the directory times,
// so a kill at any moment leaves the last commit, and the next update
// repeats the work (reading a file again is harmless).  Long rescans commit
// as they go, without the times, for the same reason.  Updates are not
// synced (see kWriteFlags).  A rebuild is made beside the index, in worker
// threads and shards merged by compaction, and swapped in whole (see
// rebuild_beside).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xapian.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/charset.h"
#include "core/base/handles.h"
#include "core/store/change_log.h"
#include "core/store/listings.h"
#include "core/store/store.h"
#include "index/index.h"

namespace qf {
namespace {

constexpr int kFormatVersion = 1;
constexpr unsigned kSlotReport = 0, kSlotDay = 1, kSlotActivity = 2, kSlotSignature = 3, kSlotState = 4,
                   kSlotOrder = 5;
constexpr unsigned kMaxNumbered = 999;   // replies and followups of a report, as count_replies
constexpr size_t kCommitEvery = 4000;    // documents between commits of a long rescan
// Documents between commits of a rebuild's shard.  Xapian keeps what it has
// not written in maps that grow with the batch; past about a thousand
// documents their upkeep costs more than the commits saved (measured: a
// shard of 130,000 documents in 77 s at 1,000, 91 s at 4,000, and a
// quarter of the memory).
constexpr size_t kShardCommitEvery = 1000;
constexpr size_t kMaxOverlay = 200;      // reports a read-only search indexes in memory
constexpr Xapian::termpos kFieldGap = 100;
constexpr const char* kActivityDayPrefix = "XW";
constexpr const char* kActivityDays = "2";  // the layout of both, in the metadata
// Updates are not synced to the disk.  The index is derived: a process
// killed at any moment leaves the last commit (the system still holds what
// was written); only a power failure can leave an index that needs
// rebuilding, and one that cannot be read makes the search scan meanwhile.
// A sync costs more than a small update itself.
constexpr int kWriteFlags = Xapian::DB_NO_SYNC;

struct PrefixRow {
    const char* field;   // its name in queries; "" for internal terms
    const char* prefix;
    bool boolean;
    const char* meaning;
};
constexpr PrefixRow kPrefixes[] = {
    {"from", "A", false, "the From field"},
    {"to", "XTO", false, "the To and Cc fields"},
    {"subject", "S", false, "the Subject field"},
    {"file", "XF", false, "an attachment's name"},
    {"dir", "XD", true, "the report's directory"},
    {"id", "XI", true, "the report's number"},
    {"is", "K", true, "private, replied or unreplied"},
    {"", "Q", true, "the file <directory>/<name>"},
    {"", "XR", true, "the report <directory>/<id>"},
    {"", "XB", true, "a raw word"},
    {"", "XL", true, "a run too long to be a raw word"},
    {"", "XW", true, "the report's activity day, YYYYMMDD (UTC)"},
};

std::string prefix_table() {
    std::string text;
    for (const auto& row : kPrefixes)
        text += std::string(row.field) + "\t" + row.prefix + "\t" + (row.boolean ? "boolean" : "text") + "\t" +
                row.meaning + "\n";
    return text;
}

// A boolean term as the query parser spells it.
std::string boolean_term(const std::string& prefix, const std::string& value) {
    bool colon = prefix.size() > 1 && !value.empty() && ((value[0] >= 'A' && value[0] <= 'Z') || value[0] == ':');
    return prefix + (colon ? ":" : "") + value;
}

std::string signature(const struct stat& st) {
    return std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ino);
}

std::string day_value(time_t t) {
    struct tm tm;
    gmtime_r(&t, &tm);
    char text[48];
    std::snprintf(text, sizeof text, "%04d%02d%02d", (tm.tm_year + 1900) % 10000, tm.tm_mon + 1, tm.tm_mday);
    return text;
}

std::string activity_value(time_t t) {
    char text[24];
    std::snprintf(text, sizeof text, "%012lld", static_cast<long long>(t < 0 ? 0 : t));
    return text;
}

std::string activity_day(time_t t) {
    struct tm tm {};
    time_t at = t < 0 ? 0 : t;
    gmtime_r(&at, &tm);
    char text[40];
    std::snprintf(text, sizeof text, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return text;
}

std::string mtime_text(const struct stat& st) { return change_log_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec); }

// ---- A report's files

struct ReportFile {
    std::string name;
    FileKind kind;
    struct stat st;
};

struct ReportState {
    bool is_private = false;
    bool replied = false;
    time_t activity = 0;
};

std::string state_value(const ReportState& s) {
    return std::string("p") + (s.is_private ? "1" : "0") + " r" + (s.replied ? "1" : "0") + " " +
           activity_value(s.activity);
}

bool regular_file(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode); }

// The files of report id in the directory at dir_path, as the pages count
// them: the message, its notes, replies and followups 1.. up to a gap.
std::vector<ReportFile> report_files(const std::string& dir_path, const std::string& id) {
    std::vector<ReportFile> files;
    ReportFile f;
    if (!regular_file(dir_path + "/" + id, f.st)) return files;
    files.push_back({id, FileKind::Message, f.st});
    if (regular_file(dir_path + "/" + id + ".notes", f.st) && f.st.st_size > 0)
        files.push_back({id + ".notes", FileKind::Notes, f.st});
    for (const char* kind : {"reply", "followup"}) {
        for (unsigned k = 1; k <= kMaxNumbered; ++k) {
            std::string name = id + "." + kind + "." + std::to_string(k);
            if (::stat((dir_path + "/" + name).c_str(), &f.st) != 0) break;
            if (!S_ISREG(f.st.st_mode)) continue;
            files.push_back({name, kind[0] == 'r' ? FileKind::Reply : FileKind::Followup, f.st});
        }
    }
    return files;
}

ReportState report_state(const std::string& dir_path, const std::string& id, const std::vector<ReportFile>& files) {
    ReportState s;
    s.is_private = message_is_private(dir_path + "/" + id);
    for (const auto& f : files) {
        if (f.kind == FileKind::Reply) s.replied = true;
        if (f.st.st_mtime > s.activity) s.activity = f.st.st_mtime;
    }
    return s;
}

FileKind kind_of_name(const std::string& name) {
    if (name.find(".reply.") != std::string::npos) return FileKind::Reply;
    if (name.find(".followup.") != std::string::npos) return FileKind::Followup;
    if (name.size() > 6 && name.compare(name.size() - 6, 6, ".notes") == 0) return FileKind::Notes;
    return FileKind::Message;
}

// ---- Documents

struct Indexer {
    Xapian::WritableDatabase& db;
    const IndexPlace& place;
    Xapian::TermGenerator generator;
    size_t since_commit = 0;
    size_t documents = 0;
    bool may_commit = true;
    size_t commit_every = kCommitEvery;
    bool fresh = false;  // the database started empty: nothing to look up

    Indexer(Xapian::WritableDatabase& database, const IndexPlace& where) : db(database), place(where) {
        generator.set_stemmer(Xapian::Stem("english"));
        generator.set_stemming_strategy(Xapian::TermGenerator::STEM_SOME);
    }
};

// The state's terms and values on a document that has no state terms yet
// (its report's value already set).
void add_state(Xapian::Document& doc, const ReportState& s) {
    if (s.is_private) doc.add_boolean_term(boolean_term("K", "private"));
    doc.add_boolean_term(boolean_term("K", s.replied ? "replied" : "unreplied"));
    const std::string activity = activity_value(s.activity);
    doc.add_value(kSlotActivity, activity);
    doc.add_value(kSlotState, state_value(s));
    doc.add_boolean_term(boolean_term(kActivityDayPrefix, activity_day(s.activity)));
    doc.add_value(kSlotOrder, activity + " " + doc.get_value(kSlotReport));
}

void set_state(Xapian::Document& doc, const ReportState& s) {
    for (const char* state : {"private", "replied", "unreplied"}) {
        try {
            doc.remove_term(boolean_term("K", state));
        } catch (const Xapian::InvalidArgumentError&) {
        }
    }
    // The report's activity day, for newest first (see newest_by_day).
    const std::string day_prefix = boolean_term(kActivityDayPrefix, "");
    std::vector<std::string> old_days;
    auto t = doc.termlist_begin();
    for (t.skip_to(day_prefix); t != doc.termlist_end() && (*t).compare(0, day_prefix.size(), day_prefix) == 0; ++t)
        old_days.push_back(*t);
    for (const auto& d : old_days) doc.remove_term(d);
    add_state(doc, s);
}

void index_file(Indexer& ix, const std::string& dir, const std::string& id, const ReportFile& f,
                const ReportState& state) {
    ExtractedFile x;
    std::string path = ix.place.base + "/" + dir + "/" + f.name;
    if (!extract_file(path, f.kind, f.st.st_mtime, x)) return;
    Xapian::Document doc;
    Xapian::TermGenerator& tg = ix.generator;
    tg.set_document(doc);
    tg.set_termpos(0);
    tg.index_text(x.subject, 1, "S");
    tg.index_text(x.from, 1, "A");
    tg.index_text(x.to, 1, "XTO");
    for (const auto& a : x.attachments) tg.index_text(a, 1, "XF");
    tg.set_termpos(0);
    tg.index_text(x.subject);
    tg.increase_termpos(kFieldGap);
    tg.index_text(x.from);
    tg.increase_termpos(kFieldGap);
    tg.index_text(x.to);
    for (const auto& a : x.attachments) {
        tg.increase_termpos(kFieldGap);
        tg.index_text(a);
    }
    tg.increase_termpos(kFieldGap);
    tg.index_text(x.body);

    std::string unique = boolean_term("Q", dir + "/" + f.name);
    doc.add_boolean_term(unique);
    doc.add_boolean_term(boolean_term("XR", dir + "/" + id));
    doc.add_boolean_term(boolean_term("XD", dir));
    doc.add_boolean_term(boolean_term("XI", id));
    // A raw word the term generator made as it is needs no term of its
    // own: the candidates' search looks at both.
    auto made = doc.termlist_begin();
    for (const auto& w : x.raw_words) {
        made.skip_to(w);
        if (made != doc.termlist_end() && *made == w) continue;
        doc.add_boolean_term("XB" + w);
    }
    if (x.long_run) doc.add_boolean_term("XL");
    doc.add_value(kSlotReport, dir + "/" + id);
    add_state(doc, state);
    doc.add_value(kSlotDay, day_value(x.date));
    doc.add_value(kSlotSignature, signature(f.st));
    doc.set_data(dir + "\t" + f.name + (x.stored_text.empty() ? std::string() : "\t" + x.stored_text));
    // A fresh database holds no document for the file yet (each file is
    // indexed once): adding it spares looking the unique term up on disk.
    if (ix.fresh) ix.db.add_document(doc);
    else ix.db.replace_document(unique, doc);
    ++ix.documents;
    if (ix.may_commit && ++ix.since_commit >= ix.commit_every) {
        ix.db.commit();
        ix.since_commit = 0;
    }
}

struct DocData {
    std::string dir, file;
    std::optional<std::string> shown;  // the shown text, when kept
};

DocData doc_data(const std::string& data) {
    DocData d;
    size_t tab = data.find('\t');
    if (tab == std::string::npos) {
        d.file = data;
        return d;
    }
    d.dir = data.substr(0, tab);
    size_t second = data.find('\t', tab + 1);
    d.file = data.substr(tab + 1, second == std::string::npos ? std::string::npos : second - tab - 1);
    if (second != std::string::npos) d.shown = data.substr(second + 1);
    return d;
}

struct IndexedDoc {
    Xapian::docid docid;
    std::string file;
    std::string signature;
    std::string state;
};

std::vector<IndexedDoc> documents_with(const Xapian::Database& db, const std::string& term) {
    std::vector<IndexedDoc> docs;
    for (auto it = db.postlist_begin(term); it != db.postlist_end(term); ++it) {
        Xapian::Document doc = db.get_document(*it);
        DocData data = doc_data(doc.get_data());
        docs.push_back({*it, data.file, doc.get_value(kSlotSignature), doc.get_value(kSlotState)});
    }
    return docs;
}

// Brings the documents of report id in dir in line with its files.
void refresh_report(Indexer& ix, const std::string& dir, const std::string& id) {
    std::string dir_path = ix.place.base + "/" + dir;
    std::vector<IndexedDoc> indexed;
    if (!ix.fresh) indexed = documents_with(ix.db, boolean_term("XR", dir + "/" + id));
    std::vector<ReportFile> files = report_files(dir_path, id);
    std::unordered_map<std::string, const IndexedDoc*> by_file;
    for (const auto& d : indexed) by_file[d.file] = &d;
    std::unordered_set<std::string> present;
    if (!files.empty()) {
        ReportState state = report_state(dir_path, id, files);
        std::string state_text = state_value(state);
        for (const auto& f : files) {
            present.insert(f.name);
            auto found = by_file.find(f.name);
            if (found != by_file.end() && found->second->signature == signature(f.st)) {
                if (found->second->state == state_text) continue;
                Xapian::Document doc = ix.db.get_document(found->second->docid);
                set_state(doc, state);
                ix.db.replace_document(found->second->docid, doc);
                continue;
            }
            index_file(ix, dir, id, f, state);
        }
    }
    for (const auto& d : indexed)
        if (!present.count(d.file)) ix.db.delete_document(d.docid);
}

void drop_directory(Xapian::WritableDatabase& db, const std::string& dir) {
    db.delete_document(boolean_term("XD", dir));
    db.set_metadata("dir\t" + dir, std::string());
}

bool entry_is_directory(const std::string& parent, const struct dirent* e) {
    if (e->d_type == DT_DIR) return true;
    if (e->d_type != DT_UNKNOWN && e->d_type != DT_LNK) return false;
    struct stat st;
    return ::stat((parent + "/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The directories directly below path whose names do not begin with '.'.
std::vector<std::string> subdirectories(const std::string& path) {
    std::vector<std::string> names;
    DirPtr dir(::opendir(path.c_str()));
    if (!dir) return names;
    while (const struct dirent* e = ::readdir(dir.get())) {
        if (e->d_name[0] == '.') continue;
        if (entry_is_directory(path, e)) names.emplace_back(e->d_name);
    }
    return names;
}

// Lists directory dir and brings its documents in line with its entries;
// its subdirectories are added to found.
void rescan_directory(Indexer& ix, const std::string& dir, std::vector<std::string>& found, size_t& reports,
                      bool progress) {
    std::string path = ix.place.base + "/" + dir;
    std::set<std::string> ids;
    DirPtr handle(::opendir(path.c_str()));
    if (!handle) {
        drop_directory(ix.db, dir);
        return;
    }
    while (const struct dirent* e = ::readdir(handle.get())) {
        if (e->d_name[0] == '.') continue;
        if (valid_id(e->d_name)) {
            ids.insert(e->d_name);
        } else if (entry_is_directory(path, e)) {
            found.push_back(dir + "/" + e->d_name);
        }
    }
    handle.reset();
    std::set<std::string> indexed_ids;
    std::string dir_term = boolean_term("XD", dir);
    for (auto it = ix.db.postlist_begin(dir_term); !ix.fresh && it != ix.db.postlist_end(dir_term); ++it) {
        std::string key = ix.db.get_document(*it).get_value(kSlotReport);
        indexed_ids.insert(key.substr(key.rfind('/') + 1));
    }
    for (const auto& id : ids) {
        refresh_report(ix, dir, id);
        if (progress && ++reports % 500 == 0) std::fprintf(stderr, "\rindexed %zu reports", reports);
    }
    for (const auto& id : indexed_ids)
        if (!ids.count(id)) ix.db.delete_document(boolean_term("XR", dir + "/" + id));
}

// ---- Catching up

struct Plan {
    std::string record_id;
    long long record_end = 0;
    std::map<std::string, std::string> times;              // directory -> its time once done
    std::set<std::string> rescan;                          // directories to list again
    std::set<std::string> gone;                            // directories no longer there
    std::set<std::pair<std::string, std::string>> reports; // reports to read again
};

std::map<std::string, std::string> known_directories(const Xapian::Database& db) {
    std::map<std::string, std::string> known;
    const std::string prefix = "dir\t";
    for (auto it = db.metadata_keys_begin(prefix); it != db.metadata_keys_end(prefix); ++it) {
        std::string value = db.get_metadata(*it);
        if (!value.empty()) known[(*it).substr(prefix.size())] = value;
    }
    return known;
}

Plan plan_catch_up(const Xapian::Database& db, const IndexPlace& place) {
    Plan plan;
    std::string changes = db.get_metadata("changes");
    size_t space = changes.find(' ');
    std::string applied_id = space == std::string::npos ? std::string() : changes.substr(0, space);
    long long offset = space == std::string::npos ? 0 : std::atoll(changes.c_str() + space + 1);
    ChangeRecord record = read_change_record(place.base, 0, 0);  // the header alone
    // No record yet is a state like any other: nothing to read.  A record
    // other than the one applied (new, or made again) is read whole.  One
    // that came after an index made with none is read from its first line
    // like the one applied: every change since was written there (and the
    // times still tell a change it does not), so a store's first filing
    // does not cost a rescan of every directory.
    bool after_none = !changes.empty() && applied_id.empty();
    bool same_record = !changes.empty() && (record.id == applied_id || after_none);
    if (record.exists)
        record = read_change_record(place.base, same_record && !after_none ? offset : 0, kWholeChangeRecord);
    plan.record_id = record.id;
    plan.record_end = record.end;

    std::map<std::string, std::string> known = known_directories(db);
    std::map<std::string, std::string> expected = known;
    if (!same_record) {
        // A record we never read (new, or recreated): trust no time.
        for (const auto& k : known) plan.rescan.insert(k.first);
    } else {
        for (const auto& line : record.lines) {
            auto k = expected.find(line.directory);
            if (k == expected.end() || k->second != line.before) plan.rescan.insert(line.directory);
            expected[line.directory] = line.after;
            if (!line.id.empty()) plan.reports.insert({line.directory, line.id});
        }
    }
    std::set<std::string> dirs;
    for (const auto& k : known) dirs.insert(k.first);
    for (const auto& k : expected) dirs.insert(k.first);
    for (const auto& top : subdirectories(place.base)) dirs.insert(top);
    for (const auto& dir : dirs) {
        struct stat st;
        if (::stat((place.base + "/" + dir).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            if (known.count(dir)) plan.gone.insert(dir);
            plan.rescan.erase(dir);
            continue;
        }
        std::string now = mtime_text(st);
        auto e = expected.find(dir);
        if (e == expected.end() || e->second != now || !known.count(dir)) plan.rescan.insert(dir);
        plan.times[dir] = now;
    }
    return plan;
}

void apply_plan(Indexer& ix, const Plan& plan, bool progress) {
    for (const auto& dir : plan.gone) drop_directory(ix.db, dir);
    size_t reports = 0;
    std::map<std::string, std::string> times = plan.times;
    std::vector<std::string> queue(plan.rescan.begin(), plan.rescan.end());
    std::set<std::string> rescanned;
    std::map<std::string, std::string> known = known_directories(ix.db);
    while (!queue.empty()) {
        std::string dir = queue.back();
        queue.pop_back();
        if (!rescanned.insert(dir).second) continue;
        // The time before listing: a change made meanwhile shows next time.
        struct stat st;
        if (::stat((ix.place.base + "/" + dir).c_str(), &st) != 0) continue;
        times[dir] = mtime_text(st);
        std::vector<std::string> found;
        rescan_directory(ix, dir, found, reports, progress);
        for (const auto& sub : found) {
            struct stat sub_st;
            bool unknown = !known.count(sub) ||
                           (::stat((ix.place.base + "/" + sub).c_str(), &sub_st) == 0 && known[sub] != mtime_text(sub_st));
            if (unknown && !plan.times.count(sub)) queue.push_back(sub);
        }
    }
    for (const auto& report : plan.reports)
        if (!rescanned.count(report.first)) refresh_report(ix, report.first, report.second);
    if (progress && reports > 0) std::fprintf(stderr, "\rindexed %zu reports\n", reports);
    for (const auto& t : times)
        if (!plan.gone.count(t.first)) ix.db.set_metadata("dir\t" + t.first, t.second);
    ix.db.set_metadata("changes", plan.record_id + " " + std::to_string(plan.record_end));
}

void write_schema(Xapian::WritableDatabase& db) {
    db.set_metadata("format", std::to_string(kFormatVersion));
    db.set_metadata("prefixes", prefix_table());
    // Every document of an index made since it carries its activity day
    // and order; an older index is searched newest first by one sort until
    // it is rebuilt.
    db.set_metadata("activity days", kActivityDays);
}

// The index's format, checked: a database of another format is not read.
void check_format(const Xapian::Database& db) {
    std::string format = db.get_metadata("format");
    if (format != std::to_string(kFormatVersion))
        throw Xapian::DatabaseVersionError("index format " + (format.empty() ? std::string("unknown") : format) +
                                           ", expected " + std::to_string(kFormatVersion) +
                                           "; run quillfen-index rebuild");
}

// The listing files (core/store/listings.h) of every directory indexed follow
// the index; they are kept beside it, in "listings".
void update_listing_files(const Xapian::Database& db, const IndexPlace& place, bool progress) {
    std::vector<std::string> directories;
    for (const auto& known : known_directories(db)) directories.push_back(known.first);
    update_listings(ListingPlace{place.base, place.index}, directories, progress);
}

// Whether the index already holds everything the plan would do.
bool plan_is_applied(const Plan& plan, const Xapian::Database& db) {
    return plan.rescan.empty() && plan.gone.empty() && plan.reports.empty() && plan.times == known_directories(db) &&
           db.get_metadata("changes") == plan.record_id + " " + std::to_string(plan.record_end);
}

int catch_up(Xapian::WritableDatabase& db, const IndexPlace& place, bool progress, bool fresh = false) {
    Indexer ix(db, place);
    ix.fresh = fresh;
    Plan plan = plan_catch_up(db, place);
    // Nothing changed: no new revision.
    if (fresh || !plan_is_applied(plan, db)) {
        apply_plan(ix, plan, progress);
        db.commit();
    }
    update_listing_files(db, place, progress);
    return 0;
}

// The catch-up of the search program, which has no MIME reader: the few
// reports the record names are indexed here when none of their files is a
// MIME mail, all in one transaction; false, with nothing changed, when the
// indexing program must do it (a directory to rescan, or a MIME mail).
// touched, when given, gets the directories of the reports indexed.
bool catch_up_plain(Xapian::WritableDatabase& db, const IndexPlace& place, std::set<std::string>* touched = nullptr) {
    Plan plan = plan_catch_up(db, place);
    if (plan_is_applied(plan, db)) return true;
    if (!plan.rescan.empty() || !plan.gone.empty() || plan.reports.size() > kMaxOverlay) return false;
    if (touched)
        for (const auto& r : plan.reports) touched->insert(r.first);
    db.begin_transaction(false);
    try {
        Indexer ix(db, place);
        ix.may_commit = false;
        apply_plan(ix, plan, false);
        db.commit_transaction();
        return true;
    } catch (const NeedsReader&) {
        db.cancel_transaction();
        return false;
    }
}

// ---- Rebuilding beside the index

// A rebuild makes the new index in "<index>.new" while the old one goes on
// answering, then swaps the two directories in one rename: a kill at any
// moment leaves the old index whole (the next rebuild clears what was left
// beside it).  The reports are indexed by worker threads, each into a shard
// of its own, and the shards are merged by compaction, which also packs the
// result tightly.

struct BuildItem {
    std::string dir, id;
};

// Every directory below the base (their times taken before listing them,
// as a rescan does) and every report in them.
void list_store(const std::string& base, std::map<std::string, std::string>& times, std::vector<BuildItem>& items) {
    std::vector<std::string> queue = subdirectories(base);
    while (!queue.empty()) {
        std::string dir = queue.back();
        queue.pop_back();
        std::string path = base + "/" + dir;
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        DirPtr handle(::opendir(path.c_str()));
        if (!handle) continue;
        times[dir] = mtime_text(st);
        std::vector<std::string> ids;
        while (const struct dirent* e = ::readdir(handle.get())) {
            if (e->d_name[0] == '.') continue;
            if (valid_id(e->d_name)) ids.emplace_back(e->d_name);
            else if (entry_is_directory(path, e)) queue.push_back(dir + "/" + e->d_name);
        }
        std::sort(ids.begin(), ids.end());
        for (auto& id : ids) items.push_back({dir, std::move(id)});
    }
}

struct Shard {
    std::string path;
    std::string error;
};

void build_shard(const IndexPlace& place, Shard& shard, const std::vector<BuildItem>& items,
                 std::atomic<size_t>& next, std::atomic<size_t>& done, bool progress) {
    try {
        // A shard lives only until the merge: nothing to sync.
        Xapian::WritableDatabase db(shard.path, Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_NO_SYNC);
        Indexer ix(db, place);
        ix.fresh = true;
        ix.commit_every = kShardCommitEvery;
        constexpr size_t kChunk = 16;
        for (;;) {
            size_t first = next.fetch_add(kChunk);
            if (first >= items.size()) break;
            for (size_t i = first; i < std::min(items.size(), first + kChunk); ++i) {
                refresh_report(ix, items[i].dir, items[i].id);
                size_t n = done.fetch_add(1) + 1;
                if (progress && n % 500 == 0) std::fprintf(stderr, "\rindexed %zu reports", n);
            }
        }
        db.commit();
    } catch (const Xapian::Error& e) {
        shard.error = e.get_description();
    }
}

size_t build_threads(size_t reports) {
    size_t cores = std::max(1u, std::thread::hardware_concurrency());
    // Below a few hundred reports a thread costs more than it saves.
    return std::max<size_t>(1, std::min(cores, reports / 200));
}

// The index of the whole store made in fresh, a directory of its own.
void build_fresh(const IndexPlace& place, const std::string& fresh, bool progress) {
    // The record's position first: whatever changes after it is applied by
    // the catch-up that follows the build.
    ChangeRecord record = read_change_record(place.base, 0, kWholeChangeRecord);
    std::map<std::string, std::string> times;
    std::vector<BuildItem> items;
    list_store(place.base, times, items);

    size_t threads = build_threads(items.size());
    std::vector<Shard> shards(threads);
    std::atomic<size_t> next{0}, done{0};
    std::vector<std::thread> workers;
    for (size_t t = 0; t < threads; ++t) {
        shards[t].path = fresh + "/shard" + std::to_string(t);
        workers.emplace_back(build_shard, std::cref(place), std::ref(shards[t]), std::cref(items), std::ref(next),
                             std::ref(done), progress);
    }
    for (auto& w : workers) w.join();
    if (progress && !items.empty()) std::fprintf(stderr, "\rindexed %zu reports\n", done.load());
    for (const auto& shard : shards)
        if (!shard.error.empty()) throw Xapian::DatabaseError("building a shard: " + shard.error);

    std::string target = fresh + "/db";
    {
        Xapian::Database all;
        for (const auto& shard : shards) all.add_database(Xapian::Database(shard.path));
        if (all.get_doccount() > 0) all.compact(target, Xapian::DBCOMPACT_MULTIPASS | Xapian::Compactor::FULL);
    }
    Xapian::WritableDatabase db(target, Xapian::DB_CREATE_OR_OPEN);
    write_schema(db);
    for (const auto& t : times) db.set_metadata("dir\t" + t.first, t.second);
    db.set_metadata("changes", record.id + " " + std::to_string(record.end));
    db.commit();
    // What changed while the build ran.
    catch_up(db, place, false);
    db.close();
    for (const auto& shard : shards) std::filesystem::remove_all(shard.path);
}

// The new index gets the old one's mode and, where we may give it, its
// owner: the web program's user must go on writing it.
void keep_owner_and_mode(const std::string& dir, const struct stat& was) {
    std::error_code ec;
    bool chown_ok = ::geteuid() == 0;
    if (::chmod(dir.c_str(), was.st_mode & 07777) != 0) {
    }
    if (chown_ok && ::chown(dir.c_str(), was.st_uid, was.st_gid) != 0) {
    }
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        mode_t mode = (was.st_mode & 0666);
        if (::chmod(e.path().c_str(), mode) != 0) {
        }
        if (chown_ok && ::chown(e.path().c_str(), was.st_uid, was.st_gid) != 0) {
        }
    }
}

// What else the index directory holds beside the database (files kept by
// other parts, each checking for itself whether it is current) moves from
// the old index to the new one.
void carry_over_extras(const std::string& from, const std::string& to) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(from, ec)) {
        std::string name = e.path().filename().string();
        bool database = name == "iamglass" || name == "flintlock" || name.rfind("changes", 0) == 0 ||
                        (name.size() > 6 && name.compare(name.size() - 6, 6, ".glass") == 0);
        if (database || std::filesystem::exists(to + "/" + name, ec)) continue;
        if (::rename(e.path().c_str(), (to + "/" + name).c_str()) != 0) {
        }
    }
}

// 0 when rebuilt; -1 when no directory can be made beside the index (the
// caller then rebuilds in place).
int rebuild_beside(const IndexPlace& place, bool progress) {
    // The old index's writer lock keeps updates and other rebuilds out until
    // the swap.  An index too damaged to open has no lock to take.
    std::unique_ptr<Xapian::WritableDatabase> old;
    try {
        old = std::make_unique<Xapian::WritableDatabase>(place.index, Xapian::DB_CREATE_OR_OPEN);
    } catch (const Xapian::DatabaseLockError&) {
        throw;
    } catch (const Xapian::DatabaseError&) {
    }
    std::string fresh = place.index + ".new";
    std::error_code ec;
    std::filesystem::remove_all(fresh, ec);
    if (::mkdir(fresh.c_str(), 0755) != 0) return -1;
    build_fresh(place, fresh, progress);
    struct stat was;
    if (::stat(place.index.c_str(), &was) == 0) keep_owner_and_mode(fresh + "/db", was);
    if (::renameat2(AT_FDCWD, (fresh + "/db").c_str(), AT_FDCWD, place.index.c_str(), RENAME_EXCHANGE) != 0 &&
        ::rename((fresh + "/db").c_str(), place.index.c_str()) != 0)
        throw Xapian::DatabaseError("cannot put the new index in place: " + std::string(std::strerror(errno)));
    old.reset();
    carry_over_extras(fresh + "/db", place.index);
    std::filesystem::remove_all(fresh, ec);
    return 0;
}

// ---- Searching

// Stands in, for a read-only search, for the documents of the reports the
// record names beyond the offset: those of the database on disk (the first
// of the two) are left out.
struct LeaveOutStale : Xapian::MatchDecider {
    const std::set<std::string>* keys;
    bool operator()(const Xapian::Document& doc) const override {
        if ((doc.get_docid() - 1) % 2 != 0) return true;
        return keys->count(doc.get_value(kSlotReport)) == 0;
    }
};

std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return text;
}

// SNIPPETS.  A hit's snippet is a window of its text around the query's
// words, each marked "\x01word\x02", with "..." where the text goes on;
// plain text (the web program escapes for itself).  Xapian's own snippet
// stems every word of the text, and asks the database about each with its
// background model: for 50 hits that was nine tenths of a search.  Here a
// word is stemmed only when it begins like one of the query's stems, so a
// window costs one pass over the bytes.
struct SnippetTerms {
    std::unordered_set<std::string> exact;  // the query's unprefixed words
    std::vector<std::string> stems;         // its "Z" terms, without the Z
    bool empty() const { return exact.empty() && stems.empty(); }
};

// Only free-text terms can be seen in the text: from:, dir:, date: and the
// like match fields the row shows anyway.
SnippetTerms snippet_terms(const Xapian::Query& query) {
    SnippetTerms terms;
    for (auto it = query.get_unique_terms_begin(); it != query.get_unique_terms_end(); ++it) {
        const std::string& t = *it;
        if (t.empty()) continue;
        if (t[0] == 'Z') {
            if (t.size() > 1 && !(t[1] >= 'A' && t[1] <= 'Z')) terms.stems.push_back(t.substr(1));
        } else if (!(t[0] >= 'A' && t[0] <= 'Z')) {
            terms.exact.insert(t);
        }
    }
    return terms;
}

// One character of UTF-8 at text[at] (before end) and its width; a byte
// that does not begin a well-formed sequence is one character of its own.
unsigned next_char(const std::string& text, size_t at, size_t end, size_t& width) {
    auto c = static_cast<unsigned char>(text[at]);
    width = 1;
    if (c < 0x80) return c;
    size_t length = utf8_sequence_length(std::string_view(text.data(), end), at);
    if (length == 0) return 0xFFFD;
    width = length;
    unsigned value = c & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) value = (value << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
    return value;
}

bool ascii_word_char(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

struct WordSpan {
    size_t start, end;
    size_t term;  // which query word, for counting distinct ones
};

// The text's words as the term generator sees them (runs of word
// characters), each lower-cased and looked up, up to a little way past the
// first that matches.
std::vector<WordSpan> matching_words(const std::string& text, const SnippetTerms& terms, const Xapian::Stem& stemmer) {
    constexpr size_t kLookAhead = 2048;
    std::vector<WordSpan> found;
    std::vector<std::string> distinct;
    auto term_number = [&](const std::string& key) {
        for (size_t i = 0; i < distinct.size(); ++i)
            if (distinct[i] == key) return i;
        distinct.push_back(key);
        return distinct.size() - 1;
    };
    // Most words cannot match by their first letter; those are skipped
    // without being lower-cased or looked up.
    bool lead[256] = {};
    for (const auto& t : terms.exact) lead[static_cast<unsigned char>(t[0])] = true;
    for (const auto& t : terms.stems) lead[static_cast<unsigned char>(t[0])] = true;
    auto at_word_char = [&](size_t at, size_t& width) {
        auto c = static_cast<unsigned char>(text[at]);
        width = 1;
        if (c < 0x80) return ascii_word_char(c);
        return Xapian::Unicode::is_wordchar(next_char(text, at, text.size(), width));
    };
    std::string lower;
    size_t i = 0, n = text.size(), width = 1;
    while (i < n) {
        if (!at_word_char(i, width)) {
            i += width;
            continue;
        }
        size_t start = i;
        while (i < n && at_word_char(i, width)) i += width;
        auto c = static_cast<unsigned char>(text[start]);
        if (c < 0x80 && !lead[c >= 'A' && c <= 'Z' ? c + 32 : c]) continue;
        lower.clear();
        for (size_t k = start; k < i;) {
            c = static_cast<unsigned char>(text[k]);
            if (c < 0x80) {
                lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
                ++k;
            } else {
                size_t w;
                append_code_point(lower, Xapian::Unicode::tolower(next_char(text, k, i, w)));
                k += w;
            }
        }
        bool match = terms.exact.count(lower) != 0;
        std::string key = lower;
        for (size_t s = 0; !match && s < terms.stems.size(); ++s) {
            const std::string& stem = terms.stems[s];
            size_t prefix = std::min<size_t>(stem.size(), 3);
            if (lower.size() < prefix || lower.compare(0, prefix, stem, 0, prefix) != 0) continue;
            if (stemmer(lower) == stem) {
                match = true;
                key = "Z" + stem;
            }
        }
        if (!match) continue;
        // The best window is looked for a little way past the first match,
        // not through the whole of a long mail.
        if (found.empty()) n = std::min(n, i + kLookAhead);
        found.push_back({start, i, term_number(key)});
    }
    return found;
}

// Backs up to a UTF-8 character's first byte.
size_t char_start(const std::string& text, size_t at) {
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return at;
}

// The window of length bytes that holds the most distinct query words
// (the earliest such), starting a little before its first match, at a
// sentence or line when one begins there; empty when nothing matches and
// empty_without_match is set, else the text's beginning.
std::string make_snippet(const std::string& text, const SnippetTerms& terms, const Xapian::Stem& stemmer, size_t length,
                         bool empty_without_match) {
    std::vector<WordSpan> words = terms.empty() ? std::vector<WordSpan>() : matching_words(text, terms, stemmer);
    if (words.empty() && empty_without_match) return std::string();
    constexpr size_t kLead = 60;  // context before the first marked word
    size_t best_start = 0, best_score = 0;
    for (size_t k = 0; k < words.size(); ++k) {
        size_t p = words[k].start;
        size_t from = p > kLead ? p - kLead : 0;
        // Begin after the last sentence end or line break before the word,
        // else at the next word.
        size_t start = from;
        for (size_t j = p; j > from; --j) {
            char ch = text[j - 1];
            if (ch == '\n' || ((ch == '.' || ch == '!' || ch == '?') && j < p && text[j] == ' ')) {
                start = j;
                break;
            }
        }
        if (start == from && from > 0) {
            while (start < p && text[start] != ' ' && text[start] != '\n') ++start;
        }
        while (start < p && (text[start] == ' ' || text[start] == '\n')) ++start;
        std::vector<bool> seen;
        size_t distinct = 0, count = 0;
        for (size_t m = k; m < words.size() && words[m].end <= start + length; ++m) {
            if (words[m].term >= seen.size()) seen.resize(words[m].term + 1);
            if (!seen[words[m].term]) {
                seen[words[m].term] = true;
                ++distinct;
            }
            ++count;
        }
        size_t score = distinct * 10000 + count;
        if (score > best_score) {
            best_score = score;
            best_start = start;
        }
    }
    // The text's trailing line ends are not part of it.
    size_t size = text.size();
    while (size > 0 && (text[size - 1] == '\n' || text[size - 1] == '\r' || text[size - 1] == ' ')) --size;
    size_t start = char_start(text, std::min(best_start, size));
    size_t end = std::min(size, start + length);
    if (end < size) {
        // End between words, and never inside a character.
        size_t cut = end;
        while (cut > start && text[cut] != ' ' && text[cut] != '\n') --cut;
        end = cut > start ? cut : char_start(text, end);
    }
    std::string out = start > 0 ? "..." : "";
    size_t at = start;
    for (const auto& w : words) {
        if (w.start < start || w.end > end) continue;
        out.append(text, at, w.start - at);
        out += '\x01';
        out.append(text, w.start, w.end - w.start);
        out += '\x02';
        at = w.end;
    }
    out.append(text, at, end - at);
    if (end < size) out += "...";
    return out;
}

// A hit of a search: the document, with the report it belongs to and that
// report's activity as the match found them (its sort and collapse keys),
// so that no value is read again for the row.
struct SearchHit {
    Xapian::Document doc;
    std::string report;    // "<directory>/<id>"
    std::string activity;  // decimal seconds
};

// The hit at it: by_day, its collapse key is the order value
// "<activity> <directory>/<id>"; otherwise the report value, and the
// activity is read.
SearchHit search_hit(const Xapian::MSetIterator& it, bool by_day) {
    SearchHit hit{it.get_document(), it.get_collapse_key(), ""};
    size_t space = by_day ? hit.report.find(' ') : std::string::npos;
    if (space != std::string::npos) {
        hit.activity = hit.report.substr(0, space);
        hit.report.erase(0, space + 1);
    } else {
        hit.activity = hit.doc.get_value(kSlotActivity);
    }
    return hit;
}

// NEWEST FIRST BY DAY.  Sorting every match by its report's activity costs
// a value read per match, so a common word in a big store would cost in
// proportion to the store.  Every document also carries its report's
// activity day ("XW" + YYYYMMDD, UTC), so the days can be walked from the
// newest, a batch of them at a time, each batch's matches sorted alone,
// until the page is full: a report lies in one day, and every report of a
// later day is newer than any of an earlier one, so the order is exactly
// the one sort's.  Batches double in days as they go, so a rare word costs
// a few queries, not one a day.
// Returns the number of reports matched when the walk went through every
// day with every batch counted exactly, else nullopt.
template <typename MakeEnquire>
std::optional<Xapian::doccount> newest_by_day(const Xapian::Database& db, const Xapian::Query& query,
                                              MakeEnquire enquire_for, Xapian::doccount offset,
                                              Xapian::doccount limit, const Xapian::MatchDecider* leave_out,
                                              std::vector<SearchHit>& hits) {
    const std::string prefix = boolean_term(kActivityDayPrefix, "");
    std::vector<std::string> days;
    for (auto it = db.allterms_begin(prefix); it != db.allterms_end(prefix); ++it) days.push_back(*it);
    Xapian::doccount skip = offset, need = limit, matched = 0;
    bool exact = true;
    size_t next = days.size(), batch = 1;
    while (next > 0 && need > 0) {
        std::vector<Xapian::Query> parts;
        while (next > 0 && parts.size() < batch) parts.emplace_back(days[--next]);
        batch *= 2;
        Xapian::Query within(Xapian::Query::OP_FILTER, query, Xapian::Query(Xapian::Query::OP_OR, parts.begin(), parts.end()));
        Xapian::Enquire enquire = enquire_for(within);
        // A batch that does not fill the page has every match looked at,
        // so its count, which the next batch's skip needs, is exact; one
        // that fills it ends the walk.
        Xapian::MSet mset = enquire.get_mset(skip, need, skip + need, nullptr, leave_out);
        for (auto it = mset.begin(); it != mset.end(); ++it) hits.push_back(search_hit(it, true));
        need -= std::min<Xapian::doccount>(need, mset.size());
        Xapian::doccount in_batch = mset.get_matches_estimated();
        exact = exact && mset.get_matches_lower_bound() == mset.get_matches_upper_bound();
        matched += in_batch;
        skip = skip > in_batch ? skip - in_batch : 0;
    }
    if (next > 0 || !exact) return std::nullopt;
    return matched;
}

int unavailable(const std::string& reason) {
    std::printf("unavailable\t%s\n", one_line(reason).c_str());
    return 3;
}

}  // namespace

int run_guarded(const std::function<int()>& body) {
    try {
        return body();
    } catch (const Xapian::Error& e) {
        std::fprintf(stderr, "quillfen-index: %s\n", e.get_description().c_str());
        return 1;
    }
}

int update_index(const IndexPlace& place, bool rebuild, bool progress) {
    try {
        if (rebuild && rebuild_beside(place, progress) == 0) {
            if (progress) std::fprintf(stderr, "%u documents in the index\n", Xapian::Database(place.index).get_doccount());
            return 0;
        }
        // The search program catches up plain mail itself, as it does
        // before a search; anything more (no index yet, a directory to
        // rescan, a MIME mail) is the indexing program's, untouched here.
        if (!rebuild && !have_mail_reader()) {
            std::unique_ptr<Xapian::WritableDatabase> db;
            try {
                db = std::make_unique<Xapian::WritableDatabase>(place.index, Xapian::DB_OPEN | kWriteFlags);
            } catch (const Xapian::DatabaseOpeningError&) {
                return kHandOver;
            }
            if (db->get_metadata("format").empty()) return kHandOver;
            check_format(*db);
            std::set<std::string> touched;
            if (!catch_up_plain(*db, place, &touched)) return kHandOver;
            // Only the listing files of the directories it changed: each
            // is caught up in place from the record, as a page would.
            for (const auto& dir : touched) open_listing(ListingPlace{place.base, place.index}, dir, true);
            return 0;
        }
        // Without room beside it the index is made again in place.
        // Overwriting takes the writer's lock first: a rebuild never runs
        // beside an update, and one killed half-way is finished by the next
        // update (the directories it did not reach have no time yet).
        Xapian::WritableDatabase db(place.index,
                                    (rebuild ? Xapian::DB_CREATE_OR_OVERWRITE : Xapian::DB_CREATE_OR_OPEN) | kWriteFlags);
        if (db.get_metadata("format").empty()) {
            if (db.get_doccount() != 0) throw Xapian::DatabaseVersionError("index without format; run quillfen-index rebuild");
            write_schema(db);
        } else {
            check_format(db);
        }
        catch_up(db, place, progress, rebuild);
        if (progress) std::fprintf(stderr, "%u documents in the index\n", db.get_doccount());
        return 0;
    } catch (const Xapian::Error& e) {
        std::fprintf(stderr, "quillfen-index: %s\n", e.get_description().c_str());
        return 1;
    }
}

int search_index(const IndexPlace& place, const SearchRequestLine& request) {
    // Without the MIME reader (the search program) only an index that is
    // current can answer: anything to index first goes to the indexing
    // program, before a line is written.
    const bool indexing = have_mail_reader();
    try {
        std::unique_ptr<Xapian::WritableDatabase> writer;
        std::string mode = "current";
        if (request.may_write) {
            try {
                writer = std::make_unique<Xapian::WritableDatabase>(place.index, Xapian::DB_OPEN | kWriteFlags);
            } catch (const Xapian::DatabaseLockError&) {
            } catch (const Xapian::DatabaseOpeningError& e) {
                // No index at all is a fact to report; one we may not write
                // is searched read-only.
                if (::access(place.index.c_str(), F_OK) != 0) return unavailable("there is no index; run quillfen-index rebuild");
            }
        }
        Xapian::Database db;
        std::set<std::string> stale;
        Xapian::WritableDatabase overlay;
        if (writer) {
            check_format(*writer);
            if (indexing) {
                catch_up(*writer, place, false);
            } else if (!catch_up_plain(*writer, place)) {
                return kHandOver;
            }
            db = *writer;
        } else {
            Xapian::Database disk(place.index);
            check_format(disk);
            Plan plan = plan_catch_up(disk, place);
            if (!indexing && (!plan.rescan.empty() || !plan.gone.empty())) return kHandOver;
            if (!plan.rescan.empty() || !plan.gone.empty() || plan.reports.size() > kMaxOverlay)
                return unavailable("the index is being brought up to date");
            db = disk;
            if (!plan.reports.empty()) {
                overlay = Xapian::WritableDatabase(std::string(), Xapian::DB_BACKEND_INMEMORY);
                Indexer ix(overlay, place);
                ix.may_commit = false;
                try {
                    for (const auto& r : plan.reports) {
                        stale.insert(r.first + "/" + r.second);
                        refresh_report(ix, r.first, r.second);
                    }
                } catch (const NeedsReader&) {
                    return kHandOver;
                }
                db.add_database(overlay);
                mode = "overlay";
            }
        }

        Xapian::QueryParser parser;
        Xapian::Stem stemmer("english");
        parser.set_stemmer(stemmer);
        parser.set_database(db);
        parser.set_default_op(Xapian::Query::OP_AND);
        for (const auto& row : kPrefixes) {
            if (!*row.field) continue;
            if (row.boolean) parser.add_boolean_prefix(row.field, row.prefix);
            else parser.add_prefix(row.field, row.prefix);
        }
        Xapian::DateRangeProcessor dates(kSlotDay, "date:");
        parser.add_rangeprocessor(&dates);
        unsigned flags = Xapian::QueryParser::FLAG_PHRASE | Xapian::QueryParser::FLAG_BOOLEAN |
                         Xapian::QueryParser::FLAG_LOVEHATE | Xapian::QueryParser::FLAG_PURE_NOT |
                         Xapian::QueryParser::FLAG_WILDCARD;
        Xapian::Query query, stemmed_only;
        try {
            parser.set_stemming_strategy(Xapian::QueryParser::STEM_SOME);
            Xapian::Query stemmed = parser.parse_query(request.query, flags);
            stemmed_only = stemmed;
            parser.set_stemming_strategy(Xapian::QueryParser::STEM_NONE);
            Xapian::Query exact = parser.parse_query(request.query, flags);
            query = Xapian::Query(Xapian::Query::OP_AND_MAYBE, stemmed, exact);
        } catch (const Xapian::QueryParserError& e) {
            std::printf("error\t%s\n", one_line(e.get_msg()).c_str());
            return 0;
        }
        if (request.query.find_first_not_of(" \t") == std::string::npos) query = stemmed_only = Xapian::Query::MatchAll;
        if (request.guest) {
            Xapian::Query is_private(boolean_term("K", "private"));
            query = Xapian::Query(Xapian::Query::OP_AND_NOT, query, is_private);
            stemmed_only = Xapian::Query(Xapian::Query::OP_AND_NOT, stemmed_only, is_private);
        }

        LeaveOutStale decider;
        decider.keys = &stale;
        const Xapian::MatchDecider* leave_out = stale.empty() ? nullptr : &decider;
        const auto offset = static_cast<Xapian::doccount>(request.offset);
        const auto limit = static_cast<Xapian::doccount>(request.limit);
        // At least this many documents are looked at, so that the count of
        // a smaller result is exact.
        const Xapian::doccount check = offset + limit + 200;
        // Whether more documents match q than check can count, known from
        // the terms' frequencies alone.  Then the count of reports is an
        // estimate however many are looked at, and looking costs a read of
        // each one's report value, scattered over the whole index.
        auto unweighted = [&](const Xapian::Query& q) {
            Xapian::Enquire e(db);
            e.set_query(q);
            e.set_weighting_scheme(Xapian::BoolWeight());
            return e;
        };
        auto beyond_check = [&](const Xapian::Query& q) {
            return unweighted(q).get_mset(0, 0).get_matches_lower_bound() > check + stale.size();
        };
        const bool by_day = request.newest_first && db.get_metadata("activity days") == kActivityDays;
        auto enquire_for = [&](const Xapian::Query& q) {
            Xapian::Enquire e(db);
            e.set_query(q);
            e.set_collapse_key(by_day ? kSlotOrder : kSlotReport);
            if (request.newest_first) {
                // Newest first needs no weights: the stemmed query alone
                // finds the same documents, and no length is read.
                e.set_weighting_scheme(Xapian::BoolWeight());
                e.set_sort_by_value(by_day ? kSlotOrder : kSlotActivity, true);
            }
            return e;
        };
        std::vector<SearchHit> hits;
        Xapian::doccount total = 0;
        bool exact = true;
        // One row more than the page, to know whether another follows.
        if (by_day) {
            if (auto all = newest_by_day(db, stemmed_only, enquire_for, offset, limit + 1, leave_out, hits)) {
                total = *all;
            } else {
                Xapian::Enquire counter = unweighted(stemmed_only);
                counter.set_collapse_key(kSlotReport);  // the shorter value: fewer blocks read
                Xapian::MSet counted =
                    counter.get_mset(0, 0, beyond_check(stemmed_only) ? 0 : check, nullptr, leave_out);
                total = counted.get_matches_estimated();
                exact = counted.get_matches_lower_bound() == counted.get_matches_upper_bound();
            }
        } else {
            const Xapian::Query& q = request.newest_first ? stemmed_only : query;
            Xapian::Enquire enquire = enquire_for(q);
            Xapian::MSet mset = enquire.get_mset(offset, limit + 1, beyond_check(q) ? 0 : check, nullptr, leave_out);
            for (auto it = mset.begin(); it != mset.end(); ++it) hits.push_back(search_hit(it, false));
            total = mset.get_matches_estimated();
            exact = mset.get_matches_lower_bound() == mset.get_matches_upper_bound();
        }
        // An estimate never hides a page that exists.
        bool more = hits.size() > limit;
        if (more) hits.resize(limit);
        total = std::max<Xapian::doccount>(total, offset + static_cast<Xapian::doccount>(hits.size()) + (more ? 1 : 0));
        const SnippetTerms terms = snippet_terms(query);
        std::string answer = "ok\t" + std::to_string(total) + "\t" + (exact ? "1" : "0") + "\t" + mode + "\n";
        for (const SearchHit& hit : hits) {
            DocData data = doc_data(hit.doc.get_data());
            if (data.dir.empty()) continue;
            std::string id = hit.report.substr(hit.report.rfind('/') + 1);
            std::optional<std::string> shown = data.shown;
            if (!shown) shown = shown_text(place.base + "/" + data.dir + "/" + data.file, kind_of_name(data.file));
            if (!shown) return kHandOver;
            const std::string& text = *shown;
            // From the body when the words are there; the header block
            // shows in the row anyway.
            size_t blank = text.find("\n\n");
            std::string body = text.compare(0, 1, "\n") == 0 ? text.substr(1)
                               : blank == std::string::npos ? std::string() : text.substr(blank + 2);
            std::string snippet = make_snippet(body, terms, stemmer, 240, true);
            if (snippet.empty()) snippet = make_snippet(text, terms, stemmer, 240, true);
            if (snippet.empty()) snippet = make_snippet(body.empty() ? text : body, terms, stemmer, 240, false);
            answer += one_line(data.dir) + "\t" + id + "\t" + one_line(data.file) + "\t" +
                      std::to_string(std::atoll(hit.activity.c_str())) + "\t" + one_line(snippet) + "\n";
        }
        std::fwrite(answer.data(), 1, answer.size(), stdout);
        return 0;
    } catch (const Xapian::DatabaseOpeningError& e) {
        if (!indexing) return kHandOver;
        return unavailable("the index cannot be opened: " + e.get_msg());
    } catch (const Xapian::Error& e) {
        if (!indexing) return kHandOver;
        return unavailable("the index cannot be read: " + e.get_description());
    }
}

bool regex_candidates(const IndexPlace& place, const std::string& literal,
                      std::vector<std::pair<std::string, std::string>>& reports) {
    try {
        std::unique_ptr<Xapian::WritableDatabase> writer;
        try {
            writer = std::make_unique<Xapian::WritableDatabase>(place.index, Xapian::DB_OPEN | kWriteFlags);
        } catch (const Xapian::DatabaseLockError&) {
        } catch (const Xapian::DatabaseOpeningError&) {
        }
        Xapian::Database db;
        std::set<std::pair<std::string, std::string>> pending;
        if (writer) {
            check_format(*writer);
            catch_up(*writer, place, false);
            db = *writer;
        } else {
            db = Xapian::Database(place.index);
            check_format(db);
            Plan plan = plan_catch_up(db, place);
            if (!plan.rescan.empty() || !plan.gone.empty()) {
                std::fputs("quillfen-index: the index is being brought up to date\n", stderr);
                return false;
            }
            // Reports changed since: candidates whatever their words.
            pending = plan.reports;
        }
        std::vector<Xapian::Query> words;
        words.emplace_back("XL");
        // The raw words: those with a term of their own, and the unprefixed
        // terms (a prefix begins with a capital letter).
        for (auto it = db.allterms_begin(); it != db.allterms_end(); ++it) {
            const std::string& term = *it;
            bool raw = term.compare(0, 2, "XB") == 0;
            if (!raw && !term.empty() && term[0] >= 'A' && term[0] <= 'Z') continue;
            if (term.find(literal, raw ? 2 : 0) != std::string::npos) words.emplace_back(term);
        }
        Xapian::Enquire enquire(db);
        enquire.set_query(Xapian::Query(Xapian::Query::OP_OR, words.begin(), words.end()));
        enquire.set_collapse_key(kSlotReport);
        enquire.set_docid_order(Xapian::Enquire::ASCENDING);
        enquire.set_weighting_scheme(Xapian::BoolWeight());
        Xapian::MSet mset = enquire.get_mset(0, db.get_doccount() + 1);
        std::set<std::pair<std::string, std::string>> out = pending;
        for (auto it = mset.begin(); it != mset.end(); ++it) {
            std::string key = it.get_document().get_value(kSlotReport);
            size_t slash = key.rfind('/');
            if (slash == std::string::npos) continue;
            out.insert({key.substr(0, slash), key.substr(slash + 1)});
        }
        reports.assign(out.begin(), out.end());
        return true;
    } catch (const Xapian::Error& e) {
        std::fprintf(stderr, "quillfen-index: %s\n", e.get_description().c_str());
        return false;
    }
}

}  // namespace qf
