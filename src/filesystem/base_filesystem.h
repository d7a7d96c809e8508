// ostrum::filesystem::base_filesystem: every file-system access of the system.
//
// The class declares the primitive operations as virtual functions, one
// implementation per operating system (posix_filesystem for macOS and Linux),
// and implements the composite operations (canonical paths, recursive creation
// and removal, safe copy, relative paths) once, on top of the primitives.
// base_filesystem itself implements every primitive as a failure: the code is
// set to ENOTSUP and the neutral value of the operation is returned.
//
// Conventions of every operation:
//   - the last argument is a std::error_code&; nothing is thrown for
//     file-system failures. An operating-system failure is its errno value in
//     the generic category; success is 0 in the system category (error.h);
//   - composite operations stop as soon as a primitive leaves the code set,
//     and keep the first error they meet;
//   - every operation is const. Implementations hold no state, so callers make
//     a local instance wherever they need one, and concurrent calls are as safe
//     as the underlying system calls.
//
// Also defined here: the directory reader base_directory and the depth-first
// walker recursive_directory_iterator. An iterator and its copies share one
// stack of open directories and must stay on one thread.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>

#include "filesystem/error.h"
#include "filesystem/path.h"

namespace ostrum::filesystem {

// An open file: one C stdio stream, null when closed. Made by open_file, owned
// by the caller and released only by close_file (no closing destructor; see
// scoped_file for an owner that closes it).
struct file_handle {
    std::FILE* stream = nullptr;
};

// Kind of a file, as reported by status and symlink_status. Code 8 is never
// produced.
enum class file_type : std::uint32_t {
    none = 0,  // no file; callers treat it like not_found
    regular = 1,
    directory = 2,
    symlink = 3,  // only from symlink_status
    block = 4,
    character = 5,
    fifo = 6,
    socket = 7,
    unknown = 9,      // any other kind, or a status that could not be read (code set)
    not_found = 255,  // the file does not exist (no error reported)
};

// `perms` of a file whose status is unknown or that does not exist.
inline constexpr std::uint32_t unknown_perms = 0xFFFF;
// Result of file_size when there is no size.
inline constexpr std::uint64_t unknown_size = ~std::uint64_t{0};

struct file_status {
    file_type type = file_type::unknown;
    // 1 if the owner-execute bit is set, 0 if not; unknown_perms when unknown.
    std::uint32_t perms = unknown_perms;
};

// Result of space; all zero (valid false) when the operation failed.
struct space_info {
    bool valid = false;
    std::uint64_t capacity = 0;
    std::uint64_t free = 0;
    std::uint64_t available = 0;
};

// Modification times, with microsecond resolution.
using file_time = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// What one status call tells of a file: enough to know later whether a path
// still names the same file in the same state.
struct file_identity {
    file_type type = file_type::unknown;
    std::uint32_t perms = unknown_perms;  // as in file_status
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;  // of a regular file; 0 for other kinds
    // Modification time, in nanoseconds since the epoch.
    std::int64_t modified_ns = 0;
    // Names the file has (hard links); 0 when not known.
    std::uint64_t links = 0;
    // Whether the file belongs to the effective user of this process.
    bool owned = false;

