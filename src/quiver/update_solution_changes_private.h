// The first step of planning: what differs between the current and the
// target release, path by path. Pure data; any thread.
#pragma once

#include <utility>
#include <vector>

#include "filesystem/path.h"
#include "quiver/release.h"

namespace quiver {

// The differences, each group ordered as the plan emits it. The entries
// point into the two releases given to findChanges, which must outlive them.
struct release_changes {
    using path = ostrum::filesystem::path;
    using file_item = std::pair<const path, file_entry>;
    using link_item = std::pair<const path, path>;

    // Current entries of files that go away or change content.
    std::vector<const file_item*> filesToDelete;
    // Target entries of files that are new or change content.
    std::vector<const file_item*> filesToAdd;
    // Target entries of files whose content stays and whose executable flag
    // changes.
    std::vector<const file_item*> permissionChanges;
    // Current entries of links that go away or change target.
    std::vector<const link_item*> linksToDelete;
    // Target entries of links that are new or change target.
    std::vector<const link_item*> linksToCreate;
    // Deepest first (ostrum::filesystem::longest_path_first).
    std::vector<const path*> directoriesToRemove;
    // Parents first (ostrum::filesystem::shortest_path_first).
    std::vector<const path*> directoriesToCreate;
};

// The differences from `current` to `target`. Files and links are compared
// by their keys (fast_path_compare), a file's content by its SHA-1 and a
// link by its target (path::compare); every group of files and links
// follows path::compare.
release_changes findChanges(const release& current, const release& target);

}  // namespace quiver
