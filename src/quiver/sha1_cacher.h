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
// A file with any malformed line (one whose SHA-1 is not 40 lower-case
// hexadecimal digits included) is discarded whole and reported once, quoting
// at most kQuotedLineBytes of the line with control bytes escaped; the
// cacher then starts empty, which is never a failure of the caller.
//
// Threads: getHash and putHash may be called concurrently from any thread.
// One mutex guards the entries; hashing runs outside it, so files hash in
// parallel. saveNow holds the mutex while it builds and writes the file.
// Construction and destruction belong to the owner. The filesystem must
// outlive the cacher.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "filesystem/base_filesystem.h"
#include "filesystem/path.h"
#include "util/mutex.h"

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
    // How much of a malformed cache line is quoted in its report.
    static constexpr std::size_t kQuotedLineBytes = 256;
    // Reads of one file that changes while it is hashed before giving up.
    static constexpr int kHashAttempts = 3;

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
    // The SHA-1 of the regular file at `full` (cached under `key`) that an
    // earlier status call saw as `seen`; `size` is set to the size of the
    // content the digest is of. The file is opened without following a link
    // and without blocking, and must still be the file `seen` describes
    // (same device and inode): a file replaced in between fails with ESTALE.
    // A file whose size or time changes while it is read is read again, up
    // to kHashAttempts times, then fails with EBUSY. Any failure gives the
    // empty string with `ec` set and an error log line, and caches nothing.
    std::string hashFile(const path& full, const path& key,
                         const ostrum::filesystem::file_identity& seen, std::uint64_t& size,
                         std::error_code& ec);

    // One file for hashFiles: the inputs, then the results as hashFile gives
    // them.
    struct Request {
        path full;
        path key;
        ostrum::filesystem::file_identity seen;
        std::string sha1;        // out: empty on failure
        std::uint64_t size = 0;  // out
        std::error_code ec;      // out
        file_time hashedTime{};  // out: the time of the content hashed
    };
    // hashFile for each request, in order; one log line per file. The map is
    // locked once for all lookups and once for all stores, which spares
    // threads hashing many small files from queuing on the lock per file.
    void hashFiles(std::vector<Request>& requests);
    // Records `sha1`, computed elsewhere, for the file at `full` with its
    // current modification time; nothing is stored when the time cannot be
    // read.
    void putHash(const path& full, const path& key, const std::string& sha1);
    // Persistent mode only: writes the cache file through a new temporary
    // file beside it (filesystem/file_contents.h: replace_contents) renamed into place. A
    // failure leaves the old cache file as it was and is not reported.
    void saveNow();

    bool persistent() const { return persistent_; }
    // EISDIR or EINVAL when the cache file is there but is no regular file
    // (then nothing is loaded or saved); clear otherwise.
    std::error_code loadError() const { return loadError_; }
    // A copy of the entries, for inspection.
    Entries entries() const;

    // The cache file text of `entries`. A key whose abstract form holds a
    // line feed or a carriage return cannot be written as one line and is
    // left out: such an entry lives in memory only.
    static std::string format(const Entries& entries);

  private:
    void load();
    // Answers the requests from the map where the time matches, hashes the
    // others and stores their digests.
    void lookupAndHash(std::vector<Request>& requests);
    // Hashes the file of `request` as it was seen, without the lock; sets
    // its results.
    void hashSeen(Request& request);

    const bool persistent_;
    const ostrum::filesystem::base_filesystem& fs_;
    const path cacheFile_;
    std::error_code loadError_;  // set by the constructor only
    // Hashing threads look keys up under the lock for every file: a hash
    // table keeps that short where a tree would walk ~17 levels of path
    // comparisons. Equal keys are equal under fast_path_compare; key order
    // is restored only where it is shown (entries(), the cache file).
    struct KeyHash {
        std::size_t operator()(const path& key) const noexcept;
    };
    struct KeyEqual {
        bool operator()(const path& a, const path& b) const {
            return a.components == b.components && a.root == b.root;
        }
    };
    using Table = std::unordered_map<path, Entry, KeyHash, KeyEqual>;

    mutable util::Mutex mutex_;
    Table entries_ VELMORA_GUARDED_BY(mutex_);
};

}  // namespace quiver
