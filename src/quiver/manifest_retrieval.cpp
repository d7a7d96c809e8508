/*
 * Fetches update manifests through a network queue, checks each body against the SHA-1 its entry
 * names, and either merges them into one release or uses one to find and download a single file.
 * CheckedManifestHandler collects a body during the transfer and decides on retries; fetchManifest
 * blocks until the request completes and turns the outcome into an update_failure.
 * getAllManifestsCounted skips and counts unusable manifests, so the rest still contribute. Entry
 * order matters: on duplicates the earlier manifest wins, and a later one that conflicts with the
 * merged target is left out whole.
 */
#include "quiver/manifest_retrieval.h"

#include <algorithm>
#include <future>
#include <memory>
#include <utility>

#include "net/net_queue.h"
#include "quiver/download.h"
#include "quiver/update_solution.h"
#include "report/sentry_log.h"

// The handler keeps a bare pointer to the caller's string, which must stay alive until the request
// completes; fetchManifest ensures that by waiting.
CheckedManifestHandler::CheckedManifestHandler(std::string expectedSha1, std::string* output,
                                               Progress progress, std::size_t maxBytes)
    : check_(std::move(expectedSha1)),
      output_(output),
      progress_(std::move(progress)),
      maxBytes_(maxBytes) {}

// Runs at the end of an attempt. A matching digest accepts the body; everything else goes through
// failAttempt, which picks between a retry and giving up.
std::int32_t CheckedManifestHandler::finish(ostrum::net::NetRequest* request) {
    // A body that came whole but is not the manifest asked for is the
    // server's fault, not the network's.
    bool wrongBody = exceeded_;
    std::string cause;
    try {
        if (exceeded_)
            cause = quiver::passedSize(maxBytes_);
        if (request->result == ostrum::net::results::kSuccess) {
            if (check_.finish())
                return ostrum::net::answers::kAccept;
            // Set before the message is built, so that running out of memory while building it
            // still leaves the failure classed as integrity.
            wrongBody = true;
            cause = quiver::digestMismatch(check_.received(), check_.expected());
        }
    } catch (...) {
        // Treated as a failed attempt below.
    }
    // Overwritten by each failed attempt, so the last one decides. A success after a retry leaves
    // the old value in place, which is why fetchManifest reads it only when the request failed.
    failure_ = wrongBody ? quiver::update_failure::integrity : quiver::update_failure::network;
    return failAttempt(request, std::move(cause));
}

std::int32_t CheckedManifestHandler::failAttempt(ostrum::net::NetRequest* request,
                                                 std::string cause) {
    // The next attempt sends the body from its start, so digest, text and the size flag must all
    // go back to empty; leftovers would spoil its digest. After the final failure the caller's
    // string is empty too.
    check_.reset();
    output_->clear();
    exceeded_ = false;
    // Counts retries already granted, so there are at most maxRetries_ + 1 attempts, and fewer
    // when retryCanHelp rules another one out.
    const bool retry = retries_ < maxRetries_ && ostrum::net::retryCanHelp(*request);
    try {
        fetchFailure_.note(*request, std::move(cause), retry);
    } catch (...) {
        // The record is for the log line; the answer stands without it.
    }
    if (!retry)
        return ostrum::net::answers::kFail;
    ++retries_;
    return ostrum::net::answers::kRetry;
}

// Returning true stops the transfer, false lets it go on.
bool CheckedManifestHandler::write(ostrum::net::NetRequest*, const char* data, unsigned long size) {
    try {
        // Testing size first keeps the subtraction from wrapping below zero. With a limit of 100
        // and 90 bytes held, a piece of 10 passes (90 > 90 is false) and fills the limit exactly,
        // while a piece of 11 is refused (90 > 89). The refused piece is not stored at all.
        if (size > maxBytes_ || output_->size() > maxBytes_ - size) {
            exceeded_ = true;
            return true;
        }
        // Digest and text must cover the same bytes. Should the append throw, they differ, but the
        // attempt ends there and failAttempt resets both.
        check_.update(data, size);
        output_->append(data, size);
        return false;
    } catch (...) {
        // Only allocation can throw here: stop the attempt; finish retries it.
        return true;
    }
}

