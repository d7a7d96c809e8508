#include "net/net_queue.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <optional>
#include <string_view>
#include <system_error>

#include "logging/log.h"
#include "net/curlwrap.h"
#include "net/net_queue_private.h"
#include "platform/platform.h"
#include "report/sentry_log.h"
#include "util/strings.h"

namespace ostrum::net {
namespace {

constexpr const char* kDefaultUserAgent = "VelmoraLauncher/1.0";
constexpr const char* kNoNetworkError = "No network connection available";
constexpr const char* kDeadlinePassed = "The time limit passed before the attempt could start";
constexpr const char* kNoTimeToRetry = "No time left for another attempt";
constexpr const char* kRetryCancelled = "The queue shut down before the next attempt";
constexpr auto kIdleRearm = std::chrono::seconds(30);
// After a pass of the worker failed with an exception: a pause, so that a
// fault that repeats does not spin the processor.
constexpr auto kPauseAfterFault = std::chrono::milliseconds(10);
// How long the worker waits for sockets while ended transfers wait for their
// handlers (readyToFinish): they do not wake it when they are done.
constexpr int kEndedPollMs = 1;

NetRequestInternal* internalOf(void* user) {
    return static_cast<NetRequestInternal*>(user);
}

// Back to the state of a request that has not run yet, for another attempt.
void resetForRetry(NetRequest& request) {
    request.result = results::kPending;
    request.responseCode = -100;
    request.error.clear();
    request.responseHeaders.clear();
    request.primaryIp.clear();
}

void resetCounters(NetRequestInternal* internal) {
    internal->uploadPosition = 0;
    internal->errorBuffer[0] = '\0';
    internal->thrownIn = nullptr;
    internal->thrown[0] = '\0';
}

// What the exception being handled says, copied into `into` without
// allocating (the exception may be a failed allocation). Only inside a catch
// block.
void currentExceptionText(char* into, std::size_t size) noexcept {
    const char* what = "unknown exception";
    try {
        throw;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    std::snprintf(into, size, "%s", what);
}

// Notes the exception being handled as thrown by callback `where` of the
// transfer; the first one of an attempt counts. Only inside a catch block.
void noteThrown(NetRequestInternal* internal, const char* where) noexcept {
    if (internal->thrownIn != nullptr)
        return;
    internal->thrownIn = where;
    currentExceptionText(internal->thrown, sizeof internal->thrown);
}

// How log lines name a request: its description, which comes from outside,
// with control bytes escaped.
std::string describe(const NetRequest& request) {
    return util::escapeForLog(request.getDescription());
}

// The classes of a finished transfer, before they become a `result`.
enum class Outcome { Done, Failed, HttpError, TimedOut, WriteRefused, Unresolved, Aborted };

std::int32_t resultOf(Outcome outcome) {
    switch (outcome) {
        case Outcome::Done:
            return results::kSuccess;
        case Outcome::Failed:
        case Outcome::HttpError:
        case Outcome::WriteRefused:
            return results::kFailed;
        case Outcome::TimedOut:
            return results::kTimedOut;
        case Outcome::Unresolved:
            return results::kUnresolved;
        case Outcome::Aborted:
            return results::kAborted;
    }
    return results::kFailed;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The port an http(s) URL names, or its scheme's default; "" for another
// URL. Only for log lines: the text after the host's colon, as written.
std::string portOf(std::string_view url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos)
        return {};
    const std::string_view name = url.substr(0, scheme);
    std::string_view authority = url.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    // After the closing bracket of an IPv6 address, or after the host.
    const std::size_t hostEnd = authority.rfind(']');
    const std::size_t colon = authority.find(':', hostEnd == std::string_view::npos ? 0 : hostEnd);
    if (colon != std::string_view::npos && colon + 1 < authority.size())
        return std::string(authority.substr(colon + 1));
    if (util::toLower(name) == "https")
        return "443";
    if (util::toLower(name) == "http")
        return "80";
    return {};
}

}  // namespace

bool initialize() {
    return CurlWrap::initialize();
}

std::chrono::milliseconds RetryBackoff::wait(int retry, double unit) const {
    if (first.count() <= 0)
        return std::chrono::milliseconds(0);
    // Doubled until the cap, which it never passes on the way (no overflow).
    const std::int64_t cap = std::max<std::int64_t>(max.count(), 0);
    std::int64_t ceiling = first.count();
    for (int i = 1; i < retry && ceiling < cap; ++i)
        ceiling = ceiling > cap / 2 ? cap : ceiling * 2;
    ceiling = std::min(ceiling, cap);
    const double share = 0.5 + 0.5 * std::clamp(unit, 0.0, 1.0);
    return std::chrono::milliseconds(
        static_cast<std::int64_t>(share * static_cast<double>(ceiling)));
}

// ---------------------------------------------------------------------------
// NetQueue

NetQueue::NetQueue() : NetQueue(kDefaultUserAgent) {}

NetQueue::NetQueue(const std::string& userAgent) : NetQueue(userAgent, NetQueueSettings()) {}

NetQueue::NetQueue(const std::string& userAgent, NetQueueSettings settings)
    : d_(std::make_unique<NetQueuePrivate>(userAgent, std::move(settings))) {
    LOGGING_INFO << "NetQueue: Setting up.";
}

NetQueue::~NetQueue() = default;

void NetQueue::queue_action(std::shared_ptr<NetRequest> request) {
    auto* internal = new NetRequestInternal();
    internal->request = std::move(request);
    d_->queue_add(internal);
}

void NetQueue::shutdown() {
    d_->shutdown();
}

// ---------------------------------------------------------------------------
// NetQueuePrivate: life cycle

NetQueuePrivate::NetQueuePrivate(std::string userAgent, NetQueueSettings settings)
    : userAgent_(std::move(userAgent)), settings_(std::move(settings)) {
    inFlight_.reserve(5);
}

NetQueuePrivate::~NetQueuePrivate() {
    bool running;
    {
        util::MutexLock lock(mutex_);
        running = state_ == kRunning;
    }
    if (running)
        shutdown();
    if (thread_.joinable())
        thread_.join();
}

bool NetQueuePrivate::checkNetwork() {
    std::optional<bool> up = networkCache_.get_or_load_and_set(
        []() -> std::optional<bool> { return ostrum::platform::hasNetworkAccess(); });
    return up.value_or(false);
}

void NetQueuePrivate::queue_add(NetRequestInternal* internal) {
    util::MutexLock lock(mutex_);
    if (state_ == kNotStarted && !thread_.joinable()) {
        try {
            thread_ = std::thread(&NetQueuePrivate::thread_fn, this);
            while (state_ == kNotStarted)
                cv_.wait(mutex_);
        } catch (const std::system_error&) {
            LOGGING_ERROR << "NetQueue: Failed to start worker thread.";
            state_ = kShutDown;
        }
    }
    if (state_ == kRunning) {
        internal->queue = this;
        pending_.push_front(internal);
        cv_.notifyAll();
        // The worker may sit in its socket wait: it starts the request now,
        // not when the wait runs out. One wake-up per wait is enough.
        if (polling_) {
            CurlWrap::multi_wakeup(multi_);
            polling_ = false;
        }
        return;
    }
    lock.unlock();

    // Shut down: the request ends here, on the caller's thread.
    NetRequest& request = *internal->request;
    request.result = results::kAborted;
    if (std::shared_ptr<NetHandler> handler = request.handler)
        callFinish(request, *handler);
    complete(internal);
}

void NetQueuePrivate::shutdown() {
    LOGGING_INFO << "NetQueue: Initiating shutdown.";
    util::MutexLock lock(mutex_);
    // A first request is starting the worker: wait for it, then shut it down
    // like any running worker. Marking the queue shut down right away would
    // let the starting worker mark it running again, and requests queued
    // after this call returned would still run.
    while (state_ == kNotStarted && thread_.joinable())
        cv_.wait(mutex_);
    if (joining_) {
        // Another thread is shutting the queue down: wait for it to finish.
        while (joining_)
            cv_.wait(mutex_);
        return;
    }
    if (state_ == kRunning && thread_.joinable()) {
        joining_ = true;
        cancelRequested_ = true;
        shutdownRequested_ = 1;
        cv_.notifyAll();
        if (polling_) {
            CurlWrap::multi_wakeup(multi_);
            polling_ = false;
        }
        LOGGING_INFO << "NetQueue: Waiting for worker thread to finish...";
        lock.unlock();
        thread_.join();
        LOGGING_INFO << "NetQueue: Done.";
        lock.lock();
        joining_ = false;
        cv_.notifyAll();
    }
    state_ = kShutDown;
}

void NetQueuePrivate::complete(NetRequestInternal* internal) {
    std::shared_ptr<NetRequest> request = std::move(internal->request);
    delete internal;
    try {
        request->completion.set_value();
    } catch (const std::future_error&) {
        // Only a request queued twice gets here; the first completion stands.
        LOGGING_ERROR << "NetQueue: Request completed twice: " << describe(*request);
    }
}

// ---------------------------------------------------------------------------
// Worker thread

void NetQueuePrivate::thread_fn() {
    utils::set_thread_name("NetQueue::thread_fn");
    workerStarted();
    bool stop = false;
    while (!stop) {
        // Nothing may leave the worker. Callbacks, finish and the completion
        // of a transfer catch their own exceptions; anything else that throws
        // (an allocation) ends this pass only.
        try {
            stop = workerPass();
        } catch (...) {
            char what[256];
            currentExceptionText(what, sizeof what);
            try {
                LOGGING_ERROR << "NetQueue: Worker pass failed: " << util::escapeForLog(what);
            } catch (...) {
            }
            std::this_thread::sleep_for(kPauseAfterFault);
        }
    }
    workerEnded();
}

void NetQueuePrivate::workerStarted() {
    bool made;
    {
        util::MutexLock lock(mutex_);
        multi_ = CurlWrap::multi_init();
        made = multi_ != nullptr;
        if (state_ == kNotStarted)
            state_ = kRunning;
        cv_.notifyAll();
    }
    SENTRY_BREADCRUMB(Info, Network) << "NetQueue: worker thread started.";
    if (!made)
        LOGGING_ERROR << "NetQueue: Failed to create the transfer library's multi handle.";
}

bool NetQueuePrivate::workerPass() {
    startNext(checkNetwork());
    int running = 0;
    while (CurlWrap::multi_perform(multi_, &running) == CURLM_CALL_MULTI_PERFORM) {
    }
    // Transfers that ended in earlier passes: their handlers have had this
    // pass's transfer work to get their own done.
    settleEnded();
    waitForSockets(running);
    int left = 0;
    while (CURLMsg* message = CurlWrap::multi_info_read(multi_, &left))
        handle_curl_msg(message);
    return waitForWork();
}

void NetQueuePrivate::startNext(bool online) {
    util::MutexLock lock(mutex_);
    if (cancelRequested_) {
        cancelInFlight();
        cancelRequested_ = false;
    }
    releaseDueRetries();
    if (inFlight_.size() < maxTransfers_ && !pending_.empty()) {
        NetRequestInternal* next = pending_.back();
        pending_.pop_back();
        const bool started = online ? startTransfer(next) : deferForLackOfNetwork(next);
        if (started)
            inFlight_.push_back(next);
    }
    for (NetRequestInternal* internal : deferred_)
        pending_.push_back(internal);
    deferred_.clear();
}

void NetQueuePrivate::waitForSockets(int running) {
    int waitMs;
    {
        // No waiting while there is work to do at once: a transfer that
        // multi_perform finished (its message is read next), a request
        // waiting for a free slot, a cancellation, or a shutdown with nothing
        // left to run. Otherwise queue_add and shutdown wake the poll;
        // deciding under the lock loses no wake-up.
        util::MutexLock lock(mutex_);
        const bool finished = static_cast<std::size_t>(running) < inFlight_.size();
        const bool moreToStart = !pending_.empty() && inFlight_.size() < maxTransfers_;
        const bool leaving = shutdownRequested_ != 0 && inFlight_.empty();
        waitMs =
            finished || moreToStart || leaving || cancelRequested_ ? 0 : settings_.socketWaitMs;
        // Woken in time for the earliest retry.
        if (const auto due = nextRetryDue()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                *due - std::chrono::steady_clock::now());
            waitMs = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, waitMs));
        }
        // Handlers finishing work of their own are asked again soon.
        if (!ended_.empty())
            waitMs = std::min(waitMs, kEndedPollMs);
        polling_ = waitMs != 0;
    }
    // Without a wait the poll would only repeat what multi_perform learns by
    // itself on the next pass.
    if (waitMs != 0) {
        CurlWrap::multi_poll(multi_, nullptr, 0, waitMs, nullptr);
        util::MutexLock lock(mutex_);
        polling_ = false;
    }
}

