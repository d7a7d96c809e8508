// ScopedSentryInstance: a client of the test's own as the process-wide
// instance, for the tests of code that reports through it.
#pragma once

#include <mutex>

#include "report/report_sink.h"
#include "sentry/sentry_client.h"

namespace velmora::testing {

// Makes `client` the process-wide instance and the report sink for the
// scope, as createInstance does, and restores the previous ones (normally
// none) afterwards.
class ScopedSentryInstance {
  public:
    explicit ScopedSentryInstance(sentry::SentryClient* client) {
        std::lock_guard lock(sentry::SentryClient::instanceMutex);
        previous_ = sentry::SentryClient::instance;
        sentry::SentryClient::instance = client;
        previousSink_ = sentry::setReportSink(client);
    }
    ~ScopedSentryInstance() {
        std::lock_guard lock(sentry::SentryClient::instanceMutex);
        sentry::SentryClient::instance = previous_;
        sentry::setReportSink(previousSink_);
    }
    ScopedSentryInstance(const ScopedSentryInstance&) = delete;
    ScopedSentryInstance& operator=(const ScopedSentryInstance&) = delete;

  private:
    sentry::SentryClient* previous_ = nullptr;
    sentry::ReportSink* previousSink_ = nullptr;
};

}  // namespace velmora::testing
