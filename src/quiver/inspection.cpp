// Folder inspection: the walk runs on the caller's thread, the hashing on a
// pool of 8 "sha1_worker" threads, smallest files first; results are keyed by
// path, so the release does not depend on which thread finished first.
//
// Per regular file the walk costs one status call (the kind comes from the
// directory read), and hashing one open, two status calls on the descriptor
// and the reads: the status the walk took is what the hash must match.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <sstream>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "quiver/release.h"
#include "quiver/sha1_cacher.h"
#include "util/strings.h"
#include "util/threadpool.h"

namespace quiver {

using ostrum::filesystem::base_filesystem;
using ostrum::filesystem::file_identity;
using ostrum::filesystem::file_status;
using ostrum::filesystem::file_type;
using ostrum::filesystem::path;

namespace {

constexpr int kHashingThreads = 8;
// Failed files named one by one in the log; the rest are counted.
constexpr std::size_t kReportedFailures = 20;

struct HashResult {
    path rel;
    file_entry entry;
    std::error_code ec;  // set when the file could not be hashed
};
using HashPool = threadpool::Worker<std::vector<HashResult>>;

// Regular files found by the walk, handed to the pool in groups. A task per
// file costs a wake-up, a queue lock round and a future per file, which on
// small files outweighs the hashing; a group of files of similar size costs
// that once. Each flush sorts its files by size and groups neighbours, and a
// group's priority is its smallest size, so smaller files still go first.
class HashQueue {
  public:
    static constexpr std::size_t kFlushAt = 4096;            // files
    static constexpr std::size_t kGroupFiles = 128;          // files per task at most
    static constexpr std::uint64_t kGroupBytes = 256 << 10;  // bytes per task, a big file alone

    HashQueue(HashPool& pool, Sha1Cacher& cacher, const path& root,
              const release::InspectionProgress& progress)
        : pool_(pool), cacher_(cacher), root_(root), tally_{progress} {}

    void add(path rel, const file_identity& seen) {
        ++found_;
        pending_.push_back({std::move(rel), seen});
        if (pending_.size() >= kFlushAt)
            flush();
    }

    void flush() {
        std::vector<std::uint32_t> order(pending_.size());
        for (std::uint32_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::stable_sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
            return pending_[a].seen.size < pending_[b].seen.size;
        });
        std::size_t begin = 0;
        while (begin < order.size()) {
            std::vector<Job> group;
            std::uint64_t bytes = 0;
            while (begin < order.size() && group.size() < kGroupFiles &&
                   (group.empty() || bytes + pending_[order[begin]].seen.size <= kGroupBytes)) {
                bytes += pending_[order[begin]].seen.size;
                group.push_back(std::move(pending_[order[begin]]));
                ++begin;
            }
            const auto priority = static_cast<std::int64_t>(group.front().seen.size);
            pool_.addWork(
                [&cacher = cacher_, &root = root_, &tally = tally_,
                 group = std::move(group)]() mutable {
                    return hash(cacher, root, tally, std::move(group));
                },
                priority);
        }
        pending_.clear();
    }

    // The walk has ended: every file there is to hash was found.
    void walked() {
        if (tally_.progress)
            tally_.progress(tally_.hashed.load(), found_);
    }

  private:
    // Files hashed so far, told to the progress callback (when there is one)
    // from the pool's threads after each group.
    struct Tally {
        const release::InspectionProgress& progress;
        std::atomic<std::int64_t> hashed{0};
    };
    struct Job {
        path rel;
        file_identity seen;
    };

