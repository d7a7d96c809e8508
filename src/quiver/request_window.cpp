#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <utility>
#include <vector>

#include "quiver/request_window_private.h"
#include "util/mutex.h"

namespace quiver {
namespace {

using ostrum::net::NetHandler;
using ostrum::net::NetRequest;

// How often the caller looks at its requests' completions itself while it
// waits. A request normally reports its end through its handler's finish
// (below); a request the queue ends without a last finish (one whose retry
// could not be queued again) is found this way, late but never missed.
constexpr auto kPollInterval = std::chrono::milliseconds(50);

// One place of the window: which request holds it, in which turn.
struct Ticket {
    std::size_t slot = 0;
    std::uint64_t turn = 0;
};

// The requests that have answered their last finish, for the caller's
// thread. Written on the queue's worker, read on the caller's.
class Completions {
  public:
    explicit Completions(std::size_t window) {
        // Room for every place: note() must not allocate on the worker.
        ended_.reserve(window);
        taken_.reserve(window);
    }

    // From a handler's finish (worker thread, or the caller's own thread
    // when the queue has shut down).
    void note(Ticket ticket) {
        util::MutexLock lock(mutex_);
        if (ended_.size() < ended_.capacity())
            ended_.push_back(ticket);
        if (wakeAt_ != 0 && ended_.size() >= wakeAt_)
            ready_.notifyOne();
    }

    // Waits until `count` requests have ended or kPollInterval has passed,
    // and hands over those that have.
    std::vector<Ticket>& take(std::size_t count) {
        util::MutexLock lock(mutex_);
        wakeAt_ = count;
        const auto deadline = std::chrono::steady_clock::now() + kPollInterval;
        while (ended_.size() < count && ready_.waitUntil(mutex_, deadline)) {
        }
        wakeAt_ = 0;
        taken_.clear();
        std::swap(taken_, ended_);
        return taken_;
    }

  private:
    util::Mutex mutex_;
    util::CondVar ready_;
    std::vector<Ticket> ended_ VELMORA_GUARDED_BY(mutex_);
    // Notify once ended_ holds this many; 0 while nobody waits.
    std::size_t wakeAt_ VELMORA_GUARDED_BY(mutex_) = 0;
    // The caller's side of the swap; caller's thread only.
    std::vector<Ticket> taken_;
};

// Passes every callback on to the request's own handler (or to NetHandler's
// defaults when it has none) and tells the window when finish has answered
// for the last time: anything but a retry.
class NotifyingHandler final : public NetHandler {
  public:
    NotifyingHandler(std::shared_ptr<NetHandler> inner, std::shared_ptr<Completions> completions,
                     Ticket ticket)
        : inner_(std::move(inner)), completions_(std::move(completions)), ticket_(ticket) {}

    std::int32_t finish(NetRequest* request) override {
        std::int32_t answer;
        try {
            answer = inner_ ? inner_->finish(request) : NetHandler::finish(request);
        } catch (...) {
            // The queue ends a request whose finish throws.
            completions_->note(ticket_);
            throw;
        }
        if (answer != ostrum::net::answers::kRetry)
            completions_->note(ticket_);
        return answer;
    }
    bool write(NetRequest* request, const char* data, unsigned long size) override {
        return inner_ ? inner_->write(request, data, size) : NetHandler::write(request, data, size);
    }
    void progress(NetRequest* request, long long now, long long total) override {
        if (inner_)
            inner_->progress(request, now, total);
    }
    bool readyToFinish(NetRequest* request) override {
        return inner_ ? inner_->readyToFinish(request) : true;
    }

  private:
    std::shared_ptr<NetHandler> inner_;
    std::shared_ptr<Completions> completions_;
    Ticket ticket_;
};

struct Slot {
    std::shared_ptr<NetRequest> request;  // null while the place is free
    std::shared_ptr<NetHandler> handler;  // the request's own
    std::future<void> completed;
    std::size_t index = 0;
    std::uint64_t turn = 0;
};

// The window's places. Its destructor waits for every request still queued,
// so that none outlives the caller's `make` and `done` when one of them threw.
class Slots {
  public:
    explicit Slots(std::size_t window) : slots_(window) {
        free_.reserve(window);
        for (std::size_t i = window; i-- > 0;)
            free_.push_back(i);
    }
    ~Slots() {
        for (Slot& slot : slots_) {
            if (slot.request)
                slot.completed.wait();
        }
    }
    Slots(const Slots&) = delete;
    Slots& operator=(const Slots&) = delete;

