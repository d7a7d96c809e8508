/*
 * Carries out one update run: it prepares the Settings, checks two directories and passes control
 * to one branch function per operating system, whose return value becomes the result. Apart from
 * early exits, a branch builds a Configuration, which fetches the manifest and makes its decisions
 * inside its constructor, and then acts on the answers through the callables in CommonMainSteps.
 * The order matters: the directories are checked before a branch changes files, and on Linux the
 * locks are taken before the Configuration is built. The queue, window, Settings and steps are
 * passed by reference throughout, so they have to outlive the branch.
 */
#include "app/common_main.h"

#include <optional>
#include <vector>

#include "app/launcher_start.h"
#include "app/run_setup.h"
#include "app/update_tasks.h"
#include "fileio/file.h"
#include "filesystem/posix_filesystem.h"
#include "logging/log.h"
#include "platform/platform.h"
#include "report/sentry_log.h"

namespace {

using ostrum::filesystem::path;
namespace platform = ostrum::platform;

// Compares whole strings, case included: "--clean" matches, "--clean=1" and "--Clean" do not. The
// program path in the first element is compared like the rest.
bool hasArgument(const std::vector<std::string>& arguments, const std::string& wanted) {
    for (const std::string& argument : arguments) {
        if (argument == wanted)
            return true;
    }
    return false;
}

// The Linux lock and both component updates need the same staging folder, so they all take it from
// here.
path stagingFolder(const Settings& settings) {
    return settings.tmpDir / kQuiverStagingFolder;
}

// The run's update decisions, from the build's product manifest and keys or
// from those the steps name.
class Configuration {
  public:
    // Blocks until the manifest request has ended, because LauncherConfiguration does its work
    // while it is constructed. Either override alone selects the second path.
    Configuration(ostrum::net::NetQueue& queue, const Settings& settings,
                  const CommonMainSteps& steps) {
        if (steps.manifestUrl.empty() && !steps.trustedKeys) {
            config_.emplace(queue, settings);
        } else {
            // Starts from the build's values so that one override leaves the other alone: with
            // only manifestUrl given, the keys are still the build's.
            LauncherConfigurationInputs inputs = LauncherConfigurationInputs::from(settings);
            if (!steps.manifestUrl.empty())
                inputs.manifestUrl = steps.manifestUrl;
            // Presence counts here, not content: an empty string that is present replaces the
            // build's keys, whereas an empty URL means "not given".
            if (steps.trustedKeys)
                inputs.trustedKeys = *steps.trustedKeys;
            config_.emplace(queue, std::move(inputs), fs_);
        }
    }
    // Needs no check for an empty optional, since both paths of the constructor fill config_.
    const LauncherConfiguration& operator*() const { return *config_; }
    const LauncherConfiguration* operator->() const { return &*config_; }