void CheckedManifestHandler::progress(ostrum::net::NetRequest*, long long now, long long total) {
    if (!progress_)
        return;
    try {
        progress_(0, now, total);
    } catch (...) {
        // A progress report is advisory; the transfer goes on.
    }
}

namespace {

// Fetches one manifest into `body`; none when it arrived and matched,
// otherwise what made it fail (CheckedManifestHandler::failure), with the
// line that says why recorded (an error breadcrumb).
quiver::update_failure fetchManifest(ostrum::net::NetQueue& queue, const UpdateEntry& entry,
                                     std::string& body, CheckedManifestHandler::Progress progress,
                                     std::chrono::milliseconds timeLimit) {
    auto request = std::make_shared<ostrum::net::NetRequest>(entry.manifestUrl);
    // One bound for every attempt and the waits between them.
    request->deadline = std::chrono::steady_clock::now() + timeLimit;
    auto handler =
        std::make_shared<CheckedManifestHandler>(entry.manifestSha1, &body, std::move(progress));
    // The handler has to be in place before the request is queued, since it receives the body and
    // decides on retries.
    request->setHandler(handler);
    std::future<void> done = request->completion.get_future();
    queue.queue_action(request);
    // Blocks the calling thread through all attempts. The handler writes into `body` meanwhile, so
    // neither it nor anything the progress function refers to may go away earlier.
    done.wait();
    if (request->result == ostrum::net::results::kSuccess)
        return quiver::update_failure::none;
    SENTRY_BREADCRUMB(Error, Update) << handler->fetchFailure().line(*request);
    // A request that never reached finish (shut down, for one) failed on
    // the way.
    return handler->failure() == quiver::update_failure::none ? quiver::update_failure::network
                                                              : handler->failure();
}

// `scale` × now / total, or 0 when that is not positive or total is 0.
double scaled(double scale, std::int64_t now, std::int64_t total) {
    // For example, scale 90 with 50 of 200 gives 22.5. A negative total, such as -1, makes the
    // quotient negative and so yields 0.
    if (total == 0)
        return 0;
    const double value = scale * static_cast<double>(now) / static_cast<double>(total);
    return value > 0 ? value : 0;
}

// A path that `a` and `b` hold as different kinds (file, directory, link).
// Every ancestor of a valid release's path is one of its directories, so
// this also finds a file or link of one where the other has something below
// it: merged, that would be written through the link.
std::optional<ostrum::filesystem::path> kindConflict(const quiver::release& a,
                                                     const quiver::release& b) {
    // The same path under the same kind in both releases is no conflict; mergeManifests settles
    // that by keeping the first. Each loop tests one kind of `b` against the other two kinds of
    // `a`.
    for (const auto& entry : b.files) {
        if (a.directories.count(entry.first) != 0 || a.links.count(entry.first) != 0)
            return entry.first;
    }
    for (const auto& entry : b.links) {
        if (a.directories.count(entry.first) != 0 || a.files.count(entry.first) != 0)
            return entry.first;
    }
    // Catches nested cases: if `a` has a link "lib" and `b` a file "lib/x", then "lib" is among
    // the directories of `b` and is returned here.
    for (const ostrum::filesystem::path& dir : b.directories) {
        if (a.files.count(dir) != 0 || a.links.count(dir) != 0)
            return dir;
    }
    return std::nullopt;
}

}  // namespace