    std::size_t busy() const { return slots_.size() - free_.size(); }
    bool full() const { return free_.empty(); }
    std::vector<Slot>& all() { return slots_; }

    // A free place for `request`, with its ticket.
    Slot& take(std::size_t index, std::shared_ptr<NetRequest> request, Ticket& ticket) {
        ticket.slot = free_.back();
        free_.pop_back();
        Slot& slot = slots_[ticket.slot];
        ticket.turn = ++slot.turn;
        slot.request = std::move(request);
        slot.index = index;
        return slot;
    }
    void release(std::size_t place) {
        Slot& slot = slots_[place];
        slot.request.reset();
        slot.handler.reset();
        slot.completed = {};
        free_.push_back(place);
    }

  private:
    std::vector<Slot> slots_;
    std::vector<std::size_t> free_;
};

// Makes and queues requests from `next` on until the window is full or the
// list ends.
void fill(ostrum::net::NetQueue& queue, std::size_t count, std::size_t& next, Slots& slots,
          const std::shared_ptr<Completions>& completions, const MakeRequest& make) {
    while (!slots.full() && next < count) {
        const std::size_t index = next++;
        std::shared_ptr<NetRequest> request = make(index);
        if (!request)
            continue;
        Ticket ticket;
        Slot& slot = slots.take(index, request, ticket);
        slot.handler = request->getHandler();
        slot.completed = request->completion.get_future();
        request->setHandler(std::make_shared<NotifyingHandler>(slot.handler, completions, ticket));
        try {
            queue.queue_action(std::move(request));
        } catch (...) {
            // Not queued: nothing to wait for.
            slots.all()[ticket.slot].request->setHandler(slots.all()[ticket.slot].handler);
            slots.release(ticket.slot);
            throw;
        }
    }
}

// Hands each request of `place` that has completed to `done` and frees its
// place.
void settle(Slots& slots, std::size_t place, const RequestDone& done) {
    Slot& slot = slots.all()[place];
    slot.completed.wait();
    // The queue is done with the request: its own handler again, for `done`.
    slot.request->setHandler(slot.handler);
    const std::shared_ptr<NetRequest> request = slot.request;
    const std::size_t index = slot.index;
    slots.release(place);
    done(index, *request);
}

}  // namespace

void runWindowed(ostrum::net::NetQueue& queue, std::size_t count, std::size_t window,
                 const MakeRequest& make, const RequestDone& done) {
    window = std::max<std::size_t>(window, 1);
    auto completions = std::make_shared<Completions>(window);
    Slots slots(window);
    std::size_t next = 0;
    while (true) {
        fill(queue, count, next, slots, completions, make);
        const std::size_t busy = slots.busy();
        if (busy == 0)
            return;
        // Refill once half the window is free; at the end of the list, wait
        // for the rest.
        const std::size_t wanted =
            next < count ? std::max<std::size_t>(1, busy - window / 2) : busy;
        std::vector<Ticket>& ended = completions->take(wanted);
        std::size_t settled = 0;
        for (const Ticket& ticket : ended) {
            const Slot& slot = slots.all()[ticket.slot];
            // A ticket of an earlier turn of this place was settled already.
            if (slot.request && slot.turn == ticket.turn) {
                settle(slots, ticket.slot, done);
                ++settled;
            }
        }
        if (settled < wanted) {
            // The wait ran out: look at the completions themselves.
            for (std::size_t place = 0; place < slots.all().size(); ++place) {
                Slot& slot = slots.all()[place];
                if (slot.request &&
                    slot.completed.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
                    settle(slots, place, done);
            }
        }
    }
}

}  // namespace quiver
