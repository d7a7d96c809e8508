// TmuxScreen: a command run in a pane of a private tmux server (its socket
// in a folder of its own), whose screen a test reads as a person sees it.
// The server ends with the object.
#pragma once

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace velmora::testing {

class TmuxScreen {
  public:
    // `command` runs through the shell in a pane of 100 by 12 cells.
    explicit TmuxScreen(const std::string& command) {
        // A private server whose socket goes away with the directory.
        socket_ = dir_ / "tmux.sock";
        started_ =
            tmux({"new-session", "-d", "-s", "demo", "-x", "100", "-y", "12", command}).status == 0;
    }
    ~TmuxScreen() { tmux({"kill-server"}); }

    bool started() const { return started_; }

    // The visible lines, without trailing blank lines.
    std::vector<std::string> lines() {
        std::vector<std::string> result;
        std::istringstream in(tmux({"capture-pane", "-p", "-t", "demo"}).out);
        for (std::string line; std::getline(in, line);)
            result.push_back(line.substr(0, line.find_last_not_of(' ') + 1));
        while (!result.empty() && result.back().empty())
            result.pop_back();
        return result;
    }

    // Polls the screen until `text` shows, for at most ten seconds.
    bool waitFor(const std::string& text) {
        for (int i = 0; i < 200; ++i) {
            for (const std::string& line : lines()) {
                if (line.find(text) != std::string::npos)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    void pressKey() { tmux({"send-keys", "-t", "demo", "x"}); }

  private:
    ProcessOutcome tmux(std::vector<std::string> arguments) {
        std::vector<std::string> argv = {"tmux", "-S", socket_, "-f", "/dev/null"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return runProcess(argv);
    }

    TempDir dir_;
    std::string socket_;
    bool started_ = false;
};

}  // namespace velmora::testing
