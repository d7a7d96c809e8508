// The step of planning that fetches contents: which download brings each new
// or changed file, and whether it is copied or decoded from the staging
// folder. Pure data; any thread.
#pragma once

#include <vector>

#include "filesystem/path.h"
#include "quiver/release.h"
#include "quiver/update_solution.h"
#include "quiver/update_solution_changes_private.h"

namespace quiver {

// Appends to `solution` a CopyFile or Decompress for each of `filesToAdd` (in
// their order), reading the staged file stagingRoot / content SHA-1, and
// the download of each content the first time it is needed, from the source
// of `target` that chooseDownloadSource picks: each content is downloaded
// once, however many files carry it. A content without any download source
// gets a CopyFile without a download.
void planContents(const ostrum::filesystem::path& stagingRoot, const release& target,
                  const std::vector<const release_changes::file_item*>& filesToAdd,
                  update_solution& solution);

}  // namespace quiver
