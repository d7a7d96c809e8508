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
    UpdateLock lock;
    // Said once, even when both locks must be waited for.
    bool told = false;
    const auto onWait = [&] {
        if (told)
            return;
        told = true;
        const std::string text = waitingForUpdateText(target);
        SENTRY_BREADCRUMB(Info, Update) << text;
        if (waiting)
            waiting(text);
    };
    const auto take = [&](const path& folder, file_lock& into) {
        std::error_code ec;
        const path file = ostrum::filesystem::lock_file_beside(fs, folder, ec);
        if (!ec)
            fs.recursive_mkdir(file.parent_path(), ec);
        if (!ec)
            into =
                file_lock::lock_file(file, wait ? lock_wait::block : lock_wait::fail, onWait, ec);
        if (!ec)
            return true;
        lock.error_ = ec;
        lock.message_ =
            ec == std::errc::operation_would_block
                ? "another update holds the lock " + shown(file) + " of " + shown(folder)
                : "cannot lock " + shown(folder) + " for its update (lock file " + shown(file) +
                      "): " + ec.message();
        return false;
    };
    if (!take(target, lock.target_) || !take(staging, lock.staging_))
        lock.target_.release();
    return lock;
}

}  // namespace quiver
