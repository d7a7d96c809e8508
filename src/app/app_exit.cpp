/*
 * Looks up the process-wide reporter under its mutex, then flushes it with that lock already
 * released.
 */
#include "app/app_exit.h"

#include <mutex>

#include "sentry/sentry_client.h"

namespace {

// The instance is never destroyed, so the pointer stays good unlocked.
sentry::SentryClient* reporter() {
    std::lock_guard lock(sentry::SentryClient::instanceMutex);
    return sentry::SentryClient::instance;
}

}  // namespace

void shutdownReporting(std::chrono::milliseconds flushLimit) {
    sentry::SentryClient* client = reporter();
    if (client == nullptr)
        return;
    // The flush has to come first: reports no longer go out once the queue is shut down.
    client->flush(flushLimit);
    client->shutdownQueue();
}

void flushReporting(std::chrono::milliseconds flushLimit) {
    if (sentry::SentryClient* client = reporter())
        client->flush(flushLimit);
}
