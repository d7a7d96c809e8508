#include "app/common_main.h"

#include "app/bootstrap_config.h"
#include "app/run_setup.h"
#include "app/update_tasks.h"
#include "credits/credits.h"
#include "fileio/file.h"
#include "filesystem/posix_filesystem.h"
#include "launch/start_launcher.h"
#include "logging/log.h"
#include "net/proxy_information.h"
#include "platform/platform.h"
#include "quiver/update.h"
#include "report/sentry_log.h"

namespace {

using ostrum::filesystem::path;
namespace platform = ostrum::platform;

bool hasArgument(const std::vector<std::string>& arguments, const std::string& wanted) {
    for (const std::string& argument : arguments) {
        if (argument == wanted)
            return true;
    }
    return false;
}

path stagingFolder(const Settings& settings) {
    return settings.tmpDir / kQuiverStagingFolder;
}

bool updateBootstrapTask(ostrum::net::NetQueue& queue, const UpdateEntry& entry, Window& window,
                         const Settings& settings) {
    window.show();
    window.setProgress(0.0);
    window.setTitle("Updating launcher bootstrap...");
    window.setStatus("");
    // On macOS the application directory is the bundle's "Contents", so its
    // parent is the bundle itself. No version file: the new executable
    // carries its version.
    const path target = settings.applicationDir.parent_path();
    return quiverUpdate(queue, {entry}, target, stagingFolder(settings),
                        windowProgressCallback(window), windowStatusCallback(window));
}

StartParameters startParameters(const Settings& settings) {
    const BootstrapConfig& build = bootstrapBuildConfig();
    StartParameters parameters;
    parameters.workDir = settings.workDir;
    parameters.launcherDir = settings.launcherDir;
    parameters.lockDir = settings.lockDir;
    parameters.javaDir = settings.javaDir;
    parameters.jarName = settings.jarName;
    parameters.javaMainClass = settings.javaMainClass;
    parameters.javaArguments = settings.getJavaArguments();
    parameters.windowTitle = settings.windowTitle;
    parameters.version = build.version;
    parameters.buildId = build.buildId;
    parameters.buildTime = build.buildTime;
    parameters.manifestUrl = build.manifestUrl;
    parameters.credits = util::getSerializedCredits();
    parameters.proxyHost = ostrum::net::ProxyInformation::instance.proxyHost;
    parameters.proxyPort = ostrum::net::ProxyInformation::instance.proxyPort;
    return parameters;
}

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
    if (hasArgument(arguments, "--clean")) {
        uninstall();
        return 0;
    }
    if (hasArgument(arguments, "--repair")) {
        LOGGING_INFO << "Triggering Windows repair flow";
        return 0;
    }
    const ostrum::filesystem::posix_filesystem fs;
    LauncherConfiguration config(queue, configurationInputs(settings, steps.manifestUrl), fs);
    if (config.shouldUpdateBootstrap() && config.bootstrapEntry()) {
        SENTRY_BREADCRUMB(Info, Update) << "Updating bootstrap...";
        if (!steps.updateBootstrap(queue, *config.bootstrapEntry(), window, settings)) {
            platform::showMessageBox(settings.updateNativeLauncherMessage, settings.windowTitle);
            return 1;
        }
        return 0;
    }
    if (!updateCommonComponents(queue, settings, window, config, steps)) {
        SENTRY_MESSAGE(Error) << "Updating common component failed!";
        return 1;
    }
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

int macBranch(ostrum::net::NetQueue& queue, Window& window, const Settings& settings,
              const CommonMainSteps& steps) {
    const ostrum::filesystem::posix_filesystem fs;
    LauncherConfiguration config(queue, configurationInputs(settings, steps.manifestUrl), fs);
    if (config.shouldUpdateBootstrap() && config.bootstrapEntry()) {
        SENTRY_BREADCRUMB(Info, Update) << "Updating bootstrap...";
        if (!steps.updateBootstrap(queue, *config.bootstrapEntry(), window, settings)) {
            SENTRY_MESSAGE(Error) << "Updating bootstrap failed!";
            platform::showMessageBox(settings.updateNativeLauncherMessage, settings.windowTitle);
            return 1;
        }
        return 0;
    }
    if (!updateCommonComponents(queue, settings, window, config, steps)) {
        SENTRY_MESSAGE(Error) << "Updating common component failed!";
        return 1;
    }
    return 0;
}

int linuxBranch(ostrum::net::NetQueue& queue, Window& window, const Settings& settings,
                const CommonMainSteps& steps) {
    const ostrum::filesystem::posix_filesystem fs;
    LauncherConfiguration config(queue, configurationInputs(settings, steps.manifestUrl), fs);
    if (!config.shouldUpdateBootstrap() && !config.shouldUpdateLauncher())
        return 0;
    if (!config.bootstrapEntry() || !config.nativeLauncherEntry()) {
        SENTRY_MESSAGE(Error) << "Missing manifest sources for update process. Exiting process";
        return 1;
    }
    SENTRY_BREADCRUMB(Info, Update) << "Updating bootstrap and launcher...";
    const std::vector<UpdateEntry> entries = {*config.bootstrapEntry(),
                                              *config.nativeLauncherEntry()};
    if (steps.updateQuiverComponent(queue, entries, Settings::getApplicationName(),
                                    settings.launcherDir, stagingFolder(settings), window)) {
        return 0;
    }
    SENTRY_MESSAGE(Error) << "Updating bootstrap and launcher failed!";
    platform::showMessageBox(platform::shouldUseJar() ? settings.updateLegacyLauncherMessage
                                                      : settings.updateNativeLauncherMessage,
                             settings.windowTitle);
    return 1;
}

}  // namespace

