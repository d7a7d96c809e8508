#include "quiver/download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/net_queue.h"
#include "net/net_request.h"
#include "quiver/lzma_encoder.h"
#include "quiver/quiver_test_support.h"
#include "report/recording_sink.h"
#include "support/http_test_server.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "util/sha1.h"

namespace {

using ostrum::net::NetRequest;
using quiver::CompressionType;
using quiver::download_operation;
using quiver::testing::u;
using velmora::testing::freeLoopbackPort;
using velmora::testing::HttpTestServer;
using velmora::testing::readFile;
using velmora::testing::TempDir;

std::string sha1Of(const std::string& text) {
    // Qualified: the TLS library declares a function of the same name.
    return SHA1::from_string(text);
}

bool present(const std::string& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0;
}

// Bytes that compress but are not trivial.
std::string sampleContent(std::size_t size) {
    std::string out;
    out.reserve(size);
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out.push_back(static_cast<char>('a' + (x >> 16) % 7));
    }
    return out;
}

// Serves each path's bodies in turn (the last one again once they run out)
// and counts the requests per path.
class Bodies {
  public:
    void serve(HttpTestServer& server, const std::string& path, std::vector<std::string> bodies) {
        auto list = std::make_shared<std::vector<std::string>>(std::move(bodies));
        server.routes().Get(
            path, [this, list, path](const httplib::Request&, httplib::Response& res) {
                std::size_t n;
                {
                    std::lock_guard lock(mutex_);
                    n = counts_[path]++;
                }
                res.set_content((*list)[std::min(n, list->size() - 1)], "application/octet-stream");
            });
    }
    int count(const std::string& path) {
        std::lock_guard lock(mutex_);
        return counts_[path];
    }

  private:
    std::mutex mutex_;
    std::map<std::string, int> counts_;
};

// A download whose declared sizes no body here reaches, unless a test sets
// them.
download_operation operation(CompressionType compression, const std::string& url,
                             const std::string& contentSha1, const std::string& downloadSha1,
                             const std::string& stagingFile) {
    download_operation op;
    op.compression = compression;
    op.contentSha1 = contentSha1;
    op.downloadSha1 = downloadSha1;
    op.url = url;
    op.stagingFile = u(stagingFile);
    op.size = std::uint64_t{1} << 40;
    op.contentSize = op.size;
    return op;
}

// What made the download of `request` fail (QuiverDownloadHandler::failure).
quiver::update_failure failureOf(const std::shared_ptr<NetRequest>& request) {
    const auto handler =
        std::dynamic_pointer_cast<quiver::QuiverDownloadHandler>(request->getHandler());
    return handler ? handler->failure() : quiver::update_failure::other;
}

// A queue whose waits between attempts are a few milliseconds: these tests
// count attempts, and the net queue's own tests check the waits.
ostrum::net::NetQueueSettings quickRetries() {
    ostrum::net::NetQueueSettings settings;
    settings.retryBackoff.first = std::chrono::milliseconds(4);
    return settings;
}

// Queues the request on a queue of its own and waits for it.
void run(const std::shared_ptr<NetRequest>& request) {
    ostrum::net::NetQueue queue("download-test", quickRetries());
    std::future<void> done = request->completion.get_future();
    queue.queue_action(request);
    done.wait();
}

class DownloadTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(ostrum::net::initialize()); }

    void SetUp() override {
        blob_ = *quiver::encodeLzmaAlone(content_);
        other_ = sampleContent(3000) + "other";
        otherBlob_ = *quiver::encodeLzmaAlone(other_);
        bodies_.serve(server_, "/raw", {content_});
        bodies_.serve(server_, "/empty", {""});
        bodies_.serve(server_, "/lzma", {blob_});
        bodies_.serve(server_, "/wrong-then-right",
                      {"wrong bytes, longer than the right ones" + content_, content_});
        bodies_.serve(server_, "/wrong", {"not the content"});
        server_.routes().Get("/dropped", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(
                content_.size(), "application/octet-stream",
                [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    if (offset > 0)
                        return false;  // closes the connection mid-body
                    sink.write(content_.data(), content_.size() / 2);
                    return true;
                });
        });
        ASSERT_TRUE(server_.start());
    }

    const std::string content_ = sampleContent(200000);
    std::string blob_;
    std::string other_;
    std::string otherBlob_;
    TempDir dir_;
    HttpTestServer server_;
    Bodies bodies_;
};