    // On a pool thread: the full paths are made here, off the walk's thread.
    static std::vector<HashResult> hash(Sha1Cacher& cacher, const path& root, Tally& tally,
                                        std::vector<Job> jobs) {
        std::vector<Sha1Cacher::Request> group(jobs.size());
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            group[i].full = root / jobs[i].rel;
            group[i].key = std::move(jobs[i].rel);
            group[i].seen = jobs[i].seen;
        }
        cacher.hashFiles(group);
        std::vector<HashResult> results;
        results.reserve(group.size());
        for (Sha1Cacher::Request& request : group) {
            HashResult result;
            result.rel = std::move(request.key);
            result.entry.sha1 = std::move(request.sha1);
            result.entry.perms =
                request.seen.perms == 1 ? permissions::executable : permissions::none;
            result.entry.size = request.size;
            result.ec = request.ec;
            results.push_back(std::move(result));
        }
        const auto count = static_cast<std::int64_t>(jobs.size());
        const std::int64_t hashed = tally.hashed.fetch_add(count) + count;
        if (tally.progress)
            tally.progress(hashed, std::nullopt);
        return results;
    }

    HashPool& pool_;
    Sha1Cacher& cacher_;
    const path& root_;
    Tally tally_;
    std::int64_t found_ = 0;
    std::vector<Job> pending_;
};

// A path found on disk, for a log line: its name is outside text.
std::string shown(const path& p) {
    std::ostringstream text;
    text << p;
    return util::escapeForLog(text.str());
}

void reportStatusError(const path& full, const std::error_code& ec) {
    LOGGING_ERROR << "symlink_status failed with path " << shown(full)
                  << " error: " << ec.message();
}

// The root itself: a folder, or a link that leads to one (an installation
// moved to another disk often leaves a link behind). The root is always
// recorded as the directory ".", never as a link, so a plan never touches it.
bool visitRoot(const base_filesystem& fs, release& r, const path& root, std::error_code& ec) {
    file_status status = fs.symlink_status(root, ec);
    if (!ec && status.type == file_type::not_found)
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
    if (ec) {
        reportStatusError(root, ec);
        return false;
    }
    if (status.type == file_type::symlink) {
        status = fs.status(root, ec);
        if (!ec && status.type == file_type::not_found)
            ec = std::make_error_code(std::errc::no_such_file_or_directory);
        if (ec) {
            LOGGING_ERROR << "The link " << shown(root) << " leads nowhere: " << ec.message();
            return false;
        }
    }
    if (status.type != file_type::directory) {
        ec = std::make_error_code(std::errc::not_a_directory);
        LOGGING_ERROR << shown(root) << " is not a folder";
        return false;
    }
    r.directories.insert(path::fromAbstractPath("."));
    return true;
}

// What a kind of entry that is neither a file, a folder nor a link is called.
const char* kindName(file_type type) {
    switch (type) {
        case file_type::fifo:
            return "named pipe";
        case file_type::socket:
            return "socket";
        case file_type::block:
            return "block device";
        case file_type::character:
            return "character device";
        default:
            return "entry of unknown kind";
    }
}

// Records the walk's current entry (`rel` below the root, `full` on disk):
// directories and links at once, regular files as a hashing job. A pipe, a
// socket or a device is recorded as a file of unknown content without being
// opened: no release content matches it, so an update replaces or removes
// it, which a user expects of a folder the update owns, instead of failing
// on it for good. Returns false, with `ec` set and a line written, when the
// entry cannot be handled.
bool visit(const base_filesystem& fs, const ostrum::filesystem::recursive_directory_iterator& it,
           release& r, HashQueue& hashing, path rel, const path& full, std::error_code& ec) {
    switch (it->type()) {
        case file_type::regular: {
            const file_identity seen = it.identify(ec);
            if (ec) {
                reportStatusError(full, ec);
                return false;
            }
            if (seen.type != file_type::regular) {
                ec = ostrum::filesystem::makeError(ESTALE);
                LOGGING_ERROR << shown(full) << " was replaced while it was inspected";
                return false;
            }
            hashing.add(std::move(rel), seen);
            return true;
        }
        case file_type::directory:
            r.directories.insert(std::move(rel));
            return true;
        case file_type::symlink: {
            path target = fs.read_symlink(full, ec);
            if (ec) {
                LOGGING_ERROR << "read_symlink failed with path " << shown(full)
                              << " error: " << ec.message();
                return false;
            }
            r.links[std::move(rel)] = std::move(target);
            return true;
        }
        case file_type::not_found:
        case file_type::none:
            // Gone between the directory read and its status.
            ec = std::make_error_code(std::errc::no_such_file_or_directory);
            reportStatusError(full, ec);
            return false;
        default:
            LOGGING_WARNING << shown(full) << " is a " << kindName(it->type())
                            << ", not a file: an update replaces or removes it";
            r.files.emplace(std::move(rel), file_entry{});
            return true;
    }
}

