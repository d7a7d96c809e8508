#include "quiver/download.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "quiver/download_resume_private.h"
#include "report/sentry_log.h"
#include "util/strings.h"

namespace quiver {
namespace {

// A block holds what one or a few receive callbacks delivered (libcurl hands
// over at most 512 KiB at a time, usually much less on a fast link).
constexpr std::size_t kBlockSize = std::size_t{256} << 10;
// Blocks a download may have waiting at the writers. With the queue's six
// transfers that is at most 6 * (3 + 1) * 256 KiB = 6 MiB of copies in
// flight, whatever the file sizes and however slow the disk.
constexpr int kMaxQueuedBlocks = 3;
// One writer per transfer the queue runs at once: each download's blocks are
// handled in order by one writer at a time, so more would idle.
constexpr unsigned kWriterThreads = 6;
// A writer with nothing to do looks for work this often, for kPollFor after
// its last work, before it sleeps until woken (see WriterPool::loop).
constexpr auto kPollInterval = std::chrono::microseconds(200);
constexpr auto kPollFor = std::chrono::milliseconds(20);
// A large download asks for its bytes to be written out in strides of this
// size (SaveToFile::startWriteback).
constexpr std::uint64_t kWritebackStride = std::uint64_t{4} << 20;
// Free blocks kept for reuse; the rest go back to the allocator.
constexpr std::size_t kMaxFreeBlocks = 24;

struct Block {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
};

}  // namespace

// One download's place at the writers. Guarded by the pool's mutex, except
// `handler`, which is fixed.
struct DownloadSink {
    explicit DownloadSink(QuiverDownloadHandler* owner) : handler(owner) {}
    bool consume(const char* data, std::size_t size) { return handler->consume(data, size); }
    QuiverDownloadHandler* handler;
    std::deque<Block> blocks;  // queued, oldest first
    // Queued or being written; the handler's state belongs to a writer
    // while this is not 0. Atomic only so that write() and readyToFinish()
    // can glance at it without the lock.
    std::atomic<int> outstanding{0};
    bool scheduled = false;  // in the pool's ready list or being run
    bool failed = false;     // a block of this attempt failed
    Block filling;           // being filled by write(); caller's thread only
};

namespace {

// The writer threads, shared by every download of the process. Thread-safe.
// Made on first use; its destructor (at exit) lets the writers finish what
// is queued and joins them, so no handler may outlive it (none is static).
class WriterPool {
  public:
    static WriterPool& instance() {
        static WriterPool pool;
        return pool;
    }

    WriterPool(const WriterPool&) = delete;
    WriterPool& operator=(const WriterPool&) = delete;

    // An empty block with room for kBlockSize bytes; throws std::bad_alloc.
    Block take() {
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                Block block = std::move(free_.back());
                free_.pop_back();
                return block;
            }
        }
        return Block{std::make_unique<char[]>(kBlockSize), 0};
    }

    void give(Block block) {
        if (!block.data)
            return;
        std::lock_guard lock(mutex_);
        recycle(std::move(block));
    }

