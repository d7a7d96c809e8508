#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "logging/log.h"
#include "net/net_queue.h"
#include "quiver/download.h"
#include "quiver/download_resume_private.h"
#include "quiver/request_window_private.h"
#include "quiver/update_progress_private.h"
#include "quiver/update_staging_private.h"
#include "report/sentry_log.h"

namespace quiver {
namespace {

using ostrum::filesystem::base_filesystem;

// Requests queued or running at once: four times the transfers the net
// queue runs side by side, so that when the window is refilled (at half)
// the queue still has a dozen waiting and never idles for want of one. Each
// request and handler costs a few kilobytes while it lives; an update of
// 200,000 files holding all of them at once needed more than a gigabyte.
constexpr std::size_t kDownloadWindow = 24;

// Whether every download can be fetched by this client; the first that
// cannot is recorded. Checked before anything is queued.
bool allFetchable(const std::vector<download_operation>& downloads) {
    for (const download_operation& download : downloads) {
        if (!isFetchable(download.compression)) {
            SENTRY_BREADCRUMB(Error, Update)
                << "Could not construct download object for " << download.url;
            return false;
        }
    }
    return true;
}

// The names in the folders that hold the staged files, or nothing when a
// folder cannot be read to its end. A fresh update finds its staging folder
// empty: one listing then spares a failed open and a removal per download.
std::optional<std::set<std::string>> stagedNames(const base_filesystem& fs,
                                                 const std::vector<download_operation>& downloads) {
    std::set<ostrum::filesystem::path> folders;
    for (const download_operation& download : downloads)
        folders.insert(download.stagingFile.parent_path());
    std::set<std::string> names;
    for (const ostrum::filesystem::path& folder : folders) {
        std::error_code ec;
        std::unique_ptr<ostrum::filesystem::base_directory> reader = fs.open_directory(folder, ec);
        if (ec || reader == nullptr)
            return std::nullopt;
        std::string name;
        while (reader->advance(ec, name))
            names.insert(folder.toUnixyPath() + "/" + name);
        if (ec)
            return std::nullopt;
    }
    return names;
}

// The beginnings of large downloads that an interrupted earlier run
// staged, by index in the plan's downloads.
using KeptBeginnings = std::map<std::size_t, KeptBeginning>;

// The downloads' sizes counted in `tally`, in their order; a content
// staged complete by an interrupted earlier run goes into `staged` and
// counts as received, a beginning of one into `kept`, and `fetch` tells
// which are to be downloaded. Whatever else lies at a staged file's name
// is removed: the download creates a new file.
void makeRecords(const base_filesystem& fs, const std::vector<download_operation>& downloads,
                 DownloadTally& tally, StagedFiles& staged, std::vector<bool>& fetch,
                 KeptBeginnings& kept) {
    fetch.assign(downloads.size(), true);
    const std::optional<std::set<std::string>> present = stagedNames(fs, downloads);
    for (std::size_t i = 0; i < downloads.size(); ++i) {
        const download_operation& download = downloads[i];
        if (present && present->count(download.stagingFile.toUnixyPath()) == 0) {
            tally.add(download.size, false);
            continue;
        }
        StagedFind found = findStaged(fs, download);
        if (found.complete) {
            LOGGING_INFO << "Already staged: " << download.stagingFile;
            staged[stagedName(download)] = *found.complete;
            tally.add(download.size, true);
            fetch[i] = false;
            continue;
        }
        tally.add(download.size, false);
        if (found.partial)
            kept.emplace(i, std::move(*found.partial));
    }
}

// The request for downloads[i], continuing what an earlier run staged of
// it when `kept` holds a beginning; null when it cannot be made.
std::shared_ptr<ostrum::net::NetRequest> makeRequest(
    const base_filesystem& fs, const std::vector<download_operation>& downloads, std::size_t i,
    const QuiverDownloadHandler::Progress& progress, KeptBeginnings& kept) {
    const download_operation& download = downloads[i];
    auto request = make_download_operation(download, static_cast<std::int32_t>(i), progress, false);
    const auto beginning = kept.find(i);
    if (request == nullptr || beginning == kept.end())
        return request;
    if (continueDownload(fs, *request, download, beginning->second))
        LOGGING_INFO << "Continuing " << download.stagingFile << " from byte "
                     << beginning->second.size;
    kept.erase(beginning);
    return request;
}

// Runs the downloads that `fetch` names, a window of them at a time, and
// waits for all of them; every one that was checked goes into `staged`.
// False, with each failure recorded and the greatest kind of them in
// `failure`, when any failed.
bool runRequests(ostrum::net::NetQueue& queue, const base_filesystem& fs,
                 const std::vector<download_operation>& downloads, const std::vector<bool>& fetch,
                 KeptBeginnings& kept, const std::shared_ptr<DownloadTally>& tally,
                 StagedFiles& staged, update_failure& failure) {
    const std::weak_ptr<DownloadTally> weak = tally;
    const auto progress = [weak](std::int32_t index, std::int64_t now, std::int64_t total) {
        if (auto counts = weak.lock())
            counts->update(index, now, total);
    };
    bool failed = false;
    runWindowed(
        queue, downloads.size(), kDownloadWindow,
        [&](std::size_t i) -> std::shared_ptr<ostrum::net::NetRequest> {
            if (!fetch[i])
                return nullptr;
            return makeRequest(fs, downloads, i, progress, kept);
        },
        [&](std::size_t i, ostrum::net::NetRequest& request) {
            const auto* handler = dynamic_cast<const QuiverDownloadHandler*>(request.handler.get());
            if (request.result != ostrum::net::results::kSuccess) {
                if (handler != nullptr)
                    SENTRY_BREADCRUMB(Error, Update) << handler->fetchFailure().line(request);
                else
                    SENTRY_BREADCRUMB(Error, Update) << "Download of " << request.url << " failed.";
                failed = true;
                // A request that never reached its handler's finish failed on
                // the way.
                const update_failure kind = handler ? handler->failure() : update_failure::none;
                failure =
                    worse(failure, kind == update_failure::none ? update_failure::network : kind);
                return;
            }
            if (handler != nullptr && handler->written())
                staged[stagedName(downloads[i])] = *handler->written();
            tally->completed(i);
        });
    return !failed;
}

}  // namespace

bool stageDownloads(ostrum::net::NetQueue& queue, const base_filesystem& fs,
                    const std::vector<download_operation>& downloads,
                    const std::shared_ptr<DownloadTally>& tally, const QuiverStatusFunction& status,
                    StagedFiles& staged, update_failure& failure) {
    // A download of no compression we can fetch: the manifest fails its checks.
    if (!allFetchable(downloads)) {
        failure = update_failure::integrity;
        return false;
    }
    staged.reserve(downloads.size());
    std::vector<bool> fetch;
    KeptBeginnings kept;
    makeRecords(fs, downloads, *tally, staged, fetch, kept);

    status("Downloading update files...");
    tally->start();
    if (!runRequests(queue, fs, downloads, fetch, kept, tally, staged, failure)) {
        SENTRY_MESSAGE(Error) << "Some downloads failed, update will not proceed.";
        return false;
    }
    return true;
}

}  // namespace quiver
