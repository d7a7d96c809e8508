// ostrum::filesystem::file_lock: an advisory lock, so that processes change
// one thing (an installation folder, a backend's product manifest) one at a
// time. It is exclusive unless asked to be shared: many holders of a shared
// lock may hold it at once, and an exclusive one excludes them all, which
// lets a process tell whether anybody is inside a region right now.
//
// The lock is flock(2) on an open descriptor. It belongs to that open file:
// the kernel drops it when the descriptor is closed or the process ends,
// however it ends, so a crash never leaves a stale lock behind. It is
// advisory: it keeps out only those that take it too. The descriptor is
// close-on-exec, so a program that the holder starts, or replaces itself
// with, never holds the lock.
//
// Two kinds of target:
//   - a lock file (lock_file), a regular file that exists only to be locked:
//     created with mode 0600 when missing, opened without following a final
//     link and without blocking on a pipe. It is kept beside what it guards
//     (lock_file_beside), never inside a folder whose content an update
//     owns, and never removed: removing it would let a newcomer lock a new
//     file of that name while the holder still holds the old one;
//   - a directory (lock_directory) that exists already, whose own entry is
//     locked, for a folder that others serve or read (a backend's output).
//
// When another holder has the lock, lock_wait::block waits until it is free,
// after calling `on_wait` once; lock_wait::fail fails at once with
// EWOULDBLOCK (std::errc::operation_would_block).
//
// Threads: a file_lock is a plain owner for one thread at a time. Locks are
// per open file, not per process: two file_locks on one file exclude each
// other within one process too, so a process must not lock what it holds
// already (it would wait for itself).
#pragma once

#include <functional>
#include <system_error>

#include "filesystem/base_filesystem.h"
#include "filesystem/path.h"

namespace ostrum::filesystem {

enum class lock_wait { block, fail };
enum class lock_mode { exclusive, shared };

class file_lock {
  public:
    // Holds nothing.
    file_lock() = default;
    file_lock(file_lock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    file_lock& operator=(file_lock&& other) noexcept;
    file_lock(const file_lock&) = delete;
    file_lock& operator=(const file_lock&) = delete;
    // Releases the lock.
    ~file_lock() { release(); }

    bool held() const { return fd_ >= 0; }
    // Releases the lock now; nothing happens when none is held.
    void release();

    // The lock of the lock file `file`, whose folder must exist; exclusive
    // unless `mode` says shared. Fails (nothing held, `ec` set) when the file
    // cannot be opened or made, is a link or is no regular file (EINVAL), or
    // is held elsewhere in a conflicting mode with lock_wait::fail.
    static file_lock lock_file(const path& file, lock_wait wait,
                               const std::function<void()>& on_wait, std::error_code& ec,
                               lock_mode mode = lock_mode::exclusive);
    // The exclusive lock of the existing directory `dir` itself; a link to
    // one is not followed (ENOTDIR). Fails as lock_file does.
    static file_lock lock_directory(const path& dir, lock_wait wait,
                                    const std::function<void()>& on_wait, std::error_code& ec);

  private:
    static file_lock take(int fd, lock_wait wait, const std::function<void()>& on_wait,
                          std::error_code& ec, lock_mode mode = lock_mode::exclusive);

    int fd_ = -1;
};

// The lock file of the folder `folder`: its sibling named after it with
// ".lock" appended, found from the folder's weakly canonical form, so that
// every name of one folder (relative, with "..", through links, the folder
// itself a link) gives the same file. EINVAL for a folder without a name
// (a file-system root); the empty path on failure.
path lock_file_beside(const base_filesystem& fs, const path& folder, std::error_code& ec);

}  // namespace ostrum::filesystem
