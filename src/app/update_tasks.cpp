#include "app/update_tasks.h"

#include "filesystem/posix_filesystem.h"
#include "report/sentry_log.h"
#include "util/strings.h"

namespace {

using ostrum::filesystem::base_filesystem;
using ostrum::filesystem::path;

void prepareWindow(Window& window, const std::string& title) {
    window.show();
    window.setProgress(0.0);
    window.setTitle(title);
    window.setStatus("");
}

}  // namespace

bool UpdateQuiverComponent(ostrum::net::NetQueue& queue, const std::vector<UpdateEntry>& entries,
                           const std::string& name, const path& folder, const path& staging,
                           Window& window) {
    const ostrum::filesystem::posix_filesystem fs;
    return UpdateQuiverComponent(queue, entries, name, folder, staging, window, fs);
}

bool UpdateQuiverComponent(ostrum::net::NetQueue& queue, const std::vector<UpdateEntry>& entries,
                           const std::string& name, const path& folder, const path& staging,
                           Window& window, const base_filesystem& fs) {
    prepareWindow(window, "Updating " + name + "...");
    std::string plan;
    for (const UpdateEntry& entry : entries)
        plan += " (" + util::escapeForLog(entry.manifestUrl) + " to version " +
                util::escapeForLog(entry.version) + ")";
    SENTRY_BREADCRUMB(Info, Update)
        << "Quiver update in folder " << folder.toUnixyPath() << " will now run." << plan;
    if (!quiverUpdate(queue, entries, folder, staging, windowProgressCallback(window),
                      windowStatusCallback(window)))
        return false;

    for (const UpdateEntry& entry : entries) {
        if (!entry.versionFile)
            continue;
        SENTRY_BREADCRUMB(Info, Update) << "Quiver update succeeded, writing version file to: "
                                        << entry.versionFile->toUnixyPath() << " !";
        if (!writeComponentVersionFile(fs, *entry.versionFile, entry.version))
            return false;
    }
    return true;
}
