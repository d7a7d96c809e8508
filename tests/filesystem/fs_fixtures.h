// Small helpers for the filesystem tests: real files, links and pipes in a
// temporary directory, made with plain system calls so that the code under
// test is not used to build its own fixtures.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "filesystem/path.h"
#include "support/temp_dir.h"

namespace fsfixture {

using ostrum::filesystem::path;

inline path P(const std::string& unixy) {
    return path::fromUnixyPath(unixy);
}

inline void makeDir(const std::string& dir, mode_t mode = 0755) {
    ASSERT_EQ(::mkdir(dir.c_str(), mode), 0) << dir << ": " << std::strerror(errno);
}

inline void makeLink(const std::string& target, const std::string& link) {
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link << ": " << std::strerror(errno);
}

inline void makeFifo(const std::string& file) {
    ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0) << file << ": " << std::strerror(errno);
}

inline void setMode(const std::string& file, mode_t mode) {
    ASSERT_EQ(::chmod(file.c_str(), mode), 0) << file << ": " << std::strerror(errno);
}

// Permission bits of the file itself (-1 when it does not exist).
inline int modeOf(const std::string& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0)
        return -1;
    return static_cast<int>(st.st_mode & 07777);
}

// The names in a directory, sorted, without "." and "..".
using velmora::testing::entriesOf;

inline bool present(const std::string& file) {
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0;
}

// The errno value held by a generic-category code, or -1 for another category.
inline int errnoOf(const std::error_code& ec) {
    return ec.category() == std::generic_category() ? ec.value() : -1;
}

// A clear code is 0 in the system category.
inline bool isClear(const std::error_code& ec) {
    return ec.value() == 0 && ec.category() == std::system_category();
}

// Puts the process's current directory back when destroyed.
class CurrentDirectory {
  public:
    CurrentDirectory() : saved_(::open(".", O_RDONLY | O_DIRECTORY)) {}
    ~CurrentDirectory() {
        if (saved_ >= 0) {
            [[maybe_unused]] int r = ::fchdir(saved_);
            ::close(saved_);
        }
    }
    CurrentDirectory(const CurrentDirectory&) = delete;
    CurrentDirectory& operator=(const CurrentDirectory&) = delete;

  private:
    int saved_;
};

}  // namespace fsfixture