bool NetQueuePrivate::waitForWork() {
    util::MutexLock lock(mutex_);
    if (!inFlight_.empty() || !pending_.empty() || !ended_.empty())
        return false;
    if (shutdownRequested_ != 0) {
        // No retry keeps a shutdown waiting.
        cancelInFlight();
        shutdownRequested_ = 0;
        // Shut down from here on: a request queued from now on ends at once
        // instead of waiting for a worker that is leaving.
        state_ = kShutDown;
        return true;
    }
    auto until = std::chrono::steady_clock::now() + kIdleRearm;
    if (const auto due = nextRetryDue())
        until = std::min(until, *due);
    while (pending_.empty() && shutdownRequested_ == 0 && cv_.waitUntil(mutex_, until)) {
    }
    return false;
}

void NetQueuePrivate::workerEnded() {
    util::MutexLock lock(mutex_);
    LOGGING_INFO << "NetQueue: Worker thread shutting down.";
    freeIdleHandles();
    if (multi_ != nullptr)
        CurlWrap::multi_cleanup(multi_);
    multi_ = nullptr;
}

bool NetQueuePrivate::startTransfer(NetRequestInternal* internal) {
    NetRequest& request = *internal->request;
    if (request.deadline && std::chrono::steady_clock::now() >= *request.deadline) {
        // It waited for a free slot past its time limit.
        SENTRY_BREADCRUMB(Info, Network) << "NetQueue: Action timed out: " << describe(request);
        request.result = results::kTimedOut;
        request.error = kDeadlinePassed;
        if (settle(internal))
            scheduleRetry(internal);
        else
            complete(internal);
        return false;
    }
    SENTRY_BREADCRUMB(Info, Network) << "NetQueue: Starting net action " << describe(request);
    resetCounters(internal);
    releaseTransfer(internal);

    const char* failure = nullptr;
    try {
        failure = curl_init(internal);
    } catch (...) {
        failure = kNoHandle;
    }
    if (failure == nullptr && CurlWrap::multi_add_handle(multi_, internal->easy) != CURLM_OK)
        failure = "Failed to start the transfer";
    if (failure == nullptr)
        return true;

    // The request never reached the transfer library: it ends as failed
    // (unless its handler decides otherwise), so that its caller wakes up.
    LOGGING_ERROR << "NetQueue: " << failure << ": " << describe(request);
    releaseTransfer(internal);
    request.result = results::kFailed;
    request.error = failure;
    if (settle(internal))
        scheduleRetry(internal);
    else
        complete(internal);
    return false;
}

