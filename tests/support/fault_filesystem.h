// FaultFilesystem: a base_filesystem that forwards to another one and fails
// chosen operations on demand, so that code can be tested against full disks,
// failed renames and unreadable folders without breaking a real disk.
//
//   posix_filesystem real;
//   FaultFilesystem fs(real);
//   fs.inject(Fault::on(FsOp::write_file).onCall(3).error(ENOSPC));  // third write
//   fs.inject(Fault::on(FsOp::rename).below(staging).error(EXDEV));   // every rename there
//   ... run the code under test on `fs` ...
//   EXPECT_EQ(fs.calls(FsOp::rename), 2u);
//
// A failed operation sets the chosen errno (generic category) and returns the
// neutral value of base_filesystem's own default; the wrapped filesystem is
// not called, except that a failed close_file still closes the file (as a
// failing fclose does) so nothing leaks. copy_file runs base_filesystem's
// implementation on this filesystem's primitives, so faults of open_file,
// write_file, rename, ... apply inside it; a copy_file fault fails it whole.
// Readers from open_directory are wrapped too: their advance is the
// operation FsOp::read_directory, with the directory's path, and their
// identify_entry is FsOp::identify, with the entry's path.
// Operations beneath a root count as their plain operations, with the full
// path (the folder's path / the entry's name): open_beneath and a handle's
// open_folder are FsOp::open_directory; a handle's status is
// symlink_status, remove is remove_impl, remove_folder rmdir, make_folder
// mkdir, make_link symlink, and set_executable, open_file,
// create_temp_file and rename are themselves. A handle's list is wrapped
// like open_directory's reader.
//
// Thread-safe: rules and counters are guarded by one mutex, so the wrapped
// code may call it from several threads. The wrapped filesystem must outlive
// this object.
#pragma once

#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "filesystem/base_filesystem.h"

namespace velmora::testing {

// The operations a fault can target: base_filesystem's primitives, copy_file,
// and read_directory (a reader's advance).
enum class FsOp {
    exists,
    status,
    symlink_status,
    file_size,  // of a path
    read_symlink,
    is_writable,
    open_directory,
    space,
    resize,
    temp_directory_path,
    getcwd,
    chdir,
    absolute_path,
    mkdir,
    rmdir,
    rename,
    symlink,
    copy_file,
    set_executable,
    last_write_time,
    open_file,
    handle_size,  // file_size of an open file
    close_file,
    read_file,
    write_file,
    set_file_pointer,
    remove_impl,
    handle_status,  // status of an open file
    create_temp_file,
    read_directory,
    identify,
    open_for_reading,
    sync_filesystem,
    make_private_directory,
    create_exclusive,
    identify_open_file,
};
inline constexpr std::size_t kFsOpCount = static_cast<std::size_t>(FsOp::identify_open_file) + 1;

// One rule: which calls of an operation fail, and with which errno. Calls are
// numbered from 1 among those the rule's path filter lets through (all calls
// of the operation when there is no filter). Build it with the setters:
//   Fault::on(FsOp::open_file).below(dir).fromCall(2).times(1).error(EMFILE)
struct Fault {
    static constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

    FsOp op = FsOp::exists;
    int errnum = EIO;
    std::uint64_t first_call = 1;
    std::uint64_t last_call = kNoLimit;
    // Only calls with a path at or below this one (lexically, after
    // normalisation; either path of rename, symlink and copy_file; for an open
    // file the path it was opened with; the target of create_temp_file, whose
    // file then counts as opened with the path it got).
    std::optional<ostrum::filesystem::path> prefix;
    std::uint64_t max_failures = kNoLimit;

    // Every call of `op` fails with EIO until the rule is narrowed.
    static Fault on(FsOp op) {
        Fault f;
        f.op = op;
        return f;
    }
    Fault& error(int e) {
        errnum = e;
        return *this;
    }
    // Only the n-th call.
    Fault& onCall(std::uint64_t n) {
        first_call = last_call = n;
        return *this;
    }
    // The n-th call and every later one.
    Fault& fromCall(std::uint64_t n) {
        first_call = n;
        return *this;
    }
    Fault& below(const ostrum::filesystem::path& p) {
        prefix = p;
        return *this;
    }
    // Below the path given in Unixy text.
    Fault& below(const std::string& unixy) {
        return below(ostrum::filesystem::path::fromUnixyPath(unixy));
    }
    // At most n failures in all.
    Fault& times(std::uint64_t n) {
        max_failures = n;
        return *this;
    }
};

class FaultFilesystem : public ostrum::filesystem::base_filesystem {
  public:
    using path = ostrum::filesystem::path;
    using file_handle = ostrum::filesystem::file_handle;
    using file_status = ostrum::filesystem::file_status;
    using file_time = ostrum::filesystem::file_time;
    using space_info = ostrum::filesystem::space_info;
    using base_directory = ostrum::filesystem::base_directory;
    using base_filesystem::absolute_path;

