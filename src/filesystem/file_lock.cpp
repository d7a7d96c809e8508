#include "filesystem/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "filesystem/error.h"

namespace ostrum::filesystem {
namespace {

// Opens `p` with `flags` (O_CLOEXEC and O_NOFOLLOW added) for locking;
// -1 with `ec` set on failure. A NUL byte in the path would cut it short at
// the system call: EINVAL.
int openForLock(const path& p, int flags, std::error_code& ec) {
    const std::string text = p.toUnixyPath();
    if (text.find('\0') != std::string::npos) {
        ec = makeError(EINVAL);
        return -1;
    }
    int fd;
    do {
        fd = ::open(text.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        ec = lastError();
    return fd;
}

}  // namespace

file_lock& file_lock::operator=(file_lock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void file_lock::release() {
    if (fd_ < 0)
        return;
    // Closing the only descriptor of the open file drops its lock.
    ::close(fd_);
    fd_ = -1;
}

file_lock file_lock::take(int fd, lock_wait wait, const std::function<void()>& on_wait,
                          std::error_code& ec, lock_mode mode) {
    file_lock lock;
    lock.fd_ = fd;  // closed by the destructor unless the lock is taken
    const int operation = mode == lock_mode::shared ? LOCK_SH : LOCK_EX;
    if (::flock(fd, operation | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK || wait == lock_wait::fail) {
            ec = lastError();
            return {};
        }
        if (on_wait)
            on_wait();
        int result;
        do {
            result = ::flock(fd, operation);
        } while (result != 0 && errno == EINTR);
        if (result != 0) {
            ec = lastError();
            return {};
        }
    }
    clearError(ec);
    return lock;
}

file_lock file_lock::lock_file(const path& file, lock_wait wait,
                               const std::function<void()>& on_wait, std::error_code& ec,
                               lock_mode mode) {
    // O_NONBLOCK: a pipe planted at the name must not stop the open.
    const int fd = openForLock(file, O_RDWR | O_CREAT | O_NONBLOCK, ec);
    if (fd < 0)
        return {};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ec = S_ISREG(st.st_mode) ? lastError() : makeError(EINVAL);
        ::close(fd);
        return {};
    }
    return take(fd, wait, on_wait, ec, mode);
}

file_lock file_lock::lock_directory(const path& dir, lock_wait wait,
                                    const std::function<void()>& on_wait, std::error_code& ec) {
    const int fd = openForLock(dir, O_RDONLY | O_DIRECTORY, ec);
    if (fd < 0)
        return {};
    return take(fd, wait, on_wait, ec);
}

path lock_file_beside(const base_filesystem& fs, const path& folder, std::error_code& ec) {
    const path absolute = fs.absolute_path(folder, fs.getcwd(ec), ec);
    if (ec)
        return {};
    path canonical = fs.weakly_canonical(absolute, ec);
    if (ec)
        return {};
    if (canonical.components.empty()) {
        ec = makeError(EINVAL);
        return {};
    }
    canonical.components.back() += ".lock";
    clearError(ec);
    return canonical;
}

}  // namespace ostrum::filesystem
