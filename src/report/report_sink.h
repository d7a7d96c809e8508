// sentry::ReportSink: where breadcrumbs and error reports go, and the one
// process-wide registration of it.
//
// The statements of report/sentry_log.h hand their text to the registered
// sink; without one they only log. The error reporter implements the sink and
// registers itself, so every layer below it can report without knowing it.
//
// Threads: registration and every call through it are safe from any thread.
// A call into the sink runs without the registration lock held, so the sink
// may itself write reports; setReportSink and clearReportSink return only
// after every call into the sink they replaced has returned, so the caller may
// destroy that sink afterwards.
#pragma once

#include <string>

namespace sentry {

// One breadcrumb as a statement produces it: the level and category texts,
// the time it was made (seconds since the Unix epoch) and its message.
struct BreadCrumbRecord {
    std::string level = "info";
    long long timestamp = 0;
    std::string message;
    std::string category;
    std::string type = "default";
};

// Implemented by the error reporter. Calls come from any thread and must not
// throw.
class ReportSink {
  public:
    virtual ~ReportSink() = default;

    // Adds the breadcrumb to what later error reports carry.
    virtual void addBreadCrumb(BreadCrumbRecord&& crumb) = 0;
    // Reports `text` as an error of its own.
    virtual void captureError(const std::string& text) = 0;
    // `text` with every blacklisted entry replaced.
    virtual std::string filter(const std::string& text) = 0;
    // Adds `text` to the blacklist; returns it unchanged.
    virtual std::string blacklist(const std::string& text) = 0;
    // Adds a [key, value] tag to later reports.
    virtual void addTag(const std::string& key, const std::string& value) = 0;
};

// Makes `sink` (may be null) the registered sink and returns the previous
// one, once no call into that one is running any more. The caller keeps
// ownership; `sink` must stay alive until it is replaced or cleared.
ReportSink* setReportSink(ReportSink* sink);
// Unregisters `sink` if it is the registered one, waiting as setReportSink
// does; does nothing otherwise.
void clearReportSink(const ReportSink* sink);

// The registered sink, kept alive for the guard's lifetime: replacing it
// waits until the guard is gone. Empty when no sink is registered. For the
// statements and the safe* functions; belongs to the thread that made it.
class SinkCall {
  public:
    SinkCall();
    ~SinkCall();
    SinkCall(const SinkCall&) = delete;
    SinkCall& operator=(const SinkCall&) = delete;

    explicit operator bool() const { return sink_ != nullptr; }
    ReportSink* operator->() const { return sink_; }

  private:
    ReportSink* sink_ = nullptr;
    unsigned long long generation_ = 0;
};

}  // namespace sentry