TEST_F(DownloadTest, OutcomesThroughTheNetQueue) {
    const std::string body = content_;
    constexpr auto kNone = quiver::update_failure::none;
    constexpr auto kIntegrity = quiver::update_failure::integrity;
    struct Case {
        const char* name;
        CompressionType compression;
        const char* path;
        std::string contentSha1;
        std::string downloadSha1;
        bool decode;
        std::int32_t result;
        int requests;
        std::string file;  // expected content, when result is 1
        quiver::update_failure failure;
    };
    const std::string wrong(40, '0');
    const std::vector<Case> cases = {
        {"raw", CompressionType::Raw, "/raw", sha1Of(body), wrong, true, 1, 1, body, kNone},
        {"empty", CompressionType::Raw, "/empty", sha1Of(""), "", false, 1, 1, "", kNone},
        {"retried", CompressionType::Raw, "/wrong-then-right", sha1Of(body), "", false, 1, 2, body,
         kNone},
        {"wrong", CompressionType::Raw, "/wrong", sha1Of(body), "", false, 2, 4, "", kIntegrity},
        {"lzma decoded", CompressionType::Lzma, "/lzma", sha1Of(body), sha1Of(blob_), true, 1, 1,
         body, kNone},
        {"lzma kept", CompressionType::Lzma, "/lzma", sha1Of(body), sha1Of(blob_), false, 1, 1,
         blob_, kNone},
        // The archive matches its download digest but decodes to other bytes.
        {"lzma other content", CompressionType::Lzma, "/lzma", sha1Of(other_), sha1Of(blob_), true,
         2, 4, "", kIntegrity},
        {"lzma wrong download digest", CompressionType::Lzma, "/lzma", sha1Of(body), wrong, true, 2,
         4, "", kIntegrity},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = dir_ / c.name;
        const int before = bodies_.count(c.path);
        std::vector<std::int64_t> seen;
        auto request = quiver::make_download_operation(
            operation(c.compression, server_.url(c.path), c.contentSha1, c.downloadSha1, target), 7,
            [&seen](std::int32_t index, std::int64_t now, std::int64_t) {
                if (index == 7)
                    seen.push_back(now);
            },
            c.decode);
        ASSERT_TRUE(request);
        run(request);
        EXPECT_EQ(request->result, c.result) << request->error;
        EXPECT_EQ(bodies_.count(c.path) - before, c.requests);
        EXPECT_EQ(failureOf(request), c.failure);
        if (c.result == 1) {
            EXPECT_TRUE(present(target));
            EXPECT_TRUE(readFile(target) == c.file) << "the file differs from what was expected";
        }
        if (c.result == 1 && !c.file.empty()) {
            EXPECT_FALSE(seen.empty()) << "no progress reported with the index";
        }
    }
}