  private:
    // Declared before config_, which keeps a pointer to it on the second path: members are
    // destroyed in reverse order, so the file system outlives its user.
    const ostrum::filesystem::posix_filesystem fs_;
    std::optional<LauncherConfiguration> config_;
};

// An outdated bootstrap without a release to install counts as a failed
// update.
bool updateBootstrap(ostrum::net::NetQueue& queue, Window& window, const Settings& settings,
                     const LauncherConfiguration& config, const CommonMainSteps& steps) {
    // The order of the two operands matters: the entry is dereferenced only once it is known to
    // exist, and without one the step is not called.
    return config.bootstrapEntry() &&
           steps.updateBootstrap(queue, *config.bootstrapEntry(), window, settings);
}

// Called only after commonMain has found the application directory valid, which matters because
// the names below are relative. It gives no result, and the caller ends the run with 0 afterwards.
void uninstall() {
    LOGGING_INFO << "Uninstalling velmora launcher";
    // Relative to the current directory, which Settings made the
    // application directory.
    for (const char* name :
         {"tmp", "game", "runtime", "tools", "nativelog.txt", "launcherLog.txt", "launcher.dll"}) {
        ostrum::filesystem::File(path::fromUnixyPath(name)).remove();
    }
}

int windowsBranch(ostrum::net::NetQueue& queue, Window& window, const Settings& settings,
                  const std::vector<std::string>& arguments, const CommonMainSteps& steps) {
    // Both options are handled before the Configuration exists, so neither of them causes a
    // manifest request.
    if (hasArgument(arguments, "--clean")) {
        uninstall();
        return 0;
    }
    if (hasArgument(arguments, "--repair")) {
        LOGGING_INFO << "Triggering Windows repair flow";
        return 0;
    }
    const Configuration config(queue, settings, steps);
    if (config->shouldUpdateBootstrap()) {
        SENTRY_BREADCRUMB(Info, Update) << "Updating bootstrap...";
        if (!updateBootstrap(queue, window, settings, *config, steps)) {
            platform::showMessageBox(settings.updateNativeLauncherMessage, settings.windowTitle);
            return 1;
        }
        // A bootstrap update ends the run: components are not updated and the launcher core is not
        // started, even if the manifest holds newer components too.
        return 0;
    }
    // There is no message box on this path because the step shows its own; another one here would
    // tell the user twice.
    if (!steps.updateCommonComponents(queue, settings, window, *config)) {
        SENTRY_MESSAGE(Error) << "Updating common component failed!";
        return 1;
    }
    // Exactly one of the two start steps is called, and a failure of either shows the same
    // message. Only the report tells which one failed.
    if (platform::shouldUseJar()) {
        if (!steps.startJar(settings)) {
            SENTRY_MESSAGE(Error) << "Start jar failed!";
            platform::showMessageBox(settings.startRuntimeMessage, settings.windowTitle);
            return 1;
        }
    } else if (!steps.startLibrary(settings)) {
        SENTRY_MESSAGE(Error) << "Start library failed!";
        platform::showMessageBox(settings.startRuntimeMessage, settings.windowTitle);
        return 1;
    }
    return 0;
}

// Follows the Windows order, with a bootstrap update ending the run, but receives no arguments, so
// "--clean" and "--repair" are not looked at here.
int macBranch(ostrum::net::NetQueue& queue, Window& window, const Settings& settings,
              const CommonMainSteps& steps) {
    const Configuration config(queue, settings, steps);
    if (config->shouldUpdateBootstrap()) {
        SENTRY_BREADCRUMB(Info, Update) << "Updating bootstrap...";
        if (!updateBootstrap(queue, window, settings, *config, steps)) {
            SENTRY_MESSAGE(Error) << "Updating bootstrap failed!";
            platform::showMessageBox(settings.updateNativeLauncherMessage, settings.windowTitle);
            return 1;
        }
        return 0;
    }
    if (!steps.updateCommonComponents(queue, settings, window, *config)) {
        SENTRY_MESSAGE(Error) << "Updating common component failed!";
        return 1;
    }
    return 0;
}

// The user's message of a failed Linux update, result 1.
int tellUpdateFailed(const Settings& settings) {
    // Returns the result as well as showing the box, so that a caller can end with "return
    // tellUpdateFailed(settings)".
    platform::showMessageBox(platform::shouldUseJar() ? settings.updateLegacyLauncherMessage
                                                      : settings.updateNativeLauncherMessage,
                             settings.windowTitle);
    return 1;
}

// The runtime of a jar-launcher build, into the Java folder, under the
// caller's locks.
int updateJavaRuntime(ostrum::net::NetQueue& queue, Window& window, const Settings& settings,
                      const LauncherConfiguration& config, const CommonMainSteps& steps,
                      const std::string& name) {
    SENTRY_BREADCRUMB(Info, Update) << "Runtime outdated!";
    const std::optional<UpdateEntry>& entry = config.javaRuntimeEntry();
    // An outdated runtime without a release entry counts as a failure, just like a failed
    // installation. The entry is tested first because it is dereferenced to build the list of one.
    if (entry && steps.updateQuiverComponent(queue, {*entry}, name, settings.javaDir,
                                             stagingFolder(settings), window)) {
        return 0;
    }
    SENTRY_MESSAGE(Error) << "Updating the Java runtime failed!";
    platform::showMessageBox(settings.updateRuntimeMessage, settings.windowTitle);
    return 1;
}

// The folders of the Linux update: the launcher folder (the bootstrap and
// the launcher core), and in a jar-launcher build the Java runtime's.
std::vector<path> linuxUpdateFolders(const Settings& settings) {
    std::vector<path> folders = {settings.launcherDir};
    // The condition has to match the one for updating the runtime in linuxBranch; otherwise
    // javaDir would be written without its lock.
    if (platform::shouldUseJar())
        folders.push_back(settings.javaDir);
    return folders;
}

int linuxBranch(ostrum::net::NetQueue& queue, Window& window, const Settings& settings,
                const CommonMainSteps& steps) {
    // Decided and done under the update locks of every folder it writes: a
    // run that waited for another launcher's update decides from the version
    // files that one wrote, so it normally finds nothing left to do; and no
    // decision reads them while an update has them removed.
    const ostrum::filesystem::posix_filesystem fs;
    // Keep this object in scope to the end of the function: it has to cover the reading of the
    // version files and both installations below.
    const quiver::UpdateLock lock =
        lockInstallation(fs, linuxUpdateFolders(settings), stagingFolder(settings),
                         "Updating " + Settings::getApplicationName() + "...", window);
    // Without the lock nothing is decided, so no manifest is requested and no folder is written.
    if (!lock.held()) {
        SENTRY_MESSAGE(Error) << "Updating bootstrap and launcher failed!";
        return tellUpdateFailed(settings);
    }
    const Configuration config(queue, settings, steps);
    // Without the product manifest nothing was brought up to date: that is
    // no success, unless the run was to update nothing anyway.
    if (!config->manifestRead() && settings.updateBehaviour != UpdateBehaviour::Skip) {
        // Only a breadcrumb, since LauncherConfiguration has already sent a report for a failed
        // request or an invalid manifest.
        SENTRY_BREADCRUMB(Error, Update)
            << "Nothing was updated: the product manifest could not be read.";
        return tellUpdateFailed(settings);
    }
    const bool jar = platform::shouldUseJar();
    // Asked only in a jar build, the same case in which linuxUpdateFolders had javaDir locked.
    const bool runtime = jar && config->shouldUpdateJavaRuntime();
    // The bootstrap and the launcher core are installed as a pair: if either is outdated, both are
    // installed.
    const bool launcher = config->shouldUpdateBootstrap() || config->shouldUpdateLauncher();
    // The total for the part names. With both outdated it is 2, giving part 1 of 2 for the
    // launcher and 2 of 2 for the runtime; with only the runtime outdated it is 1, giving 1 of 1.
    const int parts = (launcher ? 1 : 0) + (runtime ? 1 : 0);
    if (launcher) {
        const std::optional<UpdateEntry>& core =
            jar ? config->jarLauncherEntry() : config->nativeLauncherEntry();
        // Both entries are needed even if only one of the pair is outdated. The test comes before
        // any installation, so a missing entry ends the run with both folders untouched.
        if (!config->bootstrapEntry() || !core) {
            SENTRY_MESSAGE(Error) << "Missing manifest sources for update process. Exiting process";
            return 1;
        }
        SENTRY_BREADCRUMB(Info, Update) << "Updating bootstrap and launcher...";
        const std::vector<UpdateEntry> entries = {*config->bootstrapEntry(), *core};
        if (!steps.updateQuiverComponent(queue, entries,
                                         updatePartName(Settings::getApplicationName(), 1, parts),
                                         settings.launcherDir, stagingFolder(settings), window)) {
            // Returning here also skips an outdated runtime, which is then left for a later run.
            SENTRY_MESSAGE(Error) << "Updating bootstrap and launcher failed!";
            return tellUpdateFailed(settings);
        }
    }
    // The runtime is always the last part, so its number equals the total and "parts" serves as
    // both.
    return runtime ? updateJavaRuntime(queue, window, settings, *config, steps,
                                       updatePartName("Java runtime", parts, parts))
                   : 0;
}

}  // namespace

