// UpdateLock: one update of an installation folder at a time.
//
// An update holds two exclusive locks (filesystem/file_lock.h) from before it
// inspects its folder until after it has written what records the result
// (the version files): the lock file beside the installation folder, then
// the one beside its staging folder, always in that order. Two updates of
// one folder so never interleave, nor two updates of different folders that
// share a staging folder (one's clean-up would remove the other's staged
// files). The lock files lie beside the folders, never inside them: a file
// inside would be one the release does not list, which the update deletes.
//
// A second update that finds a lock held waits for it, or fails at once when
// it may not wait; either way it then decides from the folder's state as it
// finds it after the wait, never from what it saw before.
//
// An update of several folders at once (a launcher and its runtime) locks
// each folder in the order given, then the staging folder: every holder
// takes the folders' locks before any staging lock, so two holders never
// wait for each other. A caller that only reads what updates record (a
// decision from the version files) may take the folders' locks alone.
//
// The locks are released when the UpdateLock ends, and by the kernel when the
// process dies; a program the holder starts never holds them.
#pragma once

#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "filesystem/base_filesystem.h"
#include "filesystem/file_lock.h"
#include "filesystem/path.h"

namespace quiver {

class UpdateLock {
  public:
    // Every lock asked for held.
    bool held() const { return !locks_.empty(); }
    // Why they are not: the failure of the lock file that could not be
    // taken; EWOULDBLOCK (std::errc::operation_would_block) when another
    // update holds it and waiting was not allowed.
    const std::error_code& error() const { return error_; }
    // A one-line message for error() naming the folder and the lock file,
    // outside text escaped.
    const std::string& message() const { return message_; }

  private:
    friend UpdateLock lockForUpdate(const ostrum::filesystem::base_filesystem& fs,
                                    const std::vector<ostrum::filesystem::path>& targets,
                                    const ostrum::filesystem::path& staging, bool wait,
                                    const std::function<void(const std::string&)>& waiting);

    // In the order taken; empty unless all were.
    std::vector<ostrum::filesystem::file_lock> locks_;
    std::error_code error_;
    std::string message_;
};

// "Waiting for another update of DIR to finish…", DIR in its Unixy form,
// escaped.
std::string waitingForUpdateText(const ostrum::filesystem::path& target);

// Takes the locks of an update of `target` that stages in `staging`,
// creating the folders that hold the lock files when they are missing.
// When another update holds one: with `wait`, blocks until it is free, after
// an info breadcrumb (category "update") and a call of `waiting` (if set)
// with waitingForUpdateText(target), once; without, fails at once. Runs on
// the caller's thread.
UpdateLock lockForUpdate(const ostrum::filesystem::base_filesystem& fs,
                         const ostrum::filesystem::path& target,
                         const ostrum::filesystem::path& staging, bool wait,
                         const std::function<void(const std::string&)>& waiting);
// The same for the folders `targets`, locked in that order, then `staging`;
// an empty `staging` takes the folders' locks alone. The waiting text names
// the folder waited for.
UpdateLock lockForUpdate(const ostrum::filesystem::base_filesystem& fs,
                         const std::vector<ostrum::filesystem::path>& targets,
                         const ostrum::filesystem::path& staging, bool wait,
                         const std::function<void(const std::string&)>& waiting);

}  // namespace quiver
