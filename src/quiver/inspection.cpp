// Folder inspection: the walk runs on the caller's thread, the hashing on a
// pool of 8 "sha1_worker" threads, smallest files first; results are taken
// back in submission order, so the release does not depend on which thread
// finished first.
#include <iostream>
#include <utility>
#include <vector>

#include "quiver/release.h"
#include "quiver/sha1_cacher.h"
#include "util/threadpool.h"

namespace quiver {

using ostrum::filesystem::base_filesystem;
using ostrum::filesystem::file_status;
using ostrum::filesystem::file_type;
using ostrum::filesystem::path;

namespace {

constexpr int kHashingThreads = 8;

using HashResult = std::pair<path, file_entry>;
using HashPool = threadpool::Worker<HashResult>;

// Regular files found by the walk, handed to the pool in batches. Handing
// each file over as it is found wakes an idle worker per file whenever the
// hashing keeps up with the walk, which costs a context switch per file;
// a batch wakes each worker at most once. Files are submitted in walk
// order, so results still come back in the order the walk found them.
class HashQueue {
  public:
    static constexpr std::size_t kBatch = 256;

    HashQueue(HashPool& pool, Sha1Cacher& cacher) : pool_(pool), cacher_(cacher) {}

    void add(path rel, path full, permissions perms, std::uint64_t size) {
        pending_.push_back({std::move(rel), std::move(full), perms, size});
        if (pending_.size() >= kBatch)
            flush();
    }

    void flush() {
        for (Job& job : pending_) {
            pool_.addWork(
                [&cacher = cacher_, job = std::move(job)] {
                    return HashResult(job.rel, file_entry{cacher.getHash(job.full, job.rel),
                                                          job.perms, job.size});
                },
                static_cast<std::int64_t>(job.size));  // smaller files first
        }
        pending_.clear();
    }

  private:
    struct Job {
        path rel;
        path full;
        permissions perms;
        std::uint64_t size;
    };

    HashPool& pool_;
    Sha1Cacher& cacher_;
    std::vector<Job> pending_;
};

// Records one entry of the tree (`rel` below the root, `full` on disk):
// directories and links at once, regular files as a hashing task. Returns
// false, with `ec` set or a line written, when the entry cannot be handled.
bool visit(const base_filesystem& fs, release& r, HashQueue& hashing, const path& rel,
           const path& full, std::error_code& ec) {
    const file_status status = fs.symlink_status(full, ec);
    if (!ec && status.type == file_type::not_found)
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
    if (ec) {
        std::cerr << "symlink_status failed with path " << full << " error: " << ec.message()
                  << "\n";
        return false;
    }
    switch (status.type) {
        case file_type::regular: {
            const std::uint64_t size = fs.file_size(full, ec);
            if (ec) {
                std::cerr << "file_size failed with path " << full << " error: " << ec.message()
                          << "\n";
                return false;
            }
            const permissions perms =
                status.perms == 1 ? permissions::executable : permissions::none;
            hashing.add(rel, full, perms, size);
            return true;
        }
        case file_type::directory:
            r.directories.insert(rel);
            return true;
        case file_type::symlink: {
            path target = fs.read_symlink(full, ec);
            if (ec)
                return false;
            r.links[rel] = std::move(target);
            return true;
        }
        default:
            std::cerr << full << " is something we can't handle yet\n";
            return false;
    }
}

release fromInspectedFolderInternal(const base_filesystem& fs, const path& root, Sha1Cacher& cacher,
                                    std::error_code& ec) {
    release r;
    r.valid = true;
    ec.clear();
    HashPool pool("sha1_worker", kHashingThreads);
    HashQueue hashing(pool, cacher);

    if (!visit(fs, r, hashing, path::fromAbstractPath("."), root, ec)) {
        r.valid = false;
    } else {
        const std::size_t rootDepth = root.components.size();
        for (ostrum::filesystem::recursive_directory_iterator it(fs, root, ec); !it.at_end();
             ++it) {
            if (ec) {
                std::cerr << "Error while iterating:" << ec.message() << "\n";
                r.valid = false;
                break;
            }
            path rel = it->path();
            rel.erase_first_n(rootDepth);
            rel.root.clear();  // also below a root without components, such as "/"
            const path full = root / rel;
            if (!visit(fs, r, hashing, rel, full, ec)) {
                r.valid = false;
                break;
            }
        }
    }
    if (ec) {
        std::cerr << "Failed to iterate over the " << root << " directory: " << ec.message()
                  << "\n";
        r.valid = false;
    }
    hashing.flush();
    for (HashResult& result : pool.consumeResults())
        r.files[std::move(result.first)] = std::move(result.second);
    return r;
}

}  // namespace

release release::fromInspectedFolder(const base_filesystem& fs, const path& root,
                                     std::error_code& ec) {
    Sha1Cacher cacher(fs);
    return fromInspectedFolderInternal(fs, root, cacher, ec);
}

release release::fromInspectedFolderWithPersistentCache(const base_filesystem& fs, const path& root,
                                                        const path& cacheFile,
                                                        std::error_code& ec) {
    Sha1Cacher cacher(fs, cacheFile);
    if (cacher.loadError()) {
        ec = cacher.loadError();
        std::cerr << "Cannot use " << cacheFile << " as the SHA-1 cache: " << ec.message() << "\n";
        return release();
    }
    return fromInspectedFolderInternal(fs, root, cacher, ec);
}

}  // namespace quiver
