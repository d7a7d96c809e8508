#include "quiver/update_solution.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "quiver/path_order.h"

namespace quiver {

using ostrum::filesystem::fast_path_compare;
using ostrum::filesystem::path;

update_operation update_operation::CopyFile(path source, path destination, permissions perms,
                                            std::string sha1, std::uint64_t size) {
    update_operation op;
    op.type = Type::CopyFile;
    op.source = std::move(source);
    op.destination = std::move(destination);
    op.perms = perms;
    op.sha1 = std::move(sha1);
    op.size = size;
    return op;
}

update_operation update_operation::Decompress(path source, path destination, permissions perms,
                                              std::string sha1, std::uint64_t size) {
    update_operation op =
        CopyFile(std::move(source), std::move(destination), perms, std::move(sha1), size);
    op.type = Type::Decompress;
    return op;
}

download_operation::download_operation(const file_entry& file, const source_entry& source,
                                       path staging)
    : compression(source.compression),
      contentSha1(file.sha1),
      downloadSha1(source.sha1),
      url(source.url),
      size(source.size),
      stagingFile(std::move(staging)) {}

namespace {

// Both maps are ordered by fast_path_compare, so one merge pass splits their
// keys; `onlyLeft`, `onlyRight` and `both` receive the map entries.
template <class Map, class OnlyLeft, class OnlyRight, class Both>
void splitKeys(const Map& left, const Map& right, OnlyLeft onlyLeft, OnlyRight onlyRight,
               Both both) {
    fast_path_compare less;
    auto l = left.begin();
    auto r = right.begin();
    while (l != left.end() || r != right.end()) {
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
    std::sort(out.begin(), out.end(),
              [&order](const path* a, const path* b) { return order(*a, *b); });
    return out;
}

update_operation pathOperation(update_operation::Type type, const path& destination) {
    update_operation op;
    op.type = type;
    op.destination = destination;
    return op;
}

}  // namespace

update_solution computeUpdateSolution(const path& stagingRoot, const release& current,
                                      const release& target) {
    update_solution solution;
    if (!current.valid || !target.valid)
        return solution;
    // The root is always a directory: a release claiming it is a file or a
    // link would make the plan delete the installation folder.
    const path root;
    for (const release* r : {&current, &target}) {
        if (r->files.count(root) != 0 || r->links.count(root) != 0)
            return solution;
    }
    solution.ok = true;

    using FileItem = std::pair<const path, file_entry>;
    using LinkItem = std::pair<const path, path>;
    std::vector<const FileItem*> filesToDelete;  // current entries
    std::vector<const FileItem*> filesToAdd;     // target entries
    std::vector<const FileItem*> permissionChanges;
    splitKeys(
        current.files, target.files, [&](const FileItem& c) { filesToDelete.push_back(&c); },
        [&](const FileItem& t) { filesToAdd.push_back(&t); },
        [&](const FileItem& c, const FileItem& t) {
            if (c.second.sha1 != t.second.sha1) {
                filesToDelete.push_back(&c);
                filesToAdd.push_back(&t);
            } else if (c.second.perms != t.second.perms) {
                permissionChanges.push_back(&t);
            }
        });

    std::vector<const LinkItem*> linksToDelete;
    std::vector<const LinkItem*> linksToCreate;
    splitKeys(
        current.links, target.links, [&](const LinkItem& c) { linksToDelete.push_back(&c); },
        [&](const LinkItem& t) { linksToCreate.push_back(&t); },
        [&](const LinkItem& c, const LinkItem& t) {
            if (c.second.compare(t.second) != 0) {
                linksToDelete.push_back(&c);
                linksToCreate.push_back(&t);
            }
        });

    sortByPath(filesToDelete);
    sortByPath(filesToAdd);
    sortByPath(permissionChanges);
    sortByPath(linksToDelete);
    sortByPath(linksToCreate);
    const std::vector<const path*> directoriesToRemove = missingFrom(
        current.directories, target.directories, ostrum::filesystem::longest_path_first());
    const std::vector<const path*> directoriesToCreate = missingFrom(
        target.directories, current.directories, ostrum::filesystem::shortest_path_first());

    auto& ops = solution.operations;
    ops.reserve(filesToDelete.size() + linksToDelete.size() + directoriesToRemove.size() +
                directoriesToCreate.size() + filesToAdd.size() + linksToCreate.size() +
                permissionChanges.size());

    for (const FileItem* file : filesToDelete) {
        update_operation op = pathOperation(update_operation::Type::DeleteFile, file->first);
        op.size = file->second.size;
        ops.push_back(std::move(op));
    }
    for (const LinkItem* link : linksToDelete)
        ops.push_back(pathOperation(update_operation::Type::DeleteFile, link->first));
    for (const path* dir : directoriesToRemove)
        ops.push_back(pathOperation(update_operation::Type::Rmdir, *dir));
    for (const path* dir : directoriesToCreate)
        ops.push_back(pathOperation(update_operation::Type::Mkdir, *dir));

    // Per content SHA-1 of the target: its sources and what this plan has
    // scheduled for it. A hash index, since every file to add looks its
    // content up once.
    struct Content {
        const release::source_set* sources = nullptr;
        bool scheduled = false;
        CompressionType compression = CompressionType::Raw;
    };
    std::unordered_map<std::string_view, Content> contents;
    if (!filesToAdd.empty()) {
        contents.reserve(target.sources.size());
        for (const auto& [sha1, sources] : target.sources)
            contents.emplace(sha1, Content{&sources});
    }
    for (const FileItem* item : filesToAdd) {
        const file_entry& f = item->second;
        path staged = stagingRoot;
        staged.components.push_back(f.sha1);
        CompressionType compression = CompressionType::Raw;
        auto known = contents.find(f.sha1);
        if (known == contents.end()) {
            // No source at all: a copy without a download.
        } else if (known->second.scheduled) {
            compression = known->second.compression;
        } else {
            for (const source_entry& source : *known->second.sources) {
                if (source.kind != source_entry::kDownload)
                    continue;
                solution.downloads.emplace_back(f, source, staged);
                known->second.scheduled = true;
                known->second.compression = source.compression;
                compression = source.compression;
                break;
            }
        }
        if (compression == CompressionType::Lzma) {
            ops.push_back(update_operation::Decompress(std::move(staged), item->first, f.perms,
                                                       f.sha1, f.size));
        } else {
            ops.push_back(update_operation::CopyFile(std::move(staged), item->first, f.perms,
                                                     f.sha1, f.size));
        }
    }

    for (const LinkItem* link : linksToCreate) {
        update_operation op;
        op.type = update_operation::Type::Mklink;
        op.source = link->first;
        op.destination = link->second;
        ops.push_back(std::move(op));
    }
    for (const FileItem* file : permissionChanges) {
        update_operation op = pathOperation(update_operation::Type::SetPermissions, file->first);
        op.perms = file->second.perms;
        ops.push_back(std::move(op));
    }
    return solution;
}

bool isSeparateStagingFolder(const ostrum::filesystem::base_filesystem& fs, const path& installRoot,
                             const path& staging, std::error_code& ec) {
    ec.clear();
    auto absolute = [&](const path& p) {
        if (p.has_root())
            return p;
        const path cwd = fs.getcwd(ec);
        return ec ? path() : cwd / p;
    };
    const path root = absolute(installRoot);
    if (ec)
        return false;
    const path stage = absolute(staging);
    if (ec)
        return false;
    // is_in_subtree resolves links, so a staging path through a link into
    // the installation is caught too.
    if (fs.is_in_subtree(root, stage, ec) || ec)
        return false;
    if (fs.is_in_subtree(stage, root, ec) || ec)
        return false;
    return true;
}

}  // namespace quiver
