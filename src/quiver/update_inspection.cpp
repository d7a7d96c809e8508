/*
 * Ensures the installation folder exists, then hashes its content into a `release`. A failure at
 * either step is logged and becomes an empty result, so a caller that gets a value holds a valid
 * one.
 */
#include <system_error>

#include "quiver/update_inspection_private.h"
#include "quiver/update_progress_private.h"
#include "report/sentry_log.h"

namespace quiver {

std::optional<release> inspectInstallation(const ostrum::filesystem::base_filesystem& fs,
                                           const ostrum::filesystem::path& target,
                                           const std::optional<ostrum::filesystem::path>& sha1Cache,
                                           ProgressReporter& progress) {
    SENTRY_BREADCRUMB(Info, Update) << "Target path: " << target;
    std::error_code ec;
    fs.recursive_mkdir(target, ec);
    if (ec) {
        SENTRY_BREADCRUMB(Error, Update)
            << target << " could not be created as a directory. Error: " << ec.message();
        return std::nullopt;
    }
    // The reporter locks its own mutex, so the hashing threads may call this directly; it is held
    // by reference and must outlive the inspection.
    const release::InspectionProgress hashed = [&progress](std::int64_t done,
                                                           std::optional<std::int64_t> total) {
        progress.inspecting(done, total);
    };
    release current = sha1Cache ? release::fromInspectedFolderWithPersistentCache(
                                      fs, target, *sha1Cache, ec, hashed)
                                : release::fromInspectedFolder(fs, target, ec, hashed);
    // `valid` decides here, not `ec`, which only supplies the text of the breadcrumb.
    if (!current.valid) {
        SENTRY_BREADCRUMB(Error, Update)
            << "Inspection of " << target << " failed. Error: " << ec.message();
        return std::nullopt;
    }
    return current;
}

}  // namespace quiver
