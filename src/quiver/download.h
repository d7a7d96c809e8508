// The download of one staged content: a net request whose handler streams the
// body into a file, checks it against a SHA-1 and, when asked, decodes
// LZMA-alone data on the way.
//
//   auto request = quiver::make_download_operation(op, index, progress, false);
//   if (!request) ... the compression is not one we can fetch ...
//   std::future<void> done = request->completion.get_future();
//   queue.queue_action(request);
//   done.wait();
//   if (request->result == 1) ... op.stagingFile holds the checked content ...
//
// A failed attempt (wrong digest, transfer error, file that cannot be opened
// or written, corrupt LZMA data) resets the handler and runs the request
// again, up to three times, after the net queue's growing waits; an answer
// that no retry changes (HTTP 404 or 410) ends it at once. A staged file
// (the default) is created new by each attempt and removed as soon as the
// attempt fails; a file the caller names is truncated by the next attempt,
// and what a failed last attempt left there stays. A large staged download
// is resumed instead: an attempt cut off by a transfer error keeps its bytes
// and the next one asks for the rest, and a staged file of an interrupted
// run can be continued (download_resume_private.h has the rules). The
// handler keeps why the last attempt failed (fetchFailure()), for the one
// line that the caller logs.
//
// Threads: the net queue's one worker runs every transfer, so the handler
// does as little as it can there: write() copies the bytes into a block and
// hands it to a small process-wide pool of writer threads, which hash,
// decode and write each download's blocks in order (several downloads at
// once). A download has at most a few blocks waiting (write() waits beyond
// that), so memory does not grow with the file or with a slow disk. finish()
// waits until the download's blocks are done before it answers, so a
// failure to write still fails the attempt; a write after such a failure
// stops the transfer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "filesystem/base_filesystem.h"
#include "filesystem/path.h"
#include "filesystem/posix_filesystem.h"
#include "net/net_request.h"
#include "quiver/check_sha1.h"
#include "quiver/fetch_failure.h"
#include "quiver/lzma_decoder.h"
#include "quiver/update_failure.h"
#include "quiver/update_solution.h"

namespace quiver {

// How a download makes its output file.
enum class DownloadOutput {
    // A staged file: created new (create_exclusive), so that nothing in the
    // way is written through, and removed again when an attempt fails.
    staged,
    // A file the caller names: opened with "wb", created or truncated.
    replaced,
};

// The output file of a download, opened only when the first bytes (or the
// end of an empty body) arrive. One object belongs to one thread at a time.
class SaveToFile {
  public:
    explicit SaveToFile(ostrum::filesystem::path target,
                        DownloadOutput output = DownloadOutput::staged);
    // Not copyable or movable: the open file refers to fs_.
    SaveToFile(const SaveToFile&) = delete;
    SaveToFile& operator=(const SaveToFile&) = delete;

    // True when the file is open, or was opened now (see DownloadOutput). On
    // failure records the error breadcrumb "Failed to open file " + path and
    // answers false.
    bool openIfNotOpen();
    // Opens the file if needed and writes all `size` bytes; false on failure
    // (the file is then closed).
    bool write(const char* data, std::size_t size);
    // Closes the file, flushing it; true when it was not open. The identity
    // of the file it had open is kept (written()).
    bool close();
    // Closes the file and removes a staged file this object created, as long
    // as its name still names that file.
    void discard();
    // Takes `handle`, a file of this user's holding `size` bytes already,
    // open for writing at its end and unbuffered, as the file to go on
    // writing; it is
    // removed by discard() like a file created here. False (the handle is
    // then closed) when a file is open already.
    bool adopt(ostrum::filesystem::file_handle handle,
               const ostrum::filesystem::file_identity& identity, std::uint64_t size);
    bool isOpen() const { return file_.is_open(); }
    // Bytes the open file holds: those it was adopted with and those written.
    std::uint64_t size() const { return bytes_; }
    const ostrum::filesystem::path& target() const { return target_; }
    // The file last closed, as its own descriptor showed it just before;
    // nothing before a close or when that could not be told.
    const std::optional<ostrum::filesystem::file_identity>& written() const { return written_; }
    // Why the last open or write failed ("cannot write the file: No space
    // left on device"); empty when none did since the last discard().
    const std::string& failure() const { return failure_; }

