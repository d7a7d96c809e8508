// Helpers of the update engine's tests: capturing log lines and standard
// error, building release manifest texts, and writing paths for comparison.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "filesystem/path.h"
#include "logging/log.h"
#include "quiver/release.h"

namespace quiver::testing {

inline ostrum::filesystem::path u(const std::string& unixy) {
    return ostrum::filesystem::path::fromUnixyPath(unixy);
}

// The Unixy texts of `paths`, sorted, for comparing with expected lists.
inline std::vector<std::string> texts(const release::path_set& paths) {
    std::vector<std::string> out;
    for (const ostrum::filesystem::path& p : paths)
        out.push_back(p.toUnixyPath());
    std::sort(out.begin(), out.end());
    return out;
}

// Collects the messages (the text after the line's prefix) of every log line
// written while it lives, with the thread that wrote each. Lines go nowhere
// else meanwhile; afterwards lines are dropped.
class LogCapture {
  public:
    struct Line {
        std::string severity;  // "Info", "Error", ...
        std::string message;
        std::thread::id thread;
    };

    LogCapture() {
        logging::setLogHandler([this](std::string_view line) {
            Line captured;
            captured.thread = std::this_thread::get_id();
            const std::size_t colon = line.find(':');
            if (line.size() > 1 && colon != std::string_view::npos)
                captured.severity = std::string(line.substr(1, colon - 1));
            const std::size_t end = line.find("] ");
            captured.message =
                std::string(end == std::string_view::npos ? line : line.substr(end + 2));
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(captured));
        });
    }
    ~LogCapture() {
        logging::setLogHandler([](std::string_view) {});
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The messages of the given severity, in order.
    std::vector<std::string> messages(std::string_view severity) const {
        std::vector<std::string> out;
        for (const Line& line : lines()) {
            if (line.severity == severity)
                out.push_back(line.message);
        }
        return out;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

// Captures what is written to standard error between construction and take().
class StderrCapture {
  public:
    StderrCapture() { ::testing::internal::CaptureStderr(); }
    ~StderrCapture() {
        if (!taken_)
            take();
    }
    std::string take() {
        taken_ = true;
        return ::testing::internal::GetCapturedStderr();
    }

  private:
    bool taken_ = false;
};

// A release manifest text with the given "files" members, each a JSON member
// text such as R"("a/b": {...})".
inline std::string manifestText(const std::vector<std::string>& members) {
    std::string text = R"({"files": {)";
    for (std::size_t i = 0; i < members.size(); ++i)
        text += (i ? ", " : "") + members[i];
    return text + "}}";
}

// The member of a File at `path` with one raw download.
inline std::string rawFile(const std::string& path, const std::string& sha1,
                           unsigned long long size, bool executable = false) {
    return "\"" + path + R"(": {"type": "file", "executable": )" + (executable ? "true" : "false") +
           R"(, "downloads": {"raw": {"sha1": ")" + sha1 + R"(", "size": )" + std::to_string(size) +
           R"(, "url": "https://cdn.test/)" + sha1 + "\"}}}";
}

// A SHA-1 text made of one repeated hex digit.
inline std::string digest(char digit) {
    return std::string(40, digit);
}

}  // namespace quiver::testing
