// The last step of an update: making what was applied durable, announcing
// it, and removing the staging folder.
#pragma once

#include <functional>

#include "filesystem/base_filesystem.h"
#include "filesystem/path.h"
#include "quiver/update.h"

namespace quiver {

class ProgressReporter;

// Flushes the file system of `target` to its storage; false, with the reason
// recorded, when that fails. Then calls `committed` (when set), reports
// status "Cleaning up..." and the cleanup phase to `progress`, and removes `staging` with
// everything in it: a folder that cannot be removed is recorded and does not
// fail the update. Caller's thread.
bool commitUpdate(const ostrum::filesystem::base_filesystem& fs,
                  const ostrum::filesystem::path& target, const ostrum::filesystem::path& staging,
                  const std::function<void()>& committed, ProgressReporter& progress,
                  const QuiverStatusFunction& status);

}  // namespace quiver