bool NetQueuePrivate::deferForLackOfNetwork(NetRequestInternal* internal) {
    NetRequest& request = *internal->request;
    SENTRY_BREADCRUMB(Info, Network)
        << "NetQueue: No connection available for " << describe(request);
    request.result = results::kNoNetwork;
    request.error = kNoNetworkError;
    std::int32_t answer = answers::kAccept;
    if (std::shared_ptr<NetHandler> handler = request.handler) {
        const std::optional<std::int32_t> given = callFinish(request, *handler);
        if (!given)
            request.result = results::kFailed;
        answer = given.value_or(answers::kFail);
    }
    if (answer == answers::kRetry) {
        resetForRetry(request);
        deferred_.push_back(internal);
    } else {
        complete(internal);
    }
    return false;
}

void NetQueuePrivate::cancelInFlight() {
    for (NetRequestInternal* internal : inFlight_) {
        releaseTransfer(internal);
        NetRequest& request = *internal->request;
        request.result = results::kAborted;
        if (std::shared_ptr<NetHandler> handler = request.handler)
            callFinish(request, *handler);
        complete(internal);
    }
    inFlight_.clear();
    // Their handlers have answered for their last attempt already.
    for (NetRequestInternal* internal : waiting_)
        endWith(internal, results::kAborted, kRetryCancelled);
    waiting_.clear();
}

