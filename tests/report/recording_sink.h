// RecordingSink: a report sink that keeps what it is handed, for the tests of
// the statements and of the sink's registration. The error reporter is the
// real sink; it lives above the statements and is tested with them there.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "report/report_sink.h"

namespace velmora::testing {

// Keeps every breadcrumb, error and tag; filter() replaces each blacklisted
// entry by "...". Thread-safe.
class RecordingSink : public sentry::ReportSink {
  public:
    void addBreadCrumb(sentry::BreadCrumbRecord&& crumb) override {
        std::lock_guard lock(mutex_);
        crumbs_.push_back(std::move(crumb));
    }
    void captureError(const std::string& text) override {
        std::lock_guard lock(mutex_);
        errors_.push_back(text);
    }
    std::string filter(const std::string& text) override {
        std::lock_guard lock(mutex_);
        std::string result = text;
        for (const std::string& entry : blacklist_) {
            for (std::size_t at = result.find(entry); at != std::string::npos;
                 at = result.find(entry, at + 3))
                result.replace(at, entry.size(), "...");
        }
        return result;
    }
    std::string blacklist(const std::string& text) override {
        std::lock_guard lock(mutex_);
        blacklist_.push_back(text);
        return text;
    }
    void addTag(const std::string& key, const std::string& value) override {
        std::lock_guard lock(mutex_);
        tags_.emplace_back(key, value);
    }

    std::vector<sentry::BreadCrumbRecord> crumbs() const {
        std::lock_guard lock(mutex_);
        return crumbs_;
    }
    std::vector<std::string> errors() const {
        std::lock_guard lock(mutex_);
        return errors_;
    }
    std::vector<std::pair<std::string, std::string>> tags() const {
        std::lock_guard lock(mutex_);
        return tags_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<sentry::BreadCrumbRecord> crumbs_;
    std::vector<std::string> errors_;
    std::vector<std::string> blacklist_;
    std::vector<std::pair<std::string, std::string>> tags_;
};

// Registers `sink` for the scope and restores the previous sink afterwards.
class ScopedReportSink {
  public:
    explicit ScopedReportSink(sentry::ReportSink* sink) : previous_(sentry::setReportSink(sink)) {}
    ~ScopedReportSink() { sentry::setReportSink(previous_); }
    ScopedReportSink(const ScopedReportSink&) = delete;
    ScopedReportSink& operator=(const ScopedReportSink&) = delete;

  private:
    sentry::ReportSink* previous_;
};

}  // namespace velmora::testing
