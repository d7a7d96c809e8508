// The common start of every run: the C library locale, the Settings, and the
// start-up report of what the run works with.
//
// Threads: main thread, once per run, after the Sentry client and the log
// have been set up (the report goes out as breadcrumbs and log lines).
#pragma once

#include <string>
#include <vector>

#include "app/settings.h"
#include "filesystem/base_filesystem.h"

// How a run opens its log file.
enum class LogStart {
    // Goes on writing the file: the updater, and a bootstrap that another
    // instance of this start handed over to, write into the file of the
    // bootstrap that started them.
    Append,
    // A new start: the files of earlier starts are kept (renamed, see
    // logging::openKeepingEarlier, kKeptLogFiles of them) and the log is
    // written afresh.
    KeepEarlier,
};

// How many files of earlier runs the bootstrap keeps beside its log. A start
// that updates leaves two (the instance that ran the updater, with the
// updater's lines, and its relaunch), so five keep at least the two starts
// before the last one whole even when all three updated; an update's log is
// a few megabytes at most (about 120 bytes a line, a few lines per file),
// which bounds the folder's logs to tens of megabytes.
inline constexpr unsigned kKeptLogFiles = 5;

// Opens the run's log (Settings::logFilePath()) as `start` says, unless an
// argument equals "--launcherui": then the lines stay in memory and no file
// is touched. False when the system names no data folder: nothing is opened
// or created, and the user is told so (kNoDataFolderMessage, on standard
// error and in a message box); the caller stops.
bool openRunLog(const ostrum::filesystem::base_filesystem& fs,
                const std::vector<std::string>& arguments, LogStart start);

// Sets the C library's locale from the environment, builds the Settings from
// `arguments` (which gains "--nativeLauncherVersion" and the version, and
// must outlive the result), reports them with printRuntimeInfo and returns
// them.
Settings commonSetup(std::vector<std::string>& arguments);

// One info breadcrumb (category "config") each for the version, the
// operating system, the application-data folder, the executable and every
// directory of `settings`, and whether the machine is 64-bit; then
// printProxyInformation().
void printRuntimeInfo(const Settings& settings);

// One info breadcrumb (category "config") for each part of the system's proxy
// settings that is set: an automatic-configuration URL, a manual proxy, a
// bypass list. Nothing when none is set.
void printProxyInformation();

// Hands the parents of the application, work, launcher, Java and temporary
// directories, in Unix and abstract spelling, to sentry::safeBlacklist, so
// that these user-specific prefixes never reach an error report.
void blacklistUserDirectories(const Settings& settings);
