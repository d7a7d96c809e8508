// The staging folder of an update: where its downloads wait until the plan
// is applied.
#pragma once

#include "filesystem/base_filesystem.h"
#include "filesystem/path.h"

namespace quiver {

// Whether `staging` may serve an update of `target` (isSeparateStagingFolder):
// false, with the reason recorded as a breadcrumb, when it is the target,
// lies inside it or contains it, or when either cannot be resolved.
bool checkStagingFolder(const ostrum::filesystem::base_filesystem& fs,
                        const ostrum::filesystem::path& target,
                        const ostrum::filesystem::path& staging);

// Creates `staging` with its missing parents; false, with the reason
// recorded as a breadcrumb, when it cannot be made.
bool makeStagingFolder(const ostrum::filesystem::base_filesystem& fs,
                       const ostrum::filesystem::path& staging);

}  // namespace quiver
