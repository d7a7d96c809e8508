#include "report/report_sink.h"

#include <condition_variable>
#include <mutex>

namespace sentry {

namespace {

// The registration. Each replacement starts a new generation: the calls still
// running into older sinks are counted apart (draining), so a replacement
// waits only for those, never for calls into the sink it installed.
struct Registration {
    std::mutex mutex;
    std::condition_variable drained;
    ReportSink* sink = nullptr;         // guarded by mutex
    unsigned long long generation = 0;  // guarded by mutex
    unsigned long long active = 0;      // calls into `sink`; guarded by mutex
    unsigned long long draining = 0;    // calls into replaced sinks; guarded by mutex
};

// Never destroyed: statements may run during static destruction.
Registration& registration() {
    static Registration* const instance = new Registration;
    return *instance;
}

// Replaces the sink under the held lock and waits for the calls into the
// replaced ones to return.
ReportSink* replace(Registration& r, std::unique_lock<std::mutex>& lock, ReportSink* sink) {
    ReportSink* previous = r.sink;
    r.sink = sink;
    ++r.generation;
    r.draining += r.active;
    r.active = 0;
    r.drained.wait(lock, [&r] { return r.draining == 0; });
    return previous;
}

}  // namespace

ReportSink* setReportSink(ReportSink* sink) {
    Registration& r = registration();
    std::unique_lock lock(r.mutex);
    return replace(r, lock, sink);
}

void clearReportSink(const ReportSink* sink) {
    Registration& r = registration();
    std::unique_lock lock(r.mutex);
    if (sink != nullptr && r.sink == sink)
        replace(r, lock, nullptr);
}

SinkCall::SinkCall() {
    Registration& r = registration();
    std::lock_guard lock(r.mutex);
    if (r.sink == nullptr)
        return;
    sink_ = r.sink;
    generation_ = r.generation;
    ++r.active;
}

SinkCall::~SinkCall() {
    if (sink_ == nullptr)
        return;
    Registration& r = registration();
    std::lock_guard lock(r.mutex);
    if (generation_ == r.generation) {
        --r.active;
    } else if (--r.draining == 0) {
        r.drained.notify_all();
    }
}

}  // namespace sentry
