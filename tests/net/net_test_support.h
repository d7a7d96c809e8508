// Helpers of the net queue's tests: a handler that records what the queue did
// to it, and waiting for a request with a bound.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/net_queue.h"
#include "net/net_request.h"

namespace velmora::testing {

// Records every callback. Its finish answers what `answer` says (by default
// the base handler's answer) and notes the result it saw; its write keeps the
// bytes and refuses them when `refuseWrite` is set.
class RecordingHandler : public ostrum::net::RetryHandler {
  public:
    explicit RecordingHandler(std::int32_t retries = 0) : RetryHandler(retries) {}

    std::int32_t finish(ostrum::net::NetRequest* request) override {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        finishResults.push_back(request->result);
        finishThreads.push_back(std::this_thread::get_id());
        if (answer)
            return answer(request);
        return retrying ? RetryHandler::finish(request) : NetHandler::finish(request);
    }
    bool write(ostrum::net::NetRequest* request, const char* data, unsigned long size) override {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        body.append(data, size);
        ++writes;
        if (onWrite)
            onWrite(request);
        return refuseWrite;
    }
    void progress(ostrum::net::NetRequest*, long long now, long long total) override {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        progressCalls.push_back({now, total});
    }
    void reset() override {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        body.clear();
        ++resets;
    }

    // Set before the request is queued.
    std::function<std::int32_t(ostrum::net::NetRequest*)> answer;
    std::function<void(ostrum::net::NetRequest*)> onWrite;
    bool refuseWrite = false;
    // Use RetryHandler::finish (retry up to maxRetries) rather than the base.
    bool retrying = false;

    // Read after completion.
    // Recursive: finish may call reset through RetryHandler::finish.
    std::recursive_mutex mutex;
    std::string body;
    int writes = 0;
    int resets = 0;
    std::vector<std::int32_t> finishResults;
    std::vector<std::thread::id> finishThreads;
    std::vector<std::pair<long long, long long>> progressCalls;
};

// A request for `url` with `handler` (may be null).
inline std::shared_ptr<ostrum::net::NetRequest> makeRequest(
    const std::string& url, std::shared_ptr<ostrum::net::NetHandler> handler = nullptr) {
    auto request = std::make_shared<ostrum::net::NetRequest>(url);
    request->setHandler(std::move(handler));
    return request;
}

// Queued requests with their completions.
struct Pending {
    std::shared_ptr<ostrum::net::NetRequest> request;
    std::future<void> done;
};

inline Pending queueRequest(ostrum::net::NetQueue& queue,
                            std::shared_ptr<ostrum::net::NetRequest> request) {
    Pending pending{request, request->completion.get_future()};
    queue.queue_action(std::move(request));
    return pending;
}

// Waits for completion; a failure, not a hang, when it does not come within
// 30 seconds (no test here needs that long).
inline bool waitDone(Pending& pending) {
    const bool done = pending.done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(done) << "no completion for " << pending.request->url;
    return done;
}

inline void runRequest(ostrum::net::NetQueue& queue,
                       const std::shared_ptr<ostrum::net::NetRequest>& request) {
    Pending pending = queueRequest(queue, request);
    waitDone(pending);
}

// Polls `condition` every millisecond for up to ten seconds.
inline bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace velmora::testing