void NetQueuePrivate::scheduleRetry(NetRequestInternal* internal) {
    NetRequest& request = *internal->request;
    if (shutdownRequested_ != 0) {
        endWith(internal, results::kAborted, kRetryCancelled);
        return;
    }
    ++internal->retries;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const std::chrono::milliseconds wait =
        settings_.retryBackoff.wait(internal->retries, unit(jitter_));
    internal->due = std::chrono::steady_clock::now() + wait;
    if (request.deadline && internal->due >= *request.deadline) {
        SENTRY_BREADCRUMB(Info, Network)
            << "NetQueue: No time left to retry: " << describe(request);
        endWith(internal, results::kTimedOut, kNoTimeToRetry);
        return;
    }
    SENTRY_BREADCRUMB(Info, Network) << "NetQueue: Retry " << internal->retries << " in "
                                     << wait.count() << " ms: " << describe(request);
    if (wait.count() <= 0)
        pending_.push_front(internal);
    else
        waiting_.push_back(internal);
}

void NetQueuePrivate::releaseDueRetries() {
    if (waiting_.empty())
        return;
    const auto now = std::chrono::steady_clock::now();
    const auto due = std::stable_partition(waiting_.begin(), waiting_.end(),
                                           [now](NetRequestInternal* i) { return i->due > now; });
    std::stable_sort(due, waiting_.end(),
                     [](NetRequestInternal* a, NetRequestInternal* b) { return a->due < b->due; });
    // At the front, earliest first: each runs after everything already
    // waiting, and the earliest of them first.
    for (auto it = due; it != waiting_.end(); ++it)
        pending_.push_front(*it);
    waiting_.erase(due, waiting_.end());
}

