/*
 * Turns two releases into an ordered plan. computeUpdateSolution first checks both releases, then
 * has findChanges sort the differences into groups, and appends operations group by group:
 * removals and directories, contents, then links and permissions. planContents appends the
 * downloads as well, picking each through chooseDownloadSource. The order of those three calls is
 * the execution order, so moving one changes what the plan does on disk. isSeparateStagingFolder
 * stands apart: it reads the file system and takes no part in planning.
 */
#include "quiver/update_solution.h"

#include <utility>

#include "quiver/update_solution_changes_private.h"
#include "quiver/update_solution_contents_private.h"

namespace quiver {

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

// Built through CopyFile so that both kinds fill the same fields; the type alone tells the
// executor to decode the staged file.
update_operation update_operation::Decompress(path source, path destination, permissions perms,
                                              std::string sha1, std::uint64_t size) {
    update_operation op =
        CopyFile(std::move(source), std::move(destination), perms, std::move(sha1), size);
    op.type = Type::Decompress;
    return op;
}

// Two hashes and two sizes are kept apart: `source` describes the bytes transferred, `file` the
// content they decode to. A 1000-byte file with a 300-byte LZMA source gets size 300 and
// contentSize 1000.
download_operation::download_operation(const file_entry& file, const source_entry& source,
                                       path staging)
    : compression(source.compression),
      contentSha1(file.sha1),
      downloadSha1(source.sha1),
      url(source.url),
      size(source.size),
      stagingFile(std::move(staging)),
      contentSize(file.size) {}

bool isFetchable(CompressionType compression) {
    return compression == CompressionType::Raw || compression == CompressionType::Lzma;
}

// Relies on the set iterating smallest download first, so the first fetchable entry is also the
// smallest one. With an unsupported download of 10 bytes, LZMA of 20 and raw of 30, the LZMA entry
// is returned; with the first alone, that one is.
const source_entry* chooseDownloadSource(const release::source_set& sources) {
    const source_entry* smallest = nullptr;
    for (const source_entry& source : sources) {
        if (source.kind != source_entry::kDownload)
            continue;
        if (isFetchable(source.compression))
            return &source;
        if (smallest == nullptr)
            smallest = &source;
    }
    return smallest;
}

namespace {

// Leaves `source` and `sha1` empty and `size` at kDefaultSize; callers overwrite what their type
// needs.
update_operation pathOperation(update_operation::Type type, const path& destination) {
    update_operation op;
    op.type = type;
    op.destination = destination;
    return op;
}

// The operations that make room: deletions of files and links, then
// removals of directories, deepest first; then the new directories,
// parents first.
void planRemovalsAndDirectories(const release_changes& changes,
                                std::vector<update_operation>& ops) {
    for (const release_changes::file_item* file : changes.filesToDelete) {
        update_operation op = pathOperation(update_operation::Type::DeleteFile, file->first);
        op.size = file->second.size;
        ops.push_back(std::move(op));
    }
    // Links keep the default size of 4096, since their entries carry no content size.
    for (const release_changes::link_item* link : changes.linksToDelete)
        ops.push_back(pathOperation(update_operation::Type::DeleteFile, link->first));
    for (const path* dir : changes.directoriesToRemove)
        ops.push_back(pathOperation(update_operation::Type::Rmdir, *dir));
    for (const path* dir : changes.directoriesToCreate)
        ops.push_back(pathOperation(update_operation::Type::Mkdir, *dir));
}

// The operations that come after every content: new links, then
// permission changes.
void planLinksAndPermissions(const release_changes& changes, std::vector<update_operation>& ops) {
    for (const release_changes::link_item* link : changes.linksToCreate) {
        update_operation op;
        op.type = update_operation::Type::Mklink;
        // The link's own path goes into `source` and its target into `destination`, the reverse of
        // what a copy's fields suggest.
        op.source = link->first;
        op.destination = link->second;
        ops.push_back(std::move(op));
    }
    for (const release_changes::file_item* file : changes.permissionChanges) {
        update_operation op = pathOperation(update_operation::Type::SetPermissions, file->first);
        op.perms = file->second.perms;
        ops.push_back(std::move(op));
    }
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
    // From here the plan counts as usable even when it stays empty, as it does for two equal
    // releases.
    solution.ok = true;

    // `changes` only points into `current` and `target`; the operations copy what they need, so
    // the solution does not depend on either release afterwards.
    const release_changes changes = findChanges(current, target);
    // Each group entry yields exactly one operation, so the sum is the final count. A file with
    // new content counts twice, once deleted and once added.
    solution.operations.reserve(changes.filesToDelete.size() + changes.linksToDelete.size() +
                                changes.directoriesToRemove.size() +
                                changes.directoriesToCreate.size() + changes.filesToAdd.size() +
                                changes.linksToCreate.size() + changes.permissionChanges.size());
    planRemovalsAndDirectories(changes, solution.operations);
    planContents(stagingRoot, target, changes.filesToAdd, solution);
    planLinksAndPermissions(changes, solution.operations);
    return solution;
}

bool isSeparateStagingFolder(const ostrum::filesystem::base_filesystem& fs, const path& installRoot,
                             const path& staging, std::error_code& ec) {
    ec.clear();
    // On a getcwd failure this returns an empty path with `ec` set, so `ec` has to be checked
    // after each call, before the path is used.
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
    // The same test with the roles swapped: an installation in /opt/app and a staging folder /opt
    // overlap in one direction only. An error in either test also refuses the folder and leaves
    // `ec` set.
    if (fs.is_in_subtree(stage, root, ec) || ec)
        return false;
    return true;
}

}  // namespace quiver