  private:
    // After `size` more bytes at `offset`: asks the kernel to start writing
    // what was written since the last such request to disk now (without
    // waiting), once that is a whole stride (kWritebackStride in
    // download.cpp), where it can.
    void startWriteback(std::uint64_t offset, std::size_t size);

    ostrum::filesystem::path target_;
    DownloadOutput output_;
    ostrum::filesystem::posix_filesystem fs_;
    // Bytes the file holds since it was opened or adopted, and those of
    // them whose writing out was asked for.
    std::uint64_t bytes_ = 0;
    std::uint64_t writebackAsked_ = 0;
    // The file this object created, while it may still be removed.
    std::optional<ostrum::filesystem::file_identity> created_;
    std::optional<ostrum::filesystem::file_identity> written_;
    std::string failure_;
    // Declared after fs_, which it closes through.
    ostrum::filesystem::scoped_file file_;
};

struct DownloadSink;
struct KeptDownload;

// Receives a download's body on the net queue's worker thread; every callback
// runs there and none lets an exception escape. The check, file and decoder
// are used by one writer thread at a time while blocks are queued, by the
// calling thread otherwise.
class QuiverDownloadHandler : public ostrum::net::NetHandler {
  public:
    // (index, bytes so far, bytes in all or 0 while unknown).
    using Progress = std::function<void(std::int32_t, std::int64_t, std::int64_t)>;

    static constexpr std::int32_t kMaxRetries = 3;

    // `expectedSha1` is the digest of the bytes as downloaded. When `decode`
    // is set they are LZMA-alone data, decoded into `target`; the decoded
    // bytes must then have the digest `contentSha1` when one is given (an
    // archive whose download digest is right can still decode to something
    // else than the content it stands for).
    QuiverDownloadHandler(ostrum::filesystem::path target, std::string expectedSha1,
                          std::int32_t index, Progress progress, bool decode,
                          std::optional<std::string> contentSha1 = std::nullopt,
                          DownloadOutput output = DownloadOutput::staged);
    // Waits for blocks still being written.
    ~QuiverDownloadHandler() override;
    QuiverDownloadHandler(const QuiverDownloadHandler&) = delete;
    QuiverDownloadHandler& operator=(const QuiverDownloadHandler&) = delete;

    // 0 when the transfer succeeded and the digests (and the decoder) agree,
    // with the file closed; otherwise resets everything and answers 2 while
    // retries remain and ostrum::net::retryCanHelp, else 1.
    std::int32_t finish(ostrum::net::NetRequest* request) override;
    // Queues the bytes to be hashed, then decoded or written; true stops the
    // transfer (an earlier block failed, or no memory for the copy).
    bool write(ostrum::net::NetRequest* request, const char* data, unsigned long size) override;
    // Passes the figures to the progress callback with the index.
    void progress(ostrum::net::NetRequest* request, long long now, long long total) override;
    // Fails an attempt as soon as the bytes it would write to the file come
    // to more than `maxBytes`: the body as received (after any content
    // decoding of the transfer), or, when decoding, the decoded bytes; the
    // bytes past the limit are never written. No limit until set; set it
    // before the request is queued.
    void limitOutput(std::uint64_t maxBytes);
    // Hands over what is left of the body; true once the writers have done
    // every block, so that finish does not wait.
    bool readyToFinish(ostrum::net::NetRequest* request) override;

    // Lets a failed attempt keep what it wrote for the next one to continue
    // (see download_resume_private.h). Only for a staged file that is not
    // decoded; set before the request is queued.
    void allowResume();
    // Continues `kept`, the beginning of this download left by an earlier
    // run, instead of creating a new file; the request must then ask for
    // the bytes from kept() on (continueDownload does both). False when
    // resuming is not allowed or a file is open already. Before queueing.
    bool continueFrom(KeptDownload&& kept);
    // The bytes the file holds that the next attempt continues from; 0 when
    // it asks for the whole file. Net queue's thread once queued.
    std::uint64_t kept() const { return kept_; }
    // The decoder's output: writes (and hashes) the decoded bytes; false on
    // failure. Writer thread.
    bool write_decoded(std::string_view bytes);

