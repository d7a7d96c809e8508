// The component update tasks: they turn the decisions of LauncherConfiguration
// into installed files.
//
// Each task re-initialises the progress window (shown, progress 0, a title,
// an empty status), runs quiverUpdate over its entries with a staging folder,
// and forwards the engine's progress, status and figures to the window,
// ending on the update's summary as the status; once an update is committed
// (durable, before its staging folder is removed) it prints "OK" on
// standard output.
// UpdateQuiverComponent then writes the entries' version files, which the next
// run's decision compares against; a version file is only ever replaced
// whole (a temporary sibling renamed into place), so a reader never sees a
// partly written one, and it is written only after the update succeeded.
//
// One update of a folder at a time: UpdateQuiverComponent and UpdateBootstrap
// hold the update locks of their folder and staging folder
// (quiver/update_lock.h) from before the engine runs until after the version
// files are written; a caller that decides what to update takes them before
// its decision instead (lockInstallation) and runs UpdateQuiverComponentLocked
// under them. Whoever finds them held shows "Waiting for another update of
// DIR to finish…" as the window's status (and in the log) and waits. After
// the wait a decision is made again from the version files the other update
// wrote, and a task's engine run inspects the folder as that one left it:
// either way nothing is downloaded that is there already. A lock that cannot
// be taken fails the task before anything is fetched. The locks never pass to
// a program that the process starts or becomes.
//
// Threads: the tasks run on the caller's thread, one at a time. The window
// callbacks run on whatever thread quiverUpdate calls them from (progress
// from the net queue's worker), so the Window must accept calls from there.
#pragma once

#include <string>
#include <vector>

#include "app/launcher_configuration.h"
#include "app/settings.h"
#include "app/window.h"
#include "filesystem/base_filesystem.h"
#include "filesystem/path.h"
#include "quiver/update.h"
#include "quiver/update_entry.h"
#include "quiver/update_lock.h"
#include "quiver/update_progress.h"

namespace ostrum::net {
class NetQueue;
}

// The folder below the temporary directory that every task stages into.
inline constexpr char kQuiverStagingFolder[] = "QuiverStaging";

// Forwards progress to `window`: a negative value makes the bar
// indeterminate; any other value (0 included) makes it determinate and sets
// it. `window` must outlive the function.
QuiverProgressFunction windowProgressCallback(Window& window);
// Forwards each status line to window.setStatus. `window` must outlive the
// function.
QuiverStatusFunction windowStatusCallback(Window& window);
// Forwards the figures of each record (quiver::progressDetail) to
// window.setFigures, and at the end the summary ("Updated 12 files (1.2 MB
// downloaded) in 0.4 s", "Already up to date") as the window's status.
// `window` must outlive the function.
quiver::QuiverProgressReport windowReportCallback(Window& window);

// Writes `version` as the whole content of `file`, without a line end,
// through a new temporary file in the same folder that is renamed over
// `file`: either the old file or the complete new one is there, never a
// part. A failure is an error breadcrumb (category "update") and false; the
// temporary file is removed then.
bool writeComponentVersionFile(const ostrum::filesystem::base_filesystem& fs,
                               const ostrum::filesystem::path& file, const std::string& version);

// The update locks of `folder` and `staging` (quiver/update_lock.h), waiting
// for another update of either; while it waits, the window is shown with
// `title` as its headline and the waiting text as its status. Not held, after
// an error breadcrumb, when a lock file cannot be taken. The caller keeps
// the returned lock for as long as its update and decision need it.
quiver::UpdateLock lockInstallation(const ostrum::filesystem::base_filesystem& fs,
                                    const ostrum::filesystem::path& folder,
                                    const ostrum::filesystem::path& staging,
                                    const std::string& title, Window& window);
// The same for an update of several folders together (locked in the order
// given, then `staging`).
quiver::UpdateLock lockInstallation(const ostrum::filesystem::base_filesystem& fs,
                                    const std::vector<ostrum::filesystem::path>& folders,
                                    const ostrum::filesystem::path& staging,
                                    const std::string& title, Window& window);

// Brings `folder` to the entries' release manifests through `staging`, with
// "Updating " + name + "..." as the window title, and then writes the version
// file of each entry that has one, in order. False when the update fails
// (no version file is touched) or when a version file cannot be written (the
// files of earlier entries stay written, later ones are not attempted). A
// folder without any name (a file-system root, or the empty path) is
// refused before anything is fetched.
bool UpdateQuiverComponent(ostrum::net::NetQueue& queue, const std::vector<UpdateEntry>& entries,
                           const std::string& name, const ostrum::filesystem::path& folder,
                           const ostrum::filesystem::path& staging, Window& window);
// The same, writing the version files through `fs`.
bool UpdateQuiverComponent(ostrum::net::NetQueue& queue, const std::vector<UpdateEntry>& entries,
                           const std::string& name, const ostrum::filesystem::path& folder,
                           const ostrum::filesystem::path& staging, Window& window,
                           const ostrum::filesystem::base_filesystem& fs);
// UpdateQuiverComponent for a caller that holds the update locks of
// `folder` and `staging` already (lockInstallation): it takes none itself,
// since a second lock of the same file would wait for the first.
bool UpdateQuiverComponentLocked(ostrum::net::NetQueue& queue,
                                 const std::vector<UpdateEntry>& entries, const std::string& name,
                                 const ostrum::filesystem::path& folder,
                                 const ostrum::filesystem::path& staging, Window& window);

// Synchronises the parent of settings.applicationDir (on macOS the
// application bundle) with the bootstrap's release, staging in tmpDir's
// QuiverStaging, under the title "Updating launcher bootstrap...". Writes no
// version file: the bootstrap's version is compiled into the new executable.
// A parent without any name (a file-system root, or nothing: the current
// directory) is refused, since the update would delete whatever it holds.
bool UpdateBootstrap(ostrum::net::NetQueue& queue, const UpdateEntry& entry, Window& window,
                     const Settings& settings);

// The name under which the `index`-th (from 1) of `count` updates of one run
// shows its progress: `name` alone when the run has one update, else with
// " (index of count)", so that the second update's fresh start at 0 reads as
// the next part and not as the first one going back.
std::string updatePartName(const std::string& name, int index, int count);

// The run sequence's update of the launcher core and then the Java runtime,
// each only when `config` says it is outdated: the jar or native launcher
// entry into settings.launcherDir under Settings::getApplicationName(), then
// the runtime entry into settings.javaDir as "Java runtime" (each named by
// updatePartName when both run). A failed
// launcher update shows the launcher's message box and returns false without
// looking at the runtime; a failed runtime update shows the runtime's. An
// outdated component without an entry counts as a failed update.
bool updateCommonComponents(ostrum::net::NetQueue& queue, const Settings& settings, Window& window,
                            const LauncherConfiguration& config);
