// The run sequence's start of the launcher core: StartLibrary and StartJar
// (launch/start_launcher.h) fed from the run's Settings, the build
// configuration, the open-source credits and the proxy information.
//
// Threads: main thread; both block until the launcher core has ended.
#pragma once

#include "app/settings.h"
#include "launch/start_launcher.h"

// What the launcher start takes from `settings` and the rest of the process.
StartParameters startParameters(const Settings& settings);

// Loads and runs the native launcher core from settings.launcherDir; see
// launch/start_launcher.h. True when it was loaded and has run, whatever
// code it returned.
bool StartLibrary(const Settings& settings, int argc, char** argv);

// What the last load of the native core in settings.launcherDir left behind
// (launch/core_load_marker.h), judged before the update decision; a forced
// update counts as the user's request for a repair. When that load crashed,
// the launcher's ".version" is removed: the decision then sees the core as
// not installed and updates it, and so does every later start until an
// update has installed it again.
CoreLoadVerdict checkLastCoreLoad(const Settings& settings);

// Runs the jar launcher with the Java runtime in settings.javaDir; true when
// it was started. Outside Windows its Java program must pass the checks of
// an installed program (platform/installed_program.h: a regular file of the
// effective user that nobody else may write, not a link); otherwise an error
// breadcrumb says why, and nothing is started. Between that check and the
// start the program is named by its path, since a runtime's "bin/java" may
// be a script, which its interpreter opens by name.
bool StartJar(const Settings& settings);