// Handles the entries one at a time, in order. A failed one adds to `unusable` and its reason is
// combined into `failure`, while the loop goes on; the caller must look at these, because the
// target can be valid and still lack some manifests.
ManifestRetrieval getAllManifestsCounted(ostrum::net::NetQueue& queue,
                                         const std::vector<UpdateEntry>& entries,
                                         QuiverProgressFunction progress,
                                         QuiverStatusFunction status,
                                         std::chrono::milliseconds timeLimit,
                                         ManifestProgress perManifest) {
    // Replaces an empty function with a callable one, so the calls below need no check.
    progress = quiver::orNothing(std::move(progress));
    status = quiver::orNothing(std::move(status));
    // `progress` is called only through this default; a caller that passes perManifest gets its
    // reports there instead.
    if (!perManifest) {
        // Each manifest's share of 0 to 5, one after the other.
        const double share = 5.0 / static_cast<double>(std::max<std::size_t>(entries.size(), 1));
        // With two entries the share is 2.5, so the second manifest (index 1) at half its size
        // reports 2.5 + 1.25 = 3.75. The max above avoids dividing by zero for an empty list.
        perManifest = [progress, share](int index, std::int64_t now, std::int64_t total) {
            progress(share * index + scaled(share, now, total));
        };
    }
    ManifestRetrieval out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const UpdateEntry& entry = entries[i];
        const int index = static_cast<int>(i);
        SENTRY_BREADCRUMB(Info, Update) << "Downloading " << entry.manifestUrl;
        std::string body;
        auto report = [&perManifest, index](std::int32_t, std::int64_t now, std::int64_t total) {
            perManifest(index, now, total);
        };
        status("Downloading manifest...");
        // Marks the start of this manifest's share: a total of 0 makes scaled return 0.
        perManifest(index, 0, 0);
        if (const quiver::update_failure fetched =
                fetchManifest(queue, entry, body, report, timeLimit);
            fetched != quiver::update_failure::none) {
            SENTRY_BREADCRUMB(Error, Update) << "Could not get manifest from quiver backend.";
            ++out.unusable;
            out.failure = quiver::worse(out.failure, fetched);
            continue;
        }
        quiver::release release = quiver::release::fromQuiverManifestContents(body);
        std::string().swap(body);  // read: its memory goes before the release is merged
        if (!release.valid) {
            SENTRY_BREADCRUMB(Error, Update) << "Failed to parse manifest from quiver backend.";
            ++out.unusable;
            out.failure = quiver::worse(out.failure, quiver::update_failure::integrity);
            continue;
        }
        // Must come before the merge, which cannot be undone and does not compare kinds. A
        // conflict therefore leaves the target as the earlier manifests made it.
        if (const auto conflict = kindConflict(out.target, release)) {
            SENTRY_BREADCRUMB(Error, Update)
                << "Manifest conflicts with an earlier one at: " << conflict->toUnixyPath();
            ++out.unusable;
            out.failure = quiver::worse(out.failure, quiver::update_failure::integrity);
            continue;
        }
        // The first manifest is the target as it stands: moved, not copied.
        if (!out.target.valid)
            out.target = std::move(release);
        else
            mergeManifests(out.target, release);
    }
    return out;
}

// Drops the count and the reason of failures, so callers see only whether the merged release is
// valid.
quiver::release getAllManifests(ostrum::net::NetQueue& queue,
                                const std::vector<UpdateEntry>& entries,
                                QuiverProgressFunction progress, QuiverStatusFunction status) {
    return getAllManifestsCounted(queue, entries, std::move(progress), std::move(status)).target;
}

// Adds what `into` lacks and never replaces an entry, since emplace and insert leave an existing
// key alone. Each container is checked only against its own kind, so callers must rule out paths
// of differing kinds first, as getAllManifestsCounted does with kindConflict.
void mergeManifests(quiver::release& into, const quiver::release& from) {
    if (!from.valid) {
        SENTRY_BREADCRUMB(Warning, Update) << "Ignoring invalid manifest";
        return;
    }
    for (const auto& [sha1, sources] : from.sources) {
        // The source lists of a shared SHA-1 are not joined: the list already in `into` stays and
        // the other is dropped.
        if (!into.sources.emplace(sha1, sources).second)
            SENTRY_BREADCRUMB(Warning, Update)
                << "Manifest merge contains duplicate entry for source: " << sha1;
    }
    for (const ostrum::filesystem::path& dir : from.directories) {
        // The empty path may be in both releases without a warning.
        if (dir.empty()) {
            into.directories.insert(dir);
            continue;
        }
        if (!into.directories.insert(dir).second)
            SENTRY_BREADCRUMB(Warning, Update)
                << "Manifest merge contains duplicate entry for folder: " << dir.toUnixyPath();
    }
    for (const auto& [p, entry] : from.files) {
        if (!into.files.emplace(p, entry).second)
            SENTRY_BREADCRUMB(Warning, Update)
                << "Manifest merge contains duplicate entry for folder: " << p.toUnixyPath();
    }
    for (const auto& [p, target] : from.links) {
        if (!into.links.emplace(p, target).second)
            SENTRY_BREADCRUMB(Warning, Update)
                << "Manifest merge contains duplicate entry for folder: " << p.toUnixyPath();
    }
    // Reached only with a valid `from`, so merging into a release that was not yet valid makes it
    // valid.
    into.valid = true;
}

