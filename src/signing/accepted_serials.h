// The record of accepted serials: for each manifest path, the highest
// signature serial this installation has accepted, so that an older signed
// manifest replayed later is refused (a rollback).
//
// The file "manifest_serials.json" in the work folder holds
//
//   {"format": 1, "serials": {"/v1/products/launcher/.../linux.json": 7, ...}}
//
// Readers ignore other top-level members, so a later layout can add some.
// A missing file means nothing was accepted yet, and so does an empty one:
// that is what a crash can leave of the first write before its bytes reached
// the disk (the file is not flushed to storage: that would cost every start
// that accepts a new serial a flush of the whole disk), and only a local
// process could make it otherwise, which could as well remove the file. A
// file that exists but cannot be read as this layout (damaged, not a regular
// file, beyond kMaxAcceptedSerialsBytes) is not taken for a missing one: the
// caller must refuse manifests while it stays so, since treating it as
// empty would let any older manifest through.
//
// Writes replace the file atomically (small_files.h), under an exclusive
// lock on the file "manifest_serials.lock" beside it that every writer
// takes, so two launchers at once never lose each other's serials; a serial
// is only ever raised.
//
// Threads: any thread. The lock belongs to an open file, so two holders in
// one process exclude each other too: a thread must not take it while it
// holds it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "filesystem/base_filesystem.h"
#include "filesystem/file_lock.h"
#include "filesystem/path.h"

namespace signing {

inline constexpr char kAcceptedSerialsFileName[] = "manifest_serials.json";
inline constexpr char kAcceptedSerialsLockName[] = "manifest_serials.lock";
// An entry is a path of at most 1 KiB and a number; a player who tries a
// few channels has a handful. 64 KiB holds sixty of the longest paths and
// keeps a planted huge file from being read.
inline constexpr std::size_t kMaxAcceptedSerialsBytes = std::size_t{64} << 10;
// How long a process waits for another's lock before it goes on without it.
inline constexpr std::chrono::milliseconds kAcceptedSerialsLockWait = std::chrono::seconds(5);

// Manifest path -> the highest serial accepted for it.
using AcceptedSerials = std::map<std::string, std::uint64_t, std::less<>>;

std::optional<AcceptedSerials> parseAcceptedSerials(std::string_view text, std::string& error);
std::string formatAcceptedSerials(const AcceptedSerials& serials);

// The serials in `file`: empty when it does not exist; nothing, with the
// reason in `error`, when it exists but cannot be read as the layout above.
std::optional<AcceptedSerials> readAcceptedSerials(const ostrum::filesystem::base_filesystem& fs,
                                                   const ostrum::filesystem::path& file,
                                                   std::string& error);

// Raises the serial of `manifestPath` in `file` to `serial` (it is kept
// when it is already as high), re-reading the file first; written only when
// it changes. Call it while holding the AcceptedSerialsLock of `file`. False,
// with the reason in `error`, when the file cannot be read or written, or
// would grow beyond kMaxAcceptedSerialsBytes; it is then left as it was.
bool recordAcceptedSerial(const ostrum::filesystem::base_filesystem& fs,
                          const ostrum::filesystem::path& file, std::string_view manifestPath,
                          std::uint64_t serial, std::string& error);

// The exclusive lock on the record (the lock file beside `file`), from
// acquire until the object goes. Movable, not copyable.
class AcceptedSerialsLock {
  public:
    // Takes the lock of the record `file` (filesystem/file_lock.h: the lock
    // file is created with mode 0600 when missing, never through a link,
    // close-on-exec), waiting at most `wait` for another holder. Nothing,
    // with the reason in `error`, when it cannot be had.
    static std::optional<AcceptedSerialsLock> acquire(
        const ostrum::filesystem::path& file, std::string& error,
        std::chrono::milliseconds wait = kAcceptedSerialsLockWait);

  private:
    explicit AcceptedSerialsLock(ostrum::filesystem::file_lock lock) : lock_(std::move(lock)) {}
    ostrum::filesystem::file_lock lock_;
};

}  // namespace signing
