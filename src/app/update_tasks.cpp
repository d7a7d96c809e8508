/*
 * Carries out the updates: each task prepares the window, refuses a path that names no folder,
 * holds the installation lock and hands its entries to quiverUpdate. For components the version
 * files follow only after the engine succeeded, still under the lock, so a failed run does not
 * record the new version. The variant for callers that already hold the lock skips the locking
 * step, and the bootstrap skips the version file. updateCommonComponents puts this together for
 * the launcher and then the Java runtime, stopping at the first failure.
 */
#include "app/update_tasks.h"

#include <cstdio>

#include "filesystem/posix_filesystem.h"
#include "platform/platform.h"
#include "quiver/update_lock.h"
#include "report/sentry_log.h"
#include "util/strings.h"

namespace {

using ostrum::filesystem::base_filesystem;
using ostrum::filesystem::path;

// Progress and status are reset because one window serves several components in turn; otherwise
// the second would start with the first one's figures.
void prepareWindow(Window& window, const std::string& title) {
    window.show();
    window.setProgress(0.0);
    window.setTitle(title);
    window.setStatus("");
}

// A file-system root, or the empty path (the current directory), is never an
// installation folder: synchronising it would delete everything there that
// the release does not list.
bool isInstallationFolder(const path& folder, const std::string& what) {
    if (!folder.components.empty())
        return true;
    SENTRY_BREADCRUMB(Error, Update)
        << "Refusing to update " << what << " in \"" << folder.toUnixyPath()
        << "\": it names no installation folder.";
    return false;
}

// The programs tell that an update is committed by "OK" on standard output;
// the window shows the figures and the summary.
QuiverUpdateOptions announcingSuccess(Window& window) {
    QuiverUpdateOptions options;
    // The report callback refers to the window, so these options must not be used after it is
    // gone.
    options.progressReport = windowReportCallback(window);
    options.committed = [] {
        std::fputs("OK\n", stdout);
        // Standard output is usually fully buffered when it goes to a pipe; without the flush the
        // reading program might see "OK" only when this process ends.
        std::fflush(stdout);
    };
    return options;
}

std::string updatingTitle(const std::string& name) {
    return "Updating " + name + "...";
}

// The engine's run and then the version files, under the caller's update
// locks.
bool updateAndRecord(ostrum::net::NetQueue& queue, const std::vector<UpdateEntry>& entries,
                     const path& folder, const path& staging, Window& window,
                     const base_filesystem& fs) {
    // Manifest URLs and versions come from outside, so each is escaped before it joins the single
    // log line.
    std::string plan;
    for (const UpdateEntry& entry : entries)
        plan += " (" + util::escapeForLog(entry.manifestUrl) + " to version " +
                util::escapeForLog(entry.version) + ")";
    SENTRY_BREADCRUMB(Info, Update)
        << "Quiver update in folder " << folder.toUnixyPath() << " will now run." << plan;
    // On failure the version files keep their old content, so a later run can still find the
    // component outdated.
    if (!quiverUpdate(queue, entries, folder, staging, windowProgressCallback(window),
                      windowStatusCallback(window), announcingSuccess(window)))
        return false;

    for (const UpdateEntry& entry : entries) {
        // Such an entry is installed all the same; only the record of its version is left out.
        if (!entry.versionFile)
            continue;
        SENTRY_BREADCRUMB(Info, Update) << "Quiver update succeeded, writing version file to: "
                                        << entry.versionFile->toUnixyPath() << " !";
        // The new files are already in place here. A failed write still fails the task and skips
        // the remaining version files, while those written before it stay.
        if (!writeComponentVersionFile(fs, *entry.versionFile, entry.version))
            return false;
    }
    return true;
}

}  // namespace

quiver::UpdateLock lockInstallation(const base_filesystem& fs, const path& folder,
                                    const path& staging, const std::string& title, Window& window) {
    return lockInstallation(fs, std::vector<path>{folder}, staging, title, window);
}

quiver::UpdateLock lockInstallation(const base_filesystem& fs, const std::vector<path>& folders,
                                    const path& staging, const std::string& title, Window& window) {
    // The callback shows and titles the window itself because a caller may take the lock before
    // any task has prepared the window.
    quiver::UpdateLock lock =
        quiver::lockForUpdate(fs, folders, staging, true, [&](const std::string& text) {
            window.show();
            window.setTitle(title);
            window.setStatus(text);
        });
    if (!lock.held())
        SENTRY_BREADCRUMB(Error, Update) << "Cannot update: " << lock.message();
    // Returned whether or not it is held, so callers must test held() before they change the
    // folder.
    return lock;
}

bool UpdateQuiverComponent(ostrum::net::NetQueue& queue, const std::vector<UpdateEntry>& entries,
                           const std::string& name, const path& folder, const path& staging,
                           Window& window) {
    const ostrum::filesystem::posix_filesystem fs;
    return UpdateQuiverComponent(queue, entries, name, folder, staging, window, fs);
}

