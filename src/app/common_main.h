// commonMain: the update run that the updater executable performs (and, on
// Windows, the whole run including the start of the launcher core).
//
// It builds the Settings (commonSetup), keeps the parents of the run's
// user-specific directories out of every later error report (as the
// bootstrap's entry does for its own run), checks the directories, decides what
// is outdated (LauncherConfiguration) and takes the branch of the running
// operating system, tested in the order Windows, macOS, Linux:
//
//   Windows  "--clean" uninstalls, "--repair" only logs (both before any
//            preference is read, "--clean" first); else the bootstrap alone
//            is updated, or the common components and then the launcher core
//            is started.
//   macOS    the bootstrap alone, or the common components; nothing started.
//   Linux    the bootstrap and the launcher core (native, or the jar in a
//            jar-launcher build) together into the launcher directory
//            ("bootstrap.version" first, then ".version"), then in a
//            jar-launcher build the Java runtime into its folder; decided and
//            done under the update locks of those folders, so that after
//            waiting for another launcher's update it decides afresh. A
//            product manifest that cannot be read is a failure (result 1),
//            unless the options asked for no update.
//   other    reported, result 0.
//
// Each failure gives result 1 after its report and, where the user must be
// told, one message box titled with the localized window title.
//
// The steps that reach far (the update tasks, the launcher start) come
// through CommonMainSteps, so tests can replace them; defaultCommonMainSteps
// holds the real ones.
//
// Threads: main thread. The window receives calls from the net queue's
// worker too (see Window).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/launcher_configuration.h"
#include "app/settings.h"
#include "app/window.h"
#include "filesystem/path.h"
#include "quiver/update_entry.h"

namespace ostrum::net {
class NetQueue;
}

struct CommonMainSteps {
    // UpdateBootstrap (update_tasks.h).
    std::function<bool(ostrum::net::NetQueue&, const UpdateEntry&, Window&, const Settings&)>
        updateBootstrap;
    // updateCommonComponents (update_tasks.h): the launcher core, then the
    // Java runtime, each with its message box on failure.
    std::function<bool(ostrum::net::NetQueue&, const Settings&, Window&,
                       const LauncherConfiguration&)>
        updateCommonComponents;
    // UpdateQuiverComponentLocked (update_tasks.h), for the Linux branch,
    // which holds the launcher folder's update locks from before its
    // decision.
    std::function<bool(ostrum::net::NetQueue&, const std::vector<UpdateEntry>&, const std::string&,
                       const ostrum::filesystem::path&, const ostrum::filesystem::path&, Window&)>
        updateQuiverComponent;
    // StartLibrary (without the process's arguments) and StartJar
    // (launcher_start.h).
    std::function<bool(const Settings&)> startLibrary;
    std::function<bool(const Settings&)> startJar;
    // The product manifest URL; empty: the build's.
    std::string manifestUrl;
    // The trusted manifest keys, in the build setting's form; nothing: the
    // build's.
    std::optional<std::string> trustedKeys;
};

// The real steps.
CommonMainSteps defaultCommonMainSteps();

// The run; its result is the updater's exit status (0 success and the early
// returns, 1 failure). `window` must not be null. `arguments` are all process
// arguments, the program path first; commonSetup extends them and the
// Settings keep a reference, so they must outlive the call.
int commonMain(ostrum::net::NetQueue& queue, Window* window, std::vector<std::string>& arguments);
int commonMain(ostrum::net::NetQueue& queue, Window* window, std::vector<std::string>& arguments,
               const CommonMainSteps& steps);
