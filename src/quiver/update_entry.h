// UpdateEntry: what to install for one component, as the update policy
// selected it from the product manifest. A plain value, copied freely.
#pragma once

#include <optional>
#include <string>

#include "filesystem/path.h"

struct UpdateEntry {
    // The selected release's version name; what the version file receives
    // after a successful update.
    std::string version;
    // URL of the release's file manifest.
    std::string manifestUrl;
    // SHA-1 of that file manifest, 40 lower-case hexadecimal digits.
    std::string manifestSha1;
    // Where to write `version` after a successful update; absent for a
    // component whose version is not kept in a file.
    std::optional<ostrum::filesystem::path> versionFile;
};
