/*
 * Opens a program file once and bases the file checks on the resulting descriptor, so a later
 * change of the name cannot alter what was judged. A file that passes leaves its descriptor, name,
 * device and inode in a move-only object; one that fails has its descriptor closed and a short
 * reason returned. The device and inode pair later tells whether the file is the running program.
 */
#include "platform/installed_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace ostrum::platform {

std::optional<InstalledProgram> InstalledProgram::open(const filesystem::path& file,
                                                       std::string& problem) {
    const std::string name = file.toUnixyPath();
    // An embedded NUL would cut the name short at c_str(), and a different file would be opened.
    if (name.empty() || name.find('\0') != std::string::npos) {
        problem = "not a file name";
        return std::nullopt;
    }
    // O_PATH with O_NOFOLLOW opens a final link itself, which fstat then
    // shows as one; any other failure is the system's.
    const int fd = ::open(name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        problem = std::generic_category().message(errno);
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        problem = std::generic_category().message(errno);
    } else if (S_ISLNK(info.st_mode)) {
        problem = "a link";
    } else if (!S_ISREG(info.st_mode)) {
        problem = "not a regular file";
    } else if (info.st_uid != ::geteuid()) {
        problem = "owned by another user";
    } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        problem = "writable by group or others";
    } else if ((info.st_mode & S_IXUSR) == 0) {
        problem = "not executable";
    } else {
        problem.clear();
        // Ownership of the descriptor passes to the object here, so this path must not reach the
        // close below.
        return InstalledProgram(fd, file, info.st_dev, info.st_ino);
    }
    ::close(fd);
    return std::nullopt;
}

InstalledProgram::InstalledProgram(InstalledProgram&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      file_(std::move(other.file_)),
      device_(other.device_),
      inode_(other.inode_) {}

InstalledProgram& InstalledProgram::operator=(InstalledProgram&& other) noexcept {
    // Without this test a self-assignment would close the descriptor it is about to keep.
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        file_ = std::move(other.file_);
        device_ = other.device_;
        inode_ = other.inode_;
    }
    return *this;
}

InstalledProgram::~InstalledProgram() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool InstalledProgram::isRunningProgram() const {
    struct stat running {};
    // stat follows the /proc link to the running file itself, so the comparison holds even if that
    // file has been renamed. A failed stat counts as not running.
    return ::stat("/proc/self/exe", &running) == 0 && running.st_dev == device_ &&
           running.st_ino == inode_;
}

}  // namespace ostrum::platform
