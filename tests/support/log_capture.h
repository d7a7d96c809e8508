// LogCapture: the lines of the process-wide log while the object lives.
//
//   LogCapture log;
//   ... code under test logs ...
//   EXPECT_TRUE(log.has("NetQueue: Action aborted: " + url));
//   EXPECT_TRUE(log.hasAt("Error", "Failed to determine size"));
//
// The constructor installs a handler on the current log system. Lines kept in
// memory from before (the start-up buffering) are replayed into it; by
// default they are then forgotten, so a capture sees only what is logged
// while it lives. The destructor installs a handler that drops every line, so
// no handler refers to a dead capture. Make it before, and destroy it after,
// whatever logs from other threads. Needs velmora::logging.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "reflection/enum.h"

namespace velmora::testing {

class LogCapture {
  public:
    // What happens to the lines replayed into the capture when it is made.
    enum class Earlier {
        Drop,  // forgotten: the capture starts empty
        Keep,  // kept, first in order (for tests of the start-up buffering)
    };

    // One captured line.
    struct Line {
        logging::Severity severity;  // as the log system handed it over
        std::string text;            // the whole line, prefix included
        std::string message;         // the text after the prefix's "] "
        std::thread::id thread;      // the thread that finished the line
    };

    explicit LogCapture(Earlier earlier = Earlier::Drop) {
        logging::setLogHandler([this](logging::Severity severity, std::string_view text) {
            Line line{severity, std::string(text), {}, std::this_thread::get_id()};
            const std::size_t end = text.find("] ");
            line.message = end == std::string_view::npos ? line.text : line.text.substr(end + 2);
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(line));
        });
        if (earlier == Earlier::Drop)
            clear();
    }
    ~LogCapture() {
        logging::setLogHandler([](logging::Severity, std::string_view) {});
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every captured line, in the order they were logged.
    std::vector<Line> entries() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Whole lines, prefix included, in order.
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        for (const Line& line : entries())
            result.push_back(line.text);
        return result;
    }
    // The message of each line, in order.
    std::vector<std::string> messages() const {
        std::vector<std::string> result;
        for (const Line& line : entries())
            result.push_back(line.message);
        return result;
    }
    // The messages of the lines whose severity has the name `severity`
    // ("Info", "Error", ... as the line prints it), in order.
    std::vector<std::string> messages(std::string_view severity) const {
        std::vector<std::string> result;
        for (const Line& line : entries()) {
            if (reflection::toString(line.severity) == severity)
                result.push_back(line.message);
        }
        return result;
    }
    // Messages equal to `message`.
    std::size_t count(const std::string& message) const {
        const std::vector<std::string> all = messages();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
    }
    bool has(const std::string& message) const { return count(message) > 0; }
    // Whether some line of severity `severity` (its name) has `message` as
    // its message.
    bool hasAt(std::string_view severity, const std::string& message) const {
        const std::vector<std::string> all = messages(severity);
        return std::find(all.begin(), all.end(), message) != all.end();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace velmora::testing
