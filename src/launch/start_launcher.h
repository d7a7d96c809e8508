// Starting the launcher core: as a plug-in library run inside this process
// (StartLibrary) or as a Java program in a child process (StartJar).
//
// This layer sits below the application, so it does not read the settings or
// the build configuration itself: the caller fills a StartParameters record
// from them. Both functions run on the main thread and block it until the
// launcher core (or the Java process) has ended.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "filesystem/base_filesystem.h"
#include "filesystem/path.h"
#include "launch/core_load_marker.h"

// What starting the launcher core needs from the run's settings, the build
// configuration, the open-source credits and the proxy information.
struct StartParameters {
    ostrum::filesystem::path workDir;      // the game data directory
    ostrum::filesystem::path launcherDir;  // where the core is installed
    std::optional<ostrum::filesystem::path> lockDir;
    ostrum::filesystem::path javaDir;  // the Java runtime's folder
    std::string jarName;               // inside launcherDir
    std::string javaMainClass;
    // The pass-through options for a Java core, ending with
    // "--nativeLauncherVersion" and the version.
    std::vector<std::string> javaArguments;
    // Title of every message box.
    std::string windowTitle;
    // From the build configuration.
    std::string version;
    std::string buildId;
    std::string buildTime;
    std::string manifestUrl;
    // The open-source credits as JSON text.
    std::string credits;
    // The proxy handed to a Java core; passed only when both are set.
    std::string proxyHost;
    std::string proxyPort;
};

// The launcher core library inside `launcherDir` for the running system
// ("launcher.dll", "launcher.bundle", "liblauncher.so"); nothing for another
// system.
std::optional<std::string> launcherLibraryName();

// Loads the launcher core library from the absolute launcher directory and
// runs it: "SetLogger" (only when the log is open), "SetBootstrapVersionInfo",
// "SetBootstrapLicenseInfo", "SetUpdateManifestURL", then "RunLauncher" with
// the absolute game data directory, an empty text, the lock directory (or an
// empty text), `argc` and `argv` (the process's own, or 0 and null). True when
// the core was loaded and has run, whatever code it returned ("Launcher ended
// with <code>" records it). False, after a Sentry message, when a directory
// has no absolute form or the system has no library name; false, after an
// error breadcrumb and a message box "Couldn't load launcher core from <path>:
// <status>", when the library does not load (an entry point that throws
// before RunLauncher counts as LoadErrorABIMismatch). `fs` resolves the
// directories and keeps the core's load marker (launch/core_load_marker.h):
// written before the library is opened, removed just before RunLauncher is
// entered, so only a crash while the core loads leaves it behind.
bool StartLibrary(const ostrum::filesystem::base_filesystem& fs, const StartParameters& parameters,
                  int argc, char** argv);

// What the marker that StartLibrary keeps says of the last load of the core
// in `launcherDir`, judged at the start of a run before its update decision
// (CoreLoadMarker::judgeLastLoad).
CoreLoadVerdict judgeLastCoreLoad(const ostrum::filesystem::base_filesystem& fs,
                                  const ostrum::filesystem::path& launcherDir,
                                  bool repairRequested);

// The command line of a Java core: "-cp", launcherDir/jarName, the main
// class, "--winTen" on Windows 10, "--proxyHost" host "--proxyPort" port when
// both are set, then the pass-through options.
std::vector<std::string> javaCommandLine(const StartParameters& parameters);

// Runs javaDir/<the system's Java executable> with javaCommandLine in workDir
// and waits for it to exit. True when it was started; its exit status is not
// read.
bool StartJar(const StartParameters& parameters);
