// LogCapture: the lines of the process-wide log while the object lives.
//
//   LogCapture log;
//   ... code under test logs ...
//   EXPECT_TRUE(log.has("NetQueue: Action aborted: " + url));
//
// The constructor installs a handler on the current log system (lines kept
// from before are replayed into it and forgotten); the destructor installs an
// empty handler, so lines logged afterwards are dropped. Make it before, and
// destroy it after, whatever logs from other threads. Needs velmora::logging.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.h"

namespace velmora::testing {

class LogCapture {
  public:
    LogCapture() {
        logging::setLogHandler([this](std::string_view line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(line);
        });
        clear();
    }
    ~LogCapture() { logging::setLogHandler({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Whole lines, prefix included, in the order they were logged.
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // The message of each line: the text after the prefix's "] ".
    std::vector<std::string> messages() const {
        std::vector<std::string> result;
        for (const std::string& line : lines()) {
            const std::size_t end = line.find("] ");
            result.push_back(end == std::string::npos ? line : line.substr(end + 2));
        }
        return result;
    }
    // Messages equal to `message`.
    std::size_t count(const std::string& message) const {
        const std::vector<std::string> all = messages();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
    }
    bool has(const std::string& message) const { return count(message) > 0; }
    // Whether some whole line starts with "[" + severity + ": " and has
    // `message` as its message.
    bool hasAt(const std::string& severity, const std::string& message) const {
        for (const std::string& line : lines()) {
            const std::size_t end = line.find("] ");
            if (line.rfind("[" + severity + ": ", 0) == 0 && end != std::string::npos &&
                line.substr(end + 2) == message)
                return true;
        }
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace velmora::testing
