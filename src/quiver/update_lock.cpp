/*
 * Takes exclusive file locks one by one, for the installation folders in the order given and then
 * for the staging folder, and gathers them in one UpdateLock. It is all or nothing: the first
 * failure drops the locks already taken and leaves an error and a message naming the folder that
 * caused it. The single-folder overload forwards to the list form.
 */
#include "quiver/update_lock.h"

#include "report/sentry_log.h"
#include "util/strings.h"

namespace quiver {

using ostrum::filesystem::base_filesystem;
using ostrum::filesystem::file_lock;
using ostrum::filesystem::lock_wait;
using ostrum::filesystem::path;

namespace {

std::string shown(const path& p) {
    return util::escapeForLog(p.toUnixyPath());
}

}  // namespace

std::string waitingForUpdateText(const path& target) {
    return "Waiting for another update of " + shown(target) + " to finish\u2026";
}

UpdateLock lockForUpdate(const base_filesystem& fs, const path& target, const path& staging,
                         bool wait, const std::function<void(const std::string&)>& waiting) {
    return lockForUpdate(fs, std::vector<path>{target}, staging, wait, waiting);
}

UpdateLock lockForUpdate(const base_filesystem& fs, const std::vector<path>& targets,
                         const path& staging, bool wait,
                         const std::function<void(const std::string&)>& waiting) {
    UpdateLock lock;
    // Said once, even when several locks must be waited for.
    bool told = false;
    // Locks `folder`, while `waitedFor` is only the name told to the user. The steps share `ec`:
    // after a failure the later ones are skipped, so the first error is the one kept.
    const auto take = [&](const path& folder, const path& waitedFor) {
        const auto onWait = [&] {
            if (told)
                return;
            told = true;
            const std::string text = waitingForUpdateText(waitedFor);
            SENTRY_BREADCRUMB(Info, Update) << text;
            if (waiting)
                waiting(text);
        };
        std::error_code ec;
        const path file = ostrum::filesystem::lock_file_beside(fs, folder, ec);
        if (!ec)
            fs.recursive_mkdir(file.parent_path(), ec);
        file_lock taken;
        if (!ec)
            taken =
                file_lock::lock_file(file, wait ? lock_wait::block : lock_wait::fail, onWait, ec);
        if (!ec) {
            lock.locks_.push_back(std::move(taken));
            return true;
        }
        lock.error_ = ec;
        lock.message_ =
            ec == std::errc::operation_would_block
                ? "another update holds the lock " + shown(file) + " of " + shown(folder)
                : "cannot lock " + shown(folder) + " for its update (lock file " + shown(file) +
                      "): " + ec.message();
        return false;
    };
    for (const path& target : targets) {
        if (!take(target, target)) {
            // held() looks only at `locks_`, so a partial set must go. With targets A and B, B
            // busy and `wait` false, A's lock is released here while the error about B stays.
            lock.locks_.clear();
            return lock;
        }
    }
    // The staging folder's lock is waited for on behalf of the (first)
    // installation folder, which is what the user knows.
    if (!staging.empty() && !take(staging, targets.empty() ? staging : targets.front()))
        lock.locks_.clear();
    return lock;
}

}  // namespace quiver
