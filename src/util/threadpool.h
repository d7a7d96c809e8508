// A fixed-size pool of worker threads with a priority queue of tasks, and
// helpers that collect the tasks' results in submission order.
//
// Tasks run on the pool's workers, concurrently with each other and with the
// submitting thread; whatever they share must carry its own lock. A task's
// result or exception travels through the std::future that addTask returns.
// The queue always hands out the task with the smallest priority key; the
// order among equal keys is unspecified.
//
// Destroying an Executer runs every task still queued, then joins the
// workers. A pool with no workers (count <= 0) never runs its tasks: its
// destructor discards them, and their futures report a broken promise.
//
// Thread safety: addTask may be called from any thread, including from a
// task, while the pool is alive. addThreads, like construction and
// destruction, belongs to the pool's owner.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace threadpool {

class Executer {
  public:
    // One queued unit of work: the promise to complete, ordered by priority.
    class Task {
      public:
        // The type-erased work of a task.
        class IPromise {
          public:
            virtual ~IPromise() = default;
            // Runs the work and stores its outcome; never throws.
            virtual void complete() = 0;
        };

        std::unique_ptr<IPromise> promise;
        std::int64_t priority = 0;
    };

    // Runs `function` and stores its value, or the exception it throws, in
    // the promise whose future addTask handed out. F is any callable
    // returning T; it is kept by value.
    template <typename T, typename F = std::function<T()>>
    class Promise : public Task::IPromise {
      public:
        explicit Promise(F function) : function_(std::move(function)) {}

        std::future<T> get_future() { return promise_.get_future(); }

        void complete() override {
            try {
                if constexpr (std::is_void_v<T>) {
                    function_();
                    promise_.set_value();
                } else {
                    promise_.set_value(function_());
                }
            } catch (...) {
                promise_.set_exception(std::current_exception());
            }
        }

      private:
        std::promise<T> promise_;
        F function_;
    };

    // Starts `count` workers (none for count <= 0). Workers are labelled
    // "threadpool_" + name + "_" + i and name their threads accordingly.
    Executer(std::string name, int count);
    // Runs every queued task, then joins the workers in the order they were
    // started. The process ends if a worker cannot be joined.
    ~Executer();
    Executer(const Executer&) = delete;
    Executer& operator=(const Executer&) = delete;

    // Starts `count` more workers, numbered from 0 again; nothing for
    // count <= 0. When the system refuses a thread, the pool goes on with
    // the workers it has; only when it has none does this throw
    // std::system_error (from the constructor too).
    void addThreads(int count);

    // Queues `function` (a callable taking no arguments) with the given
    // priority and returns the future of its result. Smaller priorities run
    // first.
    template <typename F>
    auto addTask(F&& function, std::int64_t priority = 0)
        -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
        using T = std::invoke_result_t<std::decay_t<F>&>;
        return _addTask<T>(std::forward<F>(function), priority);
    }

    // addTask with the result type T named: wraps the callable in a
    // Promise<T>, queues it under the mutex, then wakes one worker.
    template <typename T, typename F>
    std::future<T> _addTask(F&& function, std::int64_t priority) {
        auto promise = std::make_unique<Promise<T, std::decay_t<F>>>(std::forward<F>(function));
        std::future<T> future = promise->get_future();
        push(Task{std::move(promise), priority});
        return future;
    }

  private:
    void push(Task task);
    void run();

    std::string name_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<bool> stop_{false};
    std::vector<Task> tasks_;  // binary heap, smallest priority on top; guarded by mutex_
};

// The futures of submitted tasks, in submission order.
template <typename T>
class FutureTracker {
  public:
    void track(std::future<T> future) { futures_.push_back(std::move(future)); }

    // Waits for each tracked future in submission order and returns their
    // values. The tracker is empty afterwards, also when a task's exception
    // is rethrown here; the results after that task are then dropped.
    std::vector<T> consumeResults() {
        std::vector<std::future<T>> futures = std::move(futures_);
        futures_.clear();
        std::vector<T> results;
        results.reserve(futures.size());
        for (auto& future : futures)
            results.push_back(future.get());
        return results;
    }

  private:
    std::vector<std::future<T>> futures_;
};

// For tasks without a value: waits for each in order, rethrowing the first
// exception in submission order.
template <>
class FutureTracker<void> {
  public:
    void track(std::future<void> future) { futures_.push_back(std::move(future)); }

    void consumeResults() {
        std::vector<std::future<void>> futures = std::move(futures_);
        futures_.clear();
        for (auto& future : futures)
            future.get();
    }

  private:
    std::vector<std::future<void>> futures_;
};

// A pool whose submissions are tracked, so that their results can be
// collected in submission order. Destruction runs the remaining tasks first.
template <typename T>
class Worker : public Executer, public FutureTracker<T> {
  public:
    Worker(std::string name, int count) : Executer(std::move(name), count) {}

    // Submits `function` (returning T) with `priority` and tracks its future.
    template <typename F>
    void addWork(F&& function, std::int64_t priority = 0) {
        this->track(this->template _addTask<T>(std::forward<F>(function), priority));
    }
};

}  // namespace threadpool