    std::int32_t retries() const { return retries_; }
    // What made the last failed attempt fail: local when its file could not
    // be opened, written or closed, integrity when the body passed its limit,
    // did not have its digest or did not decode, network when the transfer
    // itself failed; none before any attempt failed and once one succeeded.
    // Net queue's thread, or the caller's after completion.
    update_failure failure() const { return failure_; }
    // Why its attempts failed, with the values, and how many were made;
    // caller's thread, after completion.
    const FetchFailure& fetchFailure() const { return fetchFailure_; }
    // Once finish has accepted: the file that was written and checked, as
    // its own descriptor showed it. Caller's thread, after completion.
    const std::optional<ostrum::filesystem::file_identity>& written() const {
        return file_.written();
    }

  private:
    friend struct DownloadSink;
    // One block of the body, in order: hashed, then decoded or written.
    // Writer thread; false on failure.
    bool consume(const char* data, std::size_t size);
    // Hands the block being filled to the writers; false once a block has
    // failed.
    bool submitBlock();
    // The kind of this attempt's failure, from what finish saw.
    update_failure attemptFailure(bool transferred) const;
    // Decides how this attempt's body is used, at its first bytes: as it
    // is, in place of the kept bytes, or not at all (an error page); false
    // when the attempt is to stop (a body that continues nothing kept).
    bool useBody(const ostrum::net::NetRequest& request);
    // Ends a failed attempt: keeps the file for the next attempt to
    // continue when that may help (resumable, every block `written`, the
    // body neither wrong nor refused as a continuation), else resets
    // everything; `cause` is noted for the log line. Then 2 while retries
    // remain and another attempt could help, else 1.
    std::int32_t failAttempt(ostrum::net::NetRequest& request, bool written, std::string cause);
    // What failed this attempt, for the log line: the body passing its size,
    // the file, the LZMA data, the transfer, a digest.
    std::string attemptCause(const ostrum::net::NetRequest& request, bool downloadMatches,
                             bool contentMatches) const;

    CheckSHA1 check_;
    SaveToFile file_;
    // Made only when decoding: it holds a 64 KiB output block, and an update
    // keeps a handler for each of its downloads.
    std::unique_ptr<LZMADecoder> decoder_;
    std::int32_t index_;
    Progress progress_;
    std::int32_t retries_ = 0;
    std::int32_t maxRetries_ = kMaxRetries;
    bool decode_;
    std::optional<std::uint64_t> limit_;
    // Bytes of the file so far, kept ones included; net queue's thread.
    std::uint64_t received_ = 0;
    // What went wrong in this attempt: the body passed the limit (net
    // queue's thread), the file refused bytes, the decoder refused the data
    // (writer threads; read after the writers are drained).
    bool overLimit_ = false;
    std::atomic<bool> outputFailed_{false};
    std::atomic<bool> decoderRefused_{false};
    update_failure failure_ = update_failure::none;
    FetchFailure fetchFailure_;
    // A failed attempt may keep its bytes (allowResume); the bytes the
    // current attempt continues from (0: it asked for the whole file).
    bool resume_ = false;
    std::uint64_t kept_ = 0;
    // Net queue's thread: this attempt's body was judged (useBody), and
    // the next attempt must start from 0.
    bool judged_ = false;
    bool restartNext_ = false;
    // Net queue's thread: this attempt's body is an error page, counted but
    // not written.
    bool skipBody_ = false;
    std::uint64_t skipped_ = 0;
    // The kept file is to be replaced before the first block of this
    // attempt is written (the answer is a whole file). Set by write() while
    // no block is queued, read by the writer of the first one.
    bool replaceKept_ = false;
    // Digest of the decoded bytes, when decoding and one is expected.
    std::optional<CheckSHA1> contentCheck_;
    // This download's queue at the writers; declared last, so that it is
    // drained before anything it writes through is destroyed.
    std::unique_ptr<DownloadSink> sink_;
};

// A request for `operation`'s URL with a new QuiverDownloadHandler writing to
// its stagingFile (made as `output` says), or null for a compression we
// cannot fetch. Raw: checked against contentSha1, never decoded. Lzma:
// checked against downloadSha1, decoded when `decode` is set (and then
// checked against contentSha1 too). An attempt fails once it would write
// more than the operation's size, or its contentSize when decoding.
std::shared_ptr<ostrum::net::NetRequest> make_download_operation(
    const download_operation& operation, std::int32_t index,
    QuiverDownloadHandler::Progress progress, bool decode,
    DownloadOutput output = DownloadOutput::staged);

}  // namespace quiver
