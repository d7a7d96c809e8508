// The plan's operations in batches that may run side by side.
//
// The plan's order of kinds holds (deletions, folders removed, folders made,
// contents, links, permissions: update_solution.h), and within one kind most
// operations are independent of each other: they act on distinct paths. So
// each batch holds operations of one kind only, and a batch starts once the
// one before it has ended. What still depends within a kind is kept apart:
//   - folders are removed deepest first and made parents first: one batch
//     per depth;
//   - a staged file that several files receive is copied to all but one of
//     them and moved to the last, so every copy (and every decoding, which
//     reads its staged file too) comes in a batch before the moves.
// Small batches run on the caller's thread alone, in plan order.
//
// Threads: runBatch runs on the caller's thread and on helper threads it
// starts and joins; `apply` runs on any of them and must be safe to call from
// several at once. It is told which thread calls it (0 for the caller's, up
// to kApplyThreads - 1), so that it can keep what a thread reuses from one
// operation to the next. `progress` runs on the caller's thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <system_error>
#include <vector>

#include "quiver/update_solution.h"

namespace quiver {

// Indices into the plan's operations, in plan order.
using ApplyBatch = std::vector<std::size_t>;

// How a content operation (CopyFile, Decompress) reads its staged file:
// whether it moves it (no other operation reads it after this one), by
// index. Other operations' entries are not looked at.
using MovesStaged = std::vector<bool>;

// The batches of `operations`, in the order they must run; every index once.
std::vector<ApplyBatch> planBatches(const std::vector<update_operation>& operations,
                                    const MovesStaged& moves);

// What running a batch came to: the failing operation with the lowest index
// and its error, or none (`failed` == npos).
struct BatchOutcome {
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::size_t failed = npos;
    std::error_code error;
};

// A batch of fewer operations than this runs on the caller's thread alone.
inline constexpr std::size_t kParallelBatch = 64;
// Threads a larger batch runs on, the caller's included.
inline constexpr unsigned kApplyThreads = 8;

// Runs apply(i) for each index of `batch` and stops at the first failure:
// every operation before it in the batch is applied (unless it fails too),
// of those after it only some that had already started, and the outcome
// names the lowest failing index. A batch of kParallelBatch
// operations or more runs on up to kApplyThreads threads, taking runs of
// neighbouring operations (which share folders) at a time; a smaller one in
// order, on the caller's thread. An exception from `apply` counts as that
// operation's failure (ENOMEM: only an allocation can throw there).
// Each progress(n) reports that n operations of the batch have succeeded so
// far; the last report counts all that did.
// apply(i, thread): operation i on the thread numbered `thread`.
using ApplyOne = std::function<std::error_code(std::size_t, unsigned)>;

BatchOutcome runBatch(const ApplyBatch& batch, const ApplyOne& apply,
                      const std::function<void(std::size_t)>& progress);

}  // namespace quiver
