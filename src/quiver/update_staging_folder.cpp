#include <system_error>

#include "filesystem/private_errors.h"
#include "quiver/update_solution.h"
#include "quiver/update_staging_folder_private.h"
#include "report/sentry_log.h"

namespace quiver {
namespace {

using ostrum::filesystem::path;

// The plan deletes whatever the target does not hold, so staged files
// inside the target would be deleted before they are used; and clearing a
// staging folder that contains the target would remove the installation.
bool isSeparate(const ostrum::filesystem::base_filesystem& fs, const path& target,
                const path& staging) {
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

}  // namespace

bool prepareStagingFolder(const ostrum::filesystem::base_filesystem& fs, const path& target,
                          const path& staging) {
    if (!isSeparate(fs, target, staging))
        return false;
    SENTRY_BREADCRUMB(Info, Update) << "Staging path: " << staging;
    std::error_code ec;
    const path parent = staging.parent_path();
    if (!parent.empty() && !fs.recursive_mkdir(parent, ec) && !ec)
        ec = std::make_error_code(std::errc::io_error);
    if (!ec && !fs.make_private_directory(staging, ec) && !ec)
        ec = std::make_error_code(std::errc::io_error);
    if (!ec)
        return true;
    // Another user's files, or a folder another user can change, could be
    // moved into the installation in place of what was downloaded.
    if (ec.category() == ostrum::filesystem::private_category())
        SENTRY_BREADCRUMB(Error, Update)
            << "Staging path " << staging
            << " cannot be used: it must be a folder that only this user can change, and "
            << ec.message() << ".";
    else
        SENTRY_BREADCRUMB(Error, Update)
            << staging << " could not be created as a directory. Error: " << ec.message();
    return false;
}

}  // namespace quiver
