#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "filesystem/private_errors.h"
#include "logging/log.h"
#include "net/net_queue.h"
#include "quiver/download.h"
#include "quiver/update_progress_private.h"
#include "quiver/update_staging_private.h"
#include "report/sentry_log.h"
#include "util/sha1.h"

namespace quiver {
namespace {

using ostrum::filesystem::base_filesystem;

constexpr std::size_t kHashBlock = 1 << 16;

// One planned download: its request and handler, both null when the staged
// file was reused.
struct DownloadRecord {
    std::shared_ptr<ostrum::net::NetRequest> request;
    std::shared_ptr<QuiverDownloadHandler> handler;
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

// The records of `downloads`, in their order: a request for each content
// that is not staged yet, none for one that is (counted as received).
// False, with the reason recorded, when a download cannot be made.
bool makeRecords(const base_filesystem& fs, const std::vector<download_operation>& downloads,
                 const std::shared_ptr<DownloadTally>& tally, std::vector<DownloadRecord>& records,
                 StagedFiles& staged) {
    records.resize(downloads.size());
    for (std::size_t i = 0; i < downloads.size(); ++i) {
        const download_operation& download = downloads[i];
        std::weak_ptr<DownloadTally> weak = tally;
        auto request = make_download_operation(
            download, static_cast<std::int32_t>(i),
            [weak](std::int32_t index, std::int64_t now, std::int64_t total) {
                if (auto counts = weak.lock())
                    counts->update(index, now, total);
            },
            false);
        if (!request) {
            SENTRY_BREADCRUMB(Error, Update)
                << "Could not construct download object for " << download.url;
            return false;
        }
        // A content staged by an interrupted earlier run is used as it is.
        if (auto complete = completeStagedFile(fs, download)) {
            LOGGING_INFO << "Already staged: " << download.stagingFile;
            staged[download.stagingFile] = *complete;
            tally->add(download.size, true);
            continue;
        }
        tally->add(download.size, false);
        // Whatever is there makes way: the download creates a new file.
        std::error_code ignored;
        fs.remove(download.stagingFile, ignored);
        DownloadRecord& record = records[i];
        record.handler = std::dynamic_pointer_cast<QuiverDownloadHandler>(request->getHandler());
        record.request = std::move(request);
    }
    return true;
}

// Queues every request of `records` and waits for all of them; false, with
// each failure recorded, when any failed.
bool runRequests(ostrum::net::NetQueue& queue, std::vector<DownloadRecord>& records,
                 DownloadTally& tally) {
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
    for (std::size_t i = 0; i < records.size(); ++i) {
        const DownloadRecord& record = records[i];
        if (!record.request)
            continue;
        done[next++].wait();
        if (record.request->result != ostrum::net::results::kSuccess) {
            SENTRY_BREADCRUMB(Error, Update) << "Download of " << record.request->url << " failed.";
            failed = true;
            continue;
        }
        // Counted as they are awaited, in order: a file counts once checked.
        tally.completed(i);
    }
    return !failed;
}

}  // namespace

bool stageDownloads(ostrum::net::NetQueue& queue, const base_filesystem& fs,
                    const std::vector<download_operation>& downloads,
                    const std::shared_ptr<DownloadTally>& tally, const QuiverStatusFunction& status,
                    StagedFiles& staged) {
    std::vector<DownloadRecord> records;
    if (!makeRecords(fs, downloads, tally, records, staged))
        return false;

    status("Downloading update files...");
    tally->start();
    if (!runRequests(queue, records, *tally)) {
        SENTRY_MESSAGE(Error) << "Some downloads failed, update will not proceed.";
        return false;
    }
    for (std::size_t i = 0; i < downloads.size(); ++i) {
        const DownloadRecord& record = records[i];
        if (record.handler && record.handler->written())
            staged[downloads[i].stagingFile] = *record.handler->written();
    }
    return true;
}

}  // namespace quiver
