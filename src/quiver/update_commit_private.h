// The last step of an update: making what was applied durable, announcing
// it, and removing the staging folder.
#pragma once

#include <functional>
#include <thread>

#include "filesystem/base_filesystem.h"
#include "filesystem/path.h"
#include "quiver/update.h"

namespace quiver {

class ProgressReporter;

// Flushes the file system of `folder` on a thread of its own from
// construction on, so that the staged files' bytes go to disk while the plan
// is applied and the commit's flush (which still follows, and alone decides)
// finds little left to write: the two steps overlap instead of following
// each other. A failure here is ignored; no thread, no head start. The
// destructor waits for the flush. The filesystem must allow calls from
// another thread and outlive this object.
class EarlyFlush {
  public:
    EarlyFlush(const ostrum::filesystem::base_filesystem& fs, ostrum::filesystem::path folder);
    ~EarlyFlush();
    EarlyFlush(const EarlyFlush&) = delete;
    EarlyFlush& operator=(const EarlyFlush&) = delete;

  private:
    std::thread thread_;
};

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
