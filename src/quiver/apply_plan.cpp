#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "filesystem/beneath.h"
#include "filesystem/private_errors.h"
#include "logging/log.h"
#include "quiver/apply_batches_private.h"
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

// The folder last opened beneath one root, kept for the next operation
// that works in the same folder. For a thread's share of one batch of
// contents only: neighbours in the plan share their folder, and such a
// batch makes and removes no folder, so the folder opened for one
// operation is the one the next would open. Without it each file moved
// into place opened its two folders (and every folder on the way to them)
// again. Belongs to one thread.
class OpenFolders {
  public:
    // The folder that holds `rel` below `root`, as open_parent_beneath
    // gives it, with rel's last component in `name`; null with `ec` set on
    // failure. Owned by this object, valid until the next call.
    const base_directory_handle* parentOf(const base_filesystem& fs, const path& root,
                                          const path& rel, std::string& name, std::error_code& ec) {
        if (folder_ != nullptr && root_ == &root && !rel.has_root() &&
            rel.components.size() == parent_.size() + 1 &&
            std::equal(parent_.begin(), parent_.end(), rel.components.begin())) {
            name = rel.components.back();
            return folder_.get();
        }
        folder_ = fs.open_parent_beneath(root, rel, name, ec);
        if (folder_ == nullptr)
            return nullptr;
        root_ = &root;
        parent_.assign(rel.components.begin(), rel.components.end() - 1);
        return folder_.get();
    }

  private:
    const path* root_ = nullptr;
    std::vector<std::string> parent_;
    std::unique_ptr<base_directory_handle> folder_;
};

}  // namespace

// What a thread keeps from one operation of a batch to the next.
struct ThreadFolders {
    OpenFolders staging;
    OpenFolders target;
};

