// The second step of an update: the installation folder as it is, made
// first when it does not exist.
#pragma once

#include <optional>

#include "filesystem/base_filesystem.h"
#include "filesystem/path.h"
#include "quiver/release.h"

namespace quiver {

class ProgressReporter;

// Creates `target` with its missing parents, then inspects it, through the
// SHA-1 cache file `sha1Cache` when one is given (loaded first, written
// back after). Nothing, with the reason recorded as a breadcrumb, when the
// folder cannot be made or inspected. Caller's thread; hashing runs on the
// inspection's pool, which tells `progress` the files hashed.
std::optional<release> inspectInstallation(const ostrum::filesystem::base_filesystem& fs,
                                           const ostrum::filesystem::path& target,
                                           const std::optional<ostrum::filesystem::path>& sha1Cache,
                                           ProgressReporter& progress);

}  // namespace quiver
