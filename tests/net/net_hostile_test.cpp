// What a handler or a server can do to the net queue: handler callbacks that
// throw, and bodies too large to keep in memory. The request fails; the
// process and the queue go on.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/net_queue.h"
#include "net_test_support.h"
#include "platform/backend.h"
#include "support/fake_platform.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"

namespace {

using namespace velmora::testing;
using ostrum::net::NetQueue;
using ostrum::net::NetRequest;

// The HTTP server library compresses text-like content types when the client accepts it. With this
// type a body goes out as the route built it, so the sizes the tests count on hold and the gzip
// body is not packed twice.
constexpr const char* kUncompressed = "application/octet-stream";

// A gzip stream of `size` zero bytes: some kilobytes that unpack to `size`.
std::string gzipOfZeros(std::size_t size) {
    // Zeroing the structure leaves the allocator fields null, which tells zlib to use its default
    // allocator.
    z_stream stream{};
    // 15 selects the largest window, and the added 16 asks for a gzip header and trailer instead
    // of zlib's own, to match the Content-Encoding that the route announces.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        return {};  // an empty body: the test that serves it fails
    // One block of 1 MiB is fed again and again, so the unpacked data never exists in memory as a
    // whole.
    const std::string zeros(1024 * 1024, '\0');
    std::string packed;
    char out[64 * 1024];
    std::size_t left = size;
    int flush = Z_NO_FLUSH;
    do {
        const std::size_t now = std::min(left, zeros.size());
        left -= now;
        // The last block must carry Z_FINISH, or the stream would lack its end. For 64 MiB, `left`
        // reaches 0 in round 64 and that round finishes. A size of 0 still makes one round and
        // gives a valid empty stream.
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        // zlib declares its input pointer without const but only reads through it. It is set again
        // in each round because deflate moves it forward.
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        stream.avail_in = static_cast<uInt>(now);
        // A completely filled output buffer means that deflate may hold more, so it is called
        // again. Space left over means that this round's input is used up.
        do {
            stream.next_out = reinterpret_cast<Bytef*>(out);
            stream.avail_out = sizeof out;
            deflate(&stream, flush);
            packed.append(out, sizeof out - stream.avail_out);
        } while (stream.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&stream);
    return packed;
}

// A handler whose chosen callback throws what `toThrow` throws.
class ThrowingHandler : public ostrum::net::NetHandler {
  public:
    // Names the one callback that throws; the other two behave normally, so a failure can be
    // traced to a single place.
    enum class Where { Write, Progress, Finish };
    ThrowingHandler(Where where, std::function<void()> toThrow)
        : where_(where), throw_(std::move(toThrow)) {}

    std::int32_t finish(NetRequest* request) override {
        // Counted before the throw, so that a finish that throws counts as a call too.
        ++finishes;
        if (where_ == Where::Finish)
            throw_();
        return NetHandler::finish(request);
    }
    bool write(NetRequest*, const char*, unsigned long) override {
        if (where_ == Where::Write)
            throw_();
        // False lets the transfer go on; true would stop it. The data itself is dropped.
        return false;
    }
    void progress(NetRequest*, long long, long long) override {
        if (where_ == Where::Progress)
            throw_();
    }

    // Read by the test only after the request has completed.
    int finishes = 0;

  private:
    Where where_;
    std::function<void()> throw_;
};

// Gives each test a fresh local server, a platform that claims a network and a captured log, so no
// test depends on the machine's network or on what an earlier test logged.
class NetHostileTest : public ::testing::Test {
  protected:
    // Must come before any queue is built. Without it each request would fail for lack of a
    // transfer handle, with the same result 2 that these tests expect from a handler failure.
    static void SetUpTestSuite() { ASSERT_TRUE(ostrum::net::initialize()); }
    void SetUp() override {
        server_.routes().Get("/body", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(64 * 1024, 'b'), kUncompressed);
        });
        // Sends 64 KiB pieces until the client goes away (or the server
        // stops): a body without end.
        server_.routes().Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider(
                kUncompressed, [this](size_t, httplib::DataSink& sink) {
                    const std::string piece(64 * 1024, 'e');
                    // Returning false ends the body. The sink refuses data once the client is
                    // gone, and the stopping() check keeps an unfinished response from holding up
                    // the server's shutdown.
                    return !server_.stopping() && sink.write(piece.data(), piece.size());
                });
        });
        // 64 MiB of zeros in a few dozen kilobytes, which libcurl unpacks.
        server_.routes().Get("/bomb", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Encoding", "gzip");
            // Packed on the first request and then kept, as compressing 64 MiB is too slow to
            // repeat for each response.
            static const std::string bomb = gzipOfZeros(std::size_t{64} << 20);
            res.set_content(bomb, kUncompressed);
        });
        ASSERT_TRUE(server_.start());
    }
    void TearDown() override {
        // Printed here because the captured log is destroyed together with the fixture, right
        // after this function.
        if (HasFailure()) {
            for (const std::string& line : log_.lines())
                std::printf("log: %s\n", line.c_str());
        }
    }

    // Finds a text anywhere inside a line, for a test that knows the exception's message but not
    // the wording around it.
    bool logHasPart(const std::string& part) const {
        for (const std::string& line : log_.lines()) {
            if (line.find(part) != std::string::npos)
                return true;
        }
        return false;
    }

    FakePlatform platform_;
    // Refers to platform_, so it has to be declared after it: members are destroyed in reverse
    // order, and the replacement is taken back while the platform still exists.
    ostrum::platform::ScopedBackend backend_{platform_};
    LogCapture log_;
    HttpTestServer server_;
};

