/*
 * Checks how a plan of file operations is split into batches and how one batch is run. The
 * planning test compares the whole list of batches, as positions in the plan, with a hand-written
 * one. The running tests go through runOf, which gives runBatch a callback that records calls and
 * threads and can fail at one chosen position, then returns those records with the outcome. The
 * tests then check what ran, on how many threads, and what progress was reported.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quiver/apply_batches_private.h"
#include "quiver/quiver_test_support.h"

namespace {

using quiver::ApplyBatch;
using quiver::BatchOutcome;
using quiver::update_operation;
using quiver::testing::u;
using Type = update_operation::Type;

update_operation op(Type type, const std::string& destination, const std::string& source = "") {
    update_operation o;
    o.type = type;
    o.destination = u(destination);
    o.source = u(source);
    return o;
}

TEST(PlanBatches, KindsStayInOrderAndWhatDependsIsKeptApart) {
    const std::vector<update_operation> plan = {
        op(Type::DeleteFile, "old/f"),             // 0
        op(Type::DeleteFile, "gone"),              // 1
        op(Type::Rmdir, "old/deep/er"),            // 2: deepest first, one batch per depth
        op(Type::Rmdir, "old/deep"),               // 3
        op(Type::Rmdir, "old/two"),                // 4
        op(Type::Rmdir, "old"),                    // 5
        op(Type::Mkdir, "a"),                      // 6: parents first
        op(Type::Mkdir, "b"),                      // 7
        op(Type::Mkdir, "a/c"),                    // 8
        op(Type::CopyFile, "a/1", "/s/x"),         // 9: copied, /s/x is read again
        op(Type::Decompress, "a/2", "/s/z"),       // 10: decoding reads, never moves
        op(Type::CopyFile, "a/c/3", "/s/x"),       // 11: moves /s/x, after every copy of it
        op(Type::CopyFile, "b/4", "/s/y"),         // 12: moves /s/y
        op(Type::Mklink, "target", "link"),        // 13
        op(Type::SetPermissions, "b/5"),           // 14
        op(static_cast<Type>(42), "unknown"),      // 15: one of its own
        op(static_cast<Type>(42), "unknown-too"),  // 16
        op(Type::SetPermissions, "b/6"),           // 17
    };
    // The flags go by position in the plan. Operation 11 is the last to read /s/x and 12 the only
    // one to read /s/y, so these two may move their source; 9 may not, because 11 still needs the
    // file.
    quiver::MovesStaged moves(plan.size(), false);
    moves[11] = moves[12] = true;

    // Each inner list holds plan positions. 3 and 4 share a batch because neither directory
    // contains the other, while 2 lies inside 3 and 5 contains both. 14 and 17 are of one kind but
    // stay apart, since joining them would carry 17 past 15 and 16.
    const std::vector<ApplyBatch> expected = {
        {0, 1}, {2}, {3, 4}, {5}, {6, 7}, {8}, {9, 10}, {11, 12}, {13}, {14}, {15}, {16}, {17},
    };
    EXPECT_EQ(quiver::planBatches(plan, moves), expected);
    EXPECT_TRUE(quiver::planBatches({}, {}).empty());
}

// Applies a batch of `size` operations whose position `failAt` fails (none
// when it is past the end); what ran where.
struct BatchRun {
    BatchOutcome outcome;
    std::vector<int> calls;  // by index
    std::set<std::thread::id> threads;
    std::vector<std::size_t> progress;
};

// With `sideBySide`, each thread waits in its first operation until another
// thread has run one (ten seconds at most), so that the batch is seen to run
// on more than one thread however the threads are scheduled.
BatchRun runOf(std::size_t size, std::size_t failAt, bool throws = false, bool sideBySide = false) {
    ApplyBatch batch(size);
    for (std::size_t k = 0; k < size; ++k)
        batch[k] = 10 + 2 * k;  // the indices of a batch need not be dense
    BatchRun r;
    // Sized for the largest index: with 1000 operations that is 10 + 2 * 999 = 2008, within the
    // 2010 slots. The slots that belong to no operation should stay 0.
    r.calls.assign(10 + 2 * size, 0);
    std::mutex mutex;
    std::condition_variable helped;
    const auto caller = std::this_thread::get_id();
    r.outcome = quiver::runBatch(
        batch,
        [&](std::size_t i, unsigned thread) -> std::error_code {
            EXPECT_LT(thread, quiver::kApplyThreads);
            EXPECT_EQ(thread == 0, std::this_thread::get_id() == caller);
            {
                // Guards calls and threads, which several threads may write. The wait below
                // releases it, so another thread can get in, add its id and wake the waiting one;
                // that second thread finds two ids and does not wait.
                std::unique_lock lock(mutex);
                ++r.calls[i];
                const bool first = r.threads.insert(std::this_thread::get_id()).second;
                helped.notify_all();
                if (first && sideBySide)
                    helped.wait_for(lock, std::chrono::seconds(10),
                                    [&] { return r.threads.size() > 1; });
            }
            // The comparison is evaluated first, so min keeps the subscript in range when failAt
            // is past the end; the second condition then makes every operation succeed.
            if (i != batch[std::min(failAt, size - 1)] || failAt >= size)
                return {};
            if (throws)
                throw std::bad_alloc();
            return std::make_error_code(std::errc::no_space_on_device);
        },
        [&](std::size_t done) {
            EXPECT_EQ(std::this_thread::get_id(), caller);
            // Needs no lock, because progress is expected on the calling thread only, as the line
            // above checks.
            r.progress.push_back(done);
        });
    return r;
}

TEST(RunBatch, ALargeBatchRunsSideBySideAndReportsItsSuccesses) {
    const BatchRun r = runOf(1000, 1000, false, true);
    EXPECT_EQ(r.outcome.failed, BatchOutcome::npos);
    for (std::size_t k = 0; k < 1000; ++k)
        EXPECT_EQ(r.calls[10 + 2 * k], 1) << k;
    // Together with the loop above, this shows that no index outside the batch, such as 11, was
    // run once.
    EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), 1), 1000);
    EXPECT_GT(r.threads.size(), 1u);
    EXPECT_LE(r.threads.size(), quiver::kApplyThreads);
    ASSERT_FALSE(r.progress.empty());
    EXPECT_TRUE(std::is_sorted(r.progress.begin(), r.progress.end()));
    EXPECT_EQ(r.progress.back(), 1000u);
}

TEST(RunBatch, AFailureStopsTheBatchWithEverythingBeforeItApplied) {
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "throwing" : "failing");
        const BatchRun r = runOf(1000, 500, throws);
        // The outcome names the operation's index, here 1010, not its position 500 in the batch.
        EXPECT_EQ(r.outcome.failed, 10u + 2 * 500);
        EXPECT_EQ(r.outcome.error,
                  throws ? std::errc::not_enough_memory : std::errc::no_space_on_device);
        for (std::size_t k = 0; k <= 500; ++k)
            EXPECT_EQ(r.calls[10 + 2 * k], 1) << k;
        // Only what had started by then: the rest is never taken.
        EXPECT_LT(std::count(r.calls.begin(), r.calls.end(), 1), 1000);
        ASSERT_FALSE(r.progress.empty());
        // The 500 operations before the failing one all count as done. Later ones already started
        // on other threads may add to that, but the failing one never counts, so 1000 is out of
        // reach.
        EXPECT_GE(r.progress.back(), 500u);
        EXPECT_LT(r.progress.back(), 1000u);
    }
}

TEST(RunBatch, ASmallBatchRunsInOrderOnTheCallersThread) {
    // The largest size that still runs without helper threads.
    const std::size_t size = quiver::kParallelBatch - 1;
    const BatchRun ok = runOf(size, size);
    EXPECT_EQ(ok.outcome.failed, BatchOutcome::npos);
    EXPECT_EQ(ok.threads, std::set<std::thread::id>{std::this_thread::get_id()});
    EXPECT_EQ(ok.progress.size(), size);
    EXPECT_EQ(ok.progress.back(), size);

    const BatchRun failed = runOf(size, 7);
    EXPECT_EQ(failed.outcome.failed, 10u + 2 * 7);
    // Positions 0 to 7 are called, the failing one included, which makes eight calls but only
    // seven successes in the last progress report.
    EXPECT_EQ(std::count(failed.calls.begin(), failed.calls.end(), 1), 8);
    EXPECT_EQ(failed.progress.back(), 7u);
}

}  // namespace
