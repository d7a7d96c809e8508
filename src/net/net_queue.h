// ostrum::net::NetQueue: HTTP(S) requests run in the background by one worker
// thread over libcurl's multi interface.
//
// A caller queues a NetRequest (net_request.h) and waits on its `completion`;
// the queue sets the transfer options, feeds the handler, classifies the
// outcome into `result`, runs the request again when the handler's finish
// asks for it, and holds requests back while the machine has no network
// connection. At most six transfers run at once and requests start in the
// order they were queued (a retry goes behind every request already waiting).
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

#include <memory>
#include <string>

#include "net/net_request.h"

namespace ostrum::net {

class NetQueuePrivate;

// Initialises libcurl once per process (CurlWrap::initialize); false when that
// fails. Call it before the first request is queued: until then every
// transfer fails with `result` 2.
bool initialize();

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
