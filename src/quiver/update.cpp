#include "quiver/update.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "filesystem/posix_filesystem.h"
#include "logging/log.h"
#include "net/net_queue.h"
#include "quiver/download.h"
#include "quiver/lzma_decoder.h"
#include "quiver/manifest_retrieval.h"
#include "quiver/release.h"
#include "quiver/update_solution.h"
#include "report/sentry_log.h"
#include "util/sha1.h"

namespace quiver {
namespace {

class UpdateCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "quiver update"; }
    std::string message(int value) const override {
        switch (static_cast<update_errc>(value)) {
            case update_errc::decoded_content_mismatch:
                return "the decoded file does not have the SHA-1 of its content";
        }
        return "unknown update error";
    }
};

}  // namespace

const std::error_category& update_category() {
    static const UpdateCategory category;
    return category;
}

std::error_code make_error_code(update_errc e) {
    return {static_cast<int>(e), update_category()};
}

}  // namespace quiver

namespace {

using ostrum::filesystem::base_filesystem;
using ostrum::filesystem::path;
using quiver::update_operation;

// Read size of decompressFile and of the staged-file check.
constexpr std::size_t kReadBlock = 4096;
constexpr std::size_t kHashBlock = 1 << 16;
// The most a manifest's download size counts in the progress sums. The sizes
// are the manifest's word, hostile until the bytes arrive: 2^40 (1 TiB) is
// beyond any real content, and a manifest within the 256 MiB cap lists fewer
// than 2^22 downloads, so the sums stay far below 2^63.
constexpr std::uint64_t kMaxCountedSize = std::uint64_t{1} << 40;

std::error_code noData() {
    return std::make_error_code(std::errc::no_message_available);
}

// One planned download: its request (null when the staged file was reused)
// and the figures its progress reports last gave.
struct DownloadRecord {
    std::shared_ptr<ostrum::net::NetRequest> request;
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

// Whether the staged file of `download` is already there, complete: a
// regular file whose SHA-1 is the one the download would be checked
// against. Anything else (missing, unreadable, torn by an interrupted run)
// is downloaded again.
bool stagedFileIsComplete(const base_filesystem& fs, const quiver::download_operation& download) {
    const std::string& expected = download.compression == quiver::CompressionType::Raw
                                      ? download.contentSha1
                                      : download.downloadSha1;
    std::error_code ec;
    std::unique_ptr<ostrum::filesystem::base_content_reader> reader =
        fs.open_for_reading(download.stagingFile, ec);
    if (ec || !reader)
        return false;
    const ostrum::filesystem::file_identity identity = reader->identify(ec);
    if (ec || identity.type != ostrum::filesystem::file_type::regular)
        return false;
    SHA1 sha1;
    std::string buffer(kHashBlock, '\0');
    while (true) {
        const std::size_t got = reader->read(buffer.data(), buffer.size(), ec);
        if (ec)
            return false;
        if (got == 0)
            break;
        sha1.update(buffer.data(), got);
    }
    return sha1.final() == expected;
}

// Performs one operation; its log line is written first.
// Puts the staged file `source` at `destination` by renaming it, which
// moves no bytes and replaces the destination atomically as a copy's final
// rename does; false (nothing changed but perhaps the staged file's execute
// bits) when that cannot be done, for instance across file systems.
bool moveStaged(const base_filesystem& fs, const path& source, const path& destination,
                bool executable) {
    std::error_code ec;
    return fs.set_executable(source, executable, ec) && !ec && fs.rename(source, destination, ec) &&
           !ec;
}

// Performs one operation; its log line is written first. `lastUse`: no
// later operation reads this CopyFile's staged source, so it may be moved
// into place instead of copied.
std::error_code apply(const base_filesystem& fs, const path& target, const update_operation& op,
                      bool lastUse, bool& handled) {
    handled = true;
    std::error_code ec;
    const bool executable = op.perms == quiver::permissions::executable;
    switch (op.type) {
        case update_operation::Type::CopyFile: {
            const path full = target / op.destination;
            LOGGING_INFO << "CopyFile(" << op.source << ", " << full
                         << (executable ? ", executable" : "") << ")";
            if (!lastUse || !moveStaged(fs, op.source, full, executable))
                fs.copy_file(op.source, full, executable, ec);
            break;
        }
        case update_operation::Type::DeleteFile: {
            const path full = target / op.destination;
            LOGGING_INFO << "DeleteFile(" << full << ")";
            fs.remove(full, ec);
            break;
        }
        case update_operation::Type::Mklink: {
            const path full = target / op.source;
            LOGGING_INFO << "Mklink(" << full << ", " << op.destination << ")";
            LOGGING_INFO << "Symlink " << op.destination << " : " << full;
            fs.symlink(full, op.destination, ec);
            break;
        }
        case update_operation::Type::Mkdir: {
            const path full = target / op.destination;
            LOGGING_INFO << "Mkdir(" << full << ")";
            fs.mkdir(full, ec);
            break;
        }
        case update_operation::Type::Rmdir: {
            const path full = target / op.destination;
            LOGGING_INFO << "Rmdir(" << full << ")";
            fs.rmdir(full, ec);
            break;
        }
        case update_operation::Type::SetPermissions: {
            const path full = target / op.destination;
            LOGGING_INFO << "SetPermissions(" << full << ", "
                         << (executable ? "executable" : "not executable") << ")";
            fs.set_executable(full, executable, ec);
            break;
        }
        case update_operation::Type::Decompress: {
            const path full = target / op.destination;
            LOGGING_INFO << "Decompress(" << op.source << ", " << full
                         << (executable ? ", executable" : "") << ")";
            ec = decompressFile(fs, op.source, full, op.sha1);
            if (!ec)
                fs.set_executable(full, executable, ec);
            break;
        }
        default:
            handled = false;
            break;
    }
    return ec;
}

}  // namespace

std::error_code decompressFile(const base_filesystem& fs, const path& source,
                               const path& destination,
                               std::optional<std::string_view> contentSha1) {
    std::error_code ec;
    ostrum::filesystem::temp_file temp = fs.create_temp_file(destination, ec);
    if (ec || temp.handle.stream == nullptr)
        return ec ? ec : std::make_error_code(std::errc::io_error);
    ostrum::filesystem::scoped_file out(fs, temp.handle);
    std::error_code result;
    SHA1 decoded;
    quiver::LZMADecoder decoder([&](std::string_view bytes) {
        decoded.update(bytes.data(), bytes.size());
        std::error_code writeError;
        if (bytes.empty() || fs.write_file(out.get(), bytes.data(), bytes.size(), writeError))
            return true;
        if (!result)
            result = writeError ? writeError : std::make_error_code(std::errc::io_error);
        return false;
    });

    auto discard = [&]() {
        std::error_code ignored;
        out.close(ignored);
        fs.remove(temp.path, ignored);
    };

    ostrum::filesystem::file_handle in = fs.open_file(source, "rb", ec);
    if (ec || in.stream == nullptr) {
        discard();
        return ec ? ec : std::make_error_code(std::errc::io_error);
    }
    ostrum::filesystem::scoped_file input(fs, in);
    std::string buffer;
    while (true) {
        std::error_code readError;
        if (!fs.read_file(input.get(), buffer, kReadBlock, readError) || readError) {
            result = readError ? readError : std::make_error_code(std::errc::io_error);
            break;
        }
        if (buffer.empty())
            break;
        if (!decoder.write(buffer)) {
            if (!result)
                result = noData();
            break;
        }
    }
    if (!result && !decoder.finish())
        result = noData();
    if (!result && contentSha1 && decoded.final() != *contentSha1)
        result = quiver::make_error_code(quiver::update_errc::decoded_content_mismatch);

    std::error_code closeError;
    input.close(closeError);
    if (!result && closeError)
        result = closeError;
    closeError.clear();
    out.close(closeError);
    if (!result && closeError)
        result = closeError;
    if (!result) {
        fs.rename(temp.path, destination, ec);
        if (ec)
            result = ec;
    }
    if (result) {
        std::error_code ignored;
        fs.remove(temp.path, ignored);
    }
    return result;
}

bool quiverUpdate(ostrum::net::NetQueue& queue, const std::vector<UpdateEntry>& entries,
                  const path& target, const path& staging, QuiverProgressFunction progress,
                  QuiverStatusFunction status) {
    return quiverUpdate(queue, entries, target, staging, std::move(progress), std::move(status),
                        QuiverUpdateOptions{});
}

bool quiverUpdate(ostrum::net::NetQueue& queue, const std::vector<UpdateEntry>& entries,
                  const path& target, const path& staging, QuiverProgressFunction progress,
                  QuiverStatusFunction status, const QuiverUpdateOptions& options) {
    progress = quiver::orNothing(std::move(progress));
    status = quiver::orNothing(std::move(status));
    const ostrum::filesystem::posix_filesystem platform;
    const base_filesystem& fs = options.filesystem ? *options.filesystem : platform;

    // The plan deletes whatever the target does not hold, so staged files
    // inside the target would be deleted before they are used; and clearing
    // a staging folder that contains the target would remove the
    // installation.
    {
        std::error_code ec;
        if (!quiver::isSeparateStagingFolder(fs, target, staging, ec)) {
            if (ec)
                SENTRY_BREADCRUMB(Error, Update)
                    << "Staging path " << staging << " could not be compared with target path "
                    << target << ". Error: " << ec.message();
            else
                SENTRY_BREADCRUMB(Error, Update)
                    << "Staging path " << staging
                    << " must be neither the target path, nor inside it, nor contain it: "
                    << target;
            return false;
        }
    }

    ManifestRetrieval manifests =
        getAllManifestsCounted(queue, entries, progress, status, options.manifestTimeLimit);
    if (!manifests.target.valid) {
        SENTRY_BREADCRUMB(Error, Update) << "Specified file is not a valid manifest or there was "
                                            "an error while reading the file.";
        return false;
    }
    // A target without one of its manifests lacks that component's paths;
    // applying it would delete them from the installation.
    if (manifests.unusable > 0) {
        SENTRY_BREADCRUMB(Error, Update)
            << "The manifests of " << manifests.unusable << " of " << entries.size()
            << " components could not be fetched, read or merged.";
        SENTRY_MESSAGE(Error) << "Some manifests are missing, update will not proceed.";
        return false;
    }
    const quiver::release& wanted = manifests.target;

    status("Inspecting current version and preparing for update...");
    progress(-1);

    SENTRY_BREADCRUMB(Info, Update) << "Target path: " << target;
    {
        std::error_code ec;
        fs.recursive_mkdir(target, ec);
        if (ec) {
            SENTRY_BREADCRUMB(Error, Update)
                << target << " could not be created as a directory. Error: " << ec.message();
            return false;
        }
    }
    quiver::release current;
    {
        std::error_code ec;
        current = options.sha1Cache ? quiver::release::fromInspectedFolderWithPersistentCache(
                                          fs, target, *options.sha1Cache, ec)
                                    : quiver::release::fromInspectedFolder(fs, target, ec);
        if (!current.valid) {
            SENTRY_BREADCRUMB(Error, Update)
                << "Inspection of " << target << " failed. Error: " << ec.message();
            return false;
        }
    }
    SENTRY_BREADCRUMB(Info, Update) << "Staging path: " << staging;
    {
        std::error_code ec;
        fs.recursive_mkdir(staging, ec);
        if (ec) {
            SENTRY_BREADCRUMB(Error, Update)
                << staging << " could not be created as a directory. Error: " << ec.message();
            return false;
        }
    }

    const quiver::update_solution plan = quiver::computeUpdateSolution(staging, current, wanted);
    if (!plan.ok) {
        SENTRY_BREADCRUMB(Error, Update) << "No update plan could be made for " << target;
        return false;
    }

    auto downloads = std::make_shared<DownloadProgress>();
    downloads->report = progress;
    downloads->records.resize(plan.downloads.size());
    bool reused = false;
    for (std::size_t i = 0; i < plan.downloads.size(); ++i) {
        const quiver::download_operation& download = plan.downloads[i];
        std::weak_ptr<DownloadProgress> weak = downloads;
        auto request = quiver::make_download_operation(
            download, static_cast<std::int32_t>(i),
            [weak](std::int32_t index, std::int64_t now, std::int64_t total) {
                if (auto state = weak.lock())
                    state->update(index, now, total);
            },
            false);
        if (!request) {
            SENTRY_BREADCRUMB(Error, Update)
                << "Could not construct download object for " << download.url;
            return false;
        }
        DownloadRecord& record = downloads->records[i];
        const auto size =
            static_cast<std::int64_t>(std::min<std::uint64_t>(download.size, kMaxCountedSize));
        record.expected = size;
        downloads->expected += size;
        // A content staged by an interrupted earlier run is used as it is.
        if (stagedFileIsComplete(fs, download)) {
            LOGGING_INFO << "Already staged: " << download.stagingFile;
            record.received = size;
            downloads->received += size;
            reused = true;
            continue;
        }
        // Whatever is there is replaced, never written through: the download
        // opens its file by name, which would follow a link.
        {
            std::error_code ignored;
            fs.remove(download.stagingFile, ignored);
        }
        record.request = std::move(request);
    }

    status("Downloading update files...");
    if (reused)
        downloads->reportSums();
    std::vector<std::future<void>> done;
    done.reserve(downloads->records.size());
    for (DownloadRecord& record : downloads->records) {
        if (!record.request)
            continue;
        done.push_back(record.request->completion.get_future());
        queue.queue_action(record.request);
    }
    bool failed = false;
    {
        std::size_t next = 0;
        for (DownloadRecord& record : downloads->records) {
            if (!record.request)
                continue;
            done[next++].wait();
            if (record.request->result != ostrum::net::results::kSuccess) {
                SENTRY_BREADCRUMB(Error, Update)
                    << "Download of " << record.request->url << " failed.";
                failed = true;
            }
        }
    }
    if (failed) {
        SENTRY_MESSAGE(Error) << "Some downloads failed, update will not proceed.";
        return false;
    }

    status("Updating...");
    const std::size_t count = plan.operations.size();
    // The last CopyFile of each staged file: writing the same bytes a second
    // time would cost as much as receiving them, so that one moves the file.
    std::vector<bool> lastUse(count, false);
    {
        std::set<path> seen;
        for (std::size_t i = count; i-- > 0;) {
            const update_operation& op = plan.operations[i];
            // Decompress reads a staged file too.
            if (op.type == update_operation::Type::Decompress)
                seen.insert(op.source);
            else if (op.type == update_operation::Type::CopyFile && seen.insert(op.source).second)
                lastUse[i] = true;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        const update_operation& op = plan.operations[i];
        bool handled = true;
        const std::error_code ec = apply(fs, target, op, lastUse[i], handled);
        if (!handled) {
            SENTRY_BREADCRUMB(Error, Update)
                << "Unhandled update operation: " << static_cast<std::int32_t>(op.type)
                << ". This is a bug!";
            return false;
        }
        if (ec) {
            SENTRY_BREADCRUMB(Error, Update)
                << "Update failed for: " << op.destination << ", Error: " << ec.message();
            return false;
        }
        progress(85 + 15 * static_cast<double>(i) / static_cast<double>(count));
    }

    // "OK" promises that the folder holds the new release, also after a
    // power loss: the renames and writes must be on disk first.
    {
        std::error_code ec;
        if (!fs.sync_filesystem(target, ec) || ec) {
            SENTRY_BREADCRUMB(Error, Update)
                << "Could not flush " << target << " to disk. Error: " << ec.message();
            return false;
        }
    }

    if (options.beforeOutput)
        options.beforeOutput();
    std::fputs("OK\n", stdout);
    std::fflush(stdout);
    status("Cleaning up...");
    progress(-1);
    {
        std::error_code ec;
        if (!fs.recursive_remove(staging, ec) || ec)
            SENTRY_BREADCRUMB(Info, Update) << "Failed to clean up the staging folder... we will "
                                               "proceed anyway, because this is not critical.";
    }
    return true;
}
