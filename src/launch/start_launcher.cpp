/*
 * Brings up the launcher core, either inside this process or through a Java executable. For the
 * library, the directories are made absolute first; then the load marker is set, the library
 * opened, the bootstrap's details handed over, the marker ended and the core run.
 * judgeLastCoreLoad consults the same marker on a later start, so it has to build it from the same
 * directory and library name as StartLibrary. The Java route uses no marker: it assembles an
 * argument list and launches the executable.
 */
#include "launch/start_launcher.h"

#include <system_error>

#include "fileio/file.h"
#include "launch/core_load_marker.h"
#include "launch/launcher_plugin.h"
#include "logging/log.h"
#include "platform/platform.h"
#include "report/sentry_log.h"

using ostrum::filesystem::path;

std::optional<std::string> launcherLibraryName() {
    namespace platform = ostrum::platform;
    if (platform::isWindows())
        return "launcher.dll";
    if (platform::isOSX())
        return "launcher.bundle";
    if (platform::isLinux())
        return "liblauncher.so";
    return std::nullopt;
}

namespace {

// "Running launcher!", then everything the core is told before it runs. False
// when an entry point threw: the core broke its C interface.
bool handOverBootstrapInfo(const LauncherPlugin& plugin, const StartParameters& parameters) {
    SENTRY_BREADCRUMB(Info, Startup) << "Running launcher!";
    try {
        // The log handle goes first, so a core that takes it can already write to the log during
        // the calls below. An absent optional entry point is no failure here, because the plug-in
        // then does nothing.
        if (logging::isOpen())
            plugin.SetLogger(logging::share());
        plugin.SetBootstrapVersionInfo(parameters.version, parameters.buildId,
                                       parameters.buildTime);
        plugin.SetBootstrapLicenseInfo(parameters.credits);
        plugin.SetUpdateManifestURL(parameters.manifestUrl);
    } catch (...) {
        SENTRY_BREADCRUMB(Error, Startup) << "An entry point of the launcher core threw.";
        return false;
    }
    return true;
}

}  // namespace

bool StartLibrary(const ostrum::filesystem::base_filesystem& fs, const StartParameters& parameters,
                  int argc, char** argv) {
    std::error_code ec;
    const path game_data = fs.absolute_path(parameters.workDir, ec);
    // An empty result is refused even without an error code, since the library path and the core's
    // arguments are built from these directories.
    if (ec || game_data.empty()) {
        SENTRY_MESSAGE(Error) << "Could not determine absolute path for GameDataDirectory!";
        return false;
    }
    const path launcher_dir = fs.absolute_path(parameters.launcherDir, ec);
    if (ec || launcher_dir.empty()) {
        SENTRY_MESSAGE(Error)
            << "Could not determine absolute path for the core launcher component!";
        return false;
    }
    const std::optional<std::string> library_name = launcherLibraryName();
    if (!library_name) {
        SENTRY_MESSAGE(Error) << "StartLibrary: No suitable branch for this OS";
        return false;
    }
    const path library = launcher_dir / path::fromAbstractPath(*library_name);
    const std::string library_text = library.toUnixyPath();

    SENTRY_BREADCRUMB(Info, Startup) << "Starting " << library_text;
    // From here until RunLauncher is entered a crash is the core's loading
    // failing; the marker lets the next start repair it.
    CoreLoadMarker marker(fs, launcher_dir, library);
    marker.beginLoad();
    LauncherPlugin plugin(library, LauncherType::Velmora);
    LoadStatus status = plugin.status();
    // Only a Loaded plug-in gets the hand-over. A throw there changes this local status alone; the
    // plug-in itself still reports Loaded, so the checks below must use the local copy.
    if (status == LoadStatus::Loaded && !handOverBootstrapInfo(plugin, parameters))
        status = LoadStatus::LoadErrorABIMismatch;
    // Reached after failed loads too, so a missing or refused library does not count as a crash.
    // It must stay ahead of RunLauncher, or a crash of the running core would look like a failed
    // load.
    marker.endLoad();
    if (status != LoadStatus::Loaded) {
        const std::string text = "Couldn't load launcher core from " + library_text + ": " +
                                 std::string(reflection::toString(status));
        SENTRY_BREADCRUMB(Error, Startup) << text;
        ostrum::platform::showMessageBox(text, parameters.windowTitle);
        return false;
    }

    const std::string lock_dir = parameters.lockDir ? parameters.lockDir->toUnixyPath() : "";
    // The plug-in object lives until this function returns, which keeps the library loaded for the
    // core's whole run.
    const int code = plugin.RunLauncher(game_data.toUnixyPath(), "", lock_dir, argc, argv);
    SENTRY_BREADCRUMB(Info, Shutdown) << "Launcher ended with " << code;
    return true;
}

CoreLoadVerdict judgeLastCoreLoad(const ostrum::filesystem::base_filesystem& fs,
                                  const path& launcherDir, bool repairRequested) {
    const std::optional<std::string> library_name = launcherLibraryName();
    if (!library_name)
        return CoreLoadVerdict::Clean;
    std::error_code ec;
    path dir = fs.absolute_path(launcherDir, ec);
    // Without an absolute form the directory is used as given, so a verdict is still reached.
    if (ec)
        dir = launcherDir;
    const CoreLoadMarker marker(fs, dir, dir / path::fromAbstractPath(*library_name));
    return marker.judgeLastLoad(repairRequested);
}

std::vector<std::string> javaCommandLine(const StartParameters& parameters) {
    std::vector<std::string> arguments = {
        "-cp",
        (parameters.launcherDir / path::fromAbstractPath(parameters.jarName)).toUnixyPath(),
        parameters.javaMainClass,
    };
    if (ostrum::platform::getOSFriendlyName().find("Windows 10") != std::string::npos)
        arguments.push_back("--winTen");
    // A host without a port, or a port without a host, adds neither pair of arguments.
    if (!parameters.proxyHost.empty() && !parameters.proxyPort.empty()) {
        arguments.insert(arguments.end(), {"--proxyHost", parameters.proxyHost, "--proxyPort",
                                           parameters.proxyPort});
    }
    arguments.insert(arguments.end(), parameters.javaArguments.begin(),
                     parameters.javaArguments.end());
    return arguments;
}

bool StartJar(const StartParameters& parameters) {
    ostrum::filesystem::File java(parameters.javaDir / ostrum::platform::getJavaExecutablePath());
    return java.launchApplication(javaCommandLine(parameters), parameters.workDir.toUnixyPath(),
                                  true);
}