    file_time modified() const { return file_time(std::chrono::microseconds(modified_ns / 1000)); }
    bool same_file(const file_identity& other) const {
        return device == other.device && inode == other.inode;
    }
    // Same file, same size, same modification time.
    bool same_state(const file_identity& other) const {
        return same_file(other) && size == other.size && modified_ns == other.modified_ns;
    }
};

// Reader of one directory's entries; never returns "." or "..". Destroying it
// closes the directory.
class base_directory {
  public:
    virtual ~base_directory() = default;
    // True with `name` set to the next entry's bare name; false with `name`
    // cleared when there are no more entries or on an error (then `ec` is set).
    virtual bool advance(std::error_code& ec, std::string& name) = 0;
    // True once advance has returned false or the directory could not be opened.
    virtual bool finished() const = 0;
    // The kind of the entry advance returned last, as the directory itself
    // records it (a link is a symlink); unknown when the directory does not
    // tell, and the caller then asks symlink_status.
    virtual file_type entry_type() const { return file_type::unknown; }
    // The identity of the entry advance returned last (a link itself, not
    // its target), looked up in the open directory, which spares resolving
    // the whole path again. A reader that cannot do it fails with ENOTSUP
    // and the caller asks base_filesystem::identify.
    virtual file_identity identify_entry(std::error_code& ec) const {
        ec = makeError(ENOTSUP);
        return {};
    }
};

// An open file whose content is read from the start to its end; from
// base_filesystem::open_for_reading. Destroying it closes the file. Used by
// one thread at a time.
class base_content_reader {
  public:
    virtual ~base_content_reader() = default;
    // The identity of the open file itself.
    virtual file_identity identify(std::error_code& ec) = 0;
    // Reads up to `max` bytes into `buffer`; the count read, 0 at the end of
    // the file. An error gives 0 with `ec` set.
    virtual std::size_t read(char* buffer, std::size_t max, std::error_code& ec) = 0;
};

class base_filesystem;
class base_directory_handle;  // filesystem/beneath.h
class scoped_file;

// A temporary file made by create_temp_file: open for reading and writing,
// owned by the caller like any file_handle, and `path` names it.
struct temp_file {
    file_handle handle;
    filesystem::path path;
};

// One entry of a walk: the filesystem it came from and its full path.
class directory_entry {
  public:
    directory_entry() = default;
    directory_entry(const base_filesystem* fs, filesystem::path p) : fs_(fs), path_(std::move(p)) {}

    const base_filesystem* fs() const { return fs_; }
    const filesystem::path& path() const { return path_; }
    // The kind of the entry itself (a link is a symlink), as the walk found it.
    file_type type() const { return type_; }
    // The path becomes parent_path() / name.
    void replace_filename(const filesystem::path& name) { path_ = path_.parent_path() / name; }
    // The last component becomes `name`, a bare name without separators; the
    // path must have a component.
    void replace_last_component(const std::string& name) { path_.components.back() = name; }
    void set_type(file_type type) { type_ = type; }

  private:
    const base_filesystem* fs_ = nullptr;
    filesystem::path path_;
    file_type type_ = file_type::unknown;
};

class base_filesystem {
  public:
    base_filesystem() = default;
    base_filesystem(const base_filesystem&) = default;
    base_filesystem& operator=(const base_filesystem&) = default;
    virtual ~base_filesystem() = default;

    // Primitives, in the order of their virtual-table slots. Each comment gives
    // the success result; the default implementation fails with ENOTSUP and
    // returns the value in brackets.

