// RecordingWindow: a Window that records every call in order, for the tests
// of the update tasks. Thread-safe, since progress arrives from the net
// queue's worker.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "app/window.h"

namespace velmora::testing {

// One mutex guards both lists, and the setters and getters lock it themselves. A std::mutex cannot
// be locked twice by one thread, so no method may call another locking one while it holds the
// lock.
class RecordingWindow : public Window {
  public:
    // Each call as text: "show", "progress 0", "title T", "status S",
    // "figures F", "indeterminate 1".
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<double> progressValues() const {
        std::lock_guard lock(mutex_);
        return progress_;
    }
    std::vector<std::string> titles() const { return prefixed("title "); }
    std::vector<std::string> statuses() const { return prefixed("status "); }
    std::vector<std::string> figures() const { return prefixed("figures "); }

    void setProgress(double percentage) override {
        // Both lists grow under one lock, so the nth "progress" call always belongs to the nth
        // value. The call is appended directly because record() would lock the same mutex again.
        std::lock_guard lock(mutex_);
        progress_.push_back(percentage);
        calls_.push_back("progress " + format(percentage));
    }
    void setTitle(const std::string& title) override { record("title " + title); }
    void setStatus(const std::string& status) override { record("status " + status); }
    void setFigures(const std::string& figures) override { record("figures " + figures); }
    void show() override { record("show"); }
    void setIndeterminate(bool indeterminate) override {
        record(indeterminate ? "indeterminate 1" : "indeterminate 0");
    }

  private:
    static std::string format(double value) {
        // std::to_string writes six decimals: 12.5 becomes "12.500000", then "12.5"; 100 becomes
        // "100.000000", then "100.", then "100". The point stops the trimming before the zeros of
        // the whole number.
        std::string text = std::to_string(value);
        text.erase(text.find_last_not_of('0') + 1);
        if (!text.empty() && text.back() == '.')
            text.pop_back();
        return text;
    }
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::vector<std::string> prefixed(const std::string& prefix) const {
        std::vector<std::string> result;
        // calls() returns a copy, so the loop runs without the lock.
        for (const std::string& call : calls()) {
            // rfind from position 0 matches only at the start of the call.
            if (call.rfind(prefix, 0) == 0)
                result.push_back(call.substr(prefix.size()));
        }
        return result;
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<double> progress_;
};

}  // namespace velmora::testing