CommonMainSteps defaultCommonMainSteps() {
    CommonMainSteps steps;
    steps.updateBootstrap = updateBootstrapTask;
    steps.updateQuiverComponent =
        [](ostrum::net::NetQueue& queue, const std::vector<UpdateEntry>& entries,
           const std::string& name, const path& folder, const path& staging, Window& window) {
            return UpdateQuiverComponent(queue, entries, name, folder, staging, window);
        };
    steps.startLibrary = [](const Settings& settings) {
        const ostrum::filesystem::posix_filesystem fs;
        return StartLibrary(fs, startParameters(settings), 0, nullptr);
    };
    steps.startJar = [](const Settings& settings) { return StartJar(startParameters(settings)); };
    return steps;
}

LauncherConfigurationInputs configurationInputs(const Settings& settings,
                                                const std::string& manifestUrl) {
    LauncherConfigurationInputs inputs;
    inputs.workDir = settings.workDir;
    inputs.launcherDir = settings.launcherDir;
    inputs.javaDir = settings.javaDir;
    inputs.jreName = settings.jreName;
    inputs.updateBehaviour = settings.updateBehaviour;
    inputs.manifestUrl = manifestUrl.empty() ? bootstrapBuildConfig().manifestUrl : manifestUrl;
    inputs.bootstrapVersion = bootstrapBuildConfig().version;
    return inputs;
}

bool updateCommonComponents(ostrum::net::NetQueue& queue, const Settings& settings, Window& window,
                            const LauncherConfiguration& config, const CommonMainSteps& steps) {
    const bool jar = platform::shouldUseJar();
    if (config.shouldUpdateLauncher()) {
        SENTRY_BREADCRUMB(Info, Update) << "Game launcher outdated!";
        const std::optional<UpdateEntry>& entry =
            jar ? config.jarLauncherEntry() : config.nativeLauncherEntry();
        if (!entry ||
            !steps.updateQuiverComponent(queue, {*entry}, Settings::getApplicationName(),
                                         settings.launcherDir, stagingFolder(settings), window)) {
            platform::showMessageBox(
                jar ? settings.updateLegacyLauncherMessage : settings.updateNativeLauncherMessage,
                settings.windowTitle);
            return false;
        }
    }
    if (config.shouldUpdateJavaRuntime()) {
        SENTRY_BREADCRUMB(Info, Update) << "Runtime outdated!";
        const std::optional<UpdateEntry>& entry = config.javaRuntimeEntry();
        if (!entry ||
            !steps.updateQuiverComponent(queue, {*entry}, "Java runtime", settings.javaDir,
                                         stagingFolder(settings), window)) {
            platform::showMessageBox(settings.updateRuntimeMessage, settings.windowTitle);
            return false;
        }
    }
    return true;
}

int commonMain(ostrum::net::NetQueue& queue, Window* window, std::vector<std::string>& arguments) {
    return commonMain(queue, window, arguments, defaultCommonMainSteps());
}

int commonMain(ostrum::net::NetQueue& queue, Window* window, std::vector<std::string>& arguments,
               const CommonMainSteps& steps) {
    Settings settings = commonSetup(arguments);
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
    if (platform::isWindows())
        return windowsBranch(queue, *window, settings, arguments, steps);
    if (platform::isOSX())
        return macBranch(queue, *window, settings, steps);
    if (platform::isLinux())
        return linuxBranch(queue, *window, settings, steps);
    SENTRY_MESSAGE(Error) << "Unrecognized OS!";
    return 0;
}
