#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "logging/log.h"
#include "quiver/apply_batches_private.h"
#include "quiver/apply_plan_private.h"
#include "report/sentry_log.h"

namespace quiver {
namespace {

using ostrum::filesystem::base_filesystem;
using ostrum::filesystem::path;

// Every path an operation names is resolved beneath its root, the target
// or the staging folder, without following a link on the way or in its last
// place (base_filesystem::open_beneath): a folder of the installation that
// is swapped for a link while the update runs leads nowhere outside, it
// makes the operation fail.

// The staged source `source` (staging root / content SHA-1) as a path below
// the staging root; false when it does not lie below it.
bool stagedBelow(const path& staging, const path& source, path& relative) {
    if (source.root != staging.root || source.components.size() <= staging.components.size() ||
        !std::equal(staging.components.begin(), staging.components.end(),
                    source.components.begin()))
        return false;
    relative =
        path(source.components.begin() + static_cast<std::ptrdiff_t>(staging.components.size()),
             source.components.end(), "");
    return true;
}

// Puts the staged file at `destination` by renaming it, which moves no
// bytes and replaces the destination atomically as a copy's final rename
// does; false (nothing changed but perhaps the staged file's execute bits)
// when that cannot be done, for instance across file systems.
bool moveStaged(const base_filesystem& fs, const UpdateRoots& roots, const path& source,
                const path& destination, bool executable) {
    std::error_code ec;
    return fs.set_executable_beneath(roots.staging, source, executable, ec) && !ec &&
           fs.rename_beneath(roots.staging, source, roots.target, destination, ec) && !ec;
}

// For each operation, how it treats its staged source: the last CopyFile of
// each staged file moves it, since writing the same bytes a second time
// would cost as much as receiving them.
std::vector<StagedSource> stagedSourceUse(const std::vector<update_operation>& operations) {
    std::vector<StagedSource> use(operations.size(), StagedSource::copy);
    // The sources seen, as pointers into `operations`: a plan of 200,000
    // files would otherwise hold a second copy of every staged path.
    const auto hash = [](const path* p) {
        std::size_t h = std::hash<std::string>()(p->root);
        for (const std::string& component : p->components)
            h = h * 31 + std::hash<std::string>()(component);
        return h;
    };
    const auto equal = [](const path* a, const path* b) { return *a == *b; };
    std::unordered_set<const path*, decltype(hash), decltype(equal)> seen(operations.size(), hash,
                                                                          equal);
    for (std::size_t i = operations.size(); i-- > 0;) {
        const update_operation& op = operations[i];
        // Decompress reads a staged file too.
        if (op.type == update_operation::Type::Decompress)
            seen.insert(&op.source);
        else if (op.type == update_operation::Type::CopyFile && seen.insert(&op.source).second)
            use[i] = StagedSource::move;
    }
    return use;
}

}  // namespace

std::error_code applyOperation(const base_filesystem& fs, const UpdateRoots& roots,
                               const update_operation& op, StagedSource staged) {
    std::error_code ec;
    const bool executable = op.perms == permissions::executable;
    const path& target = roots.target;
    // The staged source of a CopyFile or Decompress, below the staging root.
    path staged_source;
    const bool staged_ok = stagedBelow(roots.staging, op.source, staged_source);
    switch (op.type) {
        case update_operation::Type::CopyFile: {
            const path full = target / op.destination;
            LOGGING_INFO << "CopyFile(" << op.source << ", " << full
                         << (executable ? ", executable" : "") << ")";
            if (!staged_ok)
                ec = std::make_error_code(std::errc::invalid_argument);
            else if (staged != StagedSource::move ||
                     !moveStaged(fs, roots, staged_source, op.destination, executable))
                fs.copy_file_beneath(roots.staging, staged_source, target, op.destination,
                                     executable, ec);
            break;
        }
        case update_operation::Type::DeleteFile: {
            const path full = target / op.destination;
            LOGGING_INFO << "DeleteFile(" << full << ")";
            fs.remove_beneath(target, op.destination, ec);
            break;
        }
        case update_operation::Type::Mklink: {
            const path full = target / op.source;
            LOGGING_INFO << "Mklink(" << full << ", " << op.destination << ")";
            LOGGING_INFO << "Symlink " << op.destination << " : " << full;
            fs.symlink_beneath(target, op.source, op.destination, ec);
            break;
        }
        case update_operation::Type::Mkdir: {
            const path full = target / op.destination;
            LOGGING_INFO << "Mkdir(" << full << ")";
            fs.mkdir_beneath(target, op.destination, ec);
            break;
        }
        case update_operation::Type::Rmdir: {
            const path full = target / op.destination;
            LOGGING_INFO << "Rmdir(" << full << ")";
            fs.rmdir_beneath(target, op.destination, ec);
            break;
        }
        case update_operation::Type::SetPermissions: {
            const path full = target / op.destination;
            LOGGING_INFO << "SetPermissions(" << full << ", "
                         << (executable ? "executable" : "not executable") << ")";
            fs.set_executable_beneath(target, op.destination, executable, ec);
            break;
        }
        case update_operation::Type::Decompress: {
            const path full = target / op.destination;
            LOGGING_INFO << "Decompress(" << op.source << ", " << full
                         << (executable ? ", executable" : "") << ")";
            ec = staged_ok ? decompressFile(fs, roots.staging, staged_source, target,
                                            op.destination, op.sha1)
                           : std::make_error_code(std::errc::invalid_argument);
            if (!ec)
                fs.set_executable_beneath(target, op.destination, executable, ec);
            break;
        }
        default:
            ec = make_error_code(update_errc::unhandled_operation);
            break;
    }
    return ec;
}

bool applyPlan(const base_filesystem& fs, const UpdateRoots& roots,
               const std::vector<update_operation>& operations,
               const QuiverProgressFunction& progress, const QuiverStatusFunction& status) {
    status("Updating...");
    const std::size_t count = operations.size();
    const std::vector<StagedSource> use = stagedSourceUse(operations);
    MovesStaged moves(count);
    for (std::size_t i = 0; i < count; ++i)
        moves[i] = use[i] == StagedSource::move;
    // Operations of the batches before the current one; each success
    // reports 85 + 15 * i / N, i counting from 0.
    std::size_t before = 0;
    std::size_t reported = 0;
    const auto report = [&](std::size_t succeeded) {
        const std::size_t done = before + succeeded;
        if (done <= reported)
            return;
        reported = done;
        progress(85 + 15 * static_cast<double>(done - 1) / static_cast<double>(count));
    };
    for (const ApplyBatch& batch : planBatches(operations, moves)) {
        const BatchOutcome outcome = runBatch(
            batch, [&](std::size_t i) { return applyOperation(fs, roots, operations[i], use[i]); },
            report);
        if (outcome.failed != BatchOutcome::npos) {
            const update_operation& op = operations[outcome.failed];
            if (outcome.error == update_errc::unhandled_operation)
                SENTRY_BREADCRUMB(Error, Update)
                    << "Unhandled update operation: " << static_cast<std::int32_t>(op.type)
                    << ". This is a bug!";
            else
                SENTRY_BREADCRUMB(Error, Update) << "Update failed for: " << op.destination
                                                 << ", Error: " << outcome.error.message();
            return false;
        }
        before += batch.size();
    }
    return true;
}

}  // namespace quiver