// Leaves manifestUrl and trustedKeys unset, which makes Configuration use the build's values. A
// caller can take this result and replace single members.
CommonMainSteps defaultCommonMainSteps() {
    CommonMainSteps steps;
    steps.updateBootstrap = [](ostrum::net::NetQueue& queue, const UpdateEntry& entry,
                               Window& window, const Settings& settings) {
        return UpdateBootstrap(queue, entry, window, settings);
    };
    steps.updateCommonComponents = [](ostrum::net::NetQueue& queue, const Settings& settings,
                                      Window& window, const LauncherConfiguration& config) {
        return updateCommonComponents(queue, settings, window, config);
    };
    // Calls the variant that relies on locks held by the caller, so this step may only be used
    // while the lock from linuxBranch is alive.
    steps.updateQuiverComponent =
        [](ostrum::net::NetQueue& queue, const std::vector<UpdateEntry>& entries,
           const std::string& name, const path& folder, const path& staging, Window& window) {
            return UpdateQuiverComponentLocked(queue, entries, name, folder, staging, window);
        };
    steps.startLibrary = [](const Settings& settings) {
        return StartLibrary(settings, 0, nullptr);
    };
    steps.startJar = [](const Settings& settings) { return StartJar(settings); };
    return steps;
}

int commonMain(ostrum::net::NetQueue& queue, Window* window, std::vector<std::string>& arguments) {
    return commonMain(queue, window, arguments, defaultCommonMainSteps());
}

int commonMain(ostrum::net::NetQueue& queue, Window* window, std::vector<std::string>& arguments,
               const CommonMainSteps& steps) {
    // Has to come first: it extends the arguments, and windowsBranch later searches the extended
    // list.
    Settings settings = commonSetup(arguments);
    // Placed ahead of the directory checks because these can already send a report.
    blacklistUserDirectories(settings);
    if (!settings.checkValidStartDirectory()) {
        SENTRY_MESSAGE(Error) << "Invalid start directory!";
        platform::showMessageBox(settings.startDirectoryError, settings.windowTitle);
        return 1;
    }
    if (!settings.checkValidApplicationDirectory()) {
        SENTRY_MESSAGE(Error) << "Could not access application directory.";
        platform::showMessageBox(settings.applicationDirectoryError, settings.windowTitle);
        return 1;
    }
    // The window pointer is dereferenced only from here on. The branch's result is returned
    // unchanged.
    if (platform::isWindows())
        return windowsBranch(queue, *window, settings, arguments, steps);
    if (platform::isOSX())
        return macBranch(queue, *window, settings, steps);
    if (platform::isLinux())
        return linuxBranch(queue, *window, settings, steps);
    SENTRY_MESSAGE(Error) << "Unrecognized OS!";
    return 0;
}
