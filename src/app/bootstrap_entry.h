// runBootstrap: the whole of the bootstrap executable's run (velmora-launcher).
//
// SIGPIPE is ignored for the whole run (a closed standard output must not end
// it), and so is SIGXFSZ (a file-size limit fails a write like a full disk);
// the relaunch and hand-over marks are taken (relaunch.h). Then, in this
// order: the error reporter (release "launcher-bootstrap@" + version),
// the start-up breadcrumb, the credit record types, the log file
// "launcher_log.txt" in the product's application-data folder (the files of
// earlier starts kept beside it, see openRunLog; continued instead by an
// instance that this start handed over to; not opened with "--launcherui",
// so the lines stay in memory and the launcher core is not handed the log;
// without a data folder the run says so and ends with 1), commonSetup, the
// user-specific directory prefixes kept out of error reports, on Linux the
// hand-over to the bootstrap that updates installed into the launcher folder
// (installed_bootstrap.h; the process becomes that copy, which runs this
// whole sequence itself), the check that what updates change is writable
// (on Linux the launcher folder, unless nothing is to be updated; elsewhere
// the executable), the network library, the core's last load
// (checkLastCoreLoad: a core that crashed while loading counts as not
// installed), the manifest record types, the net queue with the bootstrap's
// user agent, and the update decision (LauncherConfiguration), read under
// the update locks of the launcher folder (and the Java folder of a
// jar-launcher build), which are released again before anything else runs.
// Then one of:
//
//   something is outdated   the updater ("velmora-updater" beside the
//                           executable) runs with "--nativePath",
//                           "--nativeStartupPath" (this run's absolute
//                           application directory), "--nativeExecutable" and
//                           the bootstrap's own arguments, and is waited for;
//                           exit status 0: the process replaces itself with a
//                           new instance, the installed bootstrap when the
//                           update left one (relaunch.h); otherwise result 1.
//                           In the new instance of a relaunch: no updater,
//                           the update-failure message and result 1
//   the core crashed while  its message, result 1; it is not loaded again
//   loading, also after     until an update or a "--repair" installs it
//   a fresh install         anew
//   nothing is outdated     the launcher core runs: the native library
//                           (StartLibrary), or in a jar-launcher build the
//                           jar with the installed runtime (StartJar); result
//                           0 whatever code it returned, or 1 after removing
//                           the launcher's and the runtime's version files
//                           when it could not be started
//
// Results: 0, 1, or -1 (exit status 255) for a folder or executable that is
// not writable or a network library that cannot be initialised, each after
// its message box. Every way out, the replacement by a new instance included,
// first gives the error reporter a bounded time for its last reports (and,
// but for a hand-over, which may yet fail, stops its queue; app_exit.h); the
// run's own net queue is gone by then.
//
// Threads: main thread, once per process.
#pragma once

#include <optional>
#include <string>

#include "net/net_queue.h"

struct BootstrapOptions {
    // Settings of the run's net queue (its certificate authorities).
    ostrum::net::NetQueueSettings queue;
    // The product manifest the update decision reads; empty: the build's.
    // The launcher core is always handed the build's URL.
    std::string manifestUrl;
    // The trusted manifest keys, in the build setting's form; nothing: the
    // build's.
    std::optional<std::string> trustedKeys;
};

int runBootstrap(int argc, char** argv, const BootstrapOptions& options = {});