bool UpdateQuiverComponent(ostrum::net::NetQueue& queue, const std::vector<UpdateEntry>& entries,
                           const std::string& name, const path& folder, const path& staging,
                           Window& window, const base_filesystem& fs) {
    prepareWindow(window, updatingTitle(name));
    if (!isInstallationFolder(folder, name))
        return false;
    // A named local that lives until the function returns, which keeps the lock over both the
    // engine's run and the writing of the version files.
    const quiver::UpdateLock lock =
        lockInstallation(fs, folder, staging, updatingTitle(name), window);
    if (!lock.held())
        return false;
    return updateAndRecord(queue, entries, folder, staging, window, fs);
}

// The caller must already hold the lock for `folder` and `staging` and keep it until this returns;
// nothing here checks that.
bool UpdateQuiverComponentLocked(ostrum::net::NetQueue& queue,
                                 const std::vector<UpdateEntry>& entries, const std::string& name,
                                 const path& folder, const path& staging, Window& window) {
    prepareWindow(window, updatingTitle(name));
    if (!isInstallationFolder(folder, name))
        return false;
    const ostrum::filesystem::posix_filesystem fs;
    return updateAndRecord(queue, entries, folder, staging, window, fs);
}

bool UpdateBootstrap(ostrum::net::NetQueue& queue, const UpdateEntry& entry, Window& window,
                     const Settings& settings) {
    prepareWindow(window, "Updating launcher bootstrap...");
    // The bootstrap is installed one level above the application directory: "/opt/game/app" gives
    // "/opt/game". The folder check therefore applies to the parent, which can be a root even when
    // the directory itself is not.
    const path target = settings.applicationDir.parent_path();
    if (!isInstallationFolder(target, "the bootstrap"))
        return false;
    const path staging = settings.tmpDir / kQuiverStagingFolder;
    const ostrum::filesystem::posix_filesystem fs;
    const quiver::UpdateLock lock =
        lockInstallation(fs, target, staging, "Updating launcher bootstrap...", window);
    if (!lock.held())
        return false;
    // Goes straight to the engine instead of through updateAndRecord, so a `versionFile` in the
    // entry is not written.
    return quiverUpdate(queue, {entry}, target, staging, windowProgressCallback(window),
                        windowStatusCallback(window), announcingSuccess(window));
}

// `index` counts from 1: ("Java runtime", 2, 2) gives "Java runtime (2 of 2)", while a count of 1
// gives the bare name.
std::string updatePartName(const std::string& name, int index, int count) {
    if (count <= 1)
        return name;
    return name + " (" + std::to_string(index) + " of " + std::to_string(count) + ")";
}

bool updateCommonComponents(ostrum::net::NetQueue& queue, const Settings& settings, Window& window,
                            const LauncherConfiguration& config) {
    const path staging = settings.tmpDir / kQuiverStagingFolder;
    // Counted before anything is installed, so the first title can already say "1 of 2".
    const int parts =
        (config.shouldUpdateLauncher() ? 1 : 0) + (config.shouldUpdateJavaRuntime() ? 1 : 0);
    if (config.shouldUpdateLauncher()) {
        SENTRY_BREADCRUMB(Info, Update) << "Game launcher outdated!";
        // The same choice picks the entry and, on failure, the message, so the two always speak of
        // the same kind of launcher.
        const bool jar = ostrum::platform::shouldUseJar();
        const std::optional<UpdateEntry>& entry =
            jar ? config.jarLauncherEntry() : config.nativeLauncherEntry();
        // A set flag always comes with an entry; should it not, there is
        // nothing to install, which is a failure and not a success.
        if (!entry || !UpdateQuiverComponent(
                          queue, {*entry}, updatePartName(Settings::getApplicationName(), 1, parts),
                          settings.launcherDir, staging, window)) {
            // A launcher failure is shown to the user and ends the run before the runtime is
            // tried.
            ostrum::platform::showMessageBox(
                jar ? settings.updateLegacyLauncherMessage : settings.updateNativeLauncherMessage,
                settings.windowTitle);
            return false;
        }
    }
    if (config.shouldUpdateJavaRuntime()) {
        SENTRY_BREADCRUMB(Info, Update) << "Runtime outdated!";
        const std::optional<UpdateEntry>& entry = config.javaRuntimeEntry();
        // The runtime comes last, so its index equals the count: 2 of 2 after a launcher update,
        // or 1 of 1, shown as the bare name, when it is alone.
        if (!entry ||
            !UpdateQuiverComponent(queue, {*entry}, updatePartName("Java runtime", parts, parts),
                                   settings.javaDir, staging, window)) {
            ostrum::platform::showMessageBox(settings.updateRuntimeMessage, settings.windowTitle);
            return false;
        }
    }
    // Also reached when neither component was outdated, so true means that nothing failed, not
    // that something was installed.
    return true;
}
