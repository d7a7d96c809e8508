// The first step of an update: the target release, fetched and merged from
// the entries' manifests.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "quiver/release.h"
#include "quiver/update.h"
#include "quiver/update_entry.h"

namespace ostrum::net {
class NetQueue;
}

namespace quiver {

class ProgressReporter;

// Fetches and merges the manifests of `entries` (each fetch reported to
// `progress` and bounded by `manifestTimeLimit`). Nothing, with the reason
// recorded as a breadcrumb, when no manifest could be used or when any of
// them could not: a target without one of its manifests lacks that
// component's paths, and applying it would delete them from the
// installation; `failure` then says why (ManifestRetrieval::failure).
// Caller's thread; `progress` also runs on the net queue's.
std::optional<release> retrieveTarget(ostrum::net::NetQueue& queue,
                                      const std::vector<UpdateEntry>& entries,
                                      ProgressReporter& progress,
                                      const QuiverStatusFunction& status,
                                      std::chrono::milliseconds manifestTimeLimit,
                                      update_failure& failure);

}  // namespace quiver
