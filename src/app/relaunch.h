// The relaunch after a successful update: the bootstrap replaces itself with
// a new instance, which runs the whole sequence again and finds the
// components the updater installed. The new instance is the bootstrap that
// the update installed into the launcher folder when there is one
// (installed_bootstrap.h), else the running executable again.
//
// The new instance knows that it is one, so that it never hands over to the
// updater again in the same start: should it still find something outdated
// (a version that does not read back as installed, folders the updater saw
// otherwise), another update and relaunch would follow without end. The mark
// is the environment variable VELMORA_RELAUNCHED holding the process id:
// execv keeps both the environment and the process id, so the new instance
// finds its own id there, while a process that merely inherited the
// variable (a child of the launcher core, a bootstrap started by it) finds
// another one. The command line stays exactly as the user gave it. Each
// instance removes the variable at start (takeRelaunchMark), so neither the
// launcher core nor the children of the run inherit it.
//
// Every instance that replaces itself with another copy of the bootstrap
// (the relaunch, and the hand-over of installed_bootstrap.h) also sets the
// hand-over mark, VELMORA_HANDED_OVER, holding the process id, ":" and its
// absolute application directory. The new instance takes it at start in the
// same way: it never hands over again, and it uses that application
// directory as its own (platform::setInheritedApplicationDir), so that a
// relative "--workDir" names the same folder in both although the copy lies
// in another folder than the first stage.
//
// Threads: main thread, at the start and the end of a run.
#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/settings.h"
#include "filesystem/path.h"

// The command line of the new instance: `arguments` (the process's own,
// element 0 first) without the elements that the settings' option walk takes
// as "--repair". A repair forces every update; passed on, it would make the
// new instance update and relaunch again, without end. Every other element,
// element 0 included, stays as it is.
std::vector<std::string> relaunchArguments(const std::vector<std::string>& arguments);

// Breadcrumb "Bootstrap is relaunching because of an update.", then goes back
// to settings.startDirectory and replaces the process with the installed
// bootstrap of settings.launcherDir (through its checked descriptor) or,
// without one, settings.executablePath, started with relaunchArguments(argv),
// through the platform backend, with the relaunch and hand-over marks set.
// Buffered output is flushed first; the caller flushes the error reporter.
// Returns only when the replacement failed (or the backend replaces
// nothing), with the reason (after an error log line) and the marks removed
// again.
std::error_code relaunch(int argc, char** argv, const Settings& settings);

// The environment variable of the relaunch mark.
inline constexpr char kRelaunchMarkVariable[] = "VELMORA_RELAUNCHED";

// True when this process is the new instance of a relaunch: the mark holds
// its own process id. Removes the mark from the environment in any case.
// Call once, at the start of the run, before any child process is started.
bool takeRelaunchMark();

// Sets the mark for the program that this process is about to become with
// execv (relaunch does so; so must any other hand-over by execv within the
// start of a relaunched instance, to pass the mark on).
void setRelaunchMark();
// Removes the mark again, when the execv did not happen.
void clearRelaunchMark();

// The environment variable of the hand-over mark.
inline constexpr char kHandOverMarkVariable[] = "VELMORA_HANDED_OVER";

// What the hand-over mark of this process says.
struct HandOverMark {
    // The application directory of the instance that replaced itself with
    // this one; empty when it had none.
    ostrum::filesystem::path applicationDir;
};

// The mark when this process is an instance that another one replaced
// itself with (the mark begins with its own process id); nothing otherwise.
// Removes the mark from the environment in any case. Call once, at the
// start of the run, before any child process is started.
std::optional<HandOverMark> takeHandOverMark();
// Sets the mark, with `applicationDir`, for the program that this process
// is about to become.
void setHandOverMark(const ostrum::filesystem::path& applicationDir);
// Removes it again, when the replacement did not happen.
void clearHandOverMark();