    explicit FaultFilesystem(const base_filesystem& inner) : inner_(inner) {}
    FaultFilesystem(const FaultFilesystem&) = delete;
    FaultFilesystem& operator=(const FaultFilesystem&) = delete;

    // Adds a rule; the first rule that fires decides a call's errno.
    void inject(const Fault& fault);
    // Removes every rule; counters are kept.
    void clearFaults();
    // Calls of `op` so far, failed or not, and how many of them failed.
    std::uint64_t calls(FsOp op) const;
    std::uint64_t failures(FsOp op) const;
    void resetCounters();
    // Files opened through this filesystem and not closed yet.
    std::size_t openFiles() const;

    bool exists(const path& p, std::error_code& ec) const override;
    file_status status(const path& p, std::error_code& ec) const override;
    file_status symlink_status(const path& p, std::error_code& ec) const override;
    std::uint64_t file_size(const path& p, std::error_code& ec) const override;
    path read_symlink(const path& p, std::error_code& ec) const override;
    bool is_writable(const path& p, std::error_code& ec) const override;
    std::unique_ptr<base_directory> open_directory(const path& p,
                                                   std::error_code& ec) const override;
    space_info space(const path& p, std::error_code& ec) const override;
    bool resize(const path& p, std::uint64_t size, std::error_code& ec) const override;
    path temp_directory_path(std::error_code& ec) const override;
    path getcwd(std::error_code& ec) const override;
    bool chdir(const path& p, std::error_code& ec) const override;
    path absolute_path(const path& p, std::error_code& ec) const override;
    bool mkdir(const path& p, std::error_code& ec) const override;
    bool rmdir(const path& p, std::error_code& ec) const override;
    bool rename(const path& from, const path& to, std::error_code& ec) const override;
    bool symlink(const path& link, const path& target, std::error_code& ec) const override;
    bool copy_file(const path& from, const path& to, bool executable,
                   std::error_code& ec) const override;
    bool set_executable(const path& p, bool executable, std::error_code& ec) const override;
    file_time last_write_time(const path& p, std::error_code& ec) const override;
    file_handle open_file(const path& p, const char* mode, std::error_code& ec) const override;
    std::uint64_t file_size(file_handle& f, std::error_code& ec) const override;
    bool close_file(file_handle& f, std::error_code& ec) const override;
    bool read_file(file_handle& f, std::string& buffer, std::size_t max,
                   std::error_code& ec) const override;
    bool write_file(file_handle& f, const char* data, std::size_t count,
                    std::error_code& ec) const override;
    bool set_file_pointer(file_handle& f, std::uint64_t offset, std::error_code& ec) const override;
    bool remove_impl(const path& p, std::error_code& ec) const override;
    file_status status(file_handle& f, std::error_code& ec) const override;
    ostrum::filesystem::temp_file create_temp_file(const path& target,
                                                   std::error_code& ec) const override;
    ostrum::filesystem::file_identity identify(const path& p, std::error_code& ec) const override;
    std::unique_ptr<ostrum::filesystem::base_content_reader> open_for_reading(
        const path& p, std::error_code& ec) const override;
    bool sync_filesystem(const path& p, std::error_code& ec) const override;
    bool make_private_directory(const path& dir, std::error_code& ec) const override;
    file_handle create_exclusive(const path& p, std::error_code& ec) const override;
    ostrum::filesystem::file_identity identify_open_file(file_handle& f,
                                                         std::error_code& ec) const override;
    std::unique_ptr<ostrum::filesystem::base_directory_handle> open_beneath(
        const path& root, const path& rel, std::error_code& ec) const override;

  private:
    friend class FaultDirectory;
    friend class FaultDirectoryHandle;

    // Notes the path a file was opened with, for prefix rules.
    void remember(const file_handle& f, const path& p) const;

    struct Rule {
        Fault fault;
        std::uint64_t matched = 0;
        std::uint64_t failed = 0;
    };

    // Counts the call and returns the errno it must fail with, or 0.
    int check(FsOp op, const path* first, const path* second = nullptr) const;
    // check() for an operation on an open file.
    int checkHandle(FsOp op, const file_handle& f) const;

    const base_filesystem& inner_;
    mutable std::mutex mutex_;
    mutable std::vector<Rule> rules_;
    mutable std::array<std::uint64_t, kFsOpCount> calls_{};
    mutable std::array<std::uint64_t, kFsOpCount> failures_{};
    // The path each open file was opened with, for prefix rules.
    mutable std::map<std::FILE*, path> open_files_;
};

}  // namespace velmora::testing
