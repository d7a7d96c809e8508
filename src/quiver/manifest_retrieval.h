// Manifest retrieval: fetching the release manifests named by UpdateEntry
// records, checked against their SHA-1, and merging them into one target
// release; and fetching one file of a release straight to a path.
//
// Threads: getAllManifests and quiverGetSingleFile run on the caller's thread
// and block while the net queue's worker performs the transfers. Handler
// callbacks and the progress callbacks run on that worker; the status
// callback runs on the caller's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "filesystem/path.h"
#include "net/net_request.h"
#include "quiver/check_sha1.h"
#include "quiver/fetch_failure.h"
#include "quiver/release.h"
#include "quiver/update.h"
#include "quiver/update_entry.h"

namespace ostrum::net {
class NetQueue;
}

// Collects a manifest into the caller's string and checks it against its
// SHA-1; runs the request again from scratch (up to 3 more times, after the
// net queue's growing waits) when the transfer fails or the body does not
// match, but not after an answer that no retry changes (HTTP 404 or 410).
// The string belongs to the caller and must live until the request
// completes. Every callback runs on the net queue's worker and lets no
// exception escape. A time limit for all the attempts together is the
// request's `deadline`.
class CheckedManifestHandler : public ostrum::net::NetHandler {
  public:
    // (index, bytes so far, bytes in all or 0 while unknown); index is 0.
    using Progress = std::function<void(std::int32_t, std::int64_t, std::int64_t)>;

    static constexpr std::int32_t kMaxRetries = 3;

    // `maxBytes`: a body that would grow past it stops its attempt as a
    // failed transfer, so that an endless body cannot exhaust memory.
    CheckedManifestHandler(std::string expectedSha1, std::string* output, Progress progress,
                           std::size_t maxBytes = ostrum::net::SaveToString::kDefaultMaxBytes);

    // 0 when the transfer succeeded and the body matches; otherwise clears
    // the output and answers 2 while retries remain and
    // ostrum::net::retryCanHelp, else 1.
    std::int32_t finish(ostrum::net::NetRequest* request) override;
    // Hashes and appends the bytes; true (stop) past the byte cap.
    bool write(ostrum::net::NetRequest* request, const char* data, unsigned long size) override;
    void progress(ostrum::net::NetRequest* request, long long now, long long total) override;

    std::int32_t retries() const { return retries_; }
    // What made the last failed attempt fail: integrity when a body came
    // whole with another digest or grew past the byte cap, network when the
    // transfer itself failed. Net queue's thread, or the caller's after
    // completion.
    quiver::update_failure failure() const { return failure_; }
    // Why the attempts failed, with the values, and how many were made; read
    // once the request has completed.
    const quiver::FetchFailure& fetchFailure() const { return fetchFailure_; }

  private:
    std::int32_t failAttempt(ostrum::net::NetRequest* request, std::string cause);

    quiver::CheckSHA1 check_;
    std::string* output_;
    Progress progress_;
    std::int32_t retries_ = 0;
    std::int32_t maxRetries_ = kMaxRetries;
    // The body of this attempt grew past maxBytes_.
    bool exceeded_ = false;
    quiver::update_failure failure_ = quiver::update_failure::none;
    quiver::FetchFailure fetchFailure_;
    std::size_t maxBytes_;
};

// What getAllManifests could do with its entries.
struct ManifestRetrieval {
    // The merge of every manifest that was fetched and read; valid exactly
    // when at least one was.
    quiver::release target;
    // Entries whose manifest could not be fetched, was not a valid release,
    // or holds a path as another kind (file, directory, link) than an
    // earlier one.
    std::size_t unusable = 0;
    // The greatest kind of their failures: network or integrity for a fetch
    // (CheckedManifestHandler::failure), integrity for a manifest that does
    // not read or conflicts. None when every entry was usable.
    quiver::update_failure failure = quiver::update_failure::none;
};

// (entry index from 0, bytes so far, bytes in all or 0 while unknown) of a
// manifest's fetch; the net queue's thread, and the caller's with (i, 0, 0)
// as the fetch of entry i begins.
using ManifestProgress = std::function<void(int, std::int64_t, std::int64_t)>;

// Fetches the entries' manifests in order (progress from 0 to 5 over all of
// them, each its share; or, when `perManifest` is set, that instead) and
// merges the valid ones. A manifest that cannot be fetched or read, or that
// conflicts with an earlier one (a path of one is a file, directory or link
// where the other's is of another kind, as when one's file lies below the
// other's link), is reported and skipped; `unusable` counts them. Each
// manifest fetch is bounded by `timeLimit` in all.
ManifestRetrieval getAllManifestsCounted(ostrum::net::NetQueue& queue,
                                         const std::vector<UpdateEntry>& entries,
                                         QuiverProgressFunction progress,
                                         QuiverStatusFunction status,
                                         std::chrono::milliseconds timeLimit = kManifestTimeLimit,
                                         ManifestProgress perManifest = {});

// getAllManifestsCounted's target alone.
quiver::release getAllManifests(ostrum::net::NetQueue& queue,
                                const std::vector<UpdateEntry>& entries,
                                QuiverProgressFunction progress, QuiverStatusFunction status);

// Adds `from`'s sources, directories, files and links to `into`, keeping
// into's value where both have one (with a warning breadcrumb), and makes
// `into` valid. An invalid `from` is ignored with a warning.
void mergeManifests(quiver::release& into, const quiver::release& from);

// Fetches `entry`'s manifest, then the release file `file` (relative) from
// the source chooseDownloadSource picks straight to `output`, decoding LZMA
// on the way; the downloaded bytes and, for LZMA, the decoded ones are
// checked against their SHA-1. True when the file was downloaded and verified; a partly written
// output may remain on failure. The executable flag is not applied.
bool quiverGetSingleFile(ostrum::net::NetQueue& queue, const UpdateEntry& entry,
                         const ostrum::filesystem::path& file,
                         const ostrum::filesystem::path& output, QuiverProgressFunction progress,
                         QuiverStatusFunction status);
