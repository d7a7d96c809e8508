#include <algorithm>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "logging/log.h"
#include "net/net_queue.h"
#include "quiver/download.h"
#include "quiver/download_resume_private.h"
#include "quiver/update_staging_private.h"
#include "report/sentry_log.h"

namespace quiver {
namespace {

using ostrum::filesystem::base_filesystem;

// The most a manifest's download size counts in the progress sums. The sizes
// are the manifest's word, hostile until the bytes arrive: 2^40 (1 TiB) is
// beyond any real content, and a manifest within the 256 MiB cap lists fewer
// than 2^22 downloads, so the sums stay far below 2^63.
constexpr std::uint64_t kMaxCountedSize = std::uint64_t{1} << 40;

// One planned download: its request and handler (null when the staged file
// was reused) and the figures its progress reports last gave.
struct DownloadRecord {
    std::shared_ptr<ostrum::net::NetRequest> request;
    std::shared_ptr<QuiverDownloadHandler> handler;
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

// The records of `downloads`, in their order: a request for each content
// that is not staged yet, none for one that is (counted as received).
// False, with the reason recorded, when a download cannot be made.
bool makeRecords(const base_filesystem& fs, const std::vector<download_operation>& downloads,
                 const std::shared_ptr<DownloadProgress>& state, StagedFiles& staged) {
    state->records.resize(downloads.size());
    for (std::size_t i = 0; i < downloads.size(); ++i) {
        const download_operation& download = downloads[i];
        std::weak_ptr<DownloadProgress> weak = state;
        auto request = make_download_operation(
            download, static_cast<std::int32_t>(i),
            [weak](std::int32_t index, std::int64_t now, std::int64_t total) {
                if (auto progress = weak.lock())
                    progress->update(index, now, total);
            },
            false);
        if (!request) {
            SENTRY_BREADCRUMB(Error, Update)
                << "Could not construct download object for " << download.url;
            return false;
        }
        DownloadRecord& record = state->records[i];
        const auto size =
            static_cast<std::int64_t>(std::min<std::uint64_t>(download.size, kMaxCountedSize));
        record.expected = size;
        state->expected += size;
        // A content staged by an interrupted earlier run is used as it is,
        // a beginning of it continued; whatever else is there is gone.
        StagedFind found = findStaged(fs, download);
        if (found.complete) {
            LOGGING_INFO << "Already staged: " << download.stagingFile;
            staged[download.stagingFile] = *found.complete;
            record.received = size;
            state->received += size;
            state->reused = true;
            continue;
        }
        if (found.partial) {
            const std::uint64_t kept = found.partial->size;
            if (continueDownload(*request, std::move(*found.partial))) {
                LOGGING_INFO << "Continuing " << download.stagingFile << " from byte " << kept;
            } else {
                // Not to be continued after all: it makes way for a new file.
                std::error_code ignored;
                fs.remove(download.stagingFile, ignored);
            }
        }
        record.handler = std::dynamic_pointer_cast<QuiverDownloadHandler>(request->getHandler());
        record.request = std::move(request);
    }
    return true;
}

// Queues every request of `records` and waits for all of them; false, with
// each failure recorded, when any failed.
bool runRequests(ostrum::net::NetQueue& queue, std::vector<DownloadRecord>& records) {
    std::vector<std::future<void>> done;
    done.reserve(records.size());
    for (DownloadRecord& record : records) {
        if (!record.request)
            continue;
        done.push_back(record.request->completion.get_future());
        queue.queue_action(record.request);
    }
    bool failed = false;
    std::size_t next = 0;
    for (DownloadRecord& record : records) {
        if (!record.request)
            continue;
        done[next++].wait();
        if (record.request->result != ostrum::net::results::kSuccess) {
            SENTRY_BREADCRUMB(Error, Update) << "Download of " << record.request->url << " failed.";
            failed = true;
        }
    }
    return !failed;
}

}  // namespace

bool stageDownloads(ostrum::net::NetQueue& queue, const base_filesystem& fs,
                    const std::vector<download_operation>& downloads,
                    const QuiverProgressFunction& progress, const QuiverStatusFunction& status,
                    StagedFiles& staged) {
    auto state = std::make_shared<DownloadProgress>();
    state->report = progress;
    if (!makeRecords(fs, downloads, state, staged))
        return false;

    status("Downloading update files...");
    if (state->reused)
        state->reportSums();
    if (!runRequests(queue, state->records)) {
        SENTRY_MESSAGE(Error) << "Some downloads failed, update will not proceed.";
        return false;
    }
    for (std::size_t i = 0; i < downloads.size(); ++i) {
        const DownloadRecord& record = state->records[i];
        if (record.handler && record.handler->written())
            staged[downloads[i].stagingFile] = *record.handler->written();
    }
    return true;
}

}  // namespace quiver
