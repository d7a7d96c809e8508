#include "quiver/download.h"

#include <system_error>
#include <utility>

#include "report/sentry_log.h"

namespace quiver {

SaveToFile::SaveToFile(ostrum::filesystem::path target) : target_(std::move(target)) {}

bool SaveToFile::openIfNotOpen() {
    if (file_.is_open())
        return true;
    std::error_code ec;
    ostrum::filesystem::file_handle handle = fs_.open_file(target_, "wb", ec);
    if (ec || handle.stream == nullptr) {
        if (handle.stream != nullptr) {
            std::error_code ignored;
            fs_.close_file(handle, ignored);
        }
        SENTRY_BREADCRUMB(Error, Update) << "Failed to open file " << target_;
        return false;
    }
    file_ = ostrum::filesystem::scoped_file(fs_, handle);
    return true;
}

bool SaveToFile::write(const char* data, std::size_t size) {
    if (!openIfNotOpen())
        return false;
    std::error_code ec;
    if (size == 0)
        return true;
    if (!fs_.write_file(file_.get(), data, size, ec) || ec) {
        close();
        return false;
    }
    return true;
}

bool SaveToFile::close() {
    std::error_code ec;
    return file_.close(ec) && !ec;
}

QuiverDownloadHandler::QuiverDownloadHandler(ostrum::filesystem::path target,
                                             std::string expectedSha1, std::int32_t index,
                                             Progress progress, bool decode,
                                             std::optional<std::string> contentSha1)
    : check_(std::move(expectedSha1)),
      file_(std::move(target)),
      decoder_([this](std::string_view bytes) { return write_decoded(bytes); }),
      index_(index),
      progress_(std::move(progress)),
      decode_(decode) {
    if (decode_ && contentSha1)
        contentCheck_.emplace(std::move(*contentSha1));
}

bool QuiverDownloadHandler::write(ostrum::net::NetRequest*, const char* data, unsigned long size) {
    try {
        check_.update(data, size);
        if (decode_)
            return !decoder_.write(data, size);
        return !file_.write(data, size);
    } catch (...) {
        // Only allocation can throw here: stop the attempt; finish retries it.
        return true;
    }
}

bool QuiverDownloadHandler::write_decoded(std::string_view bytes) {
    if (contentCheck_)
        contentCheck_->update(bytes.data(), bytes.size());
    return file_.write(bytes.data(), bytes.size());
}

std::int32_t QuiverDownloadHandler::finish(ostrum::net::NetRequest* request) {
    try {
        // Every check runs, so that each digest starts over for a retry.
        const bool transferred = request->result == ostrum::net::results::kSuccess;
        const bool downloadMatches = check_.finish();
        const bool contentMatches = !contentCheck_ || contentCheck_->finish();
        if (transferred && downloadMatches && contentMatches && (!decode_ || decoder_.finish())) {
            // Opened here too, so that an empty body still yields an empty file.
            const bool opened = file_.openIfNotOpen();
            const bool closed = file_.close();
            if (opened && closed)
                return ostrum::net::answers::kAccept;
        }
    } catch (...) {
        // Treated as a failed attempt below.
    }
    return failAttempt();
}

std::int32_t QuiverDownloadHandler::failAttempt() {
    check_.reset();
    if (contentCheck_)
        contentCheck_->reset();
    decoder_.reset();
    file_.close();
    if (retries_ < maxRetries_) {
        ++retries_;
        return ostrum::net::answers::kRetry;
    }
    return ostrum::net::answers::kFail;
}

void QuiverDownloadHandler::progress(ostrum::net::NetRequest*, long long now, long long total) {
    if (!progress_)
        return;
    try {
        progress_(index_, now, total);
    } catch (...) {
        // A progress report is advisory; the transfer goes on.
    }
}

std::shared_ptr<ostrum::net::NetRequest> make_download_operation(
    const download_operation& operation, std::int32_t index,
    QuiverDownloadHandler::Progress progress, bool decode) {
    std::string expected;
    std::optional<std::string> content;
    switch (operation.compression) {
        case CompressionType::Raw:
            expected = operation.contentSha1;
            decode = false;
            break;
        case CompressionType::Lzma:
            expected = operation.downloadSha1;
            content = operation.contentSha1;
            break;
        default:
            return nullptr;
    }
    auto request = std::make_shared<ostrum::net::NetRequest>(operation.url);
    request->setHandler(
        std::make_shared<QuiverDownloadHandler>(operation.stagingFile, std::move(expected), index,
                                                std::move(progress), decode, std::move(content)));
    return request;
}

}  // namespace quiver
