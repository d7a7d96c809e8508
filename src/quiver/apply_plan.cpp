#include <cstdint>
#include <set>

#include "logging/log.h"
#include "quiver/apply_plan_private.h"
#include "report/sentry_log.h"

namespace quiver {
namespace {

using ostrum::filesystem::base_filesystem;
using ostrum::filesystem::path;

// Puts the staged file `source` at `destination` by renaming it, which
// moves no bytes and replaces the destination atomically as a copy's final
// rename does; false (nothing changed but perhaps the staged file's execute
// bits) when that cannot be done, for instance across file systems.
bool moveStaged(const base_filesystem& fs, const path& source, const path& destination,
                bool executable) {
    std::error_code ec;
    return fs.set_executable(source, executable, ec) && !ec && fs.rename(source, destination, ec) &&
           !ec;
}

// For each operation, how it treats its staged source: the last CopyFile of
// each staged file moves it, since writing the same bytes a second time
// would cost as much as receiving them.
std::vector<StagedSource> stagedSourceUse(const std::vector<update_operation>& operations) {
    std::vector<StagedSource> use(operations.size(), StagedSource::copy);
    std::set<path> seen;
    for (std::size_t i = operations.size(); i-- > 0;) {
        const update_operation& op = operations[i];
        // Decompress reads a staged file too.
        if (op.type == update_operation::Type::Decompress)
            seen.insert(op.source);
        else if (op.type == update_operation::Type::CopyFile && seen.insert(op.source).second)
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
    switch (op.type) {
        case update_operation::Type::CopyFile: {
            const path full = target / op.destination;
            LOGGING_INFO << "CopyFile(" << op.source << ", " << full
                         << (executable ? ", executable" : "") << ")";
            if (staged != StagedSource::move || !moveStaged(fs, op.source, full, executable))
                fs.copy_file(op.source, full, executable, ec);
            break;
        }
        case update_operation::Type::DeleteFile: {
            const path full = target / op.destination;
            LOGGING_INFO << "DeleteFile(" << full << ")";
            fs.remove(full, ec);
            break;
        }
        case update_operation::Type::Mklink: {
            const path full = target / op.source;
            LOGGING_INFO << "Mklink(" << full << ", " << op.destination << ")";
            LOGGING_INFO << "Symlink " << op.destination << " : " << full;
            fs.symlink(full, op.destination, ec);
            break;
        }
        case update_operation::Type::Mkdir: {
            const path full = target / op.destination;
            LOGGING_INFO << "Mkdir(" << full << ")";
            fs.mkdir(full, ec);
            break;
        }
        case update_operation::Type::Rmdir: {
            const path full = target / op.destination;
            LOGGING_INFO << "Rmdir(" << full << ")";
            fs.rmdir(full, ec);
            break;
        }
        case update_operation::Type::SetPermissions: {
            const path full = target / op.destination;
            LOGGING_INFO << "SetPermissions(" << full << ", "
                         << (executable ? "executable" : "not executable") << ")";
            fs.set_executable(full, executable, ec);
            break;
        }
        case update_operation::Type::Decompress: {
            const path full = target / op.destination;
            LOGGING_INFO << "Decompress(" << op.source << ", " << full
                         << (executable ? ", executable" : "") << ")";
            ec = decompressFile(fs, op.source, full, op.sha1);
            if (!ec)
                fs.set_executable(full, executable, ec);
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
    for (std::size_t i = 0; i < count; ++i) {
        const update_operation& op = operations[i];
        const std::error_code ec = applyOperation(fs, roots, op, use[i]);
        if (ec == update_errc::unhandled_operation) {
            SENTRY_BREADCRUMB(Error, Update)
                << "Unhandled update operation: " << static_cast<std::int32_t>(op.type)
                << ". This is a bug!";
            return false;
        }
        if (ec) {
            SENTRY_BREADCRUMB(Error, Update)
                << "Update failed for: " << op.destination << ", Error: " << ec.message();
            return false;
        }
        progress(85 + 15 * static_cast<double>(i) / static_cast<double>(count));
    }
    return true;
}

}  // namespace quiver