// A transfer fails as soon as it has written more than the size declared
// for its download; up to that size the digest decides, so a manifest that
// declares more still works. What a failed attempt wrote goes at once.
TEST_F(DownloadTest, AnAttemptFailsOnceItHasWrittenMoreThanTheDeclaredSize) {
    struct Case {
        const char* name;
        CompressionType compression;
        const char* path;
        std::uint64_t declared;
        std::int32_t result;
    };
    const std::uint64_t raw = content_.size();
    const std::uint64_t lzma = blob_.size();
    const Case cases[] = {
        {"raw, its own size", CompressionType::Raw, "/raw", raw, 1},
        {"raw, declared larger", CompressionType::Raw, "/raw", raw + 1000, 1},
        {"raw, one byte more than declared", CompressionType::Raw, "/raw", raw - 1, 2},
        {"lzma kept, one byte more than declared", CompressionType::Lzma, "/lzma", lzma - 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = dir_ / c.name;
        download_operation op =
            operation(c.compression, server_.url(c.path), sha1Of(content_), sha1Of(blob_), target);
        op.size = c.declared;
        const int before = bodies_.count(c.path);
        auto request = quiver::make_download_operation(op, 0, nullptr, false);
        ASSERT_TRUE(request);
        run(request);
        EXPECT_EQ(request->result, c.result) << request->error;
        EXPECT_EQ(bodies_.count(c.path) - before, c.result == 1 ? 1 : 4);
        EXPECT_EQ(present(target), c.result == 1);
        // A body beyond its size is the server's fault.
        EXPECT_EQ(failureOf(request),
                  c.result == 1 ? quiver::update_failure::none : quiver::update_failure::integrity);
    }

    // The bytes that pass the size stop the transfer at once, before they
    // are written.
    download_operation op =
        operation(CompressionType::Raw, server_.url("/raw"), sha1Of("12345"), "", dir_ / "five");
    op.size = 5;
    auto request = quiver::make_download_operation(op, 0, nullptr, false);
    ASSERT_TRUE(request);
    NetRequest direct("http://127.0.0.1/");
    EXPECT_FALSE(request->getHandler()->write(&direct, "123", 3));
    EXPECT_TRUE(request->getHandler()->write(&direct, "456", 3));
}

// The failed request's handler says why, with the values that show it.
TEST_F(DownloadTest, AFailedDownloadNamesItsCause) {
    bodies_.serve(server_, "/not-lzma", {"not lzma data, only text"});
    const std::string refused = "http://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/x";
    struct Case {
        const char* name;
        CompressionType compression;
        std::string url;
        std::string contentSha1;
        std::string downloadSha1;
        std::uint64_t size;
        std::string target;
        std::string cause;  // after "failed after <n> attempt(s): "
        int attempts;
    };
    const std::uint64_t size = content_.size();
    const Case cases[] = {
        {"wrong digest", CompressionType::Raw, server_.url("/wrong"), sha1Of(content_), "", size,
         dir_ / "wrong",
         "received SHA-1 " + sha1Of("not the content") + ", expected " + sha1Of(content_), 4},
        {"decoded to other bytes", CompressionType::Lzma, server_.url("/lzma"), sha1Of(other_),
         sha1Of(blob_), size, dir_ / "other",
         "decoded content received SHA-1 " + sha1Of(content_) + ", expected " + sha1Of(other_), 4},
        {"not found", CompressionType::Raw, server_.url("/nowhere"), sha1Of(content_), "", size,
         dir_ / "nowhere", "HTTP status 404", 1},
        {"past its size", CompressionType::Raw, server_.url("/raw"), sha1Of(content_), "", size - 1,
         dir_ / "past",
         "the body passed its size limit of " + std::to_string(size - 1) + " bytes at byte " +
             std::to_string(size),
         4},
        {"full disk", CompressionType::Raw, server_.url("/raw"), sha1Of(content_), "", size,
         "/dev/full", "cannot write the file: No space left on device", 4},
        {"corrupt LZMA data", CompressionType::Lzma, server_.url("/not-lzma"), sha1Of(content_),
         sha1Of("not lzma data, only text"), size, dir_ / "corrupt", "the LZMA data is corrupt", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        download_operation op =
            operation(c.compression, c.url, c.contentSha1, c.downloadSha1, c.target);
        op.size = c.size;
        // Replaced, not staged: a staged file is made new, and /dev/full
        // exists.
        auto request =
            quiver::make_download_operation(op, 0, nullptr, true, quiver::DownloadOutput::replaced);
        ASSERT_TRUE(request);
        run(request);
        EXPECT_NE(request->result, ostrum::net::results::kSuccess);
        const auto& handler = dynamic_cast<const quiver::QuiverDownloadHandler&>(*request->handler);
        EXPECT_EQ(handler.fetchFailure().line(*request),
                  "Download of " + c.url + " failed after " + std::to_string(c.attempts) +
                      (c.attempts == 1 ? " attempt: " : " attempts: ") + c.cause);
    }

    // Nobody listens: libcurl's text, which says that the connection was
    // refused.
    auto request = quiver::make_download_operation(
        operation(CompressionType::Raw, refused, sha1Of(content_), "", dir_ / "refused"), 0,
        nullptr, false);
    ASSERT_TRUE(request);
    run(request);
    const auto& handler = dynamic_cast<const quiver::QuiverDownloadHandler&>(*request->handler);
    EXPECT_EQ(handler.fetchFailure().line(*request),
              "Download of " + refused + " failed after 4 attempts: " + request->error);
    EXPECT_THAT(request->error, ::testing::HasSubstr("Connection refused"));
}

TEST_F(DownloadTest, DroppedConnectionIsAttemptedFourTimes) {
    auto request =
        quiver::make_download_operation(operation(CompressionType::Raw, server_.url("/dropped"),
                                                  sha1Of(content_), "", dir_ / "dropped"),
                                        0, nullptr, false);
    ASSERT_TRUE(request);
    run(request);
    EXPECT_EQ(request->result, ostrum::net::results::kFailed);
    EXPECT_EQ(failureOf(request), quiver::update_failure::network);
    int arrivals = 0;
    for (const auto& seen : server_.arrivals())
        arrivals += seen.path == "/dropped";
    EXPECT_EQ(arrivals, 4);
}

// A static file server sends large bodies in pieces of its own choosing.
TEST_F(DownloadTest, LargeFileFromNginx) {
    if (velmora::testing::NginxServer::program().empty())
        GTEST_SKIP() << "nginx is not installed";
    TempDir served;
    const std::string big = sampleContent(3 << 20);
    velmora::testing::writeFile(served / "big.bin", big);
    quiver::LzmaEncodeSettings fast;
    fast.level = 1;
    velmora::testing::writeFile(served / "big.lzma", *quiver::encodeLzmaAlone(big, fast));
    velmora::testing::NginxServer::Options options;
    options.root = served.path();
    velmora::testing::NginxServer nginx(options);
    ASSERT_TRUE(nginx.running()) << nginx.error();
    struct Case {
        CompressionType compression;
        const char* path;
        bool decode;
    };
    for (const Case& c : {Case{CompressionType::Raw, "/big.bin", false},
                          Case{CompressionType::Lzma, "/big.lzma", true}}) {
        SCOPED_TRACE(c.path);
        const std::string target = dir_ / (c.path + 1);
        auto request = quiver::make_download_operation(
            operation(c.compression, nginx.url(c.path), sha1Of(big),
                      sha1Of(readFile(served / (c.path + 1))), target),
            0, nullptr, c.decode);
        ASSERT_TRUE(request);
        run(request);
        EXPECT_EQ(request->result, ostrum::net::results::kSuccess) << request->error;
        EXPECT_TRUE(readFile(target) == big) << "the file differs from the served one";
    }
}

// Downloads run at once on the queue and their blocks on several writer
// threads: each file gets its own bytes, in order, whatever the sizes (empty,
// one byte, around the writers' block size, several blocks) and whether the
// body is decoded on the way.
TEST_F(DownloadTest, ConcurrentDownloadsEachGetTheirOwnBytesInOrder) {
    const std::size_t kBlock = 256 * 1024;
    const std::size_t sizes[] = {0,          1,      4095,  kBlock - 1,     kBlock, kBlock + 1,
                                 3 * kBlock, 700001, 65536, 2 * kBlock + 7, 12345,  1 << 20};
    struct Item {
        std::string content;
        std::string target;
        bool lzma;
        std::shared_ptr<NetRequest> request;
        std::future<void> done;
    };
    std::vector<Item> items;
    int n = 0;
    for (std::size_t size : sizes) {
        for (bool lzma : {false, true}) {
            Item item;
            // Distinct bytes per file, so that a block in the wrong file shows.
            item.content = sampleContent(size) + std::to_string(n);
            item.lzma = lzma;
            const std::string path = "/item" + std::to_string(n);
            const std::string blob = lzma ? *quiver::encodeLzmaAlone(item.content) : item.content;
            bodies_.serve(server_, path, {blob});
            item.target = dir_ / ("item" + std::to_string(n));
            item.request = quiver::make_download_operation(
                operation(lzma ? CompressionType::Lzma : CompressionType::Raw, server_.url(path),
                          sha1Of(item.content), sha1Of(blob), item.target),
                n, nullptr, true);
            ASSERT_TRUE(item.request);
            item.done = item.request->completion.get_future();
            items.push_back(std::move(item));
            ++n;
        }
    }
    {
        ostrum::net::NetQueue queue("download-test", quickRetries());
        for (Item& item : items)
            queue.queue_action(item.request);
        for (Item& item : items)
            item.done.wait();
    }
    for (const Item& item : items) {
        SCOPED_TRACE(item.target);
        EXPECT_EQ(item.request->result, ostrum::net::results::kSuccess) << item.request->error;
        EXPECT_TRUE(readFile(item.target) == item.content) << "the file differs";
    }
}

// Writes fail after the bytes left the queue's thread: the attempt still
// fails, and so does the request once its retries are used up.
TEST_F(DownloadTest, AFailedWriteFailsTheAttempt) {
    auto request = quiver::make_download_operation(
        operation(CompressionType::Raw, server_.url("/raw"), sha1Of(content_), "", "/dev/full"), 0,
        nullptr, false);
    ASSERT_TRUE(request);
    run(request);
    EXPECT_EQ(request->result, ostrum::net::results::kFailed);
    EXPECT_EQ(bodies_.count("/raw"), 4);
    // A full disk is this machine's failure, though it stopped the transfer.
    EXPECT_EQ(failureOf(request), quiver::update_failure::local);

    // Directly: once the writers have seen the failure, the transfer is
    // stopped (write answers true) rather than received to its end.
    quiver::QuiverDownloadHandler handler(u("/dev/full"), sha1Of(content_), 0, nullptr, false);
    NetRequest direct("http://127.0.0.1/");
    const std::string piece(64 * 1024, 'x');
    bool stopped = false;
    for (int i = 0; i < 200 && !stopped; ++i)
        stopped = handler.write(&direct, piece.data(), piece.size());
    EXPECT_TRUE(stopped) << "12.5 MiB went on to a file that fails every write";
    direct.result = ostrum::net::results::kFailed;
    EXPECT_EQ(handler.finish(&direct), ostrum::net::answers::kRetry);
}

TEST_F(DownloadTest, UnknownCompressionYieldsNoRequest) {
    auto request = quiver::make_download_operation(
        operation(CompressionType::Unknown, server_.url("/raw"), sha1Of(content_), sha1Of(content_),
                  dir_ / "unknown"),
        0, nullptr, true);
    EXPECT_FALSE(request);
    EXPECT_EQ(bodies_.count("/raw"), 0);
    EXPECT_FALSE(present(dir_ / "unknown"));
}

TEST_F(DownloadTest, UnopenableOutputFailsWithBreadcrumb) {
    velmora::testing::RecordingSink sink;
    const std::string target = dir_ / "missing/folder/file";
    auto request = quiver::make_download_operation(
        operation(CompressionType::Raw, server_.url("/raw"), sha1Of(content_), "", target), 0,
        nullptr, false);
    ASSERT_TRUE(request);
    {
        velmora::testing::ScopedReportSink scoped(&sink);
        run(request);
    }
    EXPECT_EQ(request->result, ostrum::net::results::kFailed);
    EXPECT_EQ(bodies_.count("/raw"), 4);
    EXPECT_EQ(failureOf(request), quiver::update_failure::local);
    int crumbs = 0;
    for (const auto& crumb : sink.crumbs()) {
        if (crumb.message.find("Failed to open file ") != std::string::npos) {
            ++crumbs;
            EXPECT_EQ(crumb.level, "error");
            EXPECT_EQ(crumb.category, "update");
            // The path as breadcrumbs shorten it: its root and file name.
            EXPECT_THAT(crumb.message, ::testing::EndsWith("/.../file"));
        }
    }
    EXPECT_EQ(crumbs, 4);
    EXPECT_FALSE(present(target));
}

// The handler's own callbacks, without a transfer: the body as the queue would
// hand it over, split at every position of the LZMA header.
TEST(DownloadHandler, LzmaHeaderSplitAnywhere) {
    TempDir dir;
    const std::string content = sampleContent(100000);
    const std::string blob = *quiver::encodeLzmaAlone(content);
    ASSERT_GT(blob.size(), 13u);
    for (std::size_t split = 0; split <= 13; ++split) {
        SCOPED_TRACE(split);
        const std::string target = dir / ("split" + std::to_string(split));
        quiver::QuiverDownloadHandler handler(u(target), sha1Of(blob), 0, nullptr, true,
                                              sha1Of(content));
        NetRequest request("http://127.0.0.1/");
        // The header split at `split`, then the rest byte by byte up to 64,
        // then in one piece.
        std::vector<std::string> pieces = {blob.substr(0, split)};
        std::size_t at = split;
        for (; at < 64; ++at)
            pieces.push_back(blob.substr(at, 1));
        pieces.push_back(blob.substr(at));
        for (const std::string& piece : pieces)
            ASSERT_FALSE(handler.write(&request, piece.data(), piece.size()));
        request.result = ostrum::net::results::kSuccess;
        EXPECT_EQ(handler.finish(&request), ostrum::net::answers::kAccept);
        EXPECT_EQ(readFile(target), content);
    }
}

// A handler dropped part-way (its request given up without a finish) waits
// for its writers, which must not outlive what they write through.
TEST(DownloadHandler, DroppedMidBodyWaitsForItsWriters) {
    TempDir dir;
    const std::string content = sampleContent(3 << 20);
    const std::string target = dir / "dropped";
    {
        quiver::QuiverDownloadHandler handler(u(target), sha1Of(content), 0, nullptr, false);
        NetRequest request("http://127.0.0.1/");
        for (std::size_t at = 0; at < content.size(); at += 100000) {
            const std::size_t size = std::min<std::size_t>(100000, content.size() - at);
            ASSERT_FALSE(handler.write(&request, content.data() + at, size));
        }
    }
    // What reached the file is a beginning of the body, whole blocks at least.
    const std::string written = readFile(target);
    EXPECT_GE(written.size(), content.size() - 256 * 1024);
    EXPECT_TRUE(content.compare(0, written.size(), written) == 0);
}

// A failed attempt resets everything, so the next attempt starts a new
// stream and a new digest, and the file holds only what it wrote.
TEST(DownloadHandler, RetryStartsOver) {
    TempDir dir;
    const std::string content = sampleContent(5000);
    const std::string blob = *quiver::encodeLzmaAlone(content);
    const std::string target = dir / "file";
    quiver::QuiverDownloadHandler handler(u(target), sha1Of(blob), 0, nullptr, true,
                                          sha1Of(content));
    NetRequest request("http://127.0.0.1/");
    // A first attempt cut off halfway through the stream.
    ASSERT_FALSE(handler.write(&request, blob.data(), blob.size() / 2));
    request.result = ostrum::net::results::kFailed;
    EXPECT_EQ(handler.finish(&request), ostrum::net::answers::kRetry);
    request.result = ostrum::net::results::kPending;
    ASSERT_FALSE(handler.write(&request, blob.data(), blob.size()));
    request.result = ostrum::net::results::kSuccess;
    EXPECT_EQ(handler.finish(&request), ostrum::net::answers::kAccept);
    EXPECT_EQ(readFile(target), content);
    EXPECT_EQ(handler.retries(), 1);
}

}  // namespace
