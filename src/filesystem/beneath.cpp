// base_directory_handle's defaults, and the operations of base_filesystem
// that work beneath a root: the composites on open_beneath and the recursive
// removal, which reaches every entry through the folder that holds it.
#include "filesystem/beneath.h"

#include <cerrno>

namespace ostrum::filesystem {
namespace {

bool isMissing(file_type type) {
    return type == file_type::none || type == file_type::not_found;
}

// Keeps the first error: copies `error` into `ec` only while `ec` is clear.
void keepFirst(std::error_code& ec, const std::error_code& error) {
    if (!ec)
        ec = error;
}

// The path of one name, as one component whatever it holds.
path named(const std::string& name) {
    path p;
    // Pushed as it stands rather than parsed, so a name holding '/' stays one component, which a
    // handle refuses with EINVAL, instead of becoming a walk through two folders.
    p.components.push_back(name);
    return p;
}

// A failure that left no code behind is still a failure.
bool failed(std::error_code& ec) {
    // The result is false in every case, so a caller can return it directly; removeContents uses
    // the call only to make sure that `ec` is set.
    if (!ec)
        ec = makeError(EIO);
    return false;
}

// The failures of open_parent_beneath that mean the entry cannot be there.
bool meansMissing(const std::error_code& ec) {
    // For a/b/c, neither an absent a/b nor a regular file at a/b can hold a c. ELOOP is not in the
    // list: a link on the way says nothing about the entry, so it stays an error.
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// Declared ahead because the two removal functions call each other: removeEntry empties a folder
// through removeContents, which hands each entry back to removeEntry.
bool removeEntry(const base_directory_handle& folder, const std::string& name, std::error_code& ec);

// What removing a folder's contents came to.
enum class Contents {
    removed,
    left,     // an entry could not be removed; the others were
    unlisted  // the folder could not be read to its end: the removal stops
};

// Removes every entry of `folder`. An entry that cannot be removed does not
// stop the others (the first error is kept); a listing that fails stops at
// once.
Contents removeContents(const base_directory_handle& folder, std::error_code& ec) {
    std::unique_ptr<base_directory> reader = folder.list(ec);
    if (ec || reader == nullptr) {
        failed(ec);
        return Contents::unlisted;
    }
    bool ok = true;
    std::string name;
    while (!reader->finished()) {
        // Fresh for each entry, so that one entry's failure is not taken for the next one's and
        // `ec` can hold on to the first.
        std::error_code local;
        if (!reader->advance(local, name)) {
            // A false advance with a clear code yields no entry but is no failure either; the loop
            // goes back to ask finished().
            if (local) {
                keepFirst(ec, local);
                return Contents::unlisted;
            }
            continue;
        }
        if (!removeEntry(folder, name, local)) {
            // With entries a, b and c, where a fails with EACCES and c with EPERM, b is still
            // removed, `ec` ends as EACCES and the result is `left`.
            keepFirst(ec, local ? local : makeError(EIO));
            ok = false;
        }
    }
    return ok ? Contents::removed : Contents::left;
}

// Removes the entry `name` of `folder` with everything below it. A folder is
// entered through its own handle, opened without following a link, so that
// one swapped for a link after it was looked at is removed as the link it
// has become, and never leads anywhere else.
bool removeEntry(const base_directory_handle& folder, const std::string& name,
                 std::error_code& ec) {
    // The status describes the entry itself, so a link to a directory arrives as a link and goes
    // to the plain remove below; its target is not entered.
    const file_status st = folder.status(name, ec);
    if (ec)
        return false;
    // An entry that vanished after it was listed is what the caller wanted, so it counts as
    // removed.
    if (isMissing(st.type)) {
        clearError(ec);
        return true;
    }
    if (st.type != file_type::directory)
        return folder.remove(name, ec);

    // The status above may be out of date by now; this open decides whether the entry is really a
    // folder. ELOOP means a link stands there, ENOTDIR a file, and either is then removed as a
    // single entry.
    std::unique_ptr<base_directory_handle> child = folder.open_folder(named(name), ec);
    if (child == nullptr) {
        if (ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::not_a_directory) {
            clearError(ec);
            return folder.remove(name, ec);
        }
        if (ec == std::errc::no_such_file_or_directory) {
            clearError(ec);
            return true;
        }
        return failed(ec);
    }
    // The recursion holds this handle, and the reader inside removeContents, open at each level,
    // so the number open at once grows with the depth of the tree.
    const Contents contents = removeContents(*child, ec);
    // Released first, so that this handle no longer holds the folder open when it is removed
    // through its parent.
    child.reset();
    if (contents == Contents::unlisted)
        return false;
    // Tried even when an entry was left behind. The attempt then usually fails with ENOTEMPTY, and
    // the separate code keeps that from hiding the entry's own error, such as EACCES.
    std::error_code local;
    if (!folder.remove_folder(name, local)) {
        keepFirst(ec, local ? local : makeError(EIO));
        return false;
    }
    // If something else cleared the leftover entry meanwhile, the folder is gone, yet the result
    // is still false, in step with the error kept in `ec`.
    return contents == Contents::removed;
}

// T is deduced from `value`, which is moved out on return, so move-only results such as a null
// unique_ptr pass through as well.
template <typename T>
T unsupported(std::error_code& ec, T value) {
    ec = makeError(ENOTSUP);
    return value;
}

}  // namespace

// --- base_directory_handle: the defaults fail with ENOTSUP. ---

file_status base_directory_handle::status(const std::string&, std::error_code& ec) const {
    return unsupported(ec, file_status{});
}

std::unique_ptr<base_directory_handle> base_directory_handle::open_folder(
    const path&, std::error_code& ec) const {
    return unsupported(ec, std::unique_ptr<base_directory_handle>());
}

std::unique_ptr<base_directory> base_directory_handle::list(std::error_code& ec) const {
    return unsupported(ec, std::unique_ptr<base_directory>());
}

bool base_directory_handle::remove(const std::string&, std::error_code& ec) const {
    return unsupported(ec, false);
}

bool base_directory_handle::remove_folder(const std::string&, std::error_code& ec) const {
    return unsupported(ec, false);
}

bool base_directory_handle::make_folder(const std::string&, std::error_code& ec) const {
    return unsupported(ec, false);
}

bool base_directory_handle::make_link(const std::string&, const path&, std::error_code& ec) const {
    return unsupported(ec, false);
}

bool base_directory_handle::set_executable(const std::string&, bool, std::error_code& ec) const {
    return unsupported(ec, false);
}

file_handle base_directory_handle::open_file(const std::string&, const char*,
                                             std::error_code& ec) const {
    return unsupported(ec, file_handle{});
}

temp_file base_directory_handle::create_temp_file(const std::string&, std::error_code& ec) const {
    return unsupported(ec, temp_file{});
}

bool base_directory_handle::rename(const std::string&, const base_directory_handle&,
                                   const std::string&, std::error_code& ec) const {
    return unsupported(ec, false);
}

// --- base_filesystem beneath a root. ---

std::unique_ptr<base_directory_handle> base_filesystem::open_beneath(const path&, const path&,
                                                                     std::error_code& ec) const {
    // With this default the operations below fail with ENOTSUP, the removals included, since that
    // code does not mean a missing entry.
    return unsupported(ec, std::unique_ptr<base_directory_handle>());
}

// Splits `rel` into the folder to open and the bare name to use in it: a/b/c opens a/b below
// `root` and gives c, while c alone opens `root` itself. A null result comes with `ec` set, which
// the callers rely on when they return false without a code of their own.
std::unique_ptr<base_directory_handle> base_filesystem::open_parent_beneath(
    const path& root, const path& rel, std::string& name, std::error_code& ec) const {
    // An empty path has no last component to take, and a rooted one is not relative to `root`.
    if (rel.components.empty() || rel.has_root()) {
        ec = makeError(EINVAL);
        return nullptr;
    }
    name = rel.components.back();
    const path parent(rel.components.begin(), rel.components.end() - 1, "");
    std::unique_ptr<base_directory_handle> folder = open_beneath(root, parent, ec);
    if (folder == nullptr && !ec)
        ec = makeError(EIO);
    return folder;
}

bool base_filesystem::remove_beneath(const path& root, const path& rel, std::error_code& ec) const {
    std::string name;
    std::unique_ptr<base_directory_handle> folder = open_parent_beneath(root, rel, name, ec);
    if (folder == nullptr) {
        if (!meansMissing(ec))
            return false;
        clearError(ec);
        return true;
    }
    // Asked first because remove, unlike remove_folder, does not promise to accept a missing
    // entry.
    const file_status st = folder->status(name, ec);
    if (ec)
        return false;
    if (isMissing(st.type)) {
        clearError(ec);
        return true;
    }
    return folder->remove(name, ec);
}

bool base_filesystem::mkdir_beneath(const path& root, const path& rel, std::error_code& ec) const {
    std::string name;
    std::unique_ptr<base_directory_handle> folder = open_parent_beneath(root, rel, name, ec);
    // Creates the last component only: for a/b/c, a missing a/b is an error here, not something to
    // create.
    return folder != nullptr && folder->make_folder(name, ec);
}

bool base_filesystem::rmdir_beneath(const path& root, const path& rel, std::error_code& ec) const {
    std::string name;
    std::unique_ptr<base_directory_handle> folder = open_parent_beneath(root, rel, name, ec);
    if (folder == nullptr) {
        // Narrower than remove_beneath: for a/b where a is a regular file, this fails with ENOTDIR
        // while remove_beneath succeeds. A missing last component needs no check, since
        // remove_folder accepts it.
        if (ec != std::errc::no_such_file_or_directory)
            return false;
        clearError(ec);
        return true;
    }
    return folder->remove_folder(name, ec);
}

bool base_filesystem::symlink_beneath(const path& root, const path& rel, const path& target,
                                      std::error_code& ec) const {
    std::string name;
    std::unique_ptr<base_directory_handle> folder = open_parent_beneath(root, rel, name, ec);
    // Only the place of the link is held beneath `root`; `target` is stored unresolved and may
    // name anything.
    return folder != nullptr && folder->make_link(name, target, ec);
}

bool base_filesystem::set_executable_beneath(const path& root, const path& rel, bool executable,
                                             std::error_code& ec) const {
    std::string name;
    std::unique_ptr<base_directory_handle> folder = open_parent_beneath(root, rel, name, ec);
    return folder != nullptr && folder->set_executable(name, executable, ec);
}

bool base_filesystem::rename_beneath(const path& from_root, const path& from_rel,
                                     const path& to_root, const path& to_rel,
                                     std::error_code& ec) const {
    std::string from_name;
    std::string to_name;
    std::unique_ptr<base_directory_handle> from =
        open_parent_beneath(from_root, from_rel, from_name, ec);
    if (from == nullptr)
        return false;
    // Both folders are open before anything is renamed, so a bad destination leaves the source
    // untouched.
    std::unique_ptr<base_directory_handle> to = open_parent_beneath(to_root, to_rel, to_name, ec);
    return to != nullptr && from->rename(from_name, *to, to_name, ec);
}

bool base_filesystem::copy_file_beneath(const path& from_root, const path& from_rel,
                                        const path& to_root, const path& to_rel, bool executable,
                                        std::error_code& ec) const {
    std::string from_name;
    std::unique_ptr<base_directory_handle> from =
        open_parent_beneath(from_root, from_rel, from_name, ec);
    if (from == nullptr)
        return false;
    // Opened before the destination is touched, so a source that cannot be opened leaves no
    // temporary file behind.
    scoped_file source(*this, from->open_file(from_name, "rb", ec));
    if (ec)
        return false;
    return copy_open_file_beneath(source, to_root, to_rel, executable, ec);
}

bool base_filesystem::copy_open_file_beneath(scoped_file& source, const path& to_root,
                                             const path& to_rel, bool executable,
                                             std::error_code& ec) const {
    std::string to_name;
    std::unique_ptr<base_directory_handle> to = open_parent_beneath(to_root, to_rel, to_name, ec);
    if (to == nullptr)
        return false;
    // Made in the destination folder itself, so the final rename stays within one open folder and
    // replaces `to_name` in one step.
    temp_file created = to->create_temp_file(to_name, ec);
    if (ec)
        return false;
    // The handle's operations take a bare name, not the path that create_temp_file reports.
    const std::string temporary = created.path.filename();
    scoped_file target(*this, created.handle);
    copy_to_temporary(source, target, ec);
    // The execute bits are set before the rename, so the file does not appear under `to_name` with
    // the wrong mode. Each step runs only if the one before it succeeded.
    if (!ec && to->set_executable(temporary, executable, ec) &&
        to->rename(temporary, *to, to_name, ec))
        return true;
    // The cleanup has its own code, so `ec` still tells why the copy failed.
    std::error_code ignored;
    to->remove(temporary, ignored);
    return false;
}

bool base_filesystem::recursive_remove(const path& p, std::error_code& ec) const {
    if (p.components.empty()) {
        // A root, or the current directory: its contents, then itself.
        std::unique_ptr<base_directory_handle> folder = open_beneath(p, path(), ec);
        if (folder == nullptr)
            return failed(ec);
        const Contents contents = removeContents(*folder, ec);
        folder.reset();
        if (contents == Contents::unlisted)
            return false;
        std::error_code local;
        // No parent folder can be opened to remove this one by name, so it is removed by its path,
        // after its handle is released.
        if (!rmdir(p, local)) {
            keepFirst(ec, local ? local : makeError(EIO));
            return false;
        }
        return contents == Contents::removed;
    }
    std::string name;
    // The parent path serves as the root, so links in it are followed: for x/y/z, links at x or y
    // lead on as usual, while a link at z is removed itself.
    std::unique_ptr<base_directory_handle> parent =
        open_parent_beneath(p.parent_path(), named(p.components.back()), name, ec);
    if (parent == nullptr) {
        if (!meansMissing(ec))
            return false;
        clearError(ec);
        return true;
    }
    return removeEntry(*parent, name, ec);
}

}  // namespace ostrum::filesystem
