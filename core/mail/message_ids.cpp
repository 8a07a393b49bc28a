// The Message-ID map and the reply address: how a mail without the report
// tag in its Subject still finds its report.  This file owns ".message-ids"
// (4096 shard files of "<id>\tNUMBER" lines, appended under the store lock,
// compacted when one passes its bound, rebuilt whole from the stored mail),
// the recognition of the tracker's own Message-IDs, which carry their
// report's number, and the "reply address" pattern.  Ids come from mail
// headers: only "<...>" of printable bytes reach a shard file, and a shard's
// name comes from a hash, never from the id.
#include "core/mail/message_ids.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "core/base/config.h"
#include "core/base/handles.h"
#include "core/base/names.h"
#include "core/base/text.h"
#include "core/store/dir_scan.h"
#include "core/store/durable.h"
#include "core/store/lock.h"
#include "core/store/store.h"

namespace qf {
namespace {

constexpr size_t kMaxIdLength = 250;
constexpr size_t kHeaderReadLimit = 64 * 1024;

long current_report = 0;

std::string_view strip(std::string_view s, std::string_view set) {
    size_t b = s.find_first_not_of(set);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(set) - b + 1);
}

bool well_formed_id(std::string_view id) {
    if (id.size() < 3 || id.size() > kMaxIdLength || id.front() != '<' || id.back() != '>') return false;
    for (char c : id.substr(1, id.size() - 2)) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= ' ' || u >= 0x7F || c == '<' || c == '>') return false;
    }
    return true;
}

// FNV-1a, written out so that shard names never change with the compiler.
uint64_t id_hash(std::string_view id) {
    uint64_t h = 1469598103934665603ULL;
    for (char c : id) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    return h;
}

std::string map_directory() { return base_path() + "/" + kMessageIdDirectory; }

std::string shard_name(std::string_view id) {
    char name[16];
    std::snprintf(name, sizeof name, "ids-%03x", static_cast<unsigned>(id_hash(id) >> 52) & 0xFFFu);
    return name;
}

// The number after the tab of a shard line whose id is exactly id; 0 else.
long entry_report(std::string_view line, std::string_view id) {
    if (line.size() <= id.size() + 1 || line.compare(0, id.size(), id) != 0 || line[id.size()] != '\t') return 0;
    std::string_view number = line.substr(id.size() + 1);
    if (number.empty() || number.size() > 10 || number.find_first_not_of("0123456789") != std::string_view::npos)
        return 0;
    return parse_decimal(number);
}

// The domain of the tracker's own Message-IDs: that of the "from address",
// "localhost" when it names none a header could carry.
std::string own_domain() {
    std::string address = extract_address(or_empty(cfg_from_address()));
    size_t at = address.rfind('@');
    std::string domain(at == std::string::npos ? std::string_view() : strip(std::string_view(address).substr(at + 1), " <>"));
    if (domain.empty() || domain.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
                              std::string::npos)
        domain = "localhost";
    return domain;
}

// "<time.pid.counter.random.rN@domain>" of our own domain: N.
long own_id_report(std::string_view id) {
    std::string tail = "@" + own_domain() + ">";
    if (id.size() <= tail.size() + 1 || !equals_ignore_case(id.substr(id.size() - tail.size()), tail)) return 0;
    std::string_view local = id.substr(1, id.size() - tail.size() - 1);
    size_t mark = local.rfind(".r");
    if (mark == std::string_view::npos) return 0;
    std::string_view digits = local.substr(mark + 2);
    if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return 0;
    // The four fields before it, as make_message_id writes them.
    std::string_view fields = local.substr(0, mark);
    int dots = 0;
    for (char c : fields) {
        if (c == '.') ++dots;
        else if ((c < '0' || c > '9') && (c < 'a' || c > 'f')) return 0;
    }
    return dots == 3 ? parse_decimal(digits) : 0;
}

// Writes text as the shard's whole new content (a temporary file renamed
// over it).  Not synced: the map is rebuilt from the store, not the store.
bool replace_shard(const std::string& path, std::string_view text) {
    std::string temp = path + ".new";
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    bool ok = fd && write_all(fd.fd, text) && fd.close_now() == 0 && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

// The newer half of a full shard, cut at a line start.
std::string newer_half(std::string_view text) {
    size_t from = text.size() / 2;
    size_t nl = text.find('\n', from);
    return nl == std::string_view::npos ? std::string() : std::string(text.substr(nl + 1));
}

bool append_entry(const std::string& directory, std::string_view id, long report) {
    if (!well_formed_id(id) || report <= 0) return false;
    if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) return false;
    std::string path = directory + "/" + shard_name(id);
    std::string line = std::string(id) + "\t" + std::to_string(report) + "\n";
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<size_t>(st.st_size) + line.size() > kMessageIdShardLimit) {
        auto text = load_file(path);
        return replace_shard(path, newer_half(text.value_or("")) + line);
    }
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!fd || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return write_all(fd.fd, line);
}

// A stored mail's own Message-ID.
std::string stored_message_id(const std::string& path) {
    auto text = load_file(path, nullptr, kHeaderReadLimit);
    if (!text) return std::string();
    auto ids = message_ids_in(header_field(*text, "Message-ID"));
    return ids.empty() ? std::string() : ids.front();
}

}  // namespace

std::string bare_address(std::string_view address) {
    return std::string(strip(extract_address(strip(address, " \t\r\n")), " \t<>"));
}

