// ostrum::platform::InstalledProgram: a program that an update installed into
// a folder of the user's, opened so that the file judged is the file run.
//
//     std::string problem;
//     std::optional<InstalledProgram> copy = InstalledProgram::open(file, problem);
//     if (copy && !copy->isRunningProgram())
//         replaceProcess(*copy, arguments);   // platform.h; returns only on failure
//
// open() takes a descriptor of the file without following a final link
// (O_PATH | O_NOFOLLOW, close-on-exec: nothing is read, so a pipe or device
// under the name cannot block it) and accepts the file only when, judged on
// that descriptor, it is
//   - a regular file (not a link, not a folder, pipe or device),
//   - owned by the effective user,
//   - writable by neither its group nor others,
//   - executable by its owner.
// Another local user can then neither have planted it nor change it. Running
// it goes through the same descriptor (fexecve): a file renamed over the name
// after the check is not the one that runs.
//
// Threads: a plain owner of one descriptor; any thread, one at a time.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

#include "filesystem/path.h"

namespace ostrum::platform {

class InstalledProgram {
  public:
    // The checked program `file`, or nothing with `problem` saying why in a
    // few words ("a link", "writable by group or others", "No such file or
    // directory", ...).
    static std::optional<InstalledProgram> open(const filesystem::path& file, std::string& problem);

    InstalledProgram(InstalledProgram&& other) noexcept;
    InstalledProgram& operator=(InstalledProgram&& other) noexcept;
    InstalledProgram(const InstalledProgram&) = delete;
    InstalledProgram& operator=(const InstalledProgram&) = delete;
    ~InstalledProgram();

    // The O_PATH descriptor the checks were made on; owned by this object.
    int descriptor() const { return fd_; }
    // The name it was opened by.
    const filesystem::path& file() const { return file_; }
    // Whether it is the file this process runs (the same device and inode as
    // /proc/self/exe).
    bool isRunningProgram() const;

  private:
    InstalledProgram(int fd, filesystem::path file, dev_t device, ino_t inode)
        : fd_(fd), file_(std::move(file)), device_(device), inode_(inode) {}

    int fd_ = -1;
    filesystem::path file_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace ostrum::platform
