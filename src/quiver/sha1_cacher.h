// Sha1Cacher: SHA-1 digests of installed files, remembered with each file's
// modification time so that a file whose time has not changed is not read
// again.
//
// Entries are keyed by the path by which the caller names the file (the
// folder inspection uses the path relative to the inspected root), while the
// time and the content are always taken from the full path; so one cacher
// serves one root. A cached digest is reused only when the stored time equals
// the file's time exactly; its size plays no part.
//
// Two modes: transient (memory only, for one inspection) and persistent
// (loaded from a cache file at construction, written back by saveNow() and
// at destruction). The cache file is plain text, one line per entry in key
// order, each ended by one line feed:
//     key in abstract form, SEPARATOR, SHA-1, " ", modification time as signed
//     decimal microseconds since 1970-01-01 00:00 UTC
// A file with any malformed line is discarded whole (reported once), so the
// cacher starts empty; that is never a failure of the caller.
//
// Threads: getHash and putHash may be called concurrently from any thread.
// One mutex guards the entries; hashing runs outside it, so files hash in
// parallel. saveNow holds the mutex while it builds and writes the file.
// Construction and destruction belong to the owner. The filesystem must
// outlive the cacher.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "filesystem/base_filesystem.h"
#include "filesystem/path.h"

namespace quiver {

class Sha1Cacher {
  public:
    using path = ostrum::filesystem::path;
    using file_time = ostrum::filesystem::file_time;
    // (SHA-1, modification time) of one key.
    using Entry = std::pair<std::string, file_time>;
    using Entries = std::map<path, Entry, ostrum::filesystem::fast_path_compare>;

    // Between a key and its digest in the cache file.
    static constexpr std::string_view SEPARATOR = " /#// ";

    // A transient cacher, empty.
    explicit Sha1Cacher(const ostrum::filesystem::base_filesystem& fs);
    // A persistent cacher loaded from `cacheFile`; a file that is missing or
    // cannot be read gives an empty cache, silently. Something there that is
    // not a regular file (a directory, a device, a pipe) is not ours to
    // replace: loadError() reports it and the cacher never saves.
    Sha1Cacher(const ostrum::filesystem::base_filesystem& fs, path cacheFile);
    // Calls saveNow().
    ~Sha1Cacher();
    Sha1Cacher(const Sha1Cacher&) = delete;
    Sha1Cacher& operator=(const Sha1Cacher&) = delete;

    // The SHA-1 of the file at `full` (cached under `key`). Empty, with an
    // error log line and nothing cached, when the file's modification time or
    // its content cannot be read.
    std::string getHash(const path& full, const path& key);
    // Records `sha1`, computed elsewhere, for the file at `full` with its
    // current modification time; nothing is stored when the time cannot be
    // read.
    void putHash(const path& full, const path& key, const std::string& sha1);
    // Persistent mode only: writes the cache file through a new temporary
    // file beside it (base_filesystem::create_temp_file) renamed into place. A
    // failure leaves the old cache file as it was and is not reported.
    void saveNow();

    bool persistent() const { return persistent_; }
    // EISDIR or EINVAL when the cache file is there but is no regular file
    // (then nothing is loaded or saved); clear otherwise.
    std::error_code loadError() const { return loadError_; }
    // A copy of the entries, for inspection.
    Entries entries() const;

    // The cache file text of `entries`.
    static std::string format(const Entries& entries);

  private:
    void load();

    const bool persistent_;
    const ostrum::filesystem::base_filesystem& fs_;
    const path cacheFile_;
    std::error_code loadError_;  // set by the constructor only
    mutable std::mutex mutex_;
    Entries entries_;  // guarded by mutex_
};

}  // namespace quiver