    // Whether the path exists, links followed. [false]
    virtual bool exists(const path& p, std::error_code& ec) const;
    // Kind and owner-execute bit, links followed. [unknown, unknown_perms]
    virtual file_status status(const path& p, std::error_code& ec) const;
    // As status, of a link itself. [unknown, unknown_perms]
    virtual file_status symlink_status(const path& p, std::error_code& ec) const;
    // Size of a regular file; unknown_size for any other kind. [unknown_size]
    virtual std::uint64_t file_size(const path& p, std::error_code& ec) const;
    // Target of a symbolic link. [empty path]
    virtual path read_symlink(const path& p, std::error_code& ec) const;
    // Whether the process may read and write the path. [false]
    virtual bool is_writable(const path& p, std::error_code& ec) const;
    // A reader of the directory's entries, owned by the caller. [null]
    virtual std::unique_ptr<base_directory> open_directory(const path& p,
                                                           std::error_code& ec) const;
    // Size and free space of the volume holding the path. [all zero]
    virtual space_info space(const path& p, std::error_code& ec) const;
    // Replaces the file with `size` zero bytes. [false]
    virtual bool resize(const path& p, std::uint64_t size, std::error_code& ec) const;
    // The folder for temporary files. [empty path]
    virtual path temp_directory_path(std::error_code& ec) const;
    // The process's current directory. [empty path]
    virtual path getcwd(std::error_code& ec) const;
    // Changes the process's current directory. [false]
    virtual bool chdir(const path& p, std::error_code& ec) const;
    // The absolute path of an existing file, links resolved. [empty path]
    virtual path absolute_path(const path& p, std::error_code& ec) const;
    // Creates one directory; true when it already is one. [false]
    virtual bool mkdir(const path& p, std::error_code& ec) const;
    // Removes one empty directory. [false]
    virtual bool rmdir(const path& p, std::error_code& ec) const;
    virtual bool rename(const path& from, const path& to, std::error_code& ec) const;
    // Creates the symbolic link `link` pointing to `target`. [false]
    virtual bool symlink(const path& link, const path& target, std::error_code& ec) const;
    // Copies `from` to `to` through a new temporary sibling (create_temp_file)
    // that is renamed into place at the end, so `to` never holds a partial
    // copy, no other file is touched, and a failure leaves no temporary
    // behind. The copy's three execute bits are all set or all cleared after
    // `executable`, whatever the source had. Implemented here on the
    // primitives; the bytes are moved by copy_contents.
    virtual bool copy_file(const path& from, const path& to, bool executable,
                           std::error_code& ec) const;
    // Sets or clears the three execute bits of a regular file. [false]
    virtual bool set_executable(const path& p, bool executable, std::error_code& ec) const;
    // Modification time of the path itself (a link's own time). [the epoch]
    virtual file_time last_write_time(const path& p, std::error_code& ec) const;
    // Opens the file with a C fopen mode such as "rb" or "wb". [null handle]
    virtual file_handle open_file(const path& p, const char* mode, std::error_code& ec) const;
    // Kind and owner-execute bit of an open file. [unknown, unknown_perms]
    virtual file_status status(file_handle& f, std::error_code& ec) const;
    // Creates a new, empty file in the folder of `target`, under a hidden name
    // that nobody can predict and that no existing file, link included, has;
    // renaming it to `target` later replaces the target atomically. The caller
    // owns the handle and removes the file when it is not renamed. [null
    // handle, empty path]
    virtual temp_file create_temp_file(const path& target, std::error_code& ec) const;
    // Size of an open file; the file position is kept. [unknown_size]
    virtual std::uint64_t file_size(file_handle& f, std::error_code& ec) const;
    // Closes the file; true for a handle that is already closed. [false]
    virtual bool close_file(file_handle& f, std::error_code& ec) const;
    // Reads up to `max` bytes into `buffer` (resized to the bytes read); end of
    // file is success, also with zero bytes. [false]
    virtual bool read_file(file_handle& f, std::string& buffer, std::size_t max,
                           std::error_code& ec) const;
    // Writes all `count` bytes. [false]
    virtual bool write_file(file_handle& f, const char* data, std::size_t count,
                            std::error_code& ec) const;
    // Moves the file position to the absolute offset. [false]
    virtual bool set_file_pointer(file_handle& f, std::uint64_t offset, std::error_code& ec) const;
    // Removes one file, link or empty directory. [false]
    virtual bool remove_impl(const path& p, std::error_code& ec) const;
    // The identity of the entry itself (a link is not followed), from one
    // status call. A missing file is an error (ENOENT). [type unknown]
    virtual file_identity identify(const path& p, std::error_code& ec) const;
    // Opens the file for reading its content: a link in the last component is
    // not followed (ELOOP), a pipe or device opens without blocking, and the
    // descriptor is close-on-exec. The caller checks with the reader's
    // identify that it opened the regular file it expected. [null]
    virtual std::unique_ptr<base_content_reader> open_for_reading(const path& p,
                                                                  std::error_code& ec) const;
    // Writes everything cached for the filesystem that holds the directory
    // `p` to its storage, so that what was written there survives a crash or
    // a power loss. [false]
    virtual bool sync_filesystem(const path& p, std::error_code& ec) const;

    // Private folders and exclusive files: what no other user can touch.
    // (private_errors.h holds the reasons for a refusal.)

    // Makes `dir` a folder private to the effective user, or checks that it
    // already is one: it is created with mode 0700 when missing (its parent
    // must exist), then accepted only when the opened folder itself (never
    // its name, which could change meanwhile) is a real directory, not a
    // link, owned by the effective user, and neither group- nor
    // other-writable. False with the reason in `ec`: a private_errc when the
    // name is taken by anything else, the system's error otherwise. [false]
    virtual bool make_private_directory(const path& dir, std::error_code& ec) const;
    // Creates the file `p` and opens it for writing, only when nothing of
    // that name exists, a link included (EEXIST otherwise): no link is
    // followed and no existing file is written through. Close-on-exec; mode
    // 0666 before the umask. [null handle]
    virtual file_handle create_exclusive(const path& p, std::error_code& ec) const;
    // The identity of an open file itself. [type unknown]
    virtual file_identity identify_open_file(file_handle& f, std::error_code& ec) const;

    // Composite operations.

