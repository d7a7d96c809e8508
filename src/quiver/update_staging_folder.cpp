#include <system_error>

#include "quiver/update_solution.h"
#include "quiver/update_staging_folder_private.h"
#include "report/sentry_log.h"

namespace quiver {

bool checkStagingFolder(const ostrum::filesystem::base_filesystem& fs,
                        const ostrum::filesystem::path& target,
                        const ostrum::filesystem::path& staging) {
    // The plan deletes whatever the target does not hold, so staged files
    // inside the target would be deleted before they are used; and clearing
    // a staging folder that contains the target would remove the
    // installation.
    std::error_code ec;
    if (isSeparateStagingFolder(fs, target, staging, ec))
        return true;
    if (ec)
        SENTRY_BREADCRUMB(Error, Update)
            << "Staging path " << staging << " could not be compared with target path " << target
            << ". Error: " << ec.message();
    else
        SENTRY_BREADCRUMB(Error, Update)
            << "Staging path " << staging
            << " must be neither the target path, nor inside it, nor contain it: " << target;
    return false;
}

bool makeStagingFolder(const ostrum::filesystem::base_filesystem& fs,
                       const ostrum::filesystem::path& staging) {
    SENTRY_BREADCRUMB(Info, Update) << "Staging path: " << staging;
    std::error_code ec;
    fs.recursive_mkdir(staging, ec);
    if (ec) {
        SENTRY_BREADCRUMB(Error, Update)
            << staging << " could not be created as a directory. Error: " << ec.message();
        return false;
    }
    return true;
}

}  // namespace quiver
