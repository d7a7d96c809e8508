#include <cstdint>
#include <memory>
#include <set>

#include "filesystem/private_errors.h"
#include "logging/log.h"
#include "quiver/apply_plan_private.h"
#include "quiver/decompress_file_private.h"
#include "report/sentry_log.h"

namespace quiver {
namespace {

using ostrum::filesystem::base_filesystem;
using ostrum::filesystem::path;

// The staged file `source` opened for reading, when it is still the file
// that was checked: the same file, a regular one of this user's alone.
// Null with `ec` set otherwise.
std::unique_ptr<ostrum::filesystem::base_content_reader> openStaged(const base_filesystem& fs,
                                                                    const StagedFiles& staged,
                                                                    const path& source,
                                                                    std::error_code& ec) {
    const auto checked = staged.find(source);
    if (checked == staged.end()) {
        ec = make_error_code(update_errc::staged_file_not_verified);
        return nullptr;
    }
    std::unique_ptr<ostrum::filesystem::base_content_reader> reader =
        fs.open_for_reading(source, ec);
    if (!ec && !reader)
        ec = std::make_error_code(std::errc::io_error);
    if (ec)
        return nullptr;
    const ostrum::filesystem::file_identity opened = reader->identify(ec);
    if (ec)
        return nullptr;
    if (!opened.same_file(checked->second) || ostrum::filesystem::private_file_problem(opened)) {
        ec = make_error_code(update_errc::staged_file_not_verified);
        return nullptr;
    }
    return reader;
}

// Puts the staged file `source`, open as `opened`, at `destination` by
// renaming it, which moves no bytes and replaces the destination atomically
// as a copy's final rename does. False, with nothing changed but perhaps the
// staged file's execute bits, when that cannot be done (for instance across
// file systems). Should the name have come to name another file by the
// rename, that file is taken out of the installation again and `ec` says so.
bool moveStaged(const base_filesystem& fs, ostrum::filesystem::base_content_reader& opened,
                const path& source, const path& destination, bool executable, std::error_code& ec) {
    std::error_code failed;
    if (!fs.set_executable(source, executable, failed) || failed ||
        !fs.rename(source, destination, failed) || failed)
        return false;
    std::error_code movedError;
    std::error_code openedError;
    const ostrum::filesystem::file_identity moved = fs.identify(destination, movedError);
    const ostrum::filesystem::file_identity original = opened.identify(openedError);
    if (!movedError && !openedError && moved.same_file(original))
        return true;
    std::error_code ignored;
    fs.remove(destination, ignored);
    ec = make_error_code(update_errc::staged_file_not_verified);
    return true;
}

// CopyFile: the checked staged file, moved or copied into place.
std::error_code installStaged(const base_filesystem& fs, const UpdateRoots& roots,
                              const update_operation& op, const path& full, StagedSource use) {
    std::error_code ec;
    const bool executable = op.perms == permissions::executable;
    std::unique_ptr<ostrum::filesystem::base_content_reader> reader =
        openStaged(fs, roots.staged, op.source, ec);
    if (!reader)
        return ec;
    if (use == StagedSource::move && moveStaged(fs, *reader, op.source, full, executable, ec))
        return ec;
    fs.copy_open_file(*reader, full, executable, ec);
    return ec;
}

// Decompress: the checked staged stream, decoded into place.
std::error_code decodeStaged(const base_filesystem& fs, const UpdateRoots& roots,
                             const update_operation& op, const path& full) {
    std::error_code ec;
    std::unique_ptr<ostrum::filesystem::base_content_reader> reader =
        openStaged(fs, roots.staged, op.source, ec);
    if (!reader)
        return ec;
    ec = decompressOpenFile(fs, *reader, full, op.sha1, op.size);
    if (!ec)
        fs.set_executable(full, op.perms == permissions::executable, ec);
    return ec;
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
            ec = installStaged(fs, roots, op, full, staged);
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
            ec = decodeStaged(fs, roots, op, full);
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