TEST_F(NetHostileTest, AThrowingCallbackFailsItsRequestAndTheQueueGoesOn) {
    using Where = ThrowingHandler::Where;
    struct Case {
        const char* what;
        Where where;
        std::function<void()> toThrow;
        const char* named;  // what the error line must name
    };
    // The named text is what() for standard exceptions. The thrown 42 has no what(), so the queue
    // has to fall back to a fixed text.
    const std::vector<Case> cases = {
        {"write, out of memory", Where::Write, [] { throw std::bad_alloc(); }, "std::bad_alloc"},
        {"write, a runtime error", Where::Write, [] { throw std::runtime_error("disk on fire"); },
         "disk on fire"},
        {"progress", Where::Progress, [] { throw std::logic_error("progress broke"); },
         "progress broke"},
        {"finish", Where::Finish, [] { throw std::runtime_error("finish broke"); }, "finish broke"},
        {"write, not an exception type", Where::Write, [] { throw 42; }, "unknown exception"},
    };
    // One queue serves all cases, so damage done by one exception would show in the requests after
    // it.
    NetQueue queue("HostileTest/1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the lines of the earlier cases, so a match below can only come from this one.
        log_.clear();
        auto handler = std::make_shared<ThrowingHandler>(c.where, c.toThrow);
        auto request = makeRequest(server_.url("/body"), handler);
        runRequest(queue, request);
        // Holds for the finish case too: its whole body arrived, and the throw alone turns the
        // request into a failure.
        EXPECT_EQ(request->result, 2);
        EXPECT_NE(request->error.find(c.named), std::string::npos) << request->error;
        // For the second case the line reads "NetQueue: Handler threw in write: disk on fire: "
        // followed by the URL.
        EXPECT_TRUE(log_.hasAt("Error", "NetQueue: Handler threw in " +
                                            std::string(c.where == Where::Write      ? "write"
                                                        : c.where == Where::Progress ? "progress"
                                                                                     : "finish") +
                                            ": " + c.named + ": " + request->url));
        // A throwing write or progress still leaves finish its say; a
        // throwing finish is not called again.
        EXPECT_EQ(handler->finishes, 1);

        // The same queue serves the next request.
        std::string body;
        auto next = makeRequest(server_.url("/body"),
                                std::make_shared<ostrum::net::SaveToString>(&body, 0));
        runRequest(queue, next);
        EXPECT_EQ(next->result, 1);
        EXPECT_EQ(body.size(), 64u * 1024);
    }
}

