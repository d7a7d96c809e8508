// Applying an update's plan: its file operations, one after the other, on
// the installation folder.
#pragma once

#include <cstddef>
#include <functional>
#include <system_error>
#include <vector>

#include "filesystem/base_filesystem.h"
#include "filesystem/path.h"
#include "quiver/update.h"
#include "quiver/update_solution.h"
#include "quiver/update_staging_private.h"

namespace quiver {

// The folders an update works in: the installation folder, which every
// operation's path is relative to, and the staging folder that holds the
// staged contents the operations read, with the files staged there that
// were checked.
struct UpdateRoots {
    ostrum::filesystem::path target;
    ostrum::filesystem::path staging;
    const StagedFiles& staged;
};

// How a CopyFile treats its staged source.
enum class StagedSource {
    copy,  // a later operation reads it again: copied into place
    move,  // no later operation reads it: moved into place where it can be
};

// Performs one operation, writing its log line first. Every path is
// resolved beneath its root (the target, or the staging folder for a staged
// source) without following a link on the way; a link in the last place is
// replaced or refused, never followed. A CopyFile or Decompress reads its
// staged source only when that is still the very file that was checked
// (roots.staged), through the descriptor it opened; otherwise it gives
// update_errc::staged_file_not_verified and installs nothing. A CopyFile
// whose source is `move`d is renamed into place when it can be (and then
// checked to be that file) and copied from the descriptor otherwise. A
// staged source outside the staging folder gives EINVAL; an operation type
// it does not know gives update_errc::unhandled_operation and changes
// nothing.
std::error_code applyOperation(const ostrum::filesystem::base_filesystem& fs,
                               const UpdateRoots& roots, const update_operation& op,
                               StagedSource staged);
// The same, keeping the folders it opens in `folders` (when not null) for
// the next operation of the same thread in the same batch of contents.
struct ThreadFolders;
std::error_code applyOperation(const ostrum::filesystem::base_filesystem& fs,
                               const UpdateRoots& roots, const update_operation& op,
                               StagedSource staged, ThreadFolders* folders);

// (operations applied, operations in all); caller's thread.
using AppliedFunction = std::function<void(std::size_t, std::size_t)>;

// Status "Updating...", then every operation, with `applied` (i, N) after
// the i-th of N succeeded. The operations run in batches of one kind
// in the plan's order of kinds, a large batch on several threads
// (apply_batches_private.h). Stops at the first failure, recorded as a
// breadcrumb with the operation's path: the batches before it stay applied,
// and so does every operation of its batch before it. `failure` then says
// why (failureOfOperation). Caller's thread; `applied` and `status` are
// called on it alone.
bool applyPlan(const ostrum::filesystem::base_filesystem& fs, const UpdateRoots& roots,
               const std::vector<update_operation>& operations, const AppliedFunction& applied,
               const QuiverStatusFunction& status, update_failure& failure);

// What an operation's error stands for: integrity for a staged archive that
// does not decode to its content (update_errc::decoded_content_mismatch and
// decoded_content_too_large, and the decoder's refusal of the stream,
// std::errc::no_message_available, as decompressFile gives them), other
// for update_errc::unhandled_operation, local for every other error.
update_failure failureOfOperation(const std::error_code& ec);

}  // namespace quiver
