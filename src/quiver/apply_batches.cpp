#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "quiver/apply_batches_private.h"
#include "util/mutex.h"

namespace quiver {
namespace {

using Type = update_operation::Type;

// Operations a thread takes at a time: neighbours in the plan share their
// folder, so that a run of them finds it open already.
constexpr std::size_t kRun = 16;

enum class Kind { remove, rmdir, mkdir, content, link, permissions, other };

Kind kindOf(Type type) {
    switch (type) {
        case Type::DeleteFile:
            return Kind::remove;
        case Type::Rmdir:
            return Kind::rmdir;
        case Type::Mkdir:
            return Kind::mkdir;
        case Type::CopyFile:
        case Type::Decompress:
            return Kind::content;
        case Type::Mklink:
            return Kind::link;
        case Type::SetPermissions:
            return Kind::permissions;
    }
    return Kind::other;
}

// Whether operation `b` may share a batch with `a`, the one before it.
bool sameBatch(const update_operation& a, const update_operation& b) {
    const Kind kind = kindOf(a.type);
    if (kind != kindOf(b.type) || kind == Kind::other)
        return false;
    if (kind == Kind::rmdir || kind == Kind::mkdir)
        return a.destination.components.size() == b.destination.components.size();
    return true;
}

std::error_code applySafely(const ApplyOne& apply, std::size_t index, unsigned thread) {
    try {
        return apply(index, thread);
    } catch (...) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

// What the threads of one batch share. Runs are taken in plan order, so
// when an operation fails every one before it has been taken: its thread
// still applies it, while no new run is taken and nothing after the failure
// is started. So, as in plan order on one thread, every operation before the
// first failure is applied; of those after it, only some that had started.
class BatchRun {
  public:
    BatchRun(const ApplyBatch& batch, const ApplyOne& apply) : batch_(batch), apply_(apply) {}

    // Takes runs of operations until none is left or one has failed.
    // `progress` (the caller's thread only) after each success.
    void work(unsigned thread, const std::function<void(std::size_t)>* progress) {
        while (failed_.load() == kNone) {
            const std::size_t begin = next_.fetch_add(kRun);
            if (begin >= batch_.size())
                return;
            const std::size_t end = std::min(begin + kRun, batch_.size());
            for (std::size_t k = begin; k < end && k < failed_.load(); ++k) {
                const std::error_code ec = applySafely(apply_, batch_[k], thread);
                if (ec) {
                    fail(k, ec);
                    return;
                }
                const std::size_t done = succeeded_.fetch_add(1) + 1;
                if (progress != nullptr)
                    (*progress)(done);
            }
        }
    }

    // No new run is taken once this is set: for the helpers' end when the
    // caller's thread leaves early.
    void stop() { next_.store(batch_.size()); }
    std::size_t succeeded() const { return succeeded_.load(); }
    BatchOutcome outcome() {
        util::MutexLock lock(mutex_);
        return first_;
    }

  private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    // Position `k` of the batch failed: the lowest failure wins.
    void fail(std::size_t k, const std::error_code& ec) {
        util::MutexLock lock(mutex_);
        if (k < failed_.load()) {
            failed_.store(k);
            first_ = {batch_[k], ec};
        }
    }

    const ApplyBatch& batch_;
    const ApplyOne& apply_;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> succeeded_{0};
    // The lowest failed position, kNone while none failed; written under
    // mutex_ so that it and first_ agree.
    std::atomic<std::size_t> failed_{kNone};
    util::Mutex mutex_;
    BatchOutcome first_ VELMORA_GUARDED_BY(mutex_);
};

// Joins the helpers however the caller's share of the work ends.
class Helpers {
  public:
    explicit Helpers(BatchRun& run) : run_(run) {}
    ~Helpers() {
        run_.stop();
        for (std::thread& thread : threads_)
            thread.join();
    }
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;

    void start(unsigned count) {
        try {
            for (unsigned i = 1; i <= count; ++i)
                threads_.emplace_back([this, i] { run_.work(i, nullptr); });
        } catch (...) {
            // Fewer helpers (or none): the caller's thread does the rest.
        }
    }
    void join() {
        for (std::thread& thread : threads_)
            thread.join();
        threads_.clear();
    }

  private:
    BatchRun& run_;
    std::vector<std::thread> threads_;
};

}  // namespace

std::vector<ApplyBatch> planBatches(const std::vector<update_operation>& operations,
                                    const MovesStaged& moves) {
    std::vector<ApplyBatch> batches;
    std::size_t begin = 0;
    while (begin < operations.size()) {
        std::size_t end = begin + 1;
        while (end < operations.size() && sameBatch(operations[end - 1], operations[end]))
            ++end;
        if (kindOf(operations[begin].type) == Kind::content) {
            ApplyBatch reading, moving;
            for (std::size_t i = begin; i < end; ++i)
                (i < moves.size() && moves[i] ? moving : reading).push_back(i);
            for (ApplyBatch* batch : {&reading, &moving}) {
                if (!batch->empty())
                    batches.push_back(std::move(*batch));
            }
        } else {
            ApplyBatch batch(end - begin);
            for (std::size_t i = begin; i < end; ++i)
                batch[i - begin] = i;
            batches.push_back(std::move(batch));
        }
        begin = end;
    }
    return batches;
}

BatchOutcome runBatch(const ApplyBatch& batch, const ApplyOne& apply,
                      const std::function<void(std::size_t)>& progress) {
    if (batch.size() < kParallelBatch) {
        for (std::size_t k = 0; k < batch.size(); ++k) {
            const std::error_code ec = applySafely(apply, batch[k], 0);
            if (ec)
                return {batch[k], ec};
            progress(k + 1);
        }
        return {};
    }
    BatchRun run(batch, apply);
    {
        Helpers helpers(run);
        helpers.start(kApplyThreads - 1);
        run.work(0, &progress);
        helpers.join();
    }
    progress(run.succeeded());
    return run.outcome();
}

}  // namespace quiver