void reportHashFailure(const path& full, const std::error_code& ec) {
    if (ec == ostrum::filesystem::makeError(ESTALE))
        LOGGING_ERROR << shown(full) << " was replaced while it was inspected";
    else if (ec == std::errc::device_or_resource_busy)
        LOGGING_ERROR << shown(full) << " kept changing while it was hashed";
    else
        LOGGING_ERROR << "Failed to hash " << shown(full) << " error: " << ec.message();
}

release fromInspectedFolderInternal(const base_filesystem& fs, const path& root, Sha1Cacher& cacher,
                                    const release::InspectionProgress& progress,
                                    std::error_code& ec) {
    release r;
    r.valid = true;
    ec.clear();
    HashPool pool("sha1_worker", kHashingThreads);
    HashQueue hashing(pool, cacher, root, progress);

    if (!visitRoot(fs, r, root, ec)) {
        r.valid = false;
    } else {
        const std::size_t rootDepth = root.components.size();
        for (ostrum::filesystem::recursive_directory_iterator it(fs, root, ec); !it.at_end();
             ++it) {
            if (ec) {
                LOGGING_ERROR << "Error while iterating:" << ec.message();
                r.valid = false;
                break;
            }
            const path& full = it->path();
            // Below the root, without the root's components; also below a
            // root without components, such as "/".
            path rel(full.components.begin() + static_cast<std::ptrdiff_t>(rootDepth),
                     full.components.end(), std::string());
            if (!visit(fs, it, r, hashing, std::move(rel), full, ec)) {
                r.valid = false;
                break;
            }
        }
    }
    if (ec) {
        LOGGING_ERROR << "Failed to iterate over the " << shown(root)
                      << " directory: " << ec.message();
        r.valid = false;
    }
    hashing.flush();
    hashing.walked();
    std::size_t failures = 0;
    for (std::vector<HashResult>& group : pool.consumeResults()) {
        for (HashResult& result : group) {
            if (result.ec) {
                // A regular file that could not be read fails the
                // inspection: a plan would take a file without a digest for
                // a changed one and replace it, hiding a passing read error
                // or a file of another user. Only entries that hold no
                // content of ours (pipes, sockets, devices) are left to it.
                if (failures++ < kReportedFailures)
                    reportHashFailure(root / result.rel, result.ec);
                ec = result.ec;
                r.valid = false;
                continue;
            }
            r.files.emplace(std::move(result.rel), std::move(result.entry));
        }
    }
    if (failures > kReportedFailures)
        LOGGING_ERROR << "... and " << failures - kReportedFailures << " more files of "
                      << shown(root) << " could not be hashed";
    // A failure always carries its reason out, never "success".
    if (!r.valid && !ec)
        ec = std::make_error_code(std::errc::io_error);
    return r;
}

}  // namespace

release release::fromInspectedFolder(const base_filesystem& fs, const path& root,
                                     std::error_code& ec, const InspectionProgress& progress) {
    Sha1Cacher cacher(fs);
    return fromInspectedFolderInternal(fs, root, cacher, progress, ec);
}

release release::fromInspectedFolderWithPersistentCache(const base_filesystem& fs, const path& root,
                                                        const path& cacheFile, std::error_code& ec,
                                                        const InspectionProgress& progress) {
    Sha1Cacher cacher(fs, cacheFile);
    if (cacher.loadError()) {
        ec = cacher.loadError();
        LOGGING_ERROR << "Cannot use " << shown(cacheFile)
                      << " as the SHA-1 cache: " << ec.message();
        return release();
    }
    return fromInspectedFolderInternal(fs, root, cacher, progress, ec);
}

}  // namespace quiver