// Follows the path to its file entry, that entry's SHA-1 to a list of sources, and one chosen
// source to a download. Progress runs from 0 to 10 for the manifest and from 10 to 100 for the
// file. Blocks until both transfers are over.
bool quiverGetSingleFile(ostrum::net::NetQueue& queue, const UpdateEntry& entry,
                         const ostrum::filesystem::path& file,
                         const ostrum::filesystem::path& output, QuiverProgressFunction progress,
                         QuiverStatusFunction status) {
    progress = quiver::orNothing(std::move(progress));
    status = quiver::orNothing(std::move(status));
    const std::string name = file.toUnixyPath();

    progress(0);
    status("Downloading manifest");
    std::string body;
    auto manifestProgress = [progress](std::int32_t, std::int64_t now, std::int64_t total) {
        // An unknown or zero total reports 0, and a count at or past the total reports exactly 10,
        // so this phase stays below the file's range. 50 of 200 gives 2.5.
        if (total <= 0)
            progress(0);
        else if (now < total)
            progress(10 * static_cast<double>(now) / static_cast<double>(total));
        else
            progress(10);
    };
    if (fetchManifest(queue, entry, body, manifestProgress, kManifestTimeLimit) !=
        quiver::update_failure::none) {
        SENTRY_MESSAGE(Error) << "Could not get manifest from quiver backend.\n";
        return false;
    }
    const quiver::release release = quiver::release::fromQuiverManifestContents(body);
    if (!release.valid) {
        SENTRY_MESSAGE(Error) << "Specified file is not a valid manifest or there was an error "
                                 "while reading the file.\n";
        return false;
    }
    // Looks among files only: a path the manifest holds as a directory or a link counts as not
    // found.
    const auto found = release.files.find(file);
    if (found == release.files.end()) {
        SENTRY_BREADCRUMB(Error, Update)
            << "The manifest does not contain the requested file (" << name << ").\n";
        return false;
    }
    const auto sources = release.sources.find(found->second.sha1);
    if (sources == release.sources.end() || sources->second.empty()) {
        SENTRY_BREADCRUMB(Error, Update)
            << "The manifest does not contain any usable source of requested file (" << name
            << ").\n";
        return false;
    }
    const quiver::source_entry* source = quiver::chooseDownloadSource(sources->second);
    if (source == nullptr) {
        SENTRY_BREADCRUMB(Error, Update)
            << "The source for the requested file (" << name << ") is not a download.\n";
        return false;
    }
    const quiver::download_operation operation(found->second, *source, output);
    progress(10);
    status("Downloading " + name);
    auto fileProgress = [progress](std::int32_t, std::int64_t now, std::int64_t total) {
        // 50 of 200 bytes reports 10 + 22.5 = 32.5; while the total is 0 the value stays at 10.
        progress(10 + scaled(90, now, total));
    };
    auto request = quiver::make_download_operation(operation, 0, fileProgress, true,
                                                   quiver::DownloadOutput::replaced);
    // Must be checked before the request is used: a null result means there is nothing to queue.
    if (!request) {
        SENTRY_BREADCRUMB(Error, Update) << "The source for the requested file (" << name
                                         << ") uses a compression that cannot be downloaded.\n";
        return false;
    }
    std::future<void> done = request->completion.get_future();
    queue.queue_action(request);
    done.wait();
    if (request->result == ostrum::net::results::kSuccess)
        return true;
    // The detailed reason is logged only if the request's handler is a QuiverDownloadHandler; the
    // general line below is logged either way.
    if (const auto handler =
            std::dynamic_pointer_cast<quiver::QuiverDownloadHandler>(request->getHandler()))
        SENTRY_BREADCRUMB(Error, Update) << handler->fetchFailure().line(*request);
    SENTRY_BREADCRUMB(Error, Update)
        << "The requested file (" << name << ") has failed to download to " << output << "\n";
    return false;
}
