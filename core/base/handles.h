// RAII holders for the C handles the programs use: FILE*, DIR*, popen pipes
// and plain file descriptors.  No logic lives here.  Destructors never report;
// where a close result matters (data that must reach the disk, a child's exit
// status) call the explicit close and check what it returns.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>

namespace qf {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
struct PipeCloser {
    void operator()(FILE* f) const { pclose(f); }
};

using FilePtr = std::unique_ptr<FILE, FileCloser>;
using DirPtr = std::unique_ptr<DIR, DirCloser>;
using PipePtr = std::unique_ptr<FILE, PipeCloser>;

// Closes the file and returns fclose's result (0 on success).
inline int close_file(FilePtr& f) { return f ? std::fclose(f.release()) : 0; }
// Waits for the child and returns pclose's status (-1 on failure).
inline int close_pipe(PipePtr& p) { return p ? pclose(p.release()) : -1; }

// A move-only file descriptor; -1 means none.
struct UniqueFd {
    int fd = -1;
    UniqueFd() = default;
    explicit UniqueFd(int f) : fd(f) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    ~UniqueFd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int release() { return std::exchange(fd, -1); }
    // Closes now and returns close's result.
    int close_now() { return fd >= 0 ? ::close(std::exchange(fd, -1)) : 0; }
    explicit operator bool() const { return fd >= 0; }
};

}  // namespace qf
