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

}  // namespace quiver_tool
