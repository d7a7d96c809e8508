// Helpers of the log system's tests: masking time stamps, splitting log
// files, and running a test body in a process whose log is still in its
// start-up state. Lines are captured with support/log_capture.h.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.h"
#include "support/log_capture.h"

namespace velmora::testing {

// Where the first time stamp ("%F %T" with six fractional digits) starts in
// `line`, or npos.
inline std::size_t findTimeStamp(std::string_view line) {
    constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd.dddddd";
    for (std::size_t at = 0; at + shape.size() <= line.size(); ++at) {
        bool matches = true;
        for (std::size_t i = 0; i < shape.size() && matches; ++i) {
            const char c = line[at + i];
            matches = shape[i] == 'd' ? c >= '0' && c <= '9' : c == shape[i];
        }
        if (matches)
            return at;
    }
    return std::string_view::npos;
}
inline constexpr std::size_t kTimeStampSize = 26;

// `line` with its first time stamp replaced by "TIME".
inline std::string maskTime(const std::string& line) {
    const std::size_t at = findTimeStamp(line);
    if (at == std::string::npos)
        return line;
    return line.substr(0, at) + "TIME" + line.substr(at + kTimeStampSize);
}

// The first time stamp of a line, or "" when it has none. Stamps are
// fixed-width, so comparing them as strings compares the times.
inline std::string stampOf(const std::string& line) {
    const std::size_t at = findTimeStamp(line);
    return at == std::string::npos ? std::string() : line.substr(at, kTimeStampSize);
}

// The lines of a log file's text, each without its newline. A last line
// without a newline is kept too.
inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Runs `body` in a forked child and expects it to finish without a failed
// assertion. The child's failures are printed by the child itself; the parent
// reports that the child failed. Use it only while no other thread runs.
inline void inChildProcess(const std::function<void()>& body) {
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        body();
        std::fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child process failed (status " << status << "); its failures are printed above";
}

}  // namespace velmora::testing
