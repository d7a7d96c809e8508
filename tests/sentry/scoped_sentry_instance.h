// ScopedSentryInstance: a client of the test's own as the process-wide
// instance, for the tests of code that reports through it.
#pragma once

#include <mutex>

#include "sentry/sentry_client.h"

namespace velmora::testing {

// Makes `client` the process-wide instance for the scope, and restores the
// previous one (normally none) afterwards. Only while no wrapper is in use on
// another thread.
class ScopedSentryInstance {
  public:
    explicit ScopedSentryInstance(sentry::SentryClient* client) {
        std::lock_guard lock(sentry::SentryClient::instanceMutex);
        previous_ = sentry::SentryClient::instance;
        sentry::SentryClient::instance = client;
    }
    ~ScopedSentryInstance() {
        std::lock_guard lock(sentry::SentryClient::instanceMutex);
        sentry::SentryClient::instance = previous_;
    }
    ScopedSentryInstance(const ScopedSentryInstance&) = delete;
    ScopedSentryInstance& operator=(const ScopedSentryInstance&) = delete;

  private:
    sentry::SentryClient* previous_ = nullptr;
};

}  // namespace velmora::testing
