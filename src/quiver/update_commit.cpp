#include <system_error>

#include "quiver/update_commit_private.h"
#include "quiver/update_progress_private.h"
#include "report/sentry_log.h"

namespace quiver {

EarlyFlush::EarlyFlush(const ostrum::filesystem::base_filesystem& fs,
                       ostrum::filesystem::path folder) {
    try {
        thread_ = std::thread([&fs, folder = std::move(folder)] {
            std::error_code ignored;
            fs.sync_filesystem(folder, ignored);
        });
    } catch (...) {
        // No thread: the commit's flush does all of it.
    }
}

EarlyFlush::~EarlyFlush() {
    if (thread_.joinable())
        thread_.join();
}

bool commitUpdate(const ostrum::filesystem::base_filesystem& fs,
                  const ostrum::filesystem::path& target, const ostrum::filesystem::path& staging,
                  const std::function<void()>& committed, ProgressReporter& progress,
                  const QuiverStatusFunction& status) {
    // Success promises that the folder holds the new release, also after a
    // power loss: the renames and writes must be on disk first.
    std::error_code ec;
    if (!fs.sync_filesystem(target, ec) || ec) {
        SENTRY_BREADCRUMB(Error, Update)
            << "Could not flush " << target << " to disk. Error: " << ec.message();
        return false;
    }
    if (committed)
        committed();
    status("Cleaning up...");
    progress.cleaningUp();
    ec.clear();
    if (!fs.recursive_remove(staging, ec) || ec)
        SENTRY_BREADCRUMB(Info, Update) << "Failed to clean up the staging folder... we will "
                                           "proceed anyway, because this is not critical.";
    return true;
}

}  // namespace quiver
