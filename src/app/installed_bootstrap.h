// The bootstrap that updates installed into the launcher folder, and the
// hand-over to it (Linux).
//
// The executable a user installs (a package in /usr/bin, an archive, a
// desktop entry) is the first stage. The bootstrap release holds the
// bootstrap ("velmora-launcher") and its updater ("velmora-updater"); the
// Linux update installs it into the launcher folder, beside the launcher
// core, and that copy is the bootstrap that runs:
//
//   - at start, once the settings are known and before any network access,
//     a bootstrap that is not the copy itself hands over to it: it replaces
//     itself with the copy, started with exactly its own arguments, and says
//     so in the log, which the copy goes on writing;
//   - the relaunch after an update starts the copy (relaunch.h);
//   - an instance that another one replaced itself with (the hand-over mark,
//     relaunch.h) never hands over, so a start hands over at most once;
//   - without an installed copy the first stage runs the whole sequence
//     itself, with the updater beside it.
//
// "Installed" means that the launcher folder holds "bootstrap.version" (a
// regular file, written once the whole release is in place) and that both
// programs pass the checks of platform/installed_program.h: regular files of
// the effective user that nobody else may write, judged on the descriptor
// that is then run.
//
// A repair ("--repair") is not handed over: the first stage runs it with its
// own updater, so that a copy too broken to run can still be repaired, and
// its relaunch starts the fresh copy without the option. "--skipUpdate" and
// "--launcherComponentDir" go over with the other arguments: the copy then
// updates nothing, as the first stage would not have (with the second, the
// launcher folder, and so the copy looked for, is the one it names).
//
// Threads: main thread, at the start or the end of a run.
#pragma once

#include <optional>
#include <string>

#include "app/settings.h"
#include "filesystem/base_filesystem.h"
#include "filesystem/path.h"
#include "platform/installed_program.h"

// The names in the bootstrap release, and its version file in the launcher
// folder.
inline constexpr char kBootstrapProgramName[] = "velmora-launcher";
inline constexpr char kUpdaterProgramName[] = "velmora-updater";
inline constexpr char kBootstrapVersionFileName[] = "bootstrap.version";

// The installed bootstrap of settings.launcherDir on Linux, with its version
// in `version` (when given); nothing on other systems, without a version
// file, or when a program fails its checks (an info breadcrumb says which
// and why).
std::optional<ostrum::platform::InstalledProgram> installedBootstrap(
    const Settings& settings, std::string* version = nullptr);

// The application directory as an absolute path. Settings made it the
// current directory, so a relative one is the current directory now; it is
// returned as it stands when that cannot be told.
ostrum::filesystem::path absoluteApplicationDir(const Settings& settings,
                                                const ostrum::filesystem::base_filesystem& fs);

// What handOverToInstalledBootstrap did, when it returns at all.
enum class HandOver {
    None,    // nothing to hand over to: the run goes on by itself
    Failed,  // the replacement failed (logged): the run goes on by itself
    Done,    // a backend that replaces nothing claimed success (tests)
};

// The hand-over at start, for a run that no other instance replaced itself
// with (`relaunched`: this instance is a relaunch, whose mark goes over too).
// When the installed bootstrap is there, is not this program and the run is
// no repair: breadcrumb "Handing over to the installed bootstrap PATH
// (version V).", the reporter's pending posts go out, the process goes back
// to settings.startDirectory and replaces itself with the copy, `argv` as
// it stands, with the hand-over mark set. Returns only when that did not
// happen; after a failure (an error log line says why) the marks are
// removed and the current directory is the application directory again.
HandOver handOverToInstalledBootstrap(int argc, char** argv, const Settings& settings,
                                      bool relaunched);
