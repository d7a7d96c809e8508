// The inside of NetQueue: the worker thread, the pending queue and the libcurl
// callbacks. Only net_queue.cpp and the queue's own tests include this.
//
// Threads and locks: one worker thread runs libcurl and every handler
// callback. mutex_ guards the pending queue, the in-flight list, the state,
// the shutdown, cancel, joining and polling flags and the deferred list (each
// marked VELMORA_GUARDED_BY, which clang's -Wthread-safety checks), and the
// multi handle pointer: only the worker sets it, under the lock, so the worker
// reads it without the lock and every other thread with it. It is held while one pending
// request is taken and started or deferred (so the transfer set-up and a
// deferred request's finish run under it), while a finished request leaves
// the in-flight list, while a retry is queued again, and while shutdown's
// cancellation runs (finish included). The finish of a completed transfer
// runs without it. The network-check cache has its own lock.
//
// Waiting: while transfers run, the worker waits in curl_multi_poll (at most
// NetQueueSettings::socketWaitMs, one second by default); while it has nothing at all to do, on the
// condition variable (re-armed every 30 seconds). queue_add and shutdown wake it from either, so a
// new request starts at once. A pass with work to do at once (a finished transfer, a request
// waiting for a free slot) does not wait. A retry waits for its time in a list of its own, never
// in a sleep of the worker: each wait of the worker ends when the earliest retry is due, and the
// pass that finds it due queues it.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/net_queue.h"
#include "net/net_request.h"
#include "util/cached_variable.h"
#include "util/mutex.h"

namespace ostrum::net {

class NetQueuePrivate;

// One queued request: what libcurl's callbacks reach through their user
// pointer. Owned by the queue from queue_add until the request completes.
struct NetRequestInternal {
    std::shared_ptr<NetRequest> request;
    NetQueuePrivate* queue = nullptr;
    // How much of `body` the upload has consumed.
    std::int64_t uploadPosition = 0;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    // The callback that threw during this attempt (a static name such as
    // "write"), null when none did, and what the exception said. A fixed
    // buffer: the exception may be an allocation failure.
    const char* thrownIn = nullptr;
    char thrown[256] = {};
    // Retries scheduled so far (the back-off's exponent), and when the one
    // being waited for is due.
    std::int32_t retries = 0;
    std::chrono::steady_clock::time_point due{};
};

class NetQueuePrivate {
  public:
    NetQueuePrivate(std::string userAgent, NetQueueSettings settings);
    // Shuts down first when the worker runs.
    virtual ~NetQueuePrivate();
    NetQueuePrivate(const NetQueuePrivate&) = delete;
    NetQueuePrivate& operator=(const NetQueuePrivate&) = delete;

    // Whether the machine has a network connection: the platform's answer,
    // trusted for 30 seconds. Worker thread.
    virtual bool checkNetwork();

    // Takes ownership of `internal` and queues it (or completes it at once
    // with `result` 6 after shutdown). Any thread.
    void queue_add(NetRequestInternal* internal) VELMORA_EXCLUDES(mutex_);
    // See NetQueue::shutdown. Any thread but the worker.
    void shutdown() VELMORA_EXCLUDES(mutex_);

    // libcurl callbacks; `user` is the NetRequestInternal of the transfer.
    // None lets an exception out: it is noted on the transfer (thrownIn),
    // whose callback then reports an error to libcurl.
    // Body in: hands the bytes to the handler's write; 0 (a write error)
    // when write refuses them.
    static size_t bodyIn(char* data, size_t size, size_t count, void* user);
    // Body out: the next bytes of `body` from the upload position.
    static size_t bodyOut(char* buffer, size_t size, size_t count, void* user);
    // Moves the upload position (origin 0 start, 1 current, 2 end of body);
    // CURL_SEEKFUNC_FAIL for another origin or a target outside the body.
    static int seek(void* user, curl_off_t offset, int origin);
    static int seekTo(NetRequestInternal* internal, curl_off_t offset, int origin);
    // 1 (abort) when the request's abort is set; otherwise reports the sums
    // of the download and upload figures to the handler and answers 0.
    static int progress(void* user, curl_off_t downloadTotal, curl_off_t downloadNow,
                        curl_off_t uploadTotal, curl_off_t uploadNow);
    // Stores "name: value" lines in responseHeaders and the status of each
    // status line in responseCode; accepts every line unless storing it
    // fails.
    static size_t header(char* line, size_t size, size_t count, void* user);