    // Queues `block` for `sink`, first waiting while kMaxQueuedBlocks of its
    // blocks wait. False, with the block recycled, once a block of the sink
    // failed. Throws std::bad_alloc with nothing queued.
    bool submit(DownloadSink& sink, Block block) {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return sink.outstanding < kMaxQueuedBlocks || sink.failed; });
        if (sink.failed) {
            recycle(std::move(block));
            return false;
        }
        if (threads_.empty()) {
            // No writer could be started: the caller does the work itself.
            lock.unlock();
            const bool ok = run(sink, block);
            lock.lock();
            sink.failed = sink.failed || !ok;
            recycle(std::move(block));
            return ok;
        }
        // Either both containers take their entry or neither does: a sink
        // marked scheduled but not in ready_ would never be drained.
        if (!sink.scheduled)
            ready_.push_back(&sink);
        try {
            sink.blocks.push_back(std::move(block));
        } catch (...) {
            if (!sink.scheduled)
                ready_.pop_back();
            throw;
        }
        ++sink.outstanding;
        if (!sink.scheduled) {
            sink.scheduled = true;
            if (polling_ == 0)
                wake_.notify_one();
        }
        return true;
    }

    // Waits until none of the sink's blocks is queued or being written; true
    // when every block of the attempt succeeded. Then starts a new attempt
    // (the failure is forgotten).
    bool drain(DownloadSink& sink) {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return sink.outstanding == 0 && !sink.scheduled; });
        const bool ok = !sink.failed;
        sink.failed = false;
        return ok;
    }

  private:
    WriterPool() {
        try {
            for (unsigned i = 0; i < kWriterThreads; ++i)
                threads_.emplace_back([this, i] { loop(i); });
        } catch (const std::system_error&) {
            // Fewer writers than planned (or none: then submit works inline).
        }
    }

    ~WriterPool() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        poll_.notify_all();
        for (std::thread& thread : threads_)
            thread.join();
    }

    // mutex_ held.
    void recycle(Block block) {
        if (!block.data || free_.size() >= kMaxFreeBlocks)
            return;
        block.size = 0;
        try {
            free_.push_back(std::move(block));
        } catch (...) {
            // Not kept: freed here.
        }
    }

    static bool run(DownloadSink& sink, const Block& block) {
        try {
            return block.size == 0 || sink.consume(block.data.get(), block.size);
        } catch (...) {
            return false;
        }
    }

    void loop(unsigned index) {
        try {
            utils::set_thread_name("DownloadWriter" + std::to_string(index));
        } catch (...) {
            // A name is a convenience; nothing may leave the thread.
        }
        std::unique_lock lock(mutex_);
        auto idleSince = std::chrono::steady_clock::now();
        while (true) {
            if (ready_.empty() && !stop_) {
                // Waking a sleeping thread costs the waker a system call and
                // more (on a virtual machine tens of microseconds, on the
                // queue's worker, once per download): a writer that has just
                // been busy looks for work every kPollInterval for a while
                // instead, and only then sleeps until woken.
                if (std::chrono::steady_clock::now() - idleSince < kPollFor) {
                    ++polling_;
                    poll_.wait_for(lock, kPollInterval);
                    --polling_;
                } else {
                    wake_.wait(lock, [this] { return stop_ || !ready_.empty(); });
                }
                continue;
            }
            if (ready_.empty())
                return;
            DownloadSink* sink = ready_.front();
            ready_.pop_front();
            // This writer alone runs the sink until its queue is empty, so
            // its blocks are handled in order.
            while (!sink->blocks.empty()) {
                Block block = std::move(sink->blocks.front());
                sink->blocks.pop_front();
                const bool skip = sink->failed;
                lock.unlock();
                const bool ok = skip || run(*sink, block);
                lock.lock();
                sink->failed = sink->failed || !ok;
                --sink->outstanding;
                recycle(std::move(block));
                done_.notify_all();
            }
            sink->scheduled = false;
            done_.notify_all();
            idleSince = std::chrono::steady_clock::now();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;  // a sink is ready, or stop
    std::condition_variable poll_;  // only at stop: polling writers time out
    int polling_ = 0;               // writers in a timed wait on poll_
    std::condition_variable done_;  // a block was handled
    std::deque<DownloadSink*> ready_;
    std::vector<Block> free_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

SaveToFile::SaveToFile(ostrum::filesystem::path target, DownloadOutput output)
    : target_(std::move(target)), output_(output) {}

bool SaveToFile::openIfNotOpen() {
    if (file_.is_open())
        return true;
    std::error_code ec;
    ostrum::filesystem::file_handle handle = output_ == DownloadOutput::staged
                                                 ? fs_.create_exclusive(target_, ec)
                                                 : fs_.open_file(target_, "wb", ec);
    if (ec || handle.stream == nullptr) {
        if (handle.stream != nullptr) {
            std::error_code ignored;
            fs_.close_file(handle, ignored);
        }
        SENTRY_BREADCRUMB(Error, Update) << "Failed to open file " << target_;
        failure_ = "cannot open the file: " + (ec ? ec.message() : std::string("no stream"));
        return false;
    }
    // Unbuffered: the writers hand over whole blocks, and a tail left in the
    // stream's buffer would be written by the close, on the net queue's
    // thread, which runs every transfer.
    std::setvbuf(handle.stream, nullptr, _IONBF, 0);
    file_ = ostrum::filesystem::scoped_file(fs_, handle);
    bytes_ = 0;
    writebackAsked_ = 0;
    if (output_ == DownloadOutput::staged) {
        const ostrum::filesystem::file_identity created = fs_.identify_open_file(file_.get(), ec);
        if (!ec)
            created_ = created;
    }
    return true;
}

bool SaveToFile::adopt(ostrum::filesystem::file_handle handle,
                       const ostrum::filesystem::file_identity& identity, std::uint64_t size) {
    if (file_.is_open()) {
        std::error_code ignored;
        fs_.close_file(handle, ignored);
        return false;
    }
    file_ = ostrum::filesystem::scoped_file(fs_, handle);
    bytes_ = size;
    writebackAsked_ = size;
    created_ = identity;
    written_.reset();
    return true;
}

bool SaveToFile::write(const char* data, std::size_t size) {
    if (!openIfNotOpen())
        return false;
    std::error_code ec;
    if (size == 0)
        return true;
    if (!fs_.write_file(file_.get(), data, size, ec) || ec) {
        failure_ = "cannot write the file: " + (ec ? ec.message() : std::string("short write"));
        close();
        return false;
    }
    startWriteback(bytes_, size);
    bytes_ += size;
    return true;
}

void SaveToFile::startWriteback(std::uint64_t offset, std::size_t size) {
#ifdef __linux__
    // An update flushes the whole file system before it reports success;
    // writing a large file out while the rest still downloads leaves that
    // flush little to do. Only in whole strides, and never for a small file:
    // each request to start writing goes to the disk on its own, while the
    // flush writes thousands of small files in far fewer, larger requests
    // (on a virtual disk every request costs an exit to the host, and asking
    // once per small file made a fresh install of 5,000 of them slower).
    // Only a hint: what the call refuses is written by the flush.
    const std::uint64_t end = offset + size;
    if (end - writebackAsked_ < kWritebackStride)
        return;
    if (std::FILE* stream = file_.get().stream)
        ::sync_file_range(::fileno(stream), static_cast<off64_t>(writebackAsked_),
                          static_cast<off64_t>(end - writebackAsked_), SYNC_FILE_RANGE_WRITE);
    writebackAsked_ = end;
#else
    (void)offset;
    (void)size;
#endif
}

bool SaveToFile::close() {
    std::error_code ec;
    if (file_.is_open()) {
        const ostrum::filesystem::file_identity identity = fs_.identify_open_file(file_.get(), ec);
        written_.reset();
        if (!ec)
            written_ = identity;
        ec.clear();
    }
    return file_.close(ec) && !ec;
}

void SaveToFile::discard() {
    close();
    written_.reset();
    failure_.clear();
    if (!created_)
        return;
    // Only while the name still names the file made here: whatever else
    // stands there now is not ours to remove.
    std::error_code ec;
    if (fs_.identify(target_, ec).same_file(*created_) && !ec)
        fs_.remove(target_, ec);
    created_.reset();
}

QuiverDownloadHandler::QuiverDownloadHandler(ostrum::filesystem::path target,
                                             std::string expectedSha1, std::int32_t index,
                                             Progress progress, bool decode,
                                             std::optional<std::string> contentSha1,
                                             DownloadOutput output)
    : check_(std::move(expectedSha1)),
      file_(std::move(target), output),
      index_(index),
      progress_(std::move(progress)),
      decode_(decode),
      sink_(std::make_unique<DownloadSink>(this)) {
    if (decode_)
        decoder_ = std::make_unique<LZMADecoder>(
            [this](std::string_view bytes) { return write_decoded(bytes); });
    if (decode_ && contentSha1)
        contentCheck_.emplace(std::move(*contentSha1));
}

QuiverDownloadHandler::~QuiverDownloadHandler() {
    WriterPool& pool = WriterPool::instance();
    pool.drain(*sink_);
    pool.give(std::move(sink_->filling));
}

bool QuiverDownloadHandler::write(ostrum::net::NetRequest* request, const char* data,
                                  unsigned long size) {
    if (!judged_) {
        judged_ = true;
        if (resume_ && !useBody(*request))
            return true;
    }
    // An error page in answer to a continuation is not written, so that the
    // file keeps what it holds for the next attempt, and the exchange ends
    // with the server's status. Within the declared size, as any body.
    if (skipBody_) {
        skipped_ += size;
        return limit_ && skipped_ > *limit_;
    }
    // Bytes past the declared size are never written: an endless body, or
    // one that the transfer's content decoding blows up, would fill the disk.
    // Kept bytes count: the whole file must stay within the size.
    if (!decode_ && limit_ && size > *limit_ - std::min(received_, *limit_)) {
        overLimit_ = true;
        restartNext_ = true;
        return true;
    }
    received_ += size;
    try {
        WriterPool& pool = WriterPool::instance();
        Block& block = sink_->filling;
        while (size > 0) {
            if (!block.data)
                block = pool.take();
            const std::size_t take = std::min<std::size_t>(size, kBlockSize - block.size);
            std::memcpy(block.data.get() + block.size, data, take);
            block.size += take;
            data += take;
            size -= take;
            if (block.size == kBlockSize && !submitBlock())
                return true;
        }
        // A block is handed over when full, or at once while the writers
        // have nothing of this download: then they open the file and work on
        // the first bytes while the rest arrive, and little is left to wait
        // for in finish. Blocks grow with what arrives while a writer works,
        // so a fast transfer is not cut into many small hand-overs.
        if (block.size > 0 && sink_->outstanding.load(std::memory_order_relaxed) == 0)
            return !submitBlock();
        return false;
    } catch (...) {
        // Only allocation can throw here: stop the attempt; finish retries it.
        outputFailed_ = true;
        return true;
    }
}

bool QuiverDownloadHandler::readyToFinish(ostrum::net::NetRequest*) {
    try {
        if (sink_->filling.size > 0 && !submitBlock())
            return true;  // a block failed: nothing more to wait for
    } catch (...) {
        return true;  // finish handles it
    }
    return sink_->outstanding.load(std::memory_order_acquire) == 0;
}

bool QuiverDownloadHandler::submitBlock() {
    Block block = std::move(sink_->filling);
    sink_->filling = {};
    return WriterPool::instance().submit(*sink_, std::move(block));
}

bool QuiverDownloadHandler::useBody(const ostrum::net::NetRequest& request) {
    switch (quiver::judgeBody(request, kept_)) {
        case BodyUse::continues:
            return true;
        case BodyUse::whole:
            if (kept_ > 0) {
                replaceKept_ = true;
                kept_ = 0;
                received_ = 0;
            }
            return true;
        case BodyUse::refused:
            skipBody_ = true;
            return true;
        case BodyUse::mismatch:
            restartNext_ = true;
            return false;
    }
    return false;
}

bool QuiverDownloadHandler::consume(const char* data, std::size_t size) {
    if (replaceKept_) {
        // The answer is the whole file: it goes into a new file of its own.
        replaceKept_ = false;
        check_.reset();
        file_.discard();
    }
    check_.update(data, size);
    if (!decode_) {
        const bool written = file_.write(data, size);
        if (!written)
            outputFailed_ = true;
        return written;
    }
    const bool decoded = decoder_->write(data, size);
    if (!decoded && !outputFailed_)
        decoderRefused_ = true;
    return decoded;
}

bool QuiverDownloadHandler::write_decoded(std::string_view bytes) {
    if (contentCheck_)
        contentCheck_->update(bytes.data(), bytes.size());
    const bool written = file_.write(bytes.data(), bytes.size());
    if (!written)
        outputFailed_ = true;
    return written;
}

update_failure QuiverDownloadHandler::attemptFailure(bool transferred) const {
    if (outputFailed_)
        return update_failure::local;
    if (overLimit_ || decoderRefused_)
        return update_failure::integrity;
    // A transfer that ended early, or a body whole but wrong.
    return transferred ? update_failure::integrity : update_failure::network;
}

std::int32_t QuiverDownloadHandler::finish(ostrum::net::NetRequest* request) {
    bool written = false;
    bool transferred = false;
    bool downloadMatches = true;
    bool contentMatches = true;
    std::string cause;
    try {
        WriterPool& pool = WriterPool::instance();
        // Everything received must be written before the answer; a block
        // that failed fails the attempt.
        written = true;
        if (sink_->filling.size > 0)
            written = submitBlock();
        written = pool.drain(*sink_) && written;
        transferred = request->result == ostrum::net::results::kSuccess;
        if (written && transferred) {
            // The body arrived whole: every check runs, so that each digest
            // starts over, and a file that fails one starts again from 0.
            downloadMatches = check_.finish();
            contentMatches = !contentCheck_ || contentCheck_->finish();
            if (downloadMatches && contentMatches && (!decode_ || decoder_->finish())) {
                // Opened here too, so that an empty body still yields an empty file.
                const bool opened = file_.openIfNotOpen();
                const bool closed = file_.close();
                if (opened && closed) {
                    failure_ = update_failure::none;
                    return ostrum::net::answers::kAccept;
                }
                outputFailed_ = true;
            }
            restartNext_ = true;
        }
        failure_ = attemptFailure(transferred);
        cause = attemptCause(*request, downloadMatches, contentMatches);
    } catch (...) {
        // Treated as a failed attempt below, whose bytes are not trusted;
        // only allocation throws here.
        written = false;
        failure_ = update_failure::local;
    }
    return failAttempt(*request, written, std::move(cause));
}

std::string QuiverDownloadHandler::attemptCause(const ostrum::net::NetRequest& request,
                                                bool downloadMatches, bool contentMatches) const {
    // Stopping the transfer fails it too: what stopped it comes first.
    if (overLimit_ && limit_)
        return passedSize(*limit_);
    if (decoder_ && decoder_->passedLimit() && limit_)
        return "the decoded content passed its size limit of " + std::to_string(*limit_) + " bytes";
    if (outputFailed_)
        return file_.failure().empty() ? "the file could not be written" : file_.failure();
    if (decoderRefused_)
        return "the LZMA data is corrupt";
    if (std::string transfer = ostrum::net::transferFailure(request); !transfer.empty())
        return transfer;
    if (!downloadMatches)
        return digestMismatch(check_.received(), check_.expected());
    if (!contentMatches)
        return "decoded content " +
               digestMismatch(contentCheck_->received(), contentCheck_->expected());
    return "the LZMA data ended before its end marker";
}

void QuiverDownloadHandler::limitOutput(std::uint64_t maxBytes) {
    limit_ = maxBytes;
    if (decoder_)
        decoder_->limitOutput(maxBytes);
}

void QuiverDownloadHandler::allowResume() {
    resume_ = !decode_;
}

bool QuiverDownloadHandler::continueFrom(KeptDownload&& kept) {
    if (!resume_ || kept.size == 0 || file_.isOpen()) {
        std::error_code ignored;
        kept.file.close(ignored);
        return false;
    }
    if (!file_.adopt(kept.file.release(), kept.identity, kept.size))
        return false;
    check_.resume(kept.digest);
    kept_ = kept.size;
    received_ = kept_;
    return true;
}

std::int32_t QuiverDownloadHandler::failAttempt(ostrum::net::NetRequest& request, bool written,
                                                std::string cause) {
    // Nothing of the attempt may still be written when the state is reset.
    WriterPool& pool = WriterPool::instance();
    pool.drain(*sink_);
    pool.give(std::move(sink_->filling));
    sink_->filling = {};
    // What a cut-off transfer wrote is a beginning of the file, as its digest
    // so far: the next attempt continues it. Anything else starts over.
    const bool keep = resume_ && written && !restartNext_ && !rangeRefused(request) &&
                      file_.isOpen() && file_.size() > 0;
    judged_ = false;
    overLimit_ = false;
    outputFailed_ = false;
    decoderRefused_ = false;
    skipBody_ = false;
    skipped_ = 0;
    restartNext_ = false;
    replaceKept_ = false;
    if (keep) {
        kept_ = file_.size();
        received_ = kept_;
    } else {
        kept_ = 0;
        received_ = 0;
        check_.reset();
        if (contentCheck_)
            contentCheck_->reset();
        if (decoder_)
            decoder_->reset();
        // A staged file that failed its check goes at once: it holds nothing
        // of use, and an endless or wrong body must not keep its bytes on
        // the disk.
        file_.discard();
    }
    if (resume_)
        askRange(request, kept_);
    const bool retry = retries_ < maxRetries_ && ostrum::net::retryCanHelp(request);
    try {
        fetchFailure_.note(request, std::move(cause), retry);
    } catch (...) {
        // The record is for the log line; the answer stands without it.
    }
    if (!retry) {
        // The kept bytes stay for the next run to continue.
        if (keep)
            file_.close();
        return ostrum::net::answers::kFail;
    }
    ++retries_;
    return ostrum::net::answers::kRetry;
}

void QuiverDownloadHandler::progress(ostrum::net::NetRequest*, long long now, long long total) {
    if (!progress_)
        return;
    try {
        // Kept bytes count as done: the transfer's own figures are those of
        // the rest.
        const auto kept = static_cast<long long>(kept_);
        progress_(index_, kept + now, total > 0 ? kept + total : 0);
    } catch (...) {
        // A progress report is advisory; the transfer goes on.
    }
}

std::shared_ptr<ostrum::net::NetRequest> make_download_operation(
    const download_operation& operation, std::int32_t index,
    QuiverDownloadHandler::Progress progress, bool decode, DownloadOutput output) {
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
    auto handler = std::make_shared<QuiverDownloadHandler>(
        operation.stagingFile, std::move(expected), index, std::move(progress), decode,
        std::move(content), output);
    handler->limitOutput(decode ? operation.contentSize : operation.size);
    if (resumable(operation, decode, output == DownloadOutput::staged))
        handler->allowResume();
    request->setHandler(std::move(handler));
    return request;
}

}  // namespace quiver
