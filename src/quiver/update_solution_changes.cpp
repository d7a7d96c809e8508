/*
 * Compares two releases and collects pointers to the entries that differ. Files and links each go
 * through splitKeys, a merge over two sorted maps whose callbacks fill the groups, and are then
 * put into plan order by sortByPath. Directories have no content to compare, so missingFrom takes
 * a set difference in each direction.
 */
#include <algorithm>
#include <cstdint>

#include "quiver/path_order.h"
#include "quiver/update_solution_changes_private.h"

namespace quiver {
namespace {

using ostrum::filesystem::fast_path_compare;
using ostrum::filesystem::path;

// Both maps are ordered by fast_path_compare, so one merge pass splits their
// keys; `onlyLeft`, `onlyRight` and `both` receive the map entries.
template <class Map, class OnlyLeft, class OnlyRight, class Both>
void splitKeys(const Map& left, const Map& right, OnlyLeft onlyLeft, OnlyRight onlyRight,
               Both both) {
    fast_path_compare less;
    auto l = left.begin();
    auto r = right.begin();
    while (l != left.end() || r != right.end()) {
        // The end checks come before any dereference. With keys {a, c} and {b, c}, `a` goes to
        // onlyLeft, `b` to onlyRight, and `c`, less in neither direction, to `both`.
        if (r == right.end() || (l != left.end() && less(l->first, r->first))) {
            onlyLeft(*l++);
        } else if (l == left.end() || less(r->first, l->first)) {
            onlyRight(*r++);
        } else {
            both(*l++, *r++);
        }
    }
}

// Sorts map entries by path::compare.
template <class Entry>
void sortByPath(std::vector<const Entry*>& entries) {
    // The maps iterate by fast_path_compare, which is not the plan's order, so the pointers are
    // rearranged through a list of indices.
    const std::vector<std::uint32_t> order =
        pathOrder(entries, [](const Entry* entry) -> const path& { return entry->first; });
    std::vector<const Entry*> sorted;
    sorted.reserve(entries.size());
    for (std::uint32_t i : order)
        sorted.push_back(entries[i]);
    entries = std::move(sorted);
}

template <class Order>
std::vector<const path*> missingFrom(const release::path_set& from, const release::path_set& other,
                                     Order order) {
    std::vector<const path*> out;
    for (const path& p : from) {
        if (other.count(p) == 0)
            out.push_back(&p);
    }
    // Compares the paths behind the pointers; comparing addresses would give an arbitrary order.
    std::sort(out.begin(), out.end(),
              [&order](const path* a, const path* b) { return order(*a, *b); });
    return out;
}

}  // namespace

release_changes findChanges(const release& current, const release& target) {
    using FileItem = release_changes::file_item;
    using LinkItem = release_changes::link_item;
    release_changes changes;
    splitKeys(
        current.files, target.files,
        [&](const FileItem& c) { changes.filesToDelete.push_back(&c); },
        [&](const FileItem& t) { changes.filesToAdd.push_back(&t); },
        [&](const FileItem& c, const FileItem& t) {
            // New content becomes a deletion plus an addition. A changed flag needs no entry of
            // its own then, since the added target entry carries the new permissions.
            if (c.second.sha1 != t.second.sha1) {
                changes.filesToDelete.push_back(&c);
                changes.filesToAdd.push_back(&t);
            } else if (c.second.perms != t.second.perms) {
                changes.permissionChanges.push_back(&t);
            }
        });
    // Files and links are split separately, so a path that turns from a file into a link lands in
    // both filesToDelete and linksToCreate.
    splitKeys(
        current.links, target.links,
        [&](const LinkItem& c) { changes.linksToDelete.push_back(&c); },
        [&](const LinkItem& t) { changes.linksToCreate.push_back(&t); },
        [&](const LinkItem& c, const LinkItem& t) {
            if (c.second.compare(t.second) != 0) {
                changes.linksToDelete.push_back(&c);
                changes.linksToCreate.push_back(&t);
            }
        });

    sortByPath(changes.filesToDelete);
    sortByPath(changes.filesToAdd);
    sortByPath(changes.permissionChanges);
    sortByPath(changes.linksToDelete);
    sortByPath(changes.linksToCreate);
    changes.directoriesToRemove = missingFrom(current.directories, target.directories,
                                              ostrum::filesystem::longest_path_first());
    // The arguments are swapped against the removals: target directories that `current` lacks.
    changes.directoriesToCreate = missingFrom(target.directories, current.directories,
                                              ostrum::filesystem::shortest_path_first());
    return changes;
}

}  // namespace quiver