    // is_writable of the path if it exists, else of its nearest existing
    // ancestor; false when no ancestor exists.
    bool recursive_is_writable(const path& p, std::error_code& ec) const;
    // Whether `p` is `ancestor` or lies below it, both made weakly canonical.
    // False with the code set when either cannot be resolved.
    bool is_in_subtree(const path& ancestor, const path& p, std::error_code& ec) const;
    // The canonical form of the longest existing leading part of `p`, followed
    // by the rest of `p` (normalised lexically when the rest holds "." or
    // ".."). Never writes `ec`: failure yields the empty path.
    path weakly_canonical(const path& p, std::error_code& ec) const;
    // The absolute path of an existing file with every ".", ".." and symbolic
    // link resolved. A missing file gives ENOENT; more than
    // max_followed_links links met on the way give ELOOP. Failure yields the
    // empty path.
    path canonical(const path& p, std::error_code& ec) const;
    // `p` if it has a root, else absolute_path(base) / p; empty on failure.
    path absolute_path(const path& p, const path& base, std::error_code& ec) const;
    // Creates the directory and every missing ancestor; a relative path is
    // taken below the current directory. True, code clear, if it already is a
    // directory; ENOTDIR when something else is in the way.
    bool recursive_mkdir(const path& p, std::error_code& ec) const;
    // Removes one file, link or empty directory; a missing path counts as
    // removed.
    bool remove(const path& p, std::error_code& ec) const;
    // Removes the path with everything below it; symbolic links are removed,
    // never followed. A child that cannot be removed does not stop the others:
    // the result is then false and `ec` holds the first error. A missing path
    // counts as removed. `p` is taken as named up to its last component;
    // from there every entry is reached through the open folder that holds
    // it (open_beneath), so a folder that is swapped for a link while the
    // removal runs leads it nowhere else. Implemented in beneath.cpp.
    bool recursive_remove(const path& p, std::error_code& ec) const;
    // `p` relative to `base`, both made weakly canonical: one ".." for each
    // component of `base` below their common part, then the rest of `p`. Equal
    // paths give the empty path. Different roots give ENOENT and `p` unchanged,
    // as does a path that cannot be resolved (with its error).
    path relative(const path& p, const path& base, std::error_code& ec) const;

    // Bound on the symbolic links canonical follows, as the Linux kernel's.
    static constexpr int max_followed_links = 40;

    // --- Operations beneath a root (filesystem/beneath.h). ---
    //
    // For paths that outside input names: `root` is taken as named, and
    // every component of the relative path `rel` is resolved below it
    // without following a link. Implemented in beneath.cpp.

    // The folder `rel` below `root` (`root` itself when `rel` is empty), open
    // for operations on its entries; owned by the caller. [null]
    virtual std::unique_ptr<base_directory_handle> open_beneath(const path& root, const path& rel,
                                                                std::error_code& ec) const;

    // Composites: each opens the folder that holds the last component of
    // `rel` (which must have one) and acts on that entry by name.

    // That folder, with the last component in `name`.
    std::unique_ptr<base_directory_handle> open_parent_beneath(const path& root, const path& rel,
                                                               std::string& name,
                                                               std::error_code& ec) const;
    // remove below the root: one file, link or empty directory; a missing
    // entry, or one below a missing folder, counts as removed.
    bool remove_beneath(const path& root, const path& rel, std::error_code& ec) const;
    // mkdir below the root; the parent must exist.
    bool mkdir_beneath(const path& root, const path& rel, std::error_code& ec) const;
    // rmdir below the root; a missing entry, or one below a missing folder,
    // counts as removed.
    bool rmdir_beneath(const path& root, const path& rel, std::error_code& ec) const;
    // The link `rel` below the root, whose content is `target` as it stands.
    bool symlink_beneath(const path& root, const path& rel, const path& target,
                         std::error_code& ec) const;
    bool set_executable_beneath(const path& root, const path& rel, bool executable,
                                std::error_code& ec) const;
    // Renames `from_rel` below `from_root` to `to_rel` below `to_root`,
    // replacing what is there (a link is replaced, never followed).
    bool rename_beneath(const path& from_root, const path& from_rel, const path& to_root,
                        const path& to_rel, std::error_code& ec) const;
    // copy_file from below one root to below another: a link at the source
    // is not followed (ELOOP), and the copy is written to a new temporary
    // beside the target and renamed over it.
    bool copy_file_beneath(const path& from_root, const path& from_rel, const path& to_root,
                           const path& to_rel, bool executable, std::error_code& ec) const;
    // copy_file_beneath from a file already open for reading, from where it
    // stands to its end: what is copied is the file that was opened (and
    // checked), whatever its name names by now. `source` is closed after.
    bool copy_open_file_beneath(scoped_file& source, const path& to_root, const path& to_rel,
                                bool executable, std::error_code& ec) const;

