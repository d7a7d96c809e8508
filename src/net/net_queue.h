// ostrum::net::NetQueue: HTTP(S) requests run in the background by one worker
// thread over libcurl's multi interface.
//
// A caller queues a NetRequest (net_request.h) and waits on its `completion`;
// the queue sets the transfer options, feeds the handler, classifies the
// outcome into `result`, runs the request again when the handler's finish
// asks for it (after a wait, RetryBackoff, during which the worker goes on
// with the other transfers), and holds requests back while the machine has no
// network connection. At most six transfers run at once and requests start in
// the order they were queued (a retry, once its wait is over, goes behind
// every request waiting then).
//
//   ostrum::net::initialize();                // once per process, first
//   ostrum::net::NetQueue queue(utils::getUserAgent());
//   queue.queue_action(request);
//   request->completion.get_future().wait();
//
// Threads: queue_action and shutdown may be called from any thread, but not
// from a handler's finish. Every handler callback runs on the worker thread,
// which the first queued request starts. Destroying the queue shuts it down.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "net/net_request.h"

namespace ostrum::net {

class NetQueuePrivate;

// Initialises libcurl once per process (CurlWrap::initialize); false when that
// fails. Call it before the first request is queued: until then every
// transfer fails with `result` 2.
bool initialize();

// How long a request waits before it runs again when its handler asks for
// another attempt: a bounded exponential back-off with jitter. The n-th retry
// (n = 1, 2, ...) waits a random time between half and all of
// min(max, first * 2^(n-1)). With the defaults: 250-500 ms, 0.5-1 s, 1-2 s,
// then 2-4 s for every further one.
//
// Why these: what a retry can mend (a server restarting, a failover, a
// dropped connection, a corrupted answer from one cache) usually passes
// within a second or two. A first wait of at most half a second costs the
// player nothing he would notice; doubling gives a struggling server room;
// the cap keeps every wait under four seconds, so the three retries of a
// manifest or download take 1.75 to 3.5 s together, and a failure reaches
// the player within seconds. The random half spreads the retries of the many
// clients that failed at the same moment (a hiccup of the content network),
// and the fixed half keeps each wait longer than the one before it.
struct RetryBackoff {
    std::chrono::milliseconds first{500};
    std::chrono::milliseconds max{4000};

    // The wait before retry `retry` (1 for the first); `unit`, in [0, 1),
    // picks it within its range. Never negative; 0 when `first` is 0.
    std::chrono::milliseconds wait(int retry, double unit) const;
};

// Transfer settings of one queue. The defaults are those of production.
struct NetQueueSettings {
    // A transfer that moves fewer than lowSpeedLimit bytes per second for
    // lowSpeedTime seconds times out (`result` 3).
    long lowSpeedLimit = 30;
    long lowSpeedTime = 60;
    // A PEM file of certificate authorities that libcurl trusts in place of
    // its default bundle (tests trust their own authority this way); empty:
    // the system's store. Certificate verification is never turned off.
    std::string caBundle;
    // How long the worker waits for socket activity while transfers run, in
    // milliseconds. Queueing a request or shutting down cuts the wait short.
    int socketWaitMs = 1000;
    // The waits between the attempts of a request.
    RetryBackoff retryBackoff;
};

class NetQueue {
  public:
    // The user agent "VelmoraLauncher/1.0".
    NetQueue();
    explicit NetQueue(const std::string& userAgent);
    NetQueue(const std::string& userAgent, NetQueueSettings settings);
    // Shuts the queue down when it is running (see shutdown).
    ~NetQueue();
    NetQueue(const NetQueue&) = delete;
    NetQueue& operator=(const NetQueue&) = delete;

    // Hands the request to the worker; starts the worker with the first
    // request. After shutdown the request completes at once with `result` 6
    // (its handler's finish is still called, on the calling thread).
    void queue_action(std::shared_ptr<NetRequest> request);

    // Ends every running transfer with `result` 6, lets the worker run the
    // requests still waiting, and returns once the worker has ended. Requests
    // queued afterwards complete at once with `result` 6.
    void shutdown();

  private:
    std::unique_ptr<NetQueuePrivate> d_;
};

}  // namespace ostrum::net
