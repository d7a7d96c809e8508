// A bounded window over a long list of requests: at most `window` of them are
// queued or running on the net queue at once. Each request (with its handler)
// is made only when a place is free and let go as soon as it has completed,
// so that what requests and handlers cost does not grow with the list: an
// update of 200,000 files keeps a few dozen of them, not 200,000.
//
//   runWindowed(queue, downloads.size(), 32,
//               [&](std::size_t i) { return makeRequestFor(i); },
//               [&](std::size_t i, ostrum::net::NetRequest& done) { ... });
//
// Requests are made and queued in index order, so the queue still starts
// them in that order; they complete in any order. The window is refilled
// once half of it has completed (or the list has no more), which wakes the
// caller a few times per window rather than once per request. A handler's
// retry (finish answering 2) keeps its place until the request completes.
//
// Threads: runWindowed runs on the caller's thread, and so do `make` and
// `done`. The requests run on the queue's worker. It returns only once every
// request it queued has completed, also when `make` or `done` throws (the
// exception then leaves it).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "net/net_queue.h"
#include "net/net_request.h"

namespace quiver {

// The request for index i, with its handler set, or null to leave i out
// (nothing is queued for it and `done` is not called).
using MakeRequest = std::function<std::shared_ptr<ostrum::net::NetRequest>(std::size_t)>;
// Called once for each request that was queued, after it completed; the
// window drops its references to the request and its handler when this
// returns.
using RequestDone = std::function<void(std::size_t, ostrum::net::NetRequest&)>;

// Runs the requests 0 .. count-1 as described above, at most `window` (at
// least 1) at once.
void runWindowed(ostrum::net::NetQueue& queue, std::size_t count, std::size_t window,
                 const MakeRequest& make, const RequestDone& done);

}  // namespace quiver
