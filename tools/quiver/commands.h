// The commands of the `quiver` tool. Each takes the arguments after its
// name, writes its results to standard output and its errors to standard
// error, and returns the process's exit status.
#pragma once

#include <string>
#include <vector>

namespace quiver_tool {

using Arguments = std::vector<std::string>;

// Exit statuses shared by every command.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // the command ran, but something failed
constexpr int kExitUsage = 2;    // bad command line; nothing was done

// `quiver sha1 FILE...`: one line per file as `sha1sum` prints it, "-"
// naming standard input; a file that cannot be read is reported on standard
// error and makes the status 1, the others are still printed.
int sha1Command(const Arguments& args);

// `quiver inspect [--cache FILE] [--log FILE] DIR`: the release model of the
// folder DIR (see tool_support.h for the layout). With --cache, a SHA-1 cache
// file is loaded and written back. Status 1 when DIR cannot be inspected.
int inspectCommand(const Arguments& args);

// `quiver plan [--staging DIR] [--log FILE] MANIFEST DIR`: the downloads and
// operations that would bring DIR to the release manifest file MANIFEST,
// without applying them. Contents are staged below --staging, by default
// DIR's sibling named DIR + ".staging". Status 1 when the manifest cannot be
// read or is not valid, or when DIR cannot be inspected.
int planCommand(const Arguments& args);

}  // namespace quiver_tool
