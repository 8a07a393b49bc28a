// Filing one incoming mail: standard input to ".newmsg", the refusals, the
// choice between a new message (numbered from ".nextid") and the next reply
// or followup of an existing one, the move into place, then forwarding, the
// automatic reply and notifications.  Runs in the base directory under the
// store lock.  A mail answered with status 0 is on stable storage first; a
// mail that cannot be filed ends the run with status 75 before anything is
// filed or sent, so that the mail system keeps it.  Filing never replaces an
// existing file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/handles.h"
#include "core/mime.h"
#include "core/notify.h"
#include "core/store.h"
#include "core/text.h"
#include "intake/intake.h"

namespace qf {

int fatal_exit_status = kExitRefused;

void temporary_failure(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = vformat_text(format, args);
    va_end(args);
    fatal_exit_status = kExitTempFail;
    fatal_error("%s", message.c_str());
}

namespace {

constexpr long kPathSize = 1000;  // the target path's historical buffer
constexpr const char* kNewMessage = ".newmsg";
constexpr const char* kNextId = ".nextid";
constexpr const char* kNextIdTemp = ".nextid.new";
constexpr size_t kMaxDigits = 10;          // a message number's longest name
constexpr long kMaxNumber = 9999999999L;

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Makes a directory's entries (a file just linked or renamed into it)
// survive a crash.
bool sync_directory(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && ::fsync(fd.fd) == 0;
}

// Copies standard input to a new ".newmsg" and returns its text with the
// file still open for the final sync.  A ".newmsg" left by an earlier run is
// removed, never reused: it may be a refused mail or, after a crash, a
// second link to a filed message, which truncating would destroy.
std::string copy_input(UniqueFd& newmsg) {
    if (::unlink(kNewMessage) != 0 && errno != ENOENT)
        temporary_failure("Can't create %s : %s\n", kNewMessage, std::strerror(errno));
    newmsg = UniqueFd(::open(kNewMessage, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!newmsg) temporary_failure("Can't create %s : %s\n", kNewMessage, std::strerror(errno));

    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) temporary_failure("Can't read standard input : %s\n", std::strerror(errno));
        if (n == 0) break;
        std::string_view piece(buffer, static_cast<size_t>(n));
        if (!write_all(newmsg.fd, piece)) temporary_failure("Can't write %s : %s\n", kNewMessage, std::strerror(errno));
        text.append(piece);
    }
    return text;
}

// What the store knows about one number: whether any directory holds a
// file of that name, and the highest message number anywhere.
struct NumberScan {
    bool in_use = false;
    long highest = 0;
};

bool all_digits(const char* name) {
    if (*name == '\0') return false;
    for (const char* p = name; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// One pass over the store's directories (names beginning with "." are not
// part of it), reading entries without examining files: cheap enough to
// run for every new message, so a counter left behind by a restore can
// never hand out a number that exists.
void scan_numbers(int dir_fd, const std::string& wanted, NumberScan& scan, int depth) {
    DirPtr dir(::fdopendir(dir_fd));
    if (!dir) {
        ::close(dir_fd);
        return;
    }
    while (struct dirent* entry = ::readdir(dir.get())) {
        const char* name = entry->d_name;
        if (name[0] == '.') continue;
        if (all_digits(name) && std::strlen(name) <= kMaxDigits) {
            if (wanted == name) scan.in_use = true;
            long value = parse_decimal(name);
            if (value > scan.highest) scan.highest = value;
        }
        bool is_dir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
            struct stat st;
            is_dir = ::fstatat(::dirfd(dir.get()), name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_dir && depth < 32) {
            int sub = ::openat(::dirfd(dir.get()), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (sub >= 0) scan_numbers(sub, wanted, scan, depth + 1);
        }
    }
}

// The number for a new message: ".nextid" (missing or empty means 1), or
// past the highest number in the store when that one is taken already.
long next_free_number() {
    long n = 1;
    if (auto text = load_file(kNextId)) n = parse_decimal(*text);
    // Numbers start at 1; 0 never names a report, and a counter beyond ten
    // digits names no message the tracker could show (nor may n + 1 overflow).
    if (n < 1 || n > kMaxNumber) n = 1;
    NumberScan scan;
    int base = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base < 0) temporary_failure("Can't read the store : %s\n", std::strerror(errno));
    scan_numbers(base, std::to_string(n), scan, 0);
    return scan.in_use ? scan.highest + 1 : n;
}

// Rewrites an existing ".nextid" in place with one synced write, when the
// new text is at least as long as the old (numbers only grow, so that is
// the usual case).  False, with nothing changed, when the file is missing,
// not a plain file we may write, or longer than text; the caller then
// replaces it.  In-place is safe because the counter is only a hint: a
// torn or stale value can at worst name a number that is taken, and
// next_free_number's scan then moves past every number in the store.
bool overwrite_next_id(const std::string& text) {
    UniqueFd fd(::open(kNextId, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;
    struct stat st;
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(text.size()))
        return false;
    ssize_t n;
    do {
        n = ::pwrite(fd.fd, text.data(), text.size(), 0);
    } while (n < 0 && errno == EINTR);
    int error = 0;
    if (n < 0)
        error = errno;
    else if (n != static_cast<ssize_t>(text.size()))
        error = EIO;
    else if (::fdatasync(fd.fd) != 0)
        error = errno;
    if (fd.close_now() != 0 && error == 0) error = errno;
    if (error != 0) temporary_failure("Can't write %s : %s\n", kNextId, std::strerror(error));
    return true;
}

// Sets ".nextid" to value as decimal text, durably: in place when it can
// be, else a temporary file, synced, renamed over the old one, and the base
// directory synced.
void save_next_id(long value) {
    std::string text = std::to_string(value);
    if (overwrite_next_id(text)) return;
    if (::unlink(kNextIdTemp) != 0 && errno != ENOENT)
        temporary_failure("Can't write %s : %s\n", kNextId, std::strerror(errno));
    UniqueFd fd(::open(kNextIdTemp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    bool ok = fd && write_all(fd.fd, text) && ::fsync(fd.fd) == 0 && fd.close_now() == 0 &&
              ::rename(kNextIdTemp, kNextId) == 0 && sync_directory(".");
    if (!ok) {
        int saved = errno;
        ::unlink(kNextIdTemp);
        temporary_failure("Can't write %s : %s\n", kNextId, std::strerror(saved));
    }
}

// Gives ".newmsg" the name target without ever replacing a file of that
// name: a hard link where the file system has them, else an exclusive rename.
bool move_into_place(const std::string& target) {
    if (::link(kNewMessage, target.c_str()) == 0) {
        ::unlink(kNewMessage);  // a leftover link is removed by the next run
        return true;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return false;
    return ::renameat2(AT_FDCWD, kNewMessage, AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0;
}

std::string directory_part(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

namespace {

// The first non-zero number that follows the tag in value, else 0.
long tag_number(std::string_view value, const std::string& id) {
    for (size_t at = value.find(id); at != std::string_view::npos; at = value.find(id, at + 1)) {
        long number = parse_decimal(value.substr(at + id.size()));
        if (number != 0) return number;
    }
    return 0;
}

}  // namespace

long find_pr_number(std::string_view text) {
    static constexpr std::string_view kTag = "\nSubject:";
    // An empty tag occurs at every position, so any number on a Subject
    // line names a report: that is what a site without a tag asked for.
    const std::string& id = or_empty(cfg_pr_identifier());
    for (size_t pos = text.find(kTag); pos != std::string_view::npos; pos = text.find(kTag, pos + 1)) {
        size_t start = pos + kTag.size();
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) return 0;
        if (long number = tag_number(text.substr(start, end - start), id)) return number;
    }
    // A client may have encoded the first Subject line or folded it over
    // several lines: that line is read again, unfolded and decoded.
    size_t first = text.find(kTag);
    if (first == std::string_view::npos) return 0;
    if (auto subject = decoded_subject(text.substr(first + 1))) return tag_number(*subject, id);
    return 0;
}

int file_mail(const std::string& directory) {
    // The mail, kept in ".newmsg" until it has its place.
    UniqueFd newmsg;
    std::string text = copy_input(newmsg);
    // The store keeps the bytes as they came; reading takes CR LF as LF.
    if (text.find("\r\n") != std::string::npos) text = without_crlf(text);
    if (text.empty()) {
        std::fputs("Can't read .newmsg\n", stderr);
        return kExitRefused;
    }

    // Refusals: no sender to speak of, or our own mail come back.
    auto sender = mail_sender(text);
    if (!sender) {
        std::fputs("Corrupt mail headers\n", stderr);
        return kExitRefused;
    }
    if (*sender == or_empty(cfg_from_address())) {
        std::fputs("Mail loop - discarding mail\n", stderr);
        return kExitRefused;
    }

    // A reply or followup when the Subject names an existing report.
    const long report = find_pr_number(text);
    std::string number_text = std::to_string(report);
    std::string target;
    int sequence = 0;
    if (report != 0) {
        if (auto found = find_message(".", number_text)) {
            check_length(static_cast<long>(found->size()) + 20, kPathSize);
            bool staff = matches_any_word(*sender, or_empty(cfg_reply_strings()));
            sequence = (staff ? count_replies(*found) : count_followups(*found)) + 1;
            target = format_text(staff ? "%s.reply.%d" : "%s.followup.%d", found->c_str(), sequence);
        }
    }

    // Otherwise a new message with the next free number.
    long number = report;
    if (target.empty()) {
        check_length(static_cast<long>(directory.size()) + 20, kPathSize);
        number = next_free_number();
        number_text = std::to_string(number);
        target = format_text("%s/%ld", directory.c_str(), number);
    }

    // Only the last level of a missing directory is created.
    const std::string target_dir = directory_part(target);
    bool created_dir = false;
    if (!is_directory(target_dir)) created_dir = ::mkdir(target_dir.c_str(), 0755) == 0;
    if (!created_dir && !is_directory(target_dir)) temporary_failure("rename .newmsg %s failed\n", target.c_str());

    // The counter moves first: a crash after it costs a number, never a
    // message.  Then the mail's bytes, then its name, reach the disk.
    if (sequence == 0) save_next_id(number + 1);
    if (::fsync(newmsg.fd) != 0 || newmsg.close_now() != 0)
        temporary_failure("Can't write %s : %s\n", kNewMessage, std::strerror(errno));
    if (!move_into_place(target)) temporary_failure("rename .newmsg %s failed\n", target.c_str());
    if (!sync_directory(target_dir) || (created_dir && !sync_directory(directory_part(target_dir)))) {
        ::unlink(target.c_str());
        temporary_failure("rename .newmsg %s failed\n", target.c_str());
    }
    // Filed for good: nothing after this point may change the answer.
    fatal_exit_status = kExitFiled;

    // Passing it on, under the number the Subject names (even one that
    // does not exist), else the new message's own.
    const long forward_number = report != 0 ? report : number;
    if (has_value(cfg_forward_all())) forward_mail(text, *cfg_forward_all(), forward_number);
    if (has_value(cfg_forward_public())) {
        auto subject = get_header(text, "Subject:", false);
        if (subject && subject->find("PRIVATE") == std::string::npos)
            forward_mail(text, *cfg_forward_public(), forward_number);
    }
    // Only a new report filed into the incoming directory is answered.
    if (report == 0 && directory == or_empty(cfg_incoming())) send_auto_reply(text, number);

    // Notifications read the message from its own directory.
    if (::chdir(target_dir.c_str()) != 0) {
        // not reported: the notifications then just lack the summary
    }
    size_t mark = text.find("X-Notification: ");
    if (mark != std::string::npos) {
        const std::string& self = or_empty(cfg_from_address());
        if (text.compare(mark + 16, self.size(), self) == 0) return kExitFiled;
    }
    notify_directory(target_dir, number_text, "new message %s\n", target.c_str());
    if (sequence != 0) notify_message(number_text, "new followup %d\n", sequence);
    return kExitFiled;
}

}  // namespace qf