  protected:
    // copy_file's middle: every byte of `source` into `target`, both just
    // opened and nothing read or written yet. Here in chunks through
    // read_file and write_file; a read that fails never passes for the end of
    // the file. Sets `ec` on failure.
    virtual void copy_contents(file_handle& source, file_handle& target, std::error_code& ec) const;

  private:
    // copy_file's middle, shared with copy_file_beneath: the contents of
    // `source` into the new temporary `target`, then both closed (a failure
    // to close the target, which flushes it, counts).
    void copy_to_temporary(scoped_file& source, scoped_file& target, std::error_code& ec) const;
    bool recursive_mkdir_internal(const path& target, std::error_code& ec) const;
    // weakly_canonical reporting its failure into `ec`.
    path weakly_canonical_checked(const path& p, std::error_code& ec) const;
};

// Owns one open file and closes it when destroyed, ignoring a failure then;
// close() closes it earlier and reports the failure (which matters after
// writing: closing flushes the last bytes). Movable, not copyable. The
// filesystem must outlive the owner.
class scoped_file {
  public:
    scoped_file() = default;
    scoped_file(const base_filesystem& fs, file_handle f) : fs_(&fs), handle_(f) {}
    scoped_file(scoped_file&& other) noexcept : fs_(other.fs_), handle_(other.release()) {}
    scoped_file& operator=(scoped_file&& other) noexcept;
    scoped_file(const scoped_file&) = delete;
    scoped_file& operator=(const scoped_file&) = delete;
    ~scoped_file();

    // The handle, for the filesystem's file operations; null once closed.
    file_handle& get() { return handle_; }
    bool is_open() const { return handle_.stream != nullptr; }
    // Closes the file now; true, code clear, when there was nothing to close.
    bool close(std::error_code& ec);
    // Gives the handle up without closing it; the owner is empty afterwards.
    file_handle release() noexcept;

  private:
    const base_filesystem* fs_ = nullptr;
    file_handle handle_;
};

struct rdi_todo;

// Depth-first, pre-order walk of a directory tree: every entry below the root
// once, a directory before its contents, entries in the order the directory
// reader gives them (never sorted). Symbolic links are returned as entries and
// never descended into, even when they point to directories.
//
// Errors go to the code given to the constructor, which must outlive the
// iterator; callers check it after each step and stop when it is set. Any
// error while reading ends the walk. A directory that cannot be entered leaves
// the code set and the iterator on that directory's entry.
//
//   std::error_code ec;
//   for (recursive_directory_iterator it(fs, root, ec); !ec && !it.at_end(); ++it)
//       use(it->path());
//
// Copies share the stack of open directories: advancing one advances all.
class recursive_directory_iterator {
  public:
    // The end iterator.
    recursive_directory_iterator() = default;
    // Enters `root`; at the end at once when it cannot be opened (code set) or
    // is empty.
    recursive_directory_iterator(const base_filesystem& fs, const path& root, std::error_code& ec);
    recursive_directory_iterator(const recursive_directory_iterator&) = default;
    recursive_directory_iterator& operator=(const recursive_directory_iterator&) = default;
    ~recursive_directory_iterator();

    bool at_end() const { return todo_ == nullptr; }
    // The current entry; the iterator must not be at its end.
    const directory_entry& operator*() const;
    const directory_entry* operator->() const { return &**this; }
    // Moves to the next entry; no effect at the end.
    recursive_directory_iterator& operator++();
    // base_filesystem::identify of the current entry, through its open
    // directory where the reader can; the iterator must not be at its end.
    file_identity identify(std::error_code& ec) const;

    // Iterators are equal when both are at the end or they share a stack.
    friend bool operator==(const recursive_directory_iterator& a,
                           const recursive_directory_iterator& b) {
        return a.todo_ == b.todo_;
    }

  private:
    void enter(const path& dir);
    void advance();
    void advanceWithinDirectory();

    const base_filesystem* fs_ = nullptr;
    std::error_code* ec_ = nullptr;
    std::shared_ptr<rdi_todo> todo_;
    path entered_;
    bool descend_pending_ = false;
};

}  // namespace ostrum::filesystem
