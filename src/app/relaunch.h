// The relaunch after a successful update: the bootstrap replaces itself with
// a new instance of its executable, which runs the whole sequence again and
// finds the components the updater installed.
//
// Threads: main thread, at the end of a run.
#pragma once

#include <string>
#include <system_error>
#include <vector>

#include "app/settings.h"

// The command line of the new instance: `arguments` (the process's own,
// element 0 first) without the elements that the settings' option walk takes
// as "--repair". A repair forces every update; passed on, it would make the
// new instance update and relaunch again, without end. Every other element,
// element 0 included, stays as it is.
std::vector<std::string> relaunchArguments(const std::vector<std::string>& arguments);

// Breadcrumb "Bootstrap is relaunching because of an update.", then replaces
// the process with settings.executablePath started with
// relaunchArguments(argv), through the platform backend. Buffered output is
// flushed first; the caller flushes the error reporter. Returns only when the
// replacement failed, with the reason (after an error log line).
std::error_code relaunch(int argc, char** argv, const Settings& settings);
