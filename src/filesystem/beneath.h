// Operations beneath a root: paths that outside input names (the entries of a
// release, the contents of a staging folder) are resolved below a folder the
// caller trusts, and no link met on the way is followed.
//
// base_filesystem::open_beneath(root, rel) opens the folder `rel` below
// `root`: `root` is taken as named (links in it are followed: it is the
// caller's own path), each component of `rel` must be a real directory below
// it. The result is a base_directory_handle, an open folder on which every
// operation names one entry by its bare name, so that a folder renamed,
// swapped for a link or replaced meanwhile can neither lead the operation
// elsewhere nor out of the root: what the handle names is the folder that was
// opened. A link in the last place (the entry itself) is never followed
// either: it is removed, renamed over or refused, as each operation says.
//
// Every name given to a handle is one component: not empty, not "." or "..",
// without '/' or a NUL byte; anything else fails with EINVAL. A relative path
// given to open_beneath or open_folder holds such components only.
//
// Errors follow base_filesystem's conventions (errno values in the generic
// category, success clear in the system category). A link where a folder was
// expected gives ELOOP, a file there ENOTDIR.
//
// A handle is owned by its caller, refers to the filesystem that made it
// (which must outlive it) and may be used by one thread at a time; distinct
// handles are independent.
#pragma once

#include <memory>
#include <string>
#include <system_error>

#include "filesystem/base_filesystem.h"

namespace ostrum::filesystem {

class base_directory_handle {
  public:
    // `where`: the path the folder was opened as (root / relative path).
    explicit base_directory_handle(path where) : where_(std::move(where)) {}
    virtual ~base_directory_handle() = default;
    base_directory_handle(const base_directory_handle&) = delete;
    base_directory_handle& operator=(const base_directory_handle&) = delete;

    // The path the folder was opened as, for messages and for the paths of
    // its entries (where() / name). No operation goes through it.
    const path& where() const { return where_; }

    // Operations on the folder's entries. Each default fails with ENOTSUP
    // and returns the value in brackets.

    // The entry itself: a link is a symlink, never followed. A missing entry
    // is not_found with a clear code. [unknown, unknown_perms]
    virtual file_status status(const std::string& name, std::error_code& ec) const;
    // The folder `rel` below this one, resolved as open_beneath does. [null]
    virtual std::unique_ptr<base_directory_handle> open_folder(const path& rel,
                                                               std::error_code& ec) const;
    // A reader of the folder's entries, owned by the caller. [null]
    virtual std::unique_ptr<base_directory> list(std::error_code& ec) const;
    // Removes one file, link (not its target) or empty directory. [false]
    virtual bool remove(const std::string& name, std::error_code& ec) const;
    // Removes one empty directory; a missing entry counts as removed, a link
    // fails with ENOTDIR. [false]
    virtual bool remove_folder(const std::string& name, std::error_code& ec) const;
    // Creates one directory (mode 0775 before the umask); true when it
    // already is one. A link, even to a directory, fails with EEXIST. [false]
    virtual bool make_folder(const std::string& name, std::error_code& ec) const;
    // Creates the link `name` whose content is `target`, taken as it stands
    // (it is never resolved here). [false]
    virtual bool make_link(const std::string& name, const path& target, std::error_code& ec) const;
    // Sets or clears the three execute bits of a regular file; anything
    // else, a link included, fails with EINVAL. [false]
    virtual bool set_executable(const std::string& name, bool executable,
                                std::error_code& ec) const;
    // Opens the file with a C fopen mode as base_filesystem::open_file does;
    // a link there is not followed (ELOOP). [null handle]
    virtual file_handle open_file(const std::string& name, const char* mode,
                                  std::error_code& ec) const;
    // A new, empty file beside the entry `name`, as
    // base_filesystem::create_temp_file makes one; its path is where() / its
    // own name. [null handle, empty path]
    virtual temp_file create_temp_file(const std::string& name, std::error_code& ec) const;
    // Renames the entry `name` to `to_name` in the folder `to` (this one or
    // another handle of the same filesystem), replacing what is there; a link
    // there is replaced, never followed. A handle of another kind fails with
    // EXDEV. [false]
    virtual bool rename(const std::string& name, const base_directory_handle& to,
                        const std::string& to_name, std::error_code& ec) const;

  private:
    path where_;
};

}  // namespace ostrum::filesystem