namespace {

// A staged file that was checked, open for reading through the folder that
// holds it.
struct OpenStaged {
    std::unique_ptr<base_directory_handle> ownFolder;  // when not kept in ThreadFolders
    const base_directory_handle* folder = nullptr;
    std::string name;
    scoped_file file;
    ostrum::filesystem::file_identity identity;
};

// Opens the staged source of `op` when it is still the file that was
// checked: the same file, a regular one of this user's alone. False with
// `ec` set otherwise.
bool openStaged(const base_filesystem& fs, const UpdateRoots& roots, const update_operation& op,
                ThreadFolders* folders, OpenStaged& staged, std::error_code& ec) {
    path relative;
    if (!stagedBelow(roots.staging, op.source, relative)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    const auto checked = relative.components.size() == 1
                             ? roots.staged.find(relative.components.front())
                             : roots.staged.end();
    if (checked == roots.staged.end()) {
        ec = make_error_code(update_errc::staged_file_not_verified);
        return false;
    }
    if (folders != nullptr) {
        staged.folder = folders->staging.parentOf(fs, roots.staging, relative, staged.name, ec);
    } else {
        staged.ownFolder = fs.open_parent_beneath(roots.staging, relative, staged.name, ec);
        staged.folder = staged.ownFolder.get();
    }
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
bool moveStaged(const base_filesystem& fs, const UpdateRoots& roots, ThreadFolders* folders,
                OpenStaged& staged, const path& destination, bool executable, std::error_code& ec) {
    std::error_code failed;
    std::string name;
    std::unique_ptr<base_directory_handle> own;
    const base_directory_handle* folder = nullptr;
    if (folders != nullptr) {
        folder = folders->target.parentOf(fs, roots.target, destination, name, failed);
    } else {
        own = fs.open_parent_beneath(roots.target, destination, name, failed);
        folder = own.get();
    }
    // A staged file is made without execute bits, and only this adds them
    // (all three at once): one that has none needs no change.
    const bool unchanged = !executable && staged.identity.perms == 0;
    if (folder == nullptr ||
        (!unchanged &&
         (!staged.folder->set_executable(staged.name, executable, failed) || failed)) ||
        !staged.folder->rename(staged.name, *folder, name, failed) || failed)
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
                              const update_operation& op, StagedSource use,
                              ThreadFolders* folders) {
    std::error_code ec;
    const bool executable = op.perms == permissions::executable;
    OpenStaged staged;
    if (!openStaged(fs, roots, op, folders, staged, ec))
        return ec;
    if (use == StagedSource::move &&
        moveStaged(fs, roots, folders, staged, op.destination, executable, ec))
        return ec;
    fs.copy_open_file_beneath(staged.file, roots.target, op.destination, executable, ec);
    return ec;
}

// Decompress: the checked staged stream, decoded into place.
std::error_code decodeStaged(const base_filesystem& fs, const UpdateRoots& roots,
                             const update_operation& op, ThreadFolders* folders) {
    std::error_code ec;
    OpenStaged staged;
    if (!openStaged(fs, roots, op, folders, staged, ec))
        return ec;
    ec = decompressOpenFile(fs, staged.file, roots.target, op.destination, op.sha1, op.size);
    if (!ec)
        fs.set_executable_beneath(roots.target, op.destination, op.perms == permissions::executable,
                                  ec);
    return ec;
}

bool isContent(update_operation::Type type) {
    return type == update_operation::Type::CopyFile || type == update_operation::Type::Decompress;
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
    return applyOperation(fs, roots, op, staged, nullptr);
}

std::error_code applyOperation(const base_filesystem& fs, const UpdateRoots& roots,
                               const update_operation& op, StagedSource staged,
                               ThreadFolders* folders) {
    std::error_code ec;
    const bool executable = op.perms == permissions::executable;
    const path& target = roots.target;
    switch (op.type) {
        case update_operation::Type::CopyFile: {
            const path full = target / op.destination;
            LOGGING_INFO << "CopyFile(" << op.source << ", " << full
                         << (executable ? ", executable" : "") << ")";
            ec = installStaged(fs, roots, op, staged, folders);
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
            ec = decodeStaged(fs, roots, op, folders);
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
               const std::vector<update_operation>& operations, const AppliedFunction& applied,
               const QuiverStatusFunction& status, update_failure& failure) {
    status("Updating...");
    const std::size_t count = operations.size();
    const std::vector<StagedSource> use = stagedSourceUse(operations);
    MovesStaged moves(count);
    for (std::size_t i = 0; i < count; ++i)
        moves[i] = use[i] == StagedSource::move;
    // Operations of the batches before the current one; each success
    // reports the operations applied so far.
    std::size_t before = 0;
    std::size_t reported = 0;
    const auto report = [&](std::size_t succeeded) {
        const std::size_t done = before + succeeded;
        if (done <= reported)
            return;
        reported = done;
        applied(done, count);
    };
    for (const ApplyBatch& batch : planBatches(operations, moves)) {
        // Contents only: the other kinds make or remove the folders.
        const bool contents = isContent(operations[batch.front()].type);
        std::vector<ThreadFolders> folders(contents ? kApplyThreads : 0);
        const BatchOutcome outcome = runBatch(
            batch,
            [&](std::size_t i, unsigned thread) {
                return applyOperation(fs, roots, operations[i], use[i],
                                      contents ? &folders[thread] : nullptr);
            },
            report);
        if (outcome.failed != BatchOutcome::npos) {
            const update_operation& op = operations[outcome.failed];
            failure = failureOfOperation(outcome.error);
            if (outcome.error == update_errc::unhandled_operation)
                SENTRY_BREADCRUMB(Error, Update)
                    << "Unhandled update operation: " << static_cast<std::int32_t>(op.type)
                    << ". This is a bug!";
            else
                // A link's destination holds its target: the line names
                // the link itself.
                SENTRY_BREADCRUMB(Error, Update)
                    << "Update failed for: "
                    << (op.type == update_operation::Type::Mklink ? op.source : op.destination)
                    << ", Error: " << outcome.error.message();
            return false;
        }
        before += batch.size();
    }
    return true;
}

}  // namespace quiver
