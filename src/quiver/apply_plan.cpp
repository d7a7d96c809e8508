#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "filesystem/beneath.h"
#include "filesystem/private_errors.h"
#include "logging/log.h"
#include "quiver/apply_plan_private.h"
#include "quiver/decompress_file_private.h"
#include "report/sentry_log.h"

namespace quiver {
namespace {

using ostrum::filesystem::base_directory_handle;
using ostrum::filesystem::base_filesystem;
using ostrum::filesystem::path;
using ostrum::filesystem::scoped_file;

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

// A staged file that was checked, open for reading through the folder that
// holds it.
struct OpenStaged {
    std::unique_ptr<base_directory_handle> folder;
    std::string name;
    scoped_file file;
    ostrum::filesystem::file_identity identity;
};

// Opens the staged source of `op` when it is still the file that was
// checked: the same file, a regular one of this user's alone. False with
// `ec` set otherwise.
bool openStaged(const base_filesystem& fs, const UpdateRoots& roots, const update_operation& op,
                OpenStaged& staged, std::error_code& ec) {
    path relative;
    if (!stagedBelow(roots.staging, op.source, relative)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    const auto checked = roots.staged.find(op.source);
    if (checked == roots.staged.end()) {
        ec = make_error_code(update_errc::staged_file_not_verified);
        return false;
    }
    staged.folder = fs.open_parent_beneath(roots.staging, relative, staged.name, ec);
    if (staged.folder == nullptr)
        return false;
    staged.file = scoped_file(fs, staged.folder->open_file(staged.name, "rb", ec));
    if (!ec && !staged.file.is_open())
        ec = std::make_error_code(std::errc::io_error);
    if (!ec)
        staged.identity = fs.identify_open_file(staged.file.get(), ec);
    if (ec)
        return false;
    if (!staged.identity.same_file(checked->second) ||
        ostrum::filesystem::private_file_problem(staged.identity)) {
        ec = make_error_code(update_errc::staged_file_not_verified);
        return false;
    }
    return true;
}

// Puts the open staged file at `destination` (below the target) by renaming
// it, which moves no bytes and replaces the destination atomically as a
// copy's final rename does. False, with nothing changed but perhaps the
// staged file's execute bits, when that cannot be done (for instance across
// file systems). Should the entry renamed not be the file that was opened,
// it is taken out of the installation again and `ec` says so.
bool moveStaged(const base_filesystem& fs, const UpdateRoots& roots, OpenStaged& staged,
                const path& destination, bool executable, std::error_code& ec) {
    std::error_code failed;
    std::string name;
    const std::unique_ptr<base_directory_handle> folder =
        fs.open_parent_beneath(roots.target, destination, name, failed);
    if (folder == nullptr || !staged.folder->set_executable(staged.name, executable, failed) ||
        failed || !staged.folder->rename(staged.name, *folder, name, failed) || failed)
        return false;
    std::error_code checkError;
    scoped_file moved(fs, folder->open_file(name, "rb", checkError));
    const ostrum::filesystem::file_identity identity =
        checkError ? ostrum::filesystem::file_identity{}
                   : fs.identify_open_file(moved.get(), checkError);
    if (!checkError && identity.same_file(staged.identity))
        return true;
    moved.close(checkError);
    std::error_code ignored;
    folder->remove(name, ignored);
    ec = make_error_code(update_errc::staged_file_not_verified);
    return true;
}

// CopyFile: the checked staged file, moved or copied into place.
std::error_code installStaged(const base_filesystem& fs, const UpdateRoots& roots,
                              const update_operation& op, StagedSource use) {
    std::error_code ec;
    const bool executable = op.perms == permissions::executable;
    OpenStaged staged;
    if (!openStaged(fs, roots, op, staged, ec))
        return ec;
    if (use == StagedSource::move && moveStaged(fs, roots, staged, op.destination, executable, ec))
        return ec;
    fs.copy_open_file_beneath(staged.file, roots.target, op.destination, executable, ec);
    return ec;
}

// Decompress: the checked staged stream, decoded into place.
std::error_code decodeStaged(const base_filesystem& fs, const UpdateRoots& roots,
                             const update_operation& op) {
    std::error_code ec;
    OpenStaged staged;
    if (!openStaged(fs, roots, op, staged, ec))
        return ec;
    ec = decompressOpenFile(fs, staged.file, roots.target, op.destination, op.sha1, op.size);
    if (!ec)
        fs.set_executable_beneath(roots.target, op.destination, op.perms == permissions::executable,
                                  ec);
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
            ec = installStaged(fs, roots, op, staged);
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
            ec = decodeStaged(fs, roots, op);
            break;
        }
        default:
            ec = make_error_code(update_errc::unhandled_operation);
            break;
    }
    return ec;
}

update_failure failureOfOperation(const std::error_code& ec) {
    if (ec == update_errc::decoded_content_mismatch ||
        ec == update_errc::decoded_content_too_large || ec == std::errc::no_message_available)
        return update_failure::integrity;
    if (ec == update_errc::unhandled_operation)
        return update_failure::other;
    return update_failure::local;
}

bool applyPlan(const base_filesystem& fs, const UpdateRoots& roots,
               const std::vector<update_operation>& operations,
               const QuiverProgressFunction& progress, const QuiverStatusFunction& status,
               update_failure& failure) {
    status("Updating...");
    const std::size_t count = operations.size();
    const std::vector<StagedSource> use = stagedSourceUse(operations);
    for (std::size_t i = 0; i < count; ++i) {
        const update_operation& op = operations[i];
        const std::error_code ec = applyOperation(fs, roots, op, use[i]);
        if (ec)
            failure = failureOfOperation(ec);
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
