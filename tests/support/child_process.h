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

// Runs `argv` (argv[0] a path) on a new pseudo-terminal of `columns`
// columns, which is its standard input, output and error, except that
// standard output goes to the file `outFile` (created or truncated) when it
// is not empty. `out` is what reached the terminal (line feeds as "\r\n");
// `status` is -1 when no pseudo-terminal could be had.
ProcessOutcome runOnTerminal(const std::vector<std::string>& argv, unsigned short columns,
                             const std::string& outFile = "");

// A child process that runs while the test goes on, its standard input
// /dev/null and its output streams going to the files `out` and `err`
// (created or truncated). The destructor kills it (SIGKILL) and reaps it if
// it still runs. Not copyable; one thread.
class BackgroundProcess {
  public:
    // Starts `argv` (argv[0] looked up in PATH).
    BackgroundProcess(const std::vector<std::string>& argv, const std::string& out,
                      const std::string& err);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    bool started() const { return pid_ > 0 || status_ >= 0; }
    // Whether it is still running (reaps it when it has ended).
    bool running();
    void kill(int signal);
    // Waits for the end; the exit status, or 128 + signal.
    int wait();

  private:
    int pid_ = -1;
    int status_ = -1;
};

// The path of a program built into build/bin (VELMORA_BUILD_DIR is set for
// every test by CTest), or the empty string when the variable is not set.
std::string builtProgram(const std::string& name);

}  // namespace velmora::testing