  private:
    // The worker: workerStarted, then workerPass until it answers true, then
    // workerEnded.
    void thread_fn();
    // Makes the multi handle and announces the running state.
    void workerStarted() VELMORA_EXCLUDES(mutex_);
    // One pass: starts a pending request, drives the transfers, settles the
    // ended ones and waits for sockets or for work. True when the worker is
    // to leave (shutdown requested, nothing left to run).
    bool workerPass() VELMORA_EXCLUDES(mutex_);
    // Cancels when shutdown asked for it, takes one pending request and
    // starts it (or defers it while offline), and puts the deferred ones
    // back.
    void startNext(bool online) VELMORA_EXCLUDES(mutex_);
    // Waits in multi_poll for socket activity (`running` transfers are
    // running), unless there is work to do at once.
    void waitForSockets(int running) VELMORA_EXCLUDES(mutex_);
    // With nothing running, pending or ended: true when shutdown was
    // requested, otherwise waits until a request or shutdown arrives (at
    // most kIdleRearm). False at once while there is work.
    bool waitForWork() VELMORA_EXCLUDES(mutex_);
    // Frees the idle handles and the multi handle.
    void workerEnded() VELMORA_EXCLUDES(mutex_);
    // Start functions, called with mutex_ held; true when the request is now
    // in flight.
    bool startTransfer(NetRequestInternal* internal) VELMORA_REQUIRES(mutex_);
    bool deferForLackOfNetwork(NetRequestInternal* internal) VELMORA_REQUIRES(mutex_);
    // Creates and configures the easy handle (net_queue_setup.cpp): null on
    // success, otherwise why the request cannot run (the handle may then
    // exist and must be released).
    const char* curl_init(NetRequestInternal* internal);
    // An idle handle when one is kept, else a new one; null when none can be
    // had.
    CURL* takeHandle();
    static constexpr const char* kNoHandle = "Failed to create a transfer handle";
    // Records the outcome of a finished transfer and frees its slot; the
    // handler's finish follows in settleEnded.
    void handle_curl_msg(CURLMsg* message) VELMORA_EXCLUDES(mutex_);
    // Runs the handler's finish of every ended transfer whose handler is
    // ready (readyToFinish), oldest first, and completes or queues again each
    // request; the others wait for a later pass, at most maxTransfers_ of
    // them, and none once no other transfer runs or waits to start. A handler that works on other
    // threads (the download handler's writers) thus catches up while the worker goes on with the
    // other transfers, instead of holding the worker while it waits.
    void settleEnded() VELMORA_EXCLUDES(mutex_);
    void settleNow(NetRequestInternal* internal) VELMORA_EXCLUDES(mutex_);
    // The handler's readyToFinish; true without a handler or when it threw.
    static bool handlerReady(NetRequestInternal* internal);
    // Classifies a finished transfer into the request's `result`,
    // `responseCode`, `error` and `primaryIp`, with its log lines.
    void recordOutcome(NetRequestInternal* internal, CURL* easy, CURLcode code);
    // Ends every in-flight transfer and every retry still waiting for its
    // time with `result` 6.
    void cancelInFlight() VELMORA_REQUIRES(mutex_);
    // Applies the handler's finish after an attempt; true when the request
    // must run again (it has then been reset).
    static bool settle(NetRequestInternal* internal);
    // A request whose handler asked for another attempt: waits for its
    // back-off in waiting_, or ends here (timed out when the wait would pass
    // its deadline, with `result` 6 once shutdown was requested).
    void scheduleRetry(NetRequestInternal* internal) VELMORA_REQUIRES(mutex_);
    // Queues the retries that are due, earliest first.
    void releaseDueRetries() VELMORA_REQUIRES(mutex_);
    // When the earliest waiting retry is due; nothing when none waits.
    std::optional<std::chrono::steady_clock::time_point> nextRetryDue() const
        VELMORA_REQUIRES(mutex_);
    // Ends a request that is in no list, with `result` and `error`.
    static void endWith(NetRequestInternal* internal, std::int32_t result, const char* error);
    // The handler's finish, or nothing when it threw: then the exception is
    // logged and named in `error`, and the caller decides the `result`.
    static std::optional<std::int32_t> callFinish(NetRequest& request, NetHandler& handler);
    // Takes the easy handle out of the multi handle, returns it to the idle
    // pool (`reusable`: after a transfer that ran to its end) or frees it,
    // and frees the header list.
    void releaseTransfer(NetRequestInternal* internal, bool reusable = false);
    // Resets a handle no transfer uses any more and keeps it for the next
    // transfer; frees it instead when it is not `reusable`, knows cookies,
    // or maxTransfers_ handles are idle already.
    void recycleHandle(CURL* easy, bool reusable);
    void freeIdleHandles();
    // Frees `internal` and sets the request's completion.
    static void complete(NetRequestInternal* internal);

