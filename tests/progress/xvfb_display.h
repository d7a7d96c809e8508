// XvfbDisplay: a private X server (Xvfb) for tests of desktop dialogs.
//
// Xvfb picks a free display number itself (-displayfd), so parallel test
// runs never collide; it listens on no TCP port. The server is terminated and
// reaped when the object is destroyed. windowNames() lists the names of the
// windows on it, as `xwininfo -root -tree` sees them.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace velmora::testing {

class XvfbDisplay {
  public:
    XvfbDisplay() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // -noreset: by default the server resets when its last client
        // leaves, and a client that connects during the reset (a dialog
        // starting just as a poll by xwininfo ends) is refused.
        std::vector<std::string> texts = {"Xvfb",     "-displayfd", "3", "-nolisten",  "tcp",
                                          "-noreset", "-screen",    "0", "1024x768x24"};
        std::vector<char*> argv;
        for (std::string& text : texts)
            argv.push_back(text.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(ends[1]);
        // The server writes its display number once it accepts clients.
        std::string number;
        pollfd input{ends[0], POLLIN, 0};
        while (pid_ > 0 && poll(&input, 1, 10000) > 0) {
            char c = 0;
            if (read(ends[0], &c, 1) != 1 || c == '\n')
                break;
            number += c;
        }
        close(ends[0]);
        if (!number.empty())
            display_ = ":" + number;
    }

    ~XvfbDisplay() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    // ":N", or empty when the server did not start.
    const std::string& display() const { return display_; }

    // Every window line of `xwininfo -root -tree`.
    std::string windowTree() const {
        return runProcess({"xwininfo", "-display", display_, "-root", "-tree"}).out;
    }
    bool hasWindowNamed(const std::string& name) const {
        return windowTree().find("\"" + name + "\"") != std::string::npos;
    }

    // Polls `condition` every 50 ms for at most 30 seconds. The bound is on
    // the clock, not on the count of polls: a condition that runs xwininfo
    // takes much longer on a loaded two-core machine, and a dialog that never
    // comes still fails the test well within its time limit.
    static bool eventually(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

// True while a process with this id exists (a zombie included).
inline bool processExists(pid_t pid) {
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

// The argument vector of a running process.
inline std::vector<std::string> processArguments(pid_t pid) {
    std::vector<std::string> arguments;
    const std::string text = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\0', start);
        arguments.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return arguments;
}

}  // namespace velmora::testing