std::vector<std::string> message_ids_in(std::string_view value) {
    std::vector<std::string> ids;
    for (size_t open = value.find('<'); open != std::string_view::npos; open = value.find('<', open + 1)) {
        size_t close = value.find('>', open);
        if (close == std::string_view::npos) break;
        std::string_view id = value.substr(open, close - open + 1);
        if (well_formed_id(id)) {
            ids.emplace_back(id);
            open = close;
        }
    }
    return ids;
}

std::string header_field(std::string_view mail, std::string_view name) {
    std::string value;
    bool inside = false;
    for (size_t pos = 0; pos < mail.size();) {
        size_t nl = mail.find('\n', pos);
        std::string_view line = mail.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;  // the end of the header block
        if (line[0] == ' ' || line[0] == '\t') {
            if (inside) value.append(line);
        } else if (inside) {
            break;
        } else if (line.size() > name.size() && line[name.size()] == ':' &&
                   equals_ignore_case(line.substr(0, name.size()), name)) {
            inside = true;
            value.append(line.substr(name.size() + 1));
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return std::string(strip(value, " \t"));
}

bool record_message_id(std::string_view id, long report) { return append_entry(map_directory(), id, report); }

long report_of_message_id(std::string_view id) {
    if (!well_formed_id(id)) return 0;
    if (auto text = load_file(map_directory() + "/" + shard_name(id))) {
        // The newest entry is the last.
        std::string_view rest = *text;
        while (!rest.empty()) {
            size_t end = rest.size();
            if (rest.back() == '\n') --end;
            size_t start = rest.rfind('\n', end == 0 ? 0 : end - 1);
            start = start == std::string_view::npos ? 0 : start + 1;
            if (long report = entry_report(rest.substr(start, end - start), id)) return report;
            rest = rest.substr(0, start);
        }
    }
    return own_id_report(id);
}

long rebuild_message_ids() {
    const std::string base = base_path();
    const std::string fresh = map_directory() + ".new";
    const std::string old = map_directory() + ".old";
    // Leftovers of an interrupted rebuild.
    for (const std::string& dir : {fresh, old}) {
        if (auto names = load_name_list(dir))
            for (const std::string& name : *names) ::unlink((dir + "/" + name).c_str());
        ::rmdir(dir.c_str());
    }
    if (::mkdir(fresh.c_str(), 0755) != 0) return -1;
    long count = 0;
    auto directories = load_name_list(base);
    for (const std::string& dir : directories.value_or(NameList{})) {
        if (dir.empty() || dir[0] == '.' || !is_directory(base + "/" + dir)) continue;
        auto messages = scan_directory(base + "/" + dir, true, false);
        if (!messages) continue;
        for (const ScannedMessage& m : *messages) {
            const std::string name = message_name(m);
            const std::string path = base + "/" + dir + "/" + name;
            const long report = parse_decimal(name);
            std::vector<std::string> files = {path};
            for (unsigned k = 1; k <= m.replies; ++k) files.push_back(path + ".reply." + std::to_string(k));
            for (unsigned k = 1; k <= m.followups; ++k) files.push_back(path + ".followup." + std::to_string(k));
            for (const std::string& file : files) {
                std::string id = stored_message_id(file);
                if (!id.empty() && append_entry(fresh, id, report)) ++count;
            }
        }
    }
    // The old map goes aside, the new one takes its name, the old is removed.
    bool had_old = ::rename(map_directory().c_str(), old.c_str()) == 0;
    if (::rename(fresh.c_str(), map_directory().c_str()) != 0) {
        if (had_old) ::rename(old.c_str(), map_directory().c_str());
        return -1;
    }
    if (had_old) {
        if (auto names = load_name_list(old))
            for (const std::string& name : *names) ::unlink((old + "/" + name).c_str());
        ::rmdir(old.c_str());
    }
    return count;
}

void set_outgoing_report(long report) { current_report = report; }

long outgoing_report() { return current_report; }

std::string own_message_id_domain() { return own_domain(); }

void note_outgoing_message_id(std::string_view message_id) {
    if (current_report <= 0) return;
    auto ids = message_ids_in(message_id);
    if (ids.empty() || report_of_message_id(ids.front()) == current_report) return;
    lock_store();
    record_message_id(ids.front(), current_report);
    unlock_store();
}

std::string report_address(long report) {
    const std::string& pattern = or_empty(cfg_reply_address());
    if (report <= 0 || !valid_reply_address(pattern)) return std::string();
    size_t mark = pattern.find("%d");
    return pattern.substr(0, mark) + std::to_string(report) + pattern.substr(mark + 2);
}

long report_of_address(std::string_view address) {
    const std::string& pattern = or_empty(cfg_reply_address());
    if (!valid_reply_address(pattern)) return 0;
    std::string bare = bare_address(address);
    size_t mark = pattern.find("%d");
    std::string_view before = std::string_view(pattern).substr(0, mark);
    std::string_view after = std::string_view(pattern).substr(mark + 2);
    if (bare.size() <= before.size() + after.size()) return 0;
    std::string_view b = bare;
    if (!equals_ignore_case(b.substr(0, before.size()), before) ||
        !equals_ignore_case(b.substr(b.size() - after.size()), after))
        return 0;
    std::string_view digits = b.substr(before.size(), b.size() - before.size() - after.size());
    if (digits.empty() || digits.size() > 10 || digits[0] == '0' ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
        return 0;
    return parse_decimal(digits);
}

}  // namespace qf