std::optional<std::chrono::steady_clock::time_point> NetQueuePrivate::nextRetryDue() const {
    if (waiting_.empty())
        return std::nullopt;
    const auto earliest = std::min_element(
        waiting_.begin(), waiting_.end(),
        [](NetRequestInternal* a, NetRequestInternal* b) { return a->due < b->due; });
    return (*earliest)->due;
}

void NetQueuePrivate::endWith(NetRequestInternal* internal, std::int32_t result,
                              const char* error) {
    NetRequest& request = *internal->request;
    request.result = result;
    request.error = error;
    complete(internal);
}

void NetQueuePrivate::releaseTransfer(NetRequestInternal* internal, bool reusable) {
    if (internal->easy != nullptr) {
        if (multi_ != nullptr)
            CurlWrap::multi_remove_handle(multi_, internal->easy);
        recycleHandle(internal->easy, reusable);
        internal->easy = nullptr;
    }
    if (internal->headerList != nullptr) {
        CurlWrap::slist_free_all(internal->headerList);
        internal->headerList = nullptr;
    }
}

void NetQueuePrivate::recycleHandle(CURL* easy, bool reusable) {
    // A reset keeps the cookies of a handle (those set for its request and
    // those its servers sent), which belong to that request alone: only a
    // handle that knows none is kept. (Clearing them with "ALL" leaked
    // memory with every reset in this libcurl.)
    if (reusable) {
        curl_slist* cookies = nullptr;
        reusable = CurlWrap::easy_getinfo(easy, CURLINFO_COOKIELIST, &cookies) == CURLE_OK &&
                   cookies == nullptr;
        if (cookies != nullptr)
            CurlWrap::slist_free_all(cookies);
    }
    // Reset now, not when it is taken again: an idle handle must not point
    // at the request that has just been freed (its error buffer, its
    // callbacks' data).
    if (reusable && idleHandles_.size() < maxTransfers_) {
        try {
            // This libcurl's reset drops the list of cookie files without
            // freeing it; emptied first, nothing is lost.
            CurlWrap::easy_setopt(easy, CURLOPT_COOKIEFILE, static_cast<void*>(nullptr));
            CurlWrap::easy_reset(easy);
            idleHandles_.push_back(easy);
            return;
        } catch (...) {
            // No room in the pool after all: the handle goes.
        }
    }
    CurlWrap::easy_cleanup(easy);
}

void NetQueuePrivate::freeIdleHandles() {
    for (CURL* easy : idleHandles_)
        CurlWrap::easy_cleanup(easy);
    idleHandles_.clear();
}

// ---------------------------------------------------------------------------
// Callbacks (worker thread, inside multi_perform)

// Each callback catches everything: an exception must not unwind through
// libcurl. It is noted on the transfer, which stops; the completion names it.

size_t NetQueuePrivate::bodyIn(char* data, size_t size, size_t count, void* user) {
    NetRequestInternal* internal = internalOf(user);
    const size_t bytes = size * count;
    NetRequest& request = *internal->request;
    try {
        if (request.handler && request.handler->write(&request, data, bytes))
            return 0;
    } catch (...) {
        noteThrown(internal, "write");
        return 0;
    }
    return bytes;
}