    util::Mutex mutex_;
    std::thread thread_;
    // Set by the worker alone, under mutex_ (see the top of this file).
    CURLM* multi_ = nullptr;
    static constexpr std::int32_t kNotStarted = 0;
    static constexpr std::int32_t kRunning = 1;
    static constexpr std::int32_t kShutDown = 2;
    // kNotStarted until the worker has started; kShutDown for good once
    // shutdown has returned or the worker could not start.
    std::int32_t state_ VELMORA_GUARDED_BY(mutex_) = kNotStarted;
    std::int32_t shutdownRequested_ VELMORA_GUARDED_BY(mutex_) = 0;
    // New requests enter at the front; the worker takes from the back.
    std::deque<NetRequestInternal*> pending_ VELMORA_GUARDED_BY(mutex_);
    std::vector<NetRequestInternal*> inFlight_ VELMORA_GUARDED_BY(mutex_);
    // Announces the worker's start and wakes the idle worker.
    util::CondVar cv_;
    const std::size_t maxTransfers_ = 6;
    const std::string userAgent_;
    util::CachedVariable<bool> networkCache_{std::chrono::seconds(30)};

    const NetQueueSettings settings_;
    // Set by shutdown; the worker cancels the in-flight transfers itself,
    // since a multi handle must not be touched by two threads at once.
    bool cancelRequested_ VELMORA_GUARDED_BY(mutex_) = false;
    // A caller of shutdown is joining the worker.
    bool joining_ VELMORA_GUARDED_BY(mutex_) = false;
    // The worker waits in multi_poll and has not been woken yet.
    bool polling_ VELMORA_GUARDED_BY(mutex_) = false;
    // Requests deferred in the current pass, put back at its end.
    std::vector<NetRequestInternal*> deferred_ VELMORA_GUARDED_BY(mutex_);
    // Retries waiting for their time (NetRequestInternal::due), in the order
    // they were scheduled.
    std::vector<NetRequestInternal*> waiting_ VELMORA_GUARDED_BY(mutex_);
    // Picks each retry's wait within its range. Seeded from the clock: the
    // waits need only differ between processes, not be unpredictable.
    std::minstd_rand jitter_ VELMORA_GUARDED_BY(mutex_){static_cast<std::minstd_rand::result_type>(
        std::chrono::steady_clock::now().time_since_epoch().count())};
    // Reset easy handles kept for the next transfers: setting one up again
    // costs far less than making a new one (its buffers stay allocated).
    // Worker thread only; freed when the worker ends.
    std::vector<CURL*> idleHandles_;
    // Transfers that ended and wait for settleEnded. Worker thread only.
    std::vector<NetRequestInternal*> ended_;
};

}  // namespace ostrum::net
