// CoreLoadMarker: what the last load of the launcher core left behind, so
// that a core that crashes the bootstrap while it is loaded gets repaired
// instead of crashing every start.
//
// Loading a core runs its code inside this process before any entry point
// answers: a torn file dies of SIGBUS inside the loader, a broken constructor
// or an entry point that is no code crashes the process. Nothing can report
// that at the time, so the load leaves a marker file beside the launcher
// directory ("<launcher directory>.loading", never inside the folder the
// release owns and the update rewrites) before it begins, and removes it once
// the core's entry points have been called and RunLauncher is entered. A
// crash inside RunLauncher (the player's game) therefore leaves no marker.
//
// The marker holds one record, a word and the identity (device, inode, size,
// modification time) of the core file it is about:
//   "loading"               a load began and did not finish: it crashed
//   "repairing"             a start found a crashed load and had the core
//                           reinstalled; the next load is the first after it
//   "loading after repair"  that first load began and did not finish: the
//                           freshly installed core crashes too
// so a start repairs a crashed core once and, when the fresh install crashes
// again, reports it instead of reinstalling it on every start.
//
// Another start of the same user may be loading the core at this very
// moment (two launchers started together), and its "loading" is no crash. So
// a load also holds a shared lock on "<launcher directory>.loading.lock"
// from before it writes the marker until after it has removed it, and a
// start judges the marker only while it holds that lock exclusively: when it
// cannot have it, some live process is loading, and the marker is left
// alone. The kernel drops the lock of a process that crashed, so a crashed
// load never passes for a live one.
//
// Files are read without following a link and without blocking, and written
// through a new file renamed into place. A marker that cannot be written only
// means a crash of this load will not be noticed; it never stops the start.
//
// Threads: main thread, at start and around the load.
#pragma once

#include <string>
#include <system_error>

#include "filesystem/base_filesystem.h"
#include "filesystem/file_lock.h"
#include "filesystem/path.h"

enum class CoreLoadRecord {
    None,                // no marker: the last load finished (or none began)
    Loading,             // a load crashed
    Repairing,           // the core was reinstalled after a crash
    LoadingAfterRepair,  // the reinstalled core crashed too
};

// What a start makes of the marker before it decides on updates.
enum class CoreLoadVerdict {
    Clean,      // nothing to do
    Reinstall,  // the core crashed while loading: treat it as not installed
    Broken,     // the reinstalled core crashed as well: do not load it again
};

class CoreLoadMarker {
  public:
    // The marker of the core `library` inside `launcherDir`. Both paths are
    // taken as given (relative ones below the current directory).
    CoreLoadMarker(const ostrum::filesystem::base_filesystem& fs,
                   const ostrum::filesystem::path& launcherDir,
                   const ostrum::filesystem::path& library);

    // "<launcher directory>.loading"; the empty path when the directory has
    // no name to put it beside (then nothing is ever recorded).
    const ostrum::filesystem::path& file() const { return file_; }

    // The record and the core identity it names. A marker that cannot be
    // read as one of ours (torn, foreign text) counts as Loading: something
    // began a load and did not finish it. One that is not a regular file, or
    // a link, counts as None, with a warning.
    CoreLoadRecord read(std::string& identity) const;

    // Before the load: takes the shared load lock (waiting while a start
    // judges the marker), then writes "loading after repair" when the marker
    // says "repairing", else "loading", with the core file's identity now.
    void beginLoad();
    // The load has finished (the core is running, or failed without a
    // crash): the marker is removed, then the load lock released.
    void endLoad();

    // At start, before the update decision. Clean, with the marker left as
    // it is, while another process is loading the core. `repairRequested` is
    // the user's own request for a repair (a forced update), which always
    // gets a fresh chance. Reinstall and a requested repair leave "repairing" behind, so
    // that the next load counts as the first after a fresh install; a marker
    // about a core file that has since been replaced is removed.
    CoreLoadVerdict judgeLastLoad(bool repairRequested) const;

    // The identity of the core file as the marker records it; empty when
    // the file cannot be looked at.
    std::string coreIdentity() const;

  private:
    void write(const char* word) const;
    void removeMarker() const;

    const ostrum::filesystem::base_filesystem& fs_;
    ostrum::filesystem::path library_;
    ostrum::filesystem::path file_;
    // Held, shared, from beginLoad to endLoad.
    ostrum::filesystem::file_lock loading_;
};