size_t NetQueuePrivate::bodyOut(char* buffer, size_t size, size_t count, void* user) {
    NetRequestInternal* internal = internalOf(user);
    const std::string& body = internal->request->body;
    const auto position = static_cast<size_t>(internal->uploadPosition);
    if (position >= body.size())
        return 0;
    const size_t bytes = std::min(size * count, body.size() - position);
    std::memcpy(buffer, body.data() + position, bytes);
    internal->uploadPosition += static_cast<std::int64_t>(bytes);
    return bytes;
}

int NetQueuePrivate::seek(void* user, curl_off_t offset, int origin) {
    try {
        return seekTo(internalOf(user), offset, origin);
    } catch (...) {
        noteThrown(internalOf(user), "seek");
        return CURL_SEEKFUNC_FAIL;
    }
}

int NetQueuePrivate::seekTo(NetRequestInternal* internal, curl_off_t offset, int origin) {
    const auto size = static_cast<curl_off_t>(internal->request->body.size());
    curl_off_t target;
    switch (origin) {
        case SEEK_SET:
            target = offset;
            break;
        case SEEK_CUR:
            target = internal->uploadPosition + offset;
            break;
        case SEEK_END:
            target = size + offset;
            break;
        default:
            LOGGING_ERROR << "NetQueue: CURL seek callback got invalid origin value: " << origin;
            SENTRY_MESSAGE(Error) << "NetQueue: CURL seek callback got invalid origin value.";
            return CURL_SEEKFUNC_FAIL;
    }
    if (target < 0 || target > size) {
        LOGGING_ERROR << "NetQueue: CURL seek callback out of bounds: " << target
                      << " size: " << size;
        SENTRY_MESSAGE(Error) << "NetQueue: CURL seek callback out of bounds.";
        return CURL_SEEKFUNC_FAIL;
    }
    internal->uploadPosition = target;
    return CURL_SEEKFUNC_OK;
}

int NetQueuePrivate::progress(void* user, curl_off_t downloadTotal, curl_off_t downloadNow,
                              curl_off_t uploadTotal, curl_off_t uploadNow) {
    NetRequest& request = *internalOf(user)->request;
    if (request.abort.load() != 0)
        return 1;
    try {
        if (request.handler)
            request.handler->progress(&request, downloadNow + uploadNow,
                                      downloadTotal + uploadTotal);
    } catch (...) {
        noteThrown(internalOf(user), "progress");
        return 1;
    }
    return 0;
}

size_t NetQueuePrivate::header(char* line, size_t size, size_t count, void* user) {
    const size_t bytes = size * count;
    std::string_view text(line, bytes);
    // A status line: "HTTP/1.1 206 Partial Content". Its status stands in
    // responseCode from here on, so that a handler knows what its body is
    // (a range or the whole file, content or an error page) as it arrives.
    if (text.starts_with("HTTP/")) {
        const size_t space = text.find(' ');
        int status = 0;
        if (space != std::string_view::npos && text.size() >= space + 4 &&
            std::from_chars(text.data() + space + 1, text.data() + space + 4, status).ec ==
                std::errc() &&
            status >= 100 && status <= 999)
            internalOf(user)->request->responseCode = status;
        return bytes;
    }
    const size_t colon = text.find(": ");
    if (colon == std::string_view::npos)
        return bytes;
    std::string_view value = text.substr(colon + 2);
    // The line end: "\r\n", or a bare "\n" from a sloppy server.
    if (!value.empty() && value.back() == '\n')
        value.remove_suffix(1);
    if (!value.empty() && value.back() == '\r')
        value.remove_suffix(1);
    try {
        internalOf(user)->request->responseHeaders[std::string(text.substr(0, colon))] =
            std::string(value);
    } catch (...) {
        noteThrown(internalOf(user), "header");
        return 0;
    }
    return bytes;
}

// ---------------------------------------------------------------------------
// Completion

