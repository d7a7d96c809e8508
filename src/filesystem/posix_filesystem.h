// ostrum::filesystem::posix_filesystem: base_filesystem on the C library and
// POSIX calls, for macOS and Linux.
//
// Stateless: construct a local instance wherever file access is needed and
// pass it on as a base_filesystem&. Paths reach the system calls in their
// Unixy form; a path that holds a NUL byte fails with EINVAL in every
// operation. Every descriptor it opens is close-on-exec. A failure leaves errno in the caller's
// code (generic category) and returns the failure value of the operation; nothing throws for
// file-system errors. Operations documented as leaving the code untouched on
// success do not clear it. Nothing is printed.
//
// The only process-wide state touched is the current directory (chdir,
// getcwd) and the environment, read by temp_directory_path; errno is per
// thread. An instance holds one setting, how paths beneath a root are
// resolved.
#pragma once

#include "filesystem/base_filesystem.h"

namespace ostrum::filesystem {

class posix_filesystem : public base_filesystem {
  public:
    using base_filesystem::absolute_path;  // keep the two-argument composite visible

    // `stat`: ENOENT and ENOTDIR give false with a clear code.
    bool exists(const path& p, std::error_code& ec) const override;
    // `stat`: ENOENT and ENOTDIR give not_found with a clear code.
    file_status status(const path& p, std::error_code& ec) const override;
    // As status, with `lstat`.
    file_status symlink_status(const path& p, std::error_code& ec) const override;
    // A missing file fails with ENOENT; a non-regular file gives unknown_size
    // with a clear code.
    std::uint64_t file_size(const path& p, std::error_code& ec) const override;
    path read_symlink(const path& p, std::error_code& ec) const override;
    // `access` for reading and writing; EACCES gives false with a clear code.
    bool is_writable(const path& p, std::error_code& ec) const override;
    // Always a reader; one that could not open the directory is finished at
    // once and the code holds the error.
    std::unique_ptr<base_directory> open_directory(const path& p,
                                                   std::error_code& ec) const override;
    // The volume of the nearest existing ancestor when the path is missing.
    space_info space(const path& p, std::error_code& ec) const override;
    // Empties the file, then extends it to `size` zero bytes.
    bool resize(const path& p, std::uint64_t size, std::error_code& ec) const override;
    // The first non-empty one of TMPDIR, TMP, TEMP, TEMPDIR, else "/tmp";
    // whether it exists is not checked.
    path temp_directory_path(std::error_code& ec) const override;
    path getcwd(std::error_code& ec) const override;
    bool chdir(const path& p, std::error_code& ec) const override;
    // `realpath`: the file must exist.
    path absolute_path(const path& p, std::error_code& ec) const override;
    // Mode 0775 before the umask. A link to a directory is not a directory:
    // creating over it fails with EEXIST. A directory that another process
    // makes at the same moment is there as asked: true.
    bool mkdir(const path& p, std::error_code& ec) const override;
    bool rmdir(const path& p, std::error_code& ec) const override;
    bool rename(const path& from, const path& to, std::error_code& ec) const override;
    bool symlink(const path& link, const path& target, std::error_code& ec) const override;
    // Regular files only; anything else, a link included, fails with EINVAL.
    bool set_executable(const path& p, bool executable, std::error_code& ec) const override;
    // `lstat`; code untouched on success.
    file_time last_write_time(const path& p, std::error_code& ec) const override;
    // `mode` is "r", "w" or "a", then any of "+", "b", "x" and "e"; any other
    // mode fails with EINVAL. The file is close-on-exec (never inherited by a
    // child process), and opening never blocks: a FIFO without a writer opens
    // at once, one without a reader fails with ENXIO.
    file_handle open_file(const path& p, const char* mode, std::error_code& ec) const override;
    // `fstat`.
    file_status status(file_handle& f, std::error_code& ec) const override;
    // Hidden and unpredictable: "." + (a prefix of) the target's name + "." +
    // 16 random hexadecimal digits + ".tmp", created with O_CREAT | O_EXCL |
    // O_NOFOLLOW, close-on-exec, mode 0666 before the umask.
    temp_file create_temp_file(const path& target, std::error_code& ec) const override;
    // Code untouched on success.
    std::uint64_t file_size(file_handle& f, std::error_code& ec) const override;
    // The handle is closed (null) afterwards even when fclose reports an error.
    bool close_file(file_handle& f, std::error_code& ec) const override;
    // Code untouched on success; a read error fails with EIO.
    bool read_file(file_handle& f, std::string& buffer, std::size_t max,
                   std::error_code& ec) const override;
    // Code untouched on success.
    bool write_file(file_handle& f, const char* data, std::size_t count,
                    std::error_code& ec) const override;
    // Code untouched on success.
    bool set_file_pointer(file_handle& f, std::uint64_t offset, std::error_code& ec) const override;
    // C `remove`: a file, a link or an empty directory.
    bool remove_impl(const path& p, std::error_code& ec) const override;
    // `lstat`.
    file_identity identify(const path& p, std::error_code& ec) const override;
    // `open` with O_NOFOLLOW, O_NONBLOCK, O_NOCTTY and O_CLOEXEC; the reader's
    // identify is `fstat`.
    std::unique_ptr<base_content_reader> open_for_reading(const path& p,
                                                          std::error_code& ec) const override;
    // `syncfs` on an O_DIRECTORY | O_CLOEXEC descriptor of the directory
    // (`fsync` of it where there is no syncfs).
    bool sync_filesystem(const path& p, std::error_code& ec) const override;

    // Private folders and exclusive files.

    // `mkdir` with mode 0700, then `open` with O_DIRECTORY | O_NOFOLLOW and
    // `fstat` of that descriptor.
    bool make_private_directory(const path& dir, std::error_code& ec) const override;
    // `open` with O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC.
    file_handle create_exclusive(const path& p, std::error_code& ec) const override;
    // `fstat`.
    file_identity identify_open_file(file_handle& f, std::error_code& ec) const override;

    // --- Operations beneath a root (filesystem/beneath.h). ---

    // How open_beneath resolves a path below its root. Either way no link
    // is followed and nothing outside the root is reached.
    enum class beneath_resolution {
        // openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel
        // has it (Linux 5.6 and later), the walk where it answers ENOSYS.
        automatic,
        // Always the walk: one component at a time, each opened with
        // O_NOFOLLOW | O_DIRECTORY below the one before, as a kernel without
        // openat2 gets; for tests of that path.
        descriptor_walk,
    };

    posix_filesystem() = default;
    explicit posix_filesystem(beneath_resolution how) : beneath_(how) {}

    // `root` opened as named (links in it followed), then `rel` below it as
    // beneath_resolution says. The handle holds an O_PATH descriptor of the
    // folder (close-on-exec).
    std::unique_ptr<base_directory_handle> open_beneath(const path& root, const path& rel,
                                                        std::error_code& ec) const override;

  protected:
    // copy_file's bytes are moved by the kernel (copy_file_range) where it
    // can, through a buffer otherwise.
    void copy_contents(file_handle& source, file_handle& target,
                       std::error_code& ec) const override;

  private:
    beneath_resolution beneath_ = beneath_resolution::automatic;
};

}  // namespace ostrum::filesystem
