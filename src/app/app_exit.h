// The end of a run of the bootstrap or the updater, shared by both entries.
//
// The error reporter is process-wide and never destroyed, and its net queue
// has a worker thread of its own. libcurl is cleaned up by an exit hook
// (CurlWrap::initialize registers it); a worker still running transfers
// then races that clean-up. So, before main returns: the last reports get a
// bounded time to go out, then the reporter's queue is shut down.
//
// Threads: main thread, once, after the run's own net queue is gone.
#pragma once

#include <chrono>

// The time the last reports get at exit.
inline constexpr std::chrono::milliseconds kReportFlushLimit{2000};

// Flushes the reporter's posts for at most `flushLimit`, then shuts its queue
// down. Nothing when no reporter instance exists. Reports made afterwards
// are dropped unsent; breadcrumbs and log lines still work.
void shutdownReporting(std::chrono::milliseconds flushLimit = kReportFlushLimit);

// Only the flush: the reporter keeps working afterwards. For a process that
// is about to replace itself but may go on when that fails.
void flushReporting(std::chrono::milliseconds flushLimit = kReportFlushLimit);
