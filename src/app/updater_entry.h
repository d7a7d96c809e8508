// runUpdater: the whole of the updater executable's run.
//
// SIGPIPE is ignored for the whole run, so that a standard output without a
// reader cannot end it halfway, and so is SIGXFSZ, so that a file-size limit
// fails a write like a full disk; a terminating signal (SIGTERM, SIGINT,
// SIGHUP, SIGQUIT where not ignored) ends the progress dialog before it ends
// the process. Then, in this order: the error reporter
// (release "launcher-bootstrap@" + version), the start-up breadcrumb, the
// credit record types, the log file "launcher_log.txt" in the product's
// application-data folder (appended to: the bootstrap that started the
// updater writes the same file, so starting it afresh would destroy the
// lines of this very run; not opened with "--launcherui"; without a data
// folder the run says so and ends with 1, see openRunLog), the network
// library, the manifest record types, the net queue with the bootstrap's
// user agent, a ProgressWindow, and commonMain with every process argument.
// Then the window is closed, the queue is shut down, and the reporter gets a
// bounded time for its last posts before its queue is stopped
// (shutdownReporting). The result is commonMain's, or -1 when the network
// library cannot be initialised (after the localized message).
//
// Threads: main thread, once per process.
#pragma once

#include <string>

#include "app/common_main.h"
#include "net/net_queue.h"

struct UpdaterOptions {
    // Settings of the run's net queue (its certificate authorities).
    ostrum::net::NetQueueSettings queue;
    // The steps of commonMain (a test may aim the product manifest elsewhere).
    CommonMainSteps steps = defaultCommonMainSteps();
};

int runUpdater(int argc, char** argv, const UpdaterOptions& options = {});