void NetQueuePrivate::handle_curl_msg(CURLMsg* message) {
    if (message->msg != CURLMSG_DONE) {
        LOGGING_ERROR << "NetQueue: Unrecognized CURL message: " << static_cast<int>(message->msg);
        SENTRY_MESSAGE(Error) << "Unrecognized CURL message";
        return;
    }
    CURL* easy = message->easy_handle;
    if (easy == nullptr) {
        LOGGING_ERROR << "NetQueue: CURL message handler called with no handle: "
                      << static_cast<int>(message->msg);
        SENTRY_MESSAGE(Error) << "CURL message handler called with no handle";
        return;
    }
    char* privateData = nullptr;
    CurlWrap::easy_getinfo(easy, CURLINFO_PRIVATE, &privateData);
    NetRequestInternal* internal = internalOf(privateData);
    if (internal == nullptr) {
        // Not one of ours: nothing to complete, but it must not stay in the
        // multi handle.
        CurlWrap::multi_remove_handle(multi_, easy);
        CurlWrap::easy_cleanup(easy);
        return;
    }
    // The caller may drop its references once completion is set.
    const std::shared_ptr<NetRequest> request = internal->request;
    const std::shared_ptr<NetHandler> handler = request->handler;

    try {
        recordOutcome(internal, easy, message->data.result);
    } catch (...) {
        // Only a failed allocation gets here; the transfer counts as failed.
        request->result = results::kFailed;
    }

    {
        util::MutexLock lock(mutex_);
        inFlight_.erase(std::remove(inFlight_.begin(), inFlight_.end(), internal), inFlight_.end());
    }
    // The handle goes back to the pool now: the transfer is over, and its
    // slot is free for the next one.
    releaseTransfer(internal, true);
    try {
        ended_.push_back(internal);
    } catch (...) {
        settleNow(internal);
    }
}

void NetQueuePrivate::settleEnded() {
    bool idle;
    {
        util::MutexLock lock(mutex_);
        idle = inFlight_.empty() && pending_.empty();
    }
    std::size_t waiting = 0;
    for (NetRequestInternal* internal : ended_) {
        // With nothing else to do, waiting inside finish costs nothing; it
        // also ends the wait for a handler that never gets ready.
        if (idle || handlerReady(internal))
            settleNow(internal);
        else
            ended_[waiting++] = internal;
    }
    ended_.resize(waiting);
    // Bounded: beyond this many, the oldest are settled anyway (their finish
    // then waits), so that handlers slower than the transfers hold the
    // worker back instead of piling up.
    if (ended_.size() > maxTransfers_) {
        const std::size_t excess = ended_.size() - maxTransfers_;
        for (std::size_t i = 0; i < excess; ++i)
            settleNow(ended_[i]);
        ended_.erase(ended_.begin(), ended_.begin() + static_cast<std::ptrdiff_t>(excess));
    }
}

bool NetQueuePrivate::handlerReady(NetRequestInternal* internal) {
    NetRequest& request = *internal->request;
    if (!request.handler)
        return true;
    try {
        return request.handler->readyToFinish(&request);
    } catch (...) {
        // finish decides; its own exception, if any, is handled there.
        return true;
    }
}

void NetQueuePrivate::settleNow(NetRequestInternal* internal) {
    const std::shared_ptr<NetRequest> request = internal->request;
    try {
        if (settle(internal)) {
            util::MutexLock lock(mutex_);
            resetCounters(internal);
            scheduleRetry(internal);
            return;
        }
    } catch (...) {
        // A log line or the retry's place in the queue could not be had:
        // the request ends here, as failed.
        request->result = results::kFailed;
    }
    complete(internal);
}

