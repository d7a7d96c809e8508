// runProcess: runs a program as a real child process and collects what it
// writes, for tests of command-line tools.
#pragma once

#include <string>
#include <vector>

namespace velmora::testing {

struct ProcessOutcome {
    int status = -1;  // exit status, 128 + signal, or -1 when it could not start
    std::string out;
    std::string err;
};

// Runs `argv` (argv[0] looked up in PATH) with standard input from
// `inputPath`, collecting both output streams until the child closes them,
// then waits for it.
ProcessOutcome runProcess(const std::vector<std::string>& argv,
                          const std::string& inputPath = "/dev/null");

// The path of a program built into build/bin (VELMORA_BUILD_DIR is set for
// every test by CTest), or the empty string when the variable is not set.
std::string builtProgram(const std::string& name);

}  // namespace velmora::testing
