/*
 * Tests the priority pool and the result-collecting Worker by forcing the schedules they need
 * instead of sleeping. Latches hold a pool's threads at known points while tasks queue up, and
 * futures or consumeResults() then bring the test back in step with them. The Executer tests cover
 * execution order, destruction with tasks still queued, and thread names. The Worker tests cover
 * the order of results and what happens when a task throws.
 */
#include "util/threadpool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <latch>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Must run inside a task, since it names whichever thread calls it. The returned string ends at
// the first zero byte of the buffer.
std::string currentThreadName() {
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    return buffer;
}

TEST(Executer, PoolWithoutWorkersNeverRunsItsTasks) {
    std::atomic<bool> ran{false};
    // Declared outside the inner block so that it outlives the pool: the future is examined after
    // the pool has gone.
    std::future<int> result;
    {
        threadpool::Executer pool("idle", 0);
        result = pool.addTask([&] {
            ran = true;
            return 1;
        });
    }
    EXPECT_FALSE(ran);
    try {
        // Destroying the pool also destroys the queued task without a result, so get() throws
        // broken_promise instead of blocking for good.
        result.get();
        ADD_FAILURE() << "a task of a pool without workers produced a value";
    } catch (const std::future_error& error) {
        EXPECT_EQ(error.code(), std::future_errc::broken_promise);
    }
}

TEST(Executer, BusyWorkerTakesSmallestPriorityFirst) {
    threadpool::Executer pool("order", 1);
    std::latch started(1);
    std::latch gate(1);
    auto blocker = pool.addTask([&] {
        started.count_down();
        gate.wait();
    });
    started.wait();  // the only worker is now busy, so everything below queues

    // Deliberately unsorted. The two extremes catch a comparison done by subtraction, which would
    // overflow on them.
    const std::vector<std::int64_t> priorities = {30,
                                                  10,
                                                  20,
                                                  -5,
                                                  std::numeric_limits<std::int64_t>::max(),
                                                  std::numeric_limits<std::int64_t>::min(),
                                                  0};
    std::mutex mutex;
    std::vector<std::int64_t> order;
    std::vector<std::future<void>> done;
    for (std::int64_t priority : priorities) {
        done.push_back(pool.addTask(
            [&, priority] {
                std::lock_guard lock(mutex);
                order.push_back(priority);
            },
            priority));
    }
    // Opened after all seven tasks are queued; any earlier, and the worker could take 30 before -5
    // had arrived.
    gate.count_down();
    blocker.get();
    // Waiting for every future makes it certain that all the pushes are done before `order` is
    // read.
    for (auto& future : done)
        future.get();

    // The smallest value runs first: the minimum, -5, 0, 10, 20, 30, the maximum.
    std::vector<std::int64_t> expected = priorities;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(order, expected);
}

TEST(Executer, DestructionRunsEveryQueuedTask) {
    std::atomic<int> ran{0};
    std::latch gate(1);
    // Held by pointer so the test can choose the moment of destruction. The counter and the latch
    // are declared earlier and so outlive the workers that use them.
    auto pool = std::make_unique<threadpool::Executer>("drain", 1);
    // The returned future is dropped here and must not wait in its destructor: the gate is still
    // closed, and the test would hang on this line.
    pool->addTask([&] { gate.wait(); });
    for (int i = 0; i < 200; ++i)
        pool->addTask([&] { ++ran; }, i);
    gate.count_down();
    // The worker needs a wake-up after the gate opens, so stopping begins
    // with the tasks still queued.
    pool.reset();
    EXPECT_EQ(ran.load(), 200);
}

TEST(Executer, WorkersCarryTheirLabels) {
    // The label is short on purpose: "threadpool_tp_0" has exactly 15 characters, the most Linux
    // keeps, so a longer label would cost the number at the end.
    threadpool::Executer pool("tp", 2);
    std::mutex mutex;
    std::vector<std::string> names;
    // Each task holds its worker until all have started, so every worker
    // runs exactly one of them.
    auto runOnEveryWorker = [&](int workers) {
        names.clear();
        // A latch cannot be reset, hence a new one for each call. `workers` must not exceed the
        // pool's thread count, or the tasks would wait for each other for ever.
        std::latch together(workers);
        std::vector<std::future<void>> done;
        for (int i = 0; i < workers; ++i) {
            done.push_back(pool.addTask([&] {
                together.arrive_and_wait();
                std::lock_guard lock(mutex);
                names.push_back(currentThreadName());
            }));
        }
        // The tasks refer to the local latch and vector, so all of them must finish before this
        // lambda returns.
        for (auto& future : done)
            future.get();
        // Workers append in whatever order they get the lock; sorting makes the comparison stable.
        std::sort(names.begin(), names.end());
    };

    runOnEveryWorker(2);
    EXPECT_EQ(names, (std::vector<std::string>{"threadpool_tp_0", "threadpool_tp_1"}));

    pool.addThreads(1);  // numbered from 0 again
    runOnEveryWorker(3);
    // The added thread is a second "threadpool_tp_0", so a name does not identify a single worker.
    EXPECT_EQ(names,
              (std::vector<std::string>{"threadpool_tp_0", "threadpool_tp_0", "threadpool_tp_1"}));
}

TEST(Worker, CollectsResultsInSubmissionOrder) {
    threadpool::Worker<int> worker("sha1_worker", 8);
    std::vector<int> expected;
    // The priorities jump about: i = 1, 2, 3 give 919, 838, 757. Each value from 0 to 999 occurs
    // twice in the 2000 tasks, so equal priorities are covered too.
    for (int i = 0; i < 2000; ++i) {
        // Priorities scatter the execution order; the results must not follow it.
        worker.addWork([i] { return 3 * i; }, (i * 7919) % 1000);
        expected.push_back(3 * i);
    }
    EXPECT_EQ(worker.consumeResults(), expected);
    // Collecting empties the worker, which can then take new work, as the next step shows.
    EXPECT_TRUE(worker.consumeResults().empty());

    // Callables are kept by value, so move-only ones work too.
    worker.addWork([owned = std::make_unique<int>(42)] { return *owned; });
    EXPECT_EQ(worker.consumeResults(), std::vector<int>{42});
}

TEST(Worker, RethrowsTheFirstFailureInSubmissionOrder) {
    // Two threads are needed: the task that throws "first" may hold one of them while it waits,
    // and the other must be free to run the task that releases it.
    threadpool::Worker<int> worker("fail", 2);
    std::latch laterFailed(1);
    worker.addWork([] { return 0; }, 0);
    // Fails only after the task submitted after it has failed.
    worker.addWork(
        [&]() -> int {
            laterFailed.wait();
            throw std::runtime_error("first");
        },
        2);
    worker.addWork(
        [&]() -> int {
            laterFailed.count_down();
            throw std::runtime_error("second");
        },
        1);
    worker.addWork([] { return 3; }, 3);
    try {
        worker.consumeResults();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "first");
    }
    // The failure used up the whole batch: the values 0 and 3 and the second exception do not turn
    // up in a later call.
    EXPECT_TRUE(worker.consumeResults().empty());
}

TEST(Worker, TasksWithoutValue) {
    std::atomic<int> ran{0};
    threadpool::Worker<void> worker("void", 3);
    for (int i = 0; i < 50; ++i)
        worker.addWork([&] { ++ran; });
    // Returns no values here but still waits, which is why the counter can be checked straight
    // afterwards.
    worker.consumeResults();
    EXPECT_EQ(ran.load(), 50);

    worker.addWork([] { throw std::logic_error("broken"); });
    EXPECT_THROW(worker.consumeResults(), std::logic_error);
}

}  // namespace