void NetQueuePrivate::recordOutcome(NetRequestInternal* internal, CURL* easy, CURLcode code) {
    NetRequest* request = internal->request.get();
    const std::string description = describe(*request);

    std::string errorText;
    long osError = 0;
    if (code != CURLE_OK) {
        errorText = internal->errorBuffer[0] != '\0' ? internal->errorBuffer
                                                     : CurlWrap::easy_strerror(code);
        // This libcurl's text of a failed connection hides why it failed
        // ("Couldn't connect to server"); the system's error says it.
        if (code == CURLE_COULDNT_CONNECT &&
            CurlWrap::easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError) == CURLE_OK && osError != 0)
            errorText += " (" + std::generic_category().message(static_cast<int>(osError)) + ")";
    }

    char* ip = nullptr;
    CurlWrap::easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
    if (ip != nullptr && *ip != '\0') {
        SENTRY_BREADCRUMB(Info, Network)
            << "NetQueue: Primary ip: " << ip << ", Host: " << util::escapeForLog(request->host);
        request->primaryIp = ip;
    } else {
        LOGGING_ERROR << "NetQueue: "
                      << (code == CURLE_COULDNT_CONNECT && osError == ECONNREFUSED
                              ? "Connection refused by "
                              : "No connection to ")
                      << util::escapeForLog(request->host) << " port "
                      << util::escapeForLog(portOf(request->url)) << ": "
                      << util::escapeForLog(errorText) << " (libcurl error "
                      << static_cast<int>(code) << ")";
    }

    long status = 0;
    CurlWrap::easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);

    Outcome outcome;
    if (internal->thrownIn != nullptr) {
        // Whatever libcurl made of the stop, the handler's exception is the
        // cause.
        outcome = Outcome::Failed;
        errorText = std::string("Handler threw in ") + internal->thrownIn + ": " + internal->thrown;
        LOGGING_ERROR << "NetQueue: " << util::escapeForLog(errorText) << ": " << description;
    } else if (code == CURLE_OK) {
        outcome = Outcome::Done;
    } else if (code == CURLE_COULDNT_RESOLVE_HOST) {
        outcome = Outcome::Unresolved;
        SENTRY_BREADCRUMB(Info, Network)
            << "NetQueue: Failed to contact DNS servers: " << description;
    } else if (code == CURLE_OPERATION_TIMEDOUT ||
               (code == CURLE_COULDNT_CONNECT && contains(errorText, "Connection timed out"))) {
        outcome = Outcome::TimedOut;
        SENTRY_BREADCRUMB(Info, Network) << "NetQueue: Action timed out: " << description;
    } else if (contains(errorText, "Could not contact DNS servers")) {
        outcome = Outcome::Unresolved;
        SENTRY_BREADCRUMB(Info, Network)
            << "NetQueue: Failed to contact DNS servers: " << description;
    } else if (code == CURLE_WRITE_ERROR) {
        outcome = Outcome::WriteRefused;
        SENTRY_BREADCRUMB(Info, Network)
            << "NetQueue: Action failed in handler write: " << description;
    } else if (code == CURLE_ABORTED_BY_CALLBACK) {
        outcome = Outcome::Aborted;
        SENTRY_BREADCRUMB(Info, Network) << "NetQueue: Action aborted: " << description;
    } else {
        outcome = Outcome::Failed;
        SENTRY_BREADCRUMB(Info, Network)
            << "NetQueue: Action failed with result \"" << util::escapeForLog(errorText) << "\" ("
            << static_cast<int>(code) << ") : " << description;
    }
    if (outcome == Outcome::Done && status >= 400)
        outcome = Outcome::HttpError;

    request->responseCode = static_cast<std::int32_t>(status);
    request->result = resultOf(outcome);
    request->error = errorText;
    SENTRY_BREADCRUMB(Info, Network) << "NetQueue: Action finished: " << description;
}

bool NetQueuePrivate::settle(NetRequestInternal* internal) {
    NetRequest& request = *internal->request;
    const std::shared_ptr<NetHandler> handler = request.handler;
    if (!handler)
        return false;
    const std::optional<std::int32_t> answer = callFinish(request, *handler);
    if (!answer) {
        // A throwing finish neither accepts nor asks for another attempt.
        request.result = results::kFailed;
        return false;
    }
    switch (*answer) {
        case answers::kAccept:
            SENTRY_BREADCRUMB(Info, Network) << "NetQueue: Action finalized: " << describe(request);
            request.result = results::kSuccess;
            return false;
        case answers::kFail:
            SENTRY_BREADCRUMB(Info, Network)
                << "NetQueue: Action failed in finalization: " << describe(request);
            // A success becomes a failure; a failure keeps its own code
            // (timed out, unresolved, aborted), which says more.
            if (request.result == results::kSuccess)
                request.result = results::kFailed;
            return false;
        case answers::kRetry:
            SENTRY_BREADCRUMB(Info, Network)
                << "NetQueue: Action should retry: " << describe(request);
            resetForRetry(request);
            return true;
        default:
            return false;
    }
}

std::optional<std::int32_t> NetQueuePrivate::callFinish(NetRequest& request, NetHandler& handler) {
    try {
        return handler.finish(&request);
    } catch (...) {
        char what[256];
        currentExceptionText(what, sizeof what);
        try {
            request.error = std::string("Handler threw in finish: ") + what;
            LOGGING_ERROR << "NetQueue: Handler threw in finish: " << util::escapeForLog(what)
                          << ": " << describe(request);
        } catch (...) {
        }
        return std::nullopt;
    }
}

}  // namespace ostrum::net
