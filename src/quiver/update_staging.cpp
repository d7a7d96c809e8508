#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "filesystem/private_errors.h"
#include "logging/log.h"
#include "net/net_queue.h"
#include "quiver/download.h"
#include "quiver/request_window_private.h"
#include "quiver/update_staging_private.h"
#include "report/sentry_log.h"
#include "util/sha1.h"

namespace quiver {
namespace {

using ostrum::filesystem::base_filesystem;

constexpr std::size_t kHashBlock = 1 << 16;
// The most a manifest's download size counts in the progress sums. The sizes
// are the manifest's word, hostile until the bytes arrive: 2^40 (1 TiB) is
// beyond any real content, and a manifest within the 256 MiB cap lists fewer
// than 2^22 downloads, so the sums stay far below 2^63.
constexpr std::uint64_t kMaxCountedSize = std::uint64_t{1} << 40;

// Requests queued or running at once: four times the transfers the net
// queue runs side by side, so that when the window is refilled (at half)
// the queue still has a dozen waiting and never idles for want of one. Each
// request and handler costs a few kilobytes while it lives; an update of
// 200,000 files holding all of them at once needed more than a gigabyte.
constexpr std::size_t kDownloadWindow = 24;

// One planned download: the figures its progress reports last gave.
struct DownloadRecord {
    std::int64_t received = 0;
    std::int64_t expected = 0;
};

// The records and their sums. Written by the caller's thread before any
// request is queued, then only by the net queue's thread, in the progress
// callback, until every request has completed.
struct DownloadProgress {
    std::vector<DownloadRecord> records;
    std::int64_t received = 0;
    std::int64_t expected = 0;
    // A staged file was reused: the sums are reported before any transfer
    // reports its own.
    bool reused = false;
    QuiverProgressFunction report;

    void update(std::int32_t index, std::int64_t now, std::int64_t total) {
        if (index < 0 || static_cast<std::size_t>(index) >= records.size())
            return;
        DownloadRecord& record = records[static_cast<std::size_t>(index)];
        total = std::max<std::int64_t>(total, 0);
        now = std::clamp<std::int64_t>(now, 0, total);
        if (now != record.received) {
            received += now - record.received;
            record.received = now;
        }
        if (total != record.expected) {
            expected += total - record.expected;
            record.expected = total;
        }
        reportSums();
    }

    void reportSums() const {
        if (expected < 1)
            return;
        const double f = static_cast<double>(received) / static_cast<double>(expected);
        report(f > 0 ? 5 + 80 * f : 5);
    }
};

// The staged file of `download` when it is already there, complete: a
// regular file of this user's alone (no other owner, no second name through
// which someone else could change it) whose SHA-1 is the one the download
// would be checked against, as read through one descriptor. Anything else
// (missing, another user's, torn by an interrupted run) is downloaded again.
std::optional<ostrum::filesystem::file_identity> completeStagedFile(
    const base_filesystem& fs, const download_operation& download) {
    const std::string& expected =
        download.compression == CompressionType::Raw ? download.contentSha1 : download.downloadSha1;
    std::error_code ec;
    std::unique_ptr<ostrum::filesystem::base_content_reader> reader =
        fs.open_for_reading(download.stagingFile, ec);
    if (ec || !reader)
        return std::nullopt;
    const ostrum::filesystem::file_identity identity = reader->identify(ec);
    if (ec || ostrum::filesystem::private_file_problem(identity))
        return std::nullopt;
    SHA1 sha1;
    std::string buffer(kHashBlock, '\0');
    while (true) {
        const std::size_t got = reader->read(buffer.data(), buffer.size(), ec);
        if (ec)
            return std::nullopt;
        if (got == 0)
            break;
        sha1.update(buffer.data(), got);
    }
    if (sha1.final() != expected)
        return std::nullopt;
    return identity;
}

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

// The records of `downloads`, in their order, with their sizes counted; a
// content staged complete by an interrupted earlier run goes into `staged`
// and counts as received, and `fetch` tells which are to be downloaded.
// Whatever else lies at a staged file's name is removed: the download
// creates a new file.
void makeRecords(const base_filesystem& fs, const std::vector<download_operation>& downloads,
                 DownloadProgress& state, StagedFiles& staged, std::vector<bool>& fetch) {
    state.records.resize(downloads.size());
    fetch.assign(downloads.size(), true);
    const std::optional<std::set<std::string>> present = stagedNames(fs, downloads);
    for (std::size_t i = 0; i < downloads.size(); ++i) {
        const download_operation& download = downloads[i];
        DownloadRecord& record = state.records[i];
        const auto size =
            static_cast<std::int64_t>(std::min<std::uint64_t>(download.size, kMaxCountedSize));
        record.expected = size;
        state.expected += size;
        if (present && present->count(download.stagingFile.toUnixyPath()) == 0)
            continue;
        if (auto complete = completeStagedFile(fs, download)) {
            LOGGING_INFO << "Already staged: " << download.stagingFile;
            staged[stagedName(download)] = *complete;
            record.received = size;
            state.received += size;
            state.reused = true;
            fetch[i] = false;
            continue;
        }
        std::error_code ignored;
        fs.remove(download.stagingFile, ignored);
    }
}

// Runs the downloads that `fetch` names, a window of them at a time, and
// waits for all of them; every one that was checked goes into `staged`.
// False, with each failure recorded, when any failed.
bool runRequests(ostrum::net::NetQueue& queue, const std::vector<download_operation>& downloads,
                 const std::vector<bool>& fetch, const std::shared_ptr<DownloadProgress>& state,
                 StagedFiles& staged) {
    const std::weak_ptr<DownloadProgress> weak = state;
    const auto progress = [weak](std::int32_t index, std::int64_t now, std::int64_t total) {
        if (auto sums = weak.lock())
            sums->update(index, now, total);
    };
    bool failed = false;
    runWindowed(
        queue, downloads.size(), kDownloadWindow,
        [&](std::size_t i) -> std::shared_ptr<ostrum::net::NetRequest> {
            if (!fetch[i])
                return nullptr;
            return make_download_operation(downloads[i], static_cast<std::int32_t>(i), progress,
                                           false);
        },
        [&](std::size_t i, ostrum::net::NetRequest& request) {
            if (request.result != ostrum::net::results::kSuccess) {
                SENTRY_BREADCRUMB(Error, Update) << "Download of " << request.url << " failed.";
                failed = true;
                return;
            }
            const auto* handler = dynamic_cast<const QuiverDownloadHandler*>(request.handler.get());
            if (handler != nullptr && handler->written())
                staged[stagedName(downloads[i])] = *handler->written();
        });
    return !failed;
}

}  // namespace

bool stageDownloads(ostrum::net::NetQueue& queue, const base_filesystem& fs,
                    const std::vector<download_operation>& downloads,
                    const QuiverProgressFunction& progress, const QuiverStatusFunction& status,
                    StagedFiles& staged) {
    if (!allFetchable(downloads))
        return false;
    staged.reserve(downloads.size());
    auto state = std::make_shared<DownloadProgress>();
    state->report = progress;
    std::vector<bool> fetch;
    makeRecords(fs, downloads, *state, staged, fetch);

    status("Downloading update files...");
    if (state->reused)
        state->reportSums();
    if (!runRequests(queue, downloads, fetch, state, staged)) {
        SENTRY_MESSAGE(Error) << "Some downloads failed, update will not proceed.";
        return false;
    }
    return true;
}

}  // namespace quiver
