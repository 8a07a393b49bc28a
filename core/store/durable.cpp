// Durable changes to store files, shared by the web program's changes and
// replies and by the completion of interrupted moves.  The order of steps is
// the whole point: data reaches the disk before its name does, a name never
// replaces another, and a failed step undoes the steps before it.  Paths are
// trusted: callers have checked every name that came from outside.
#include "core/store/durable.h"
#include "core/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <string>

#include "core/base/handles.h"
#include "core/base/text.h"
#include "core/store/lock.h"

namespace qf {
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool write_all_at(int fd, const void* buffer, size_t size, uint64_t offset) {
    const char* p = static_cast<const char*>(buffer);
    while (size > 0) {
        ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

bool read_all_at(int fd, void* buffer, size_t size, uint64_t offset) {
    char* p = static_cast<char*>(buffer);
    while (size > 0) {
        ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

namespace {

// Runs cleanup without letting it change errno, the caller's reason.
template <typename F>
void keeping_errno(F cleanup) {
    int saved = errno;
    cleanup();
    errno = saved;
}

}  // namespace

bool sync_directory(const std::string& path) {
    UniqueFd fd(::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && ::fsync(fd.fd) == 0;
}

std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

UniqueFd create_unique_file(const std::string& prefix, const std::string& suffix, int flags, std::string& path) {
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        unsigned tag = static_cast<unsigned>(ts.tv_nsec) ^ (++counter * 2654435761u);
        path = format_text("%s%ld.%08x%s", prefix.c_str(), static_cast<long>(getpid()), tag, suffix.c_str());
        UniqueFd fd(::open(path.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (fd || errno != EEXIST) return fd;
    }
    return UniqueFd();
}

namespace {

// Writes data to a fresh temporary file beside path and syncs it when sync
// is set; its name begins with '.', so listings never show it.  False
// (nothing left) on failure.
bool write_temporary(const std::string& path, std::string_view data, std::string& tmp, bool sync,
                     const std::string* fixed_temp = nullptr) {
    UniqueFd fd;
    if (fixed_temp) {
        tmp = *fixed_temp;
        if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return false;
        fd = UniqueFd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    } else {
        const std::string dir = directory_of(path);
        fd = create_unique_file((dir.empty() ? std::string() : dir + "/") + ".new.", "", O_WRONLY, tmp);
    }
    if (!fd) return false;
    bool ok = write_all(fd.fd, data) && (!sync || ::fsync(fd.fd) == 0);
    if (fd.close_now() != 0) ok = false;
    if (!ok) keeping_errno([&] { ::unlink(tmp.c_str()); });
    return ok;
}

// The fence again once the data is written, just before it gets its name:
// a holder that lost the lock meanwhile takes its temporary file away and
// stops.
void fence_temporary(const std::string& tmp) {
    if (lock_depth() > 0 && !lock_still_ours()) ::unlink(tmp.c_str());
    check_lock_fence();
}

}  // namespace

bool replace_file(const std::string& path, std::string_view data, Sync sync, const std::string* fixed_temp) {
    check_lock_fence();
    std::string tmp;
    if (!write_temporary(path, data, tmp, sync != Sync::none, fixed_temp)) return false;
    fence_temporary(tmp);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        keeping_errno([&] { ::unlink(tmp.c_str()); });
        return false;
    }
    return sync != Sync::full || sync_directory(directory_of(path));
}

bool replace_file_durably(const std::string& path, std::string_view data) {
    return replace_file(path, data, Sync::full);
}

bool save_file(const std::string& path, std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text)
        if (c != '\r') clean.push_back(c);
    return replace_file_durably(path, clean);
}

bool create_file_durably(const std::string& path, std::string_view data, const std::string* fixed_temp) {
    check_lock_fence();
    std::string tmp;
    if (!write_temporary(path, data, tmp, true, fixed_temp)) return false;
    fence_temporary(tmp);
    if (!rename_no_replace(tmp, path)) {
        keeping_errno([&] { ::unlink(tmp.c_str()); });
        return false;
    }
    if (!sync_directory(directory_of(path))) {
        keeping_errno([&] { ::unlink(path.c_str()); });
        return false;
    }
    return true;
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool rename_no_replace(const std::string& from, const std::string& to) {
    check_lock_fence();
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // Link, then unlink.  A run stopped between the two leaves both names
    // on one file; completing a move knows that state by the inode.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    check_lock_fence();
    // Gone already: a new holder of a broken lock completed the move.
    if (::unlink(from.c_str()) == 0 || errno == ENOENT) return true;
    // The new name goes again only while the old one still names the file:
    // otherwise it is the file's only name.
    keeping_errno([&] {
        if (same_file(from, to)) ::unlink(to.c_str());
    });
    return false;
}

bool remove_durably(const std::string& path) {
    check_lock_fence();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
    return sync_directory(directory_of(path));
}

namespace {

bool append_whole(const std::string& path, std::string_view text, AppendMark& mark, bool* opened, bool sync) {
    check_lock_fence();
    mark = AppendMark{};
    mark.path = path;
    if (opened) *opened = false;
    // Exclusive create first, so we know whether the append made the file.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd) {
        mark.created = true;
    } else if (errno == EEXIST) {
        fd = UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    }
    if (!fd) return false;
    if (opened) *opened = true;
    struct stat st;
    if (::fstat(fd.fd, &st) != 0) return false;
    mark.old_size = st.st_size;
    bool ok = write_all(fd.fd, text) && (!sync || ::fsync(fd.fd) == 0);
    if (ok && sync && mark.created && !sync_directory(directory_of(path))) ok = false;
    if (!ok) {
        keeping_errno([&] {
            if (mark.created) {
                fd.reset();
                ::unlink(path.c_str());
            } else if (::ftruncate(fd.fd, mark.old_size) == 0) {
                ::fsync(fd.fd);
            }
        });
        return false;
    }
    if (fd.close_now() != 0) {
        mark.done = true;
        keeping_errno([&] { undo_append(mark); });
        return false;
    }
    mark.done = true;
    return true;
}

}  // namespace

bool append_durably(const std::string& path, std::string_view text, AppendMark& mark, bool* opened) {
    return append_whole(path, text, mark, opened, true);
}

bool append_unsynced(const std::string& path, std::string_view text, AppendMark& mark, bool* opened) {
    return append_whole(path, text, mark, opened, false);
}

bool remove_appended_line(const std::string& path, off_t at, std::string_view line) {
    std::optional<std::string> text = load_file(path);
    if (!text) return errno == ENOENT;
    size_t pos = std::string::npos;
    if (at >= 0 && static_cast<size_t>(at) + line.size() <= text->size() &&
        std::string_view(*text).substr(static_cast<size_t>(at), line.size()) == line)
        pos = static_cast<size_t>(at);
    else
        pos = text->rfind(line);
    if (pos == std::string::npos) return true;
    text->erase(pos, line.size());
    return replace_file_durably(path, *text);
}

bool undo_append(AppendMark& mark) {
    if (!mark.done) return true;
    check_lock_fence();
    bool ok;
    if (mark.created) {
        ok = remove_durably(mark.path);
    } else {
        UniqueFd fd(::open(mark.path.c_str(), O_WRONLY | O_CLOEXEC));
        ok = fd && ::ftruncate(fd.fd, mark.old_size) == 0 && ::fsync(fd.fd) == 0;
    }
    if (ok) mark.done = false;
    return ok;
}

}  // namespace qf