TEST_F(NetHostileTest, AThrowingFinishOfARequestRefusedAfterShutdownStaysWithTheQueue) {
    NetQueue queue("HostileTest/1");
    // Shut down before the request is queued, so the queue refuses it and no transfer starts.
    queue.shutdown();
    auto handler = std::make_shared<ThrowingHandler>(
        ThrowingHandler::Where::Finish, [] { throw std::runtime_error("late finish broke"); });
    auto request = makeRequest(server_.url("/body"), handler);
    Pending pending = queueRequest(queue, request);
    // A wait of zero seconds only asks whether the request is already done: the refusal, including
    // the throwing finish, is over when queueRequest returns.
    ASSERT_EQ(pending.done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // The refusal's own result stays. The throw does not change it to the 2 that a throwing finish
    // gives a finished transfer.
    EXPECT_EQ(request->result, 6);
    EXPECT_TRUE(logHasPart("late finish broke"));
}

TEST_F(NetHostileTest, SaveToStringStopsABodyPastItsCap) {
    struct Case {
        const char* path;
        std::size_t cap;
        std::int32_t result;
    };
    const std::vector<Case> cases = {
        {"/body", 64 * 1024, 1},       // exactly at the cap
        {"/body", 64 * 1024 - 1, 2},   // one byte over
        {"/endless", 1024 * 1024, 2},  // never ends
        {"/bomb", 1024 * 1024, 2},     // small on the wire, huge unpacked
    };
    NetQueue queue("HostileTest/1");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " cap " + std::to_string(c.cap));
        std::string body;
        auto handler = std::make_shared<ostrum::net::SaveToString>(&body, 0, c.cap);
        auto request = makeRequest(server_.url(c.path), handler);
        runRequest(queue, request);
        EXPECT_EQ(request->result, c.result) << request->error;
        // Checked for the failed cases as well: what was collected before the stop may be kept,
        // but it must not outgrow the cap.
        EXPECT_LE(body.size(), c.cap);
        // What tells the cap from another failure.
        EXPECT_EQ(handler->exceeded, c.result == 2);
        if (c.result == 1)
            EXPECT_EQ(body, std::string(64 * 1024, 'b'));
        else
            EXPECT_TRUE(log_.has("NetQueue: Action failed in handler write: " + request->url));
    }
}

// Calls the handler without a queue, so the size of each piece is exact: 6 bytes, then 6 + 4 = 10,
// which just fits the cap, then 10 + 1 = 11, which does not.
TEST(SaveToStringTest, RefusesWhatWouldPassTheCapAndKeepsTheRest) {
    std::string body;
    ostrum::net::SaveToString handler(&body, 0, 10);
    NetRequest request("http://127.0.0.1/");
    EXPECT_FALSE(handler.write(&request, "123456", 6));
    EXPECT_FALSE(handler.write(&request, "7890", 4));
    EXPECT_FALSE(handler.exceeded);
    // True asks the queue to stop the transfer. The refused byte is not appended, as the body
    // below shows.
    EXPECT_TRUE(handler.write(&request, "x", 1));
    EXPECT_TRUE(handler.exceeded);
    EXPECT_EQ(body, "1234567890");
    // A retry starts from nothing, with the whole cap again.
    handler.reset();
    EXPECT_FALSE(handler.exceeded);
    // Ten bytes fit only if reset emptied the body as well: with the old ten still counted, the
    // total would be 20.
    EXPECT_FALSE(handler.write(&request, "abcdefghij", 10));
    EXPECT_EQ(body, "abcdefghij");
}

}  // namespace
