#include "app/app_exit.h"

#include <mutex>

#include "sentry/sentry_client.h"

void shutdownReporting(std::chrono::milliseconds flushLimit) {
    sentry::SentryClient* client = nullptr;
    {
        std::lock_guard lock(sentry::SentryClient::instanceMutex);
        client = sentry::SentryClient::instance;
    }
    // The instance is never destroyed, so the pointer stays good unlocked.
    if (client == nullptr)
        return;
    client->flush(flushLimit);
    client->shutdownQueue();
}
