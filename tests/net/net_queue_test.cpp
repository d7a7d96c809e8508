// The net queue against real servers on 127.0.0.1: nginx for static files and
// in-process cpp-httplib endpoints for everything a test must control.
#include "net/net_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/net_queue_private.h"
#include "net_test_support.h"
#include "platform/backend.h"
#include "support/fake_platform.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

namespace {

using namespace velmora::testing;
using ostrum::net::HttpMethod;
using ostrum::net::NetQueue;
using ostrum::net::NetQueueSettings;
using ostrum::net::NetRequest;

// Given to the constructor of each queue here. Requests that set no `userAgent` must reach the
// server with this value, which two tests below compare with the User-Agent header.
constexpr const char* kQueueAgent = "QueueAgent/2.0";
// cpp-httplib compresses text for clients that accept it and then holds small
// pieces back; slow bodies use a type it leaves alone.
constexpr const char* kUncompressed = "application/octet-stream";

// The same seed gives the same bytes on each run, so a failure can be repeated. The bytes cover
// the whole range, zeros included, so code that treated a body as a C string would cut it short
// and fail the comparison.
std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 engine(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(engine() & 0xff);
    return bytes;
}

class NetQueueTest : public ::testing::Test {
  protected:
    // googletest runs this once before the first test of the suite, not before each test, so the
    // tests share one initialized network layer. ASSERT_TRUE may stand here because the function
    // returns void.
    static void SetUpTestSuite() { ASSERT_TRUE(ostrum::net::initialize()); }
    // The log of a failed test helps to tell what the queue did.
    void TearDown() override {
        // TearDown runs while the fixture's members still exist, so `log_` can be read here.
        // Queues are locals of the test bodies and are already destroyed, so the lines of their
        // destructors are included.
        if (HasFailure()) {
            for (const std::string& line : log_.lines())
                std::printf("log: %s\n", line.c_str());
        }
    }

    // Messages "NetQueue: Starting net action ..." in the order they were
    // logged: the order in which the queue started its transfers.
    std::vector<std::string> starts() const {
        std::vector<std::string> urls;
        const std::string prefix = "NetQueue: Starting net action ";
        for (const std::string& message : log_.messages()) {
            // `rfind` with position 0 can match only at the very beginning, so this is a "starts
            // with" test. What follows the prefix is the URL, and a request that was retried
            // appears once for each start.
            if (message.rfind(prefix, 0) == 0)
                urls.push_back(message.substr(prefix.size()));
        }
        return urls;
    }

    // A machine that is online whatever its interfaces say, so that the
    // tests run the same on a machine with nothing but a loopback.
    FakePlatform platform_;
    // Built from `platform_`, so it has to be declared after it. Members are destroyed in reverse
    // order, which takes the backend away before the platform it was given.
    ostrum::platform::ScopedBackend backend_{platform_};
    LogCapture log_;
};

// Holds the requests that enter until `count` are inside at once, lingers a
// while longer, then lets every request pass from then on. Bounded: it opens
// anyway after ten seconds, or when the server stops.
class Gate {
  public:
    // With the default linger of zero the gate opens as soon as `count` requests are inside.
    explicit Gate(int count, std::chrono::milliseconds linger = std::chrono::milliseconds(0))
        : count_(count), linger_(linger) {}

    // Called by the server's request threads. With a count of 6, the first five wait on
    // `changed_`, the sixth sets `full_`, lingers and opens the gate, and a seventh that comes
    // during the linger raises `most_` to 7 before it waits too.
    void enter(HttpTestServer& server) {
        std::unique_lock<std::mutex> lock(mutex_);
        ++inside_;
        most_ = std::max(most_, inside_);
        // `full_` is set before the lock is released, so one thread does the lingering. Later
        // arrivals also see `inside_ >= count_`, but go straight to the wait below.
        if (inside_ >= count_ && !full_) {
            full_ = true;
            // Time for a request beyond the limit to show up, if the queue
            // let one through.
            lock.unlock();
            // The mutex must be free during this pause. Otherwise a request beyond the limit would
            // block on the lock at the top, and `most_` would never show it.
            server.pause(linger_);
            lock.lock();
            open_ = true;
        }
        // This runs for each arrival, but wakes nobody for good until `open_` is set: the
        // predicate sends the others back to waiting. Once the gate is open, the wait returns at
        // once.
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(10),
                          [&] { return open_ || server.stopping(); });
        // `wait_for` has taken the lock again by now, whether it was notified or ran out of time,
        // so the count is changed under the mutex.
        --inside_;
    }
    // The highest number inside at the same time, not the number now inside. It stays valid after
    // the requests have left.
    int most() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return most_;
    }

  private:
    const int count_;
    const std::chrono::milliseconds linger_;
    // Mutable so that the const `most()` can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int inside_ = 0;
    int most_ = 0;
    bool full_ = false;
    bool open_ = false;
};

TEST_F(NetQueueTest, StaticFilesFromNginx) {
    TempDir files;
    // The size is 3145745 bytes, 17 more than 3 MiB, so the body does not end on a round buffer
    // boundary and a lost last piece would be noticed.
    const std::string big = randomBytes(3 * 1024 * 1024 + 17, 1);
    const std::string text(5000, 'v');
    writeFile(files / "big.bin", big);
    writeFile(files / "empty.bin", "");
    writeFile(files / "page.txt", text);
    // Only text/plain is compressed, and with a minimum length of 1 that holds for small pages
    // too. The .bin files go out unchanged, so their Content-Length and byte ranges refer to the
    // file itself.
    NginxServer nginx({.root = files.path(),
                       .serverConfig = "types { text/plain txt; application/octet-stream bin; }\n"
                                       "gzip on; gzip_types text/plain; gzip_min_length 1;"});
    ASSERT_TRUE(nginx.running()) << nginx.error();

    NetQueue queue(kQueueAgent);
    struct Case {
        std::string path;
        std::int64_t resumeFrom;
        std::int32_t result;
        std::int32_t status;
        std::string body;
    };
    // A `result` of 1 stands for success and 2 for failure. The fourth case asks for the file from
    // byte 1000 on, so it expects a 206 and the remaining 3145745 - 1000 = 3144745 bytes, not the
    // whole file.
    const std::vector<Case> cases = {
        {"/big.bin", 0, 1, 200, big},
        {"/empty.bin", 0, 1, 200, ""},
        {"/page.txt", 0, 1, 200, text},  // sent compressed, handed over decoded
        {"/big.bin", 1000, 1, 206, big.substr(1000)},
        {"/missing.bin", 0, 2, 404, ""},
    };
    std::vector<Pending> pending;
    std::vector<std::shared_ptr<RecordingHandler>> handlers;
    // All five requests are queued before the first wait, so they may overlap. Each has its own
    // handler, kept in the same order as the cases, so that index i matches in all three vectors.
    for (const Case& c : cases) {
        handlers.push_back(std::make_shared<RecordingHandler>());
        auto request = makeRequest(nginx.url(c.path), handlers.back());
        request->resumeFrom = c.resumeFrom;
        pending.push_back(queueRequest(queue, request));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.path + " from " + std::to_string(c.resumeFrom));
        ASSERT_TRUE(waitDone(pending[i]));
        const NetRequest& request = *pending[i].request;
        RecordingHandler& handler = *handlers[i];
        EXPECT_EQ(request.result, c.result);
        EXPECT_EQ(request.responseCode, c.status);
        EXPECT_EQ(request.primaryIp, "127.0.0.1");
        // A 404 fails the request but is a complete transfer, so `error` stays empty even there.
        // TransferFailures checks the opposite for transfers that break off.
        EXPECT_TRUE(request.error.empty()) << request.error;
        // The body of the 404 is an error page written by nginx, so its text is not compared.
        // EXPECT_TRUE with == keeps a mismatch from printing megabytes of binary data.
        if (c.status != 404) {
            EXPECT_TRUE(handler.body == c.body) << "body of " << handler.body.size() << " bytes";
        }
        ASSERT_EQ(handler.finishResults.size(), 1u) << "finish is called once, also on a 404";
        EXPECT_EQ(handler.finishResults[0], c.status == 404 ? 2 : 1);
        // Finish runs on the queue's worker, not on the thread that queued the request. A handler
        // must therefore guard what it shares with the caller.
        EXPECT_NE(handler.finishThreads[0], std::this_thread::get_id());
        EXPECT_EQ(request.responseHeaders.count("Server"), 1u);
        // Stops here on an empty list, because `back()` is called further down on the calls of the
        // first handler. The loop after it allows equal neighbours: progress may stand still but
        // must not go backwards.
        ASSERT_FALSE(handler.progressCalls.empty());
        for (std::size_t p = 1; p < handler.progressCalls.size(); ++p)
            EXPECT_GE(handler.progressCalls[p].first, handler.progressCalls[p - 1].first);
    }
    // The header is kept as the server sent it, although the body was handed over decoded.
    // `operator[]` would add an empty value for a missing header, so a lost header fails the
    // comparison instead of crashing.
    EXPECT_EQ(pending[2].request->responseHeaders["Content-Encoding"], "gzip");
    EXPECT_EQ(pending[0].request->responseHeaders["Content-Length"], std::to_string(big.size()));
    // The last progress report of the big file has both numbers at the full 3145745 bytes, so a
    // caller can recognise the end from it.
    EXPECT_EQ(
        handlers[0]->progressCalls.back(),
        std::make_pair(static_cast<long long>(big.size()), static_cast<long long>(big.size())));

    const std::string url = nginx.url("/big.bin");
    EXPECT_TRUE(log_.has("NetQueue: Setting up."));
    EXPECT_TRUE(log_.has("NetQueue: worker thread started."));
    EXPECT_TRUE(log_.has("NetQueue: Starting net action " + url));
    EXPECT_TRUE(log_.hasAt("Info", "NetQueue: Primary ip: 127.0.0.1, Host: 127.0.0.1"));
    EXPECT_TRUE(log_.has("NetQueue: Action finished: " + url));
    EXPECT_TRUE(log_.has("NetQueue: Action finalized: " + url));
    EXPECT_TRUE(log_.has("NetQueue: Action failed in finalization: " + nginx.url("/missing.bin")));
    // /big.bin is listed twice because the resumed download is a transfer of its own with the same
    // URL. The comparison covers starts only; the transfers may end in another order.
    EXPECT_EQ(starts(), (std::vector<std::string>{nginx.url("/big.bin"), nginx.url("/empty.bin"),
                                                  nginx.url("/page.txt"), nginx.url("/big.bin"),
                                                  nginx.url("/missing.bin")}))
        << "transfers start in the order they were queued";
}

TEST_F(NetQueueTest, StatusCodesAndTheAnswersOfFinish) {
    HttpTestServer server;
    // The number in the path becomes the status of the answer, so one route serves all the cases:
    // /status/404 answers 404 with the same short body as /status/200.
    server.routes().Get(R"(/status/(\d+))",
                        [](const httplib::Request& req, httplib::Response& res) {
                            res.status = std::stoi(req.matches[1]);
                            res.set_content("status body", "text/plain");
                        });
    ASSERT_TRUE(server.start());

    struct Case {
        int status;
        bool handler;
        int answer;           // -1: the handler's own default
        std::int32_t seen;    // `result` when finish is called
        std::int32_t result;  // `result` at completion
        const char* line;     // the finish line, or ""
    };
    // The queue first sets `result` from the status, 1 for 200 and 2 for 404 and 500, and then
    // applies what finish returns: 0 turns it into 1, 1 turns it into 2, and 7 changes nothing.
    // Without a handler the status alone decides, and `seen` is not used.
    const Case cases[] = {
        {200, true, -1, 1, 1, "NetQueue: Action finalized: "},
        {404, true, -1, 2, 2, "NetQueue: Action failed in finalization: "},
        {404, true, 0, 2, 1, "NetQueue: Action finalized: "},  // the handler accepts a 404
        {200, true, 1, 1, 2, "NetQueue: Action failed in finalization: "},
        {500, true, 7, 2, 2, ""},  // other answers leave the result alone
        {200, true, 7, 1, 1, ""},
        {403, false, -1, 0, 2, ""},
        {201, false, -1, 0, 1, ""},
    };
    NetQueue queue(kQueueAgent);
    int id = 0;
    for (const Case& c : cases) {
        // The case number makes each URL unique. 404 and 200 occur several times, and without it
        // the log checks below would find the lines of an earlier case.
        const std::string url =
            server.url("/status/" + std::to_string(c.status)) + "?case=" + std::to_string(id++);
        SCOPED_TRACE(url);
        auto handler = std::make_shared<RecordingHandler>();
        // For -1 `answer` is left unset, so that the handler's own default is used. The init
        // capture copies the number, so the handler does not depend on the loop variable.
        if (c.answer >= 0)
            handler->answer = [answer = c.answer](NetRequest*) { return answer; };
        auto request = makeRequest(url, c.handler ? handler : nullptr);
        runRequest(queue, request);
        EXPECT_EQ(request->result, c.result);
        EXPECT_EQ(request->responseCode, c.status);
        EXPECT_TRUE(request->error.empty());
        if (c.handler) {
            // Comparing the whole vector checks two things at once: finish ran exactly once, and
            // it saw the result before its own answer was applied.
            EXPECT_EQ(handler->finishResults, std::vector<std::int32_t>{c.seen});
            EXPECT_EQ(handler->body, "status body");
        }
        // Both lines are looked for in each case, so the wrong one must be absent as well. With an
        // empty `line`, as for answer 7 or no handler, neither may appear.
        for (const char* line :
             {"NetQueue: Action finalized: ", "NetQueue: Action failed in finalization: "}) {
            EXPECT_EQ(log_.has(line + url), std::string(line) == c.line) << line;
        }
        EXPECT_TRUE(log_.has("NetQueue: Action finished: " + url));
    }
}

TEST_F(NetQueueTest, TransferFailures) {
    HttpTestServer server;
    server.routes().Get("/bytes", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(100000, 'b'), "application/octet-stream");
    });
    // Five bytes, then nothing for up to ten seconds.
    server.routes().Get("/stall", [&server](const httplib::Request&, httplib::Response& res) {
        // cpp-httplib calls the provider again and again with the number of bytes written so far.
        // Offset 0 is therefore the first call, and the second call is the one that stalls.
        res.set_chunked_content_provider(kUncompressed,
                                         [&server](size_t offset, httplib::DataSink& sink) {
                                             if (offset == 0)
                                                 return sink.write("first", 5);
                                             server.pause(std::chrono::seconds(10));
                                             sink.done();
                                             return true;
                                         });
    });
    // 100 bytes every 20 ms for up to ten seconds.
    server.routes().Get("/drip", [&server](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            kUncompressed, [&server](size_t offset, httplib::DataSink& sink) {
                // 50000 bytes in pieces of 100 are 500 calls, which at 20 ms each gives the ten
                // seconds. A false answer from `pause` ends the body early.
                if (offset >= 50000 || !server.pause(std::chrono::milliseconds(20))) {
                    sink.done();
                    return true;
                }
                return sink.write(std::string(100, 'd').data(), 100);
            });
    });
    ASSERT_TRUE(server.start());
    const std::string closedPort = "http://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/";

    // Low-speed limits of seconds instead of a minute, for this test only.
    NetQueueSettings quick;
    // The time is in seconds. The low-speed case must end by this limit, because the stalled route
    // sends nothing more for ten seconds.
    quick.lowSpeedTime = 1;
    NetQueue queue(kQueueAgent, quick);

    struct Case {
        const char* what;
        std::string url;
        // Runs before the request is queued, so it may change both objects freely. It can be
        // empty, as in the low-speed case, and the loop tests for that before calling it.
        std::function<void(NetRequest&, RecordingHandler&)> prepare;
        std::int32_t result;
        std::string line;           // the classification line, before the URL
        std::int32_t status = 200;  // the status line had arrived
    };
    // Fulfilled from inside a handler's write once the first bytes have come, so the test aborts a
    // transfer that is surely running. A promise can be fulfilled only once; a second `set_value`
    // would throw.
    std::promise<void> firstDrip;
    // Set by the "another thread" case alone, as a sign to the loop that this case needs the extra
    // step after queueing. The pointer is compared with null but never followed.
    std::atomic<NetRequest*> dripping{nullptr};
    // Result 2 is a failure, 3 a timeout and 6 an abort. A request that was aborted before it
    // started has status 0, since no status line ever came; the others had received theirs before
    // they were stopped.
    const std::vector<Case> cases = {
        {"write refused", server.url("/bytes"),
         [](NetRequest&, RecordingHandler& h) { h.refuseWrite = true; }, 2,
         "NetQueue: Action failed in handler write: "},
        {"aborted by the handler", server.url("/drip?by=handler"),
         [](NetRequest&, RecordingHandler& h) { h.onWrite = [](NetRequest* r) { r->abort = 1; }; },
         6, "NetQueue: Action aborted: "},
        {"aborted before it started", server.url("/drip?by=caller"),
         [](NetRequest& r, RecordingHandler&) { r.abort = 1; }, 6, "NetQueue: Action aborted: ", 0},
        {"aborted from another thread", server.url("/drip?by=thread"),
         [&](NetRequest& r, RecordingHandler& h) {
             dripping = &r;
             // The drip delivers many pieces, so the handler runs repeatedly and `call_once` lets
             // only the first one fulfil the promise. The flag sits in a shared_ptr because a
             // std::function must be copyable and a once_flag is not.
             h.onWrite = [&, once = std::make_shared<std::once_flag>()](NetRequest*) {
                 std::call_once(*once, [&] { firstDrip.set_value(); });
             };
         },
         6, "NetQueue: Action aborted: "},
        {"below the low-speed limit", server.url("/stall?by=speed"), nullptr, 3,
         "NetQueue: Action timed out: "},
        {"past its time limit", server.url("/stall?by=limit"),
         [](NetRequest& r, RecordingHandler&) { r.timeoutMs = 300; }, 3,
         "NetQueue: Action timed out: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto handler = std::make_shared<RecordingHandler>();
        auto request = makeRequest(c.url, handler);
        if (c.prepare)
            c.prepare(*request, *handler);
        Pending p = queueRequest(queue, request);
        // `exchange` reads the sign and clears it in one step, so the cases that follow do not
        // wait for a promise that has already been used.
        if (dripping.exchange(nullptr) != nullptr) {
            ASSERT_EQ(firstDrip.get_future().wait_for(std::chrono::seconds(10)),
                      std::future_status::ready);
            // Neither the handler nor the worker sets the flag here. The result of 6 shows that
            // the queue notices an abort made by another thread while the transfer goes on.
            request->abort = 1;
        }
        ASSERT_TRUE(waitDone(p));
        EXPECT_EQ(request->result, c.result);
        EXPECT_FALSE(request->error.empty());
        EXPECT_EQ(request->responseCode, c.status);
        // A failed transfer reaches finish too, once, and the handler already sees the final class
        // of the failure: 2, 3 or 6.
        EXPECT_EQ(handler->finishResults, std::vector<std::int32_t>{c.result});
        EXPECT_TRUE(log_.hasAt("Info", c.line + c.url));
        EXPECT_TRUE(log_.has("NetQueue: Action failed in finalization: " + c.url));
    }

    // Nobody listens on this port: the lines say that the connection was
    // refused, by which host and port.
    auto refused = makeRequest(closedPort, std::make_shared<RecordingHandler>());
    runRequest(queue, refused);
    // The connection never came about, so the result is the general failure 2 and no status was
    // received. The 7 in the log lines below is libcurl's CURLE_COULDNT_CONNECT.
    EXPECT_EQ(refused->result, 2);
    EXPECT_EQ(refused->responseCode, 0);
    EXPECT_NE(refused->error.find("Connection refused"), std::string::npos) << refused->error;
    EXPECT_TRUE(log_.hasAt("Info", "NetQueue: Action failed with result \"" + refused->error +
                                       "\" (7) : " + closedPort));
    const std::string port = closedPort.substr(17, closedPort.size() - 18);
    EXPECT_TRUE(log_.hasAt("Error", "NetQueue: Connection refused by 127.0.0.1 port " + port +
                                        ": " + refused->error + " (libcurl error 7)"));
}

TEST_F(NetQueueTest, RetryHandlerRunsAFailingRequestAgain) {
    HttpTestServer server;
    std::mutex mutex;
    // Counts the calls by the `id` parameter, so each case starts from zero although they share a
    // route. The server may answer on several threads, hence the mutex.
    std::map<std::string, int> calls;
    // Fails the first `fail` calls of each id with a 500 and a header of its
    // own, then answers 200.
    server.routes().Get("/flaky", [&](const httplib::Request& req, httplib::Response& res) {
        int call;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // A new id enters the map with 0, so its first call gets number 1. The number is
            // copied out under the lock, and the answer is built without it.
            call = ++calls[req.get_param_value("id")];
        }
        if (call <= std::stoi(req.get_param_value("fail"))) {
            res.status = 500;
            res.set_header("X-Failed", "yes");
            res.set_content("bad attempt " + std::to_string(call), "text/plain");
        } else {
            res.set_content("good", "text/plain");
        }
    });
    ASSERT_TRUE(server.start());

    struct Case {
        int fail;
        int maxRetries;
        std::int32_t result;
        int attempts;
        std::string body;
    };
    // `maxRetries` does not count the first attempt: with 2 retries there are at most three. Case
    // three would need six attempts to succeed, so it stops after the third and keeps that answer
    // as the final one.
    const Case cases[] = {
        {0, 2, 1, 1, "good"},
        {2, 2, 1, 3, "good"},           // recovers on the last allowed attempt
        {5, 2, 2, 3, "bad attempt 3"},  // the third failure is final
        {1, 0, 2, 1, "bad attempt 1"},
    };
    NetQueue queue(kQueueAgent);
    int id = 0;
    for (const Case& c : cases) {
        const std::string url =
            server.url("/flaky?id=" + std::to_string(id++) + "&fail=" + std::to_string(c.fail));
        SCOPED_TRACE(url);
        std::string body;
        auto handler = std::make_shared<ostrum::net::SaveToString>(&body, c.maxRetries);
        auto request = makeRequest(url, handler);
        runRequest(queue, request);
        EXPECT_EQ(request->result, c.result);
        // The string holds the answer of the last attempt alone. If a retry did not start with an
        // empty body, the second case would read "bad attempt 1bad attempt 2good".
        EXPECT_EQ(body, c.body);
        // The handler counts retries, not transfers, so it is one less than the number of starts
        // in the log.
        EXPECT_EQ(handler->attempts, c.attempts - 1);
        EXPECT_EQ(request->responseCode, c.result == 1 ? 200 : 500);
        EXPECT_EQ(request->responseHeaders.count("X-Failed"), c.result == 1 ? 0u : 1u)
            << "a retry starts with no headers of the earlier attempt";
        EXPECT_EQ(log_.count("NetQueue: Starting net action " + url),
                  static_cast<std::size_t>(c.attempts));
        EXPECT_EQ(log_.count("NetQueue: Action should retry: " + url),
                  static_cast<std::size_t>(c.attempts - 1));
    }
}

TEST_F(NetQueueTest, ARetryRunsBehindTheRequestsAlreadyWaiting) {
    HttpTestServer server;
    std::promise<void> allow;
    // Shared because /first is served twice. On the retry the value has long been set and the wait
    // returns at once, while a plain future could be waited on by one owner only.
    std::shared_future<void> allowed = allow.get_future().share();
    std::atomic<int> firstCalls{0};
    // r1 answers once the test has queued everything; r2 to r6 hold their
    // slots until r1 has come back for its retry, so that exactly one slot
    // is free while r1 retries and p1 and p2 wait.
    server.routes().Get("/first", [&](const httplib::Request&, httplib::Response& res) {
        // Counted on arrival, before the wait. The value 2 therefore means that the retry of r1
        // has reached the server, which is what lets the holding requests go.
        ++firstCalls;
        allowed.wait_for(std::chrono::seconds(10));
        res.set_content("first", "text/plain");
    });
    server.routes().Get("/hold", [&](const httplib::Request&, httplib::Response& res) {
        // At most 1000 rounds of 10 ms, so about ten seconds if the retry never comes. The loop
        // also ends when `pause` answers false.
        for (int i = 0; i < 1000 && firstCalls < 2 && server.pause(std::chrono::milliseconds(10));)
            ++i;
        res.set_content("held", "text/plain");
    });
    server.routes().Get("/quick", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("quick", "text/plain");
    });
    ASSERT_TRUE(server.start());

    NetQueue queue(kQueueAgent);
    auto retryOnce = std::make_shared<RecordingHandler>();
    // The first answer, 2, asks for another attempt even though the transfer succeeded with a 200.
    // Later calls answer 0 on success and 1 otherwise, so r1 ends after its second run. The lambda
    // is mutable because it counts its own calls.
    retryOnce->answer = [calls = 0](NetRequest* r) mutable {
        return ++calls == 1 ? 2 : (r->result == 1 ? 0 : 1);
    };
    std::vector<std::string> urls = {server.url("/first?id=r1")};
    for (const char* id : {"r2", "r3", "r4", "r5", "r6"})
        urls.push_back(server.url(std::string("/hold?id=") + id));
    urls.push_back(server.url("/quick?id=p1"));
    urls.push_back(server.url("/quick?id=p2"));
    std::vector<Pending> pending;
    // The list is empty only for the first URL, so r1 alone gets the retrying handler and the
    // other seven requests have none.
    for (const std::string& url : urls)
        pending.push_back(
            queueRequest(queue, makeRequest(url, pending.empty() ? retryOnce : nullptr)));
    // Released only after all eight are queued. r1 to r6 then fill the six slots while p1 and p2
    // wait, so the retry meets requests that were there before it.
    allow.set_value();
    for (Pending& p : pending) {
        ASSERT_TRUE(waitDone(p));
        EXPECT_EQ(p.request->result, 1);
    }
    // Nine starts are expected: the eight URLs in the order they were queued, then r1 a second
    // time. Had the retry gone to the front, it would stand before p1.
    std::vector<std::string> expected = urls;
    expected.push_back(urls[0]);
    EXPECT_EQ(starts(), expected) << "the retry of r1 starts after p1 and p2";
    EXPECT_EQ(retryOnce->finishResults, (std::vector<std::int32_t>{1, 1}));
}

TEST(RetryBackoffTest, EachWaitLiesInItsDoublingRangeUpToTheCap) {
    using std::chrono::milliseconds;
    const ostrum::net::RetryBackoff defaults;
    struct Case {
        int retry;
        double unit;
        milliseconds wait;
    };
    // Retry n waits between 250 and 500 ms times 2^(n-1), with the upper end held at 4000 and the
    // lower end at half of that. Retry 3 ranges from 1000 to 2000, so 0.5 gives 1500. A retry of
    // 1000 must not overflow, 0.999 gives 499.75 and is cut to 499, and units outside 0 to 1 are
    // clamped.
    const Case cases[] = {
        {1, 0.0, milliseconds(250)},     {1, 0.999, milliseconds(499)},
        {2, 0.0, milliseconds(500)},     {2, 1.0, milliseconds(1000)},
        {3, 0.5, milliseconds(1500)},    {4, 0.0, milliseconds(2000)},
        {4, 1.0, milliseconds(4000)},    {5, 0.0, milliseconds(2000)},
        {1000, 1.0, milliseconds(4000)}, {1, -3.0, milliseconds(250)},
        {1, 7.0, milliseconds(500)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(defaults.wait(c.retry, c.unit), c.wait) << c.retry << " " << c.unit;
    // A first wait of zero stays zero however often it is doubled, so this setting turns the
    // waiting off.
    EXPECT_EQ((ostrum::net::RetryBackoff{milliseconds(0), milliseconds(4000)}.wait(3, 0.5)),
              milliseconds(0));
}

// What each attempt of /fail saw: when it arrived.
class FailingEndpoint {
  public:
    // Adds its routes to the server it is given; each test builds it before `start()`. The status
    // comes from the path, and /quick is there for requests that should succeed meanwhile.
    explicit FailingEndpoint(HttpTestServer& server) {
        server.routes().Get(R"(/status/(\d+))",
                            [this](const httplib::Request& req, httplib::Response& res) {
                                {
                                    std::lock_guard<std::mutex> lock(mutex_);
                                    // Recorded on arrival and under the path, so the distance
                                    // between two entries includes the wait the queue made between
                                    // the attempts.
                                    arrivals_[req.path].push_back(std::chrono::steady_clock::now());
                                }
                                res.status = std::stoi(req.matches[1]);
                                res.set_content("no", "text/plain");
                            });
        server.routes().Get("/quick", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("quick", "text/plain");
        });
    }
    // Returns a copy made under the lock, so a test may read it while the server still records. A
    // path that was never requested gives an empty list, which tests use to show that no transfer
    // took place.
    std::vector<std::chrono::steady_clock::time_point> arrivals(const std::string& path) const {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = arrivals_.find(path);
        return found == arrivals_.end() ? std::vector<std::chrono::steady_clock::time_point>{}
                                        : found->second;
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> arrivals_;
};

TEST_F(NetQueueTest, RetriesWaitLongerEachTimeWithinBounds) {
    HttpTestServer server;
    FailingEndpoint endpoint(server);
    ASSERT_TRUE(server.start());
    NetQueue queue(kQueueAgent);

    std::string body;
    auto request = makeRequest(server.url("/status/503"),
                               std::make_shared<ostrum::net::SaveToString>(&body, 3));
    runRequest(queue, request);

    EXPECT_EQ(request->result, 2);
    EXPECT_EQ(request->responseCode, 503);
    const auto seen = endpoint.arrivals("/status/503");
    // Three retries and the first attempt make four. The loop below relies on this count, because
    // `atLeast` has three entries for the three gaps.
    ASSERT_EQ(seen.size(), 4u) << "the number of attempts stays";
    // Each wait is at least the lower end of its range (250 ms, 500 ms, 1 s):
    // a loaded machine only makes them longer. The upper ends are checked on
    // the waits the queue chose, as it logs them, not on the clock.
    const std::chrono::milliseconds atLeast[] = {std::chrono::milliseconds(240),
                                                 std::chrono::milliseconds(490),
                                                 std::chrono::milliseconds(990)};
    // The gap between attempts i and i+1 is compared with entry i-1. The limits lie 10 ms under
    // the true lower ends, which leaves room for rounding and for the time an attempt takes to
    // arrive.
    for (std::size_t i = 1; i < seen.size(); ++i) {
        const auto gap =
            std::chrono::duration_cast<std::chrono::milliseconds>(seen[i] - seen[i - 1]);
        EXPECT_GE(gap, atLeast[i - 1]) << "before attempt " << i + 1;
    }
    const std::vector<std::string> messages = log_.messages();
    // The upper ends in milliseconds. Half of each is the lower end, so the first wait must be
    // logged between 250 and 500 and the third between 1000 and 2000.
    const long chosenAtMost[] = {500, 1000, 2000};
    for (int retry = 1; retry <= 3; ++retry) {
        const std::string prefix = "NetQueue: Retry " + std::to_string(retry) + " in ";
        std::vector<std::string> found;
        std::copy_if(messages.begin(), messages.end(), std::back_inserter(found),
                     [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
        ASSERT_EQ(found.size(), 1u) << prefix;
        // `stol` reads the digits after the prefix and stops at the first other character, so the
        // rest of the line does not matter.
        const long chosen = std::stol(found[0].substr(prefix.size()));
        EXPECT_GE(chosen, chosenAtMost[retry - 1] / 2) << found[0];
        EXPECT_LE(chosen, chosenAtMost[retry - 1]) << found[0];
    }
}

TEST_F(NetQueueTest, AnAnswerNoRetryChangesEndsAtOnce) {
    HttpTestServer server;
    FailingEndpoint endpoint(server);
    ASSERT_TRUE(server.start());
    // Counts, not times, are checked here.
    NetQueueSettings quick;
    // Only the first wait is shortened. The later ones double from it, so three retries take some
    // milliseconds instead of seconds.
    quick.retryBackoff.first = std::chrono::milliseconds(2);
    NetQueue queue(kQueueAgent, quick);

    // 404 and 410 end after one attempt although the handler allows three retries. 500 and 403 use
    // all of them, which makes four.
    const std::pair<int, std::size_t> cases[] = {{404, 1}, {410, 1}, {500, 4}, {403, 4}};
    for (const auto& [status, attempts] : cases) {
        const std::string path = "/status/" + std::to_string(status);
        SCOPED_TRACE(path);
        std::string body;
        auto handler = std::make_shared<ostrum::net::SaveToString>(&body, 3);
        auto request = makeRequest(server.url(path), handler);
        runRequest(queue, request);
        EXPECT_EQ(request->result, 2);
        EXPECT_EQ(request->responseCode, status);
        EXPECT_EQ(endpoint.arrivals(path).size(), attempts);
        EXPECT_EQ(handler->attempts, static_cast<std::int32_t>(attempts) - 1);
    }
}

TEST_F(NetQueueTest, ARetryThatWouldPassTheDeadlineIsNotMade) {
    HttpTestServer server;
    FailingEndpoint endpoint(server);
    ASSERT_TRUE(server.start());
    NetQueue queue(kQueueAgent);

    std::string body;
    auto request = makeRequest(server.url("/status/500"),
                               std::make_shared<ostrum::net::SaveToString>(&body, 3));
    // The first wait is at least 250 ms.
    request->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
    runRequest(queue, request);

    // The result is a timeout, 3, and not the plain failure, 2, that the 500 would give. The
    // request ends because of its deadline, and no second attempt reaches the server.
    EXPECT_EQ(request->result, 3);
    EXPECT_EQ(endpoint.arrivals("/status/500").size(), 1u);
    EXPECT_TRUE(log_.has("NetQueue: No time left to retry: " + request->url));

    // A deadline that has passed before the start: no transfer at all.
    auto late = makeRequest(server.url("/status/200"), std::make_shared<RecordingHandler>());
    // The deadline has been reached by the time the queue looks at it. The route would answer with
    // success, so the result of 3 can come only from the deadline.
    late->deadline = std::chrono::steady_clock::now();
    runRequest(queue, late);
    EXPECT_EQ(late->result, 3);
    EXPECT_TRUE(endpoint.arrivals("/status/200").empty());
}

TEST_F(NetQueueTest, ARetryWaitsWithoutHoldingTheQueueAndShutdownEndsIt) {
    HttpTestServer server;
    FailingEndpoint endpoint(server);
    ASSERT_TRUE(server.start());
    NetQueueSettings slow;
    // Both the first wait and the cap are 60 seconds, so the first retry waits between 30 and 60
    // seconds. That is far longer than the rest of the test needs.
    slow.retryBackoff = {std::chrono::seconds(60), std::chrono::seconds(60)};
    auto queue = std::make_unique<NetQueue>(kQueueAgent, slow);

    std::string body;
    Pending retrying =
        queueRequest(*queue, makeRequest(server.url("/status/500"),
                                         std::make_shared<ostrum::net::SaveToString>(&body, 3)));
    // The log line shows that the first attempt has failed and the wait has begun. Without this
    // check the requests below might run before there is any retry to stand in their way.
    ASSERT_TRUE(eventually([&] {
        const std::vector<std::string> messages = log_.messages();
        return std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
            return m.rfind("NetQueue: Retry 1 in ", 0) == 0;
        });
    }));
    // While it waits (30 s at least), other requests run.
    for (int i = 0; i < 3; ++i) {
        auto other = makeRequest(server.url("/quick"), std::make_shared<RecordingHandler>());
        runRequest(*queue, other);
        EXPECT_EQ(other->result, 1);
    }
    // A wait of zero seconds only asks for the state. The three requests have finished, and the
    // retrying one is still open.
    EXPECT_EQ(retrying.done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    queue->shutdown();
    // Must be ready without any further waiting, because shutdown ends a pending retry instead of
    // sitting out its time. The result becomes 6, an abort, and not the 2 of the failed attempt.
    ASSERT_EQ(retrying.done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(retrying.request->result, 6);
    EXPECT_EQ(endpoint.arrivals("/status/500").size(), 1u);
}

TEST_F(NetQueueTest, SevenRequestsNeverRunMoreThanSixAtOnce) {
    HttpTestServer server;
    // Once six are inside it waits half a second for a seventh.
    Gate gate(6, std::chrono::milliseconds(500));
    server.routes().Get("/gate", [&](const httplib::Request&, httplib::Response& res) {
        gate.enter(server);
        res.set_content("through", "text/plain");
    });
    ASSERT_TRUE(server.start());

    NetQueue queue(kQueueAgent);
    std::vector<Pending> pending;
    for (int i = 0; i < 7; ++i)
        pending.push_back(
            queueRequest(queue, makeRequest(server.url("/gate?id=" + std::to_string(i)))));
    for (Pending& p : pending) {
        ASSERT_TRUE(waitDone(p));
        EXPECT_EQ(p.request->result, 1);
    }
    // Exactly six: seven would mean the limit was broken, and fewer that the queue does not use
    // all its slots. In the latter case the gate opens only after its ten seconds.
    EXPECT_EQ(gate.most(), 6);
    // The client's port tells the connections apart. Seven arrivals from six ports mean that one
    // connection carried two requests.
    std::set<int> connections;
    for (const HttpTestServer::Seen& seen : server.arrivals())
        connections.insert(seen.remotePort);
    EXPECT_EQ(server.arrivals().size(), 7u);
    EXPECT_EQ(connections.size(), 6u) << "the seventh reuses a connection that became free";
}

TEST_F(NetQueueTest, ShutdownCancelsRunningTransfersAndRunsWaitingOnes) {
    HttpTestServer server;
    server.routes().Get("/hold", [&](const httplib::Request&, httplib::Response& res) {
        server.pause(std::chrono::seconds(10));
        res.set_content("late", "text/plain");
    });
    server.routes().Get("/quick", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("quick", "text/plain");
    });
    ASSERT_TRUE(server.start());

    auto queue = std::make_unique<NetQueue>(kQueueAgent);
    std::vector<Pending> held, waiting;
    std::vector<std::shared_ptr<RecordingHandler>> heldHandlers;
    for (int i = 0; i < 6; ++i) {
        heldHandlers.push_back(std::make_shared<RecordingHandler>());
        held.push_back(queueRequest(
            *queue, makeRequest(server.url("/hold?id=" + std::to_string(i)), heldHandlers.back())));
    }
    // The six transfers must have reached the server before the next two are queued. Only then are
    // all slots taken and the later requests certain to be waiting when shutdown begins.
    ASSERT_TRUE(eventually([&] { return server.arrivals().size() == 6; }));
    std::string quickBody;
    for (int i = 0; i < 2; ++i) {
        waiting.push_back(queueRequest(
            *queue, makeRequest(server.url("/quick?id=" + std::to_string(i)),
                                std::make_shared<ostrum::net::SaveToString>(&quickBody, 0))));
    }

    // What is running gets cancelled and ends with 6, while the two waiting requests are still
    // carried out and end with 1.
    queue->shutdown();
    // shutdown returned after the worker ended: every request is complete.
    for (std::size_t i = 0; i < held.size(); ++i) {
        ASSERT_EQ(held[i].done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        EXPECT_EQ(held[i].request->result, 6);
        EXPECT_EQ(heldHandlers[i]->finishResults, std::vector<std::int32_t>{6});
    }
    for (Pending& p : waiting) {
        ASSERT_EQ(p.done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        EXPECT_EQ(p.request->result, 1);
    }
    // Both handlers append to the same string and receive the same word, so the order in which
    // they end does not matter. Reading it needs no lock, since the worker has ended.
    EXPECT_EQ(quickBody, "quickquick");

    // After shutdown: at once, on the caller's thread, without a transfer.
    auto late = std::make_shared<RecordingHandler>();
    Pending after = queueRequest(*queue, makeRequest(server.url("/quick?id=late"), late));
    ASSERT_EQ(after.done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(after.request->result, 6);
    ASSERT_EQ(late->finishThreads.size(), 1u);
    // After shutdown there is no worker left to call finish, so `queueRequest` does it before it
    // returns. A caller that holds a lock its handler needs would block itself here.
    EXPECT_EQ(late->finishThreads[0], std::this_thread::get_id());
    queue->shutdown();  // again: nothing left to do
    queue.reset();

    const std::vector<std::string> messages = log_.messages();
    // Gives the index of the first matching message, or the number of messages if there is none.
    auto at = [&](const std::string& message) -> std::ptrdiff_t {
        return std::find(messages.begin(), messages.end(), message) - messages.begin();
    };
    const std::ptrdiff_t initiating = at("NetQueue: Initiating shutdown.");
    const std::ptrdiff_t waitingLine = at("NetQueue: Waiting for worker thread to finish...");
    const std::ptrdiff_t leaving = at("NetQueue: Worker thread shutting down.");
    const std::ptrdiff_t done = at("NetQueue: Done.");
    EXPECT_LT(initiating, waitingLine);
    EXPECT_LT(waitingLine, leaving);
    EXPECT_LT(leaving, done);
    // Closes the chain of comparisons: a missing line would have the index `messages.size()`.
    // Since the four rise strictly and the last lies below that size, all of them were found.
    EXPECT_LT(done, static_cast<std::ptrdiff_t>(messages.size()));
    EXPECT_EQ(server.arrivals().size(), 8u) << "the late request never reached the server";
}

TEST_F(NetQueueTest, AQueueShutDownBeforeItsFirstRequestRefusesIt) {
    NetQueue queue(kQueueAgent);
    queue.shutdown();
    auto handler = std::make_shared<RecordingHandler>();
    // The address is never contacted. The request is refused on the spot with 6, and finish is
    // still called once.
    Pending p = queueRequest(queue, makeRequest("http://127.0.0.1:9/never", handler));
    ASSERT_EQ(p.done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(p.request->result, 6);
    EXPECT_EQ(handler->finishResults, std::vector<std::int32_t>{6});
    // The worker starts with the first request and not with the queue. Here that request came
    // after shutdown, so no thread may have been started for it.
    EXPECT_FALSE(log_.has("NetQueue: worker thread started."));
}

TEST_F(NetQueueTest, MethodsAndBodies) {
    HttpTestServer server;
    // Puts the method and the body into the answer, so one comparison on the client's side covers
    // what was sent and what came back.
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.method + ":" + req.body, kUncompressed);
    };
    server.routes().Get("/echo", echo);
    server.routes().Post("/echo", echo);
    server.routes().Put("/echo", echo);
    server.routes().Delete("/echo", echo);
    server.routes().Post("/moved", [](const httplib::Request&, httplib::Response& res) {
        // A 307 obliges the client to repeat the same method with the same body, unlike a 302,
        // after which a POST usually becomes a GET.
        res.set_redirect("/echo", 307);
    });
    ASSERT_TRUE(server.start());

    const std::string large = randomBytes(3 * 1024 * 1024, 2);
    struct Case {
        const char* what;
        HttpMethod method;
        std::string path;
        std::string body;
        std::string method_seen;
        std::string body_seen;
        const char* length_seen;  // Content-Length, or nullptr for none
    };
    // GET and DELETE are given a body that must not be sent, so they carry no Content-Length
    // either. The empty POST differs from that: it states a length of 0.
    const std::vector<Case> cases = {
        {"GET", HttpMethod::Get, "/echo", "not sent", "GET", "", nullptr},
        {"POST", HttpMethod::Post, "/echo", "name=value&x=1", "POST", "name=value&x=1", "14"},
        {"empty POST", HttpMethod::Post, "/echo", "", "POST", "", "0"},
        {"PUT", HttpMethod::Put, "/echo", "put body", "PUT", "put body", "8"},
        {"DELETE", HttpMethod::Delete, "/echo", "not sent", "DELETE", "", nullptr},
        {"large POST", HttpMethod::Post, "/echo", large, "POST", large, "3145728"},
        // The body is sent twice: the redirect rewinds it through the seek callback.
        {"redirected POST", HttpMethod::Post, "/moved", "again", "POST", "again", "5"},
    };
    NetQueue queue(kQueueAgent);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string body;
        // `c` refers to an element of the vector, so the difference of the addresses is its index.
        // A copy in the loop would make this subtraction meaningless.
        auto request = makeRequest(server.url(c.path) + "?case=" + std::to_string(&c - &cases[0]),
                                   std::make_shared<ostrum::net::SaveToString>(&body, 0));
        request->method = c.method;
        request->body = c.body;
        request->setContentType("text/x-test");
        // Exchanges up to this index belong to earlier cases. One recorded late can only be the
        // /moved of a redirect, and the search below skips it by its path.
        const std::size_t before = server.exchanges().size();
        runRequest(queue, request);
        EXPECT_EQ(request->result, 1) << request->error;
        EXPECT_TRUE(body == c.method_seen + ":" + c.body_seen);
        // The server records an exchange just after it has answered, so the
        // redirect's first exchange may be recorded after the second one.
        std::optional<HttpTestServer::Seen> echoed;
        ASSERT_TRUE(eventually([&] {
            const std::vector<HttpTestServer::Seen> exchanges = server.exchanges();
            for (std::size_t i = before; i < exchanges.size(); ++i)
                if (exchanges[i].path == "/echo")
                    echoed = exchanges[i];
            return echoed.has_value();
        }));
        const HttpTestServer::Seen& seen = *echoed;
        EXPECT_EQ(seen.method, c.method_seen);
        EXPECT_TRUE(seen.body == c.body_seen);
        EXPECT_EQ(seen.header("Content-Type"), "text/x-test");
        if (c.length_seen)
            EXPECT_EQ(seen.header("Content-Length"), c.length_seen);
        else
            EXPECT_FALSE(seen.hasHeader("Content-Length"));
    }
}

TEST_F(NetQueueTest, HeadersCookiesAndUserAgents) {
    HttpTestServer server;
    server.routes().Get("/look", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("ok", "text/plain");
    });
    ASSERT_TRUE(server.start());

    NetQueue queue(kQueueAgent);
    auto own = makeRequest(server.url("/look?who=own"));
    // Entries with an empty value or an empty name must be left out without disturbing the others.
    // "nameless" is then searched for under every header name the server received.
    own->headers = {{"X-Set", "value"}, {"X-Empty", ""}, {"", "nameless"}, {"X-Spaced", "a b"}};
    own->cookies = {{"session", "abc123"}, {"theme", "dark"}, {"lang", "en"}};
    own->userAgent = "OwnAgent/3";
    auto plain = makeRequest(server.url("/look?who=plain"));
    // One after the other, so that index 0 at the server is `own` and index 1 is `plain`.
    runRequest(queue, own);
    runRequest(queue, plain);
    ASSERT_EQ(own->result, 1);
    ASSERT_EQ(plain->result, 1);

    const std::vector<HttpTestServer::Seen> seen = server.arrivals();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("X-Set"), "value");
    EXPECT_EQ(seen[0].header("X-Spaced"), "a b");
    EXPECT_FALSE(seen[0].hasHeader("X-Empty"));
    for (const auto& [name, value] : seen[0].headers)
        EXPECT_NE(value, "nameless") << name;
    EXPECT_EQ(seen[0].header("User-Agent"), "OwnAgent/3");
    EXPECT_EQ(seen[1].header("User-Agent"), kQueueAgent);

    // Every cookie arrives, each once.
    std::multiset<std::string> cookies;
    std::string header = seen[0].header("Cookie");
    // Cuts the header at "; ". In "session=abc123; theme=dark" the first cut is at 14 and the next
    // piece starts at 16. After the last piece `start` lies beyond the size and ends the loop; an
    // empty header gives one empty piece and fails the comparison.
    for (std::size_t start = 0; start <= header.size();) {
        std::size_t end = header.find("; ", start);
        if (end == std::string::npos)
            end = header.size();
        cookies.insert(header.substr(start, end - start));
        start = end + 2;
    }
    EXPECT_EQ(cookies, (std::multiset<std::string>{"session=abc123", "theme=dark", "lang=en"}))
        << header;
    EXPECT_FALSE(seen[1].hasHeader("Cookie")) << "cookies belong to their request";
}

// Transfers reuse the handles of finished ones: nothing of an earlier
// request (its method, body, headers, range, user agent, its cookies or those
// its server set) may reach a later one.
TEST_F(NetQueueTest, ARequestCarriesNothingOfTheRequestBeforeIt) {
    HttpTestServer server;
    const auto answer = [](const httplib::Request& req, httplib::Response& res) {
        // Only the third answer sets a cookie. Were cookies kept between transfers, the fourth
        // request would send `fromServer` back.
        if (req.get_param_value("n") == "3")
            res.set_header("Set-Cookie", "fromServer=1; Path=/");
        res.set_content("0123456789", kUncompressed);
    };
    server.routes().Get("/look", answer);
    server.routes().Post("/look", answer);
    ASSERT_TRUE(server.start());

    NetQueue queue(kQueueAgent);
    auto posted = makeRequest(server.url("/look?n=1"));
    posted->method = HttpMethod::Post;
    posted->body = "posted";
    posted->headers = {{"X-Set", "value"}};
    posted->userAgent = "OwnAgent/3";
    // Its range must not stay on the handle either; a later plain request would then receive only
    // "456789".
    auto ranged = makeRequest(server.url("/look?n=2"));
    ranged->resumeFrom = 4;
    auto withCookies = makeRequest(server.url("/look?n=3"));
    withCookies->cookies = {{"session", "abc123"}};
    std::vector<std::shared_ptr<NetRequest>> requests = {posted, ranged, withCookies};
    // Five plain requests follow the three special ones, so there are eight in all and several
    // chances for a leftover to show.
    for (int n = 4; n <= 8; ++n)
        requests.push_back(makeRequest(server.url("/look?n=" + std::to_string(n))));
    // One after the other, so that each can take the handle of the one before.
    for (const auto& request : requests) {
        runRequest(queue, request);
        ASSERT_EQ(request->result, 1) << request->error;
    }

    // An exchange is recorded once answered, which the client may see first.
    EXPECT_TRUE(eventually([&] { return server.exchanges().size() == 8; }));
    const std::vector<HttpTestServer::Seen> seen = server.exchanges();
    ASSERT_EQ(seen.size(), 8u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, "posted");
    EXPECT_EQ(seen[0].header("X-Set"), "value");
    EXPECT_EQ(seen[0].header("User-Agent"), "OwnAgent/3");
    for (std::size_t i = 1; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].method, "GET");
        EXPECT_EQ(seen[i].body, "");
        EXPECT_FALSE(seen[i].hasHeader("X-Set"));
        EXPECT_EQ(seen[i].header("User-Agent"), kQueueAgent);
        // The range may appear only on the second request and, in the next line, cookies only on
        // the third. The POST at index 0 is checked above, so the loop starts at 1.
        EXPECT_EQ(seen[i].hasHeader("Range"), i == 1);
        EXPECT_EQ(seen[i].hasHeader("Cookie"), i == 2) << seen[i].header("Cookie");
    }
}

TEST_F(NetQueueTest, ResponseHeadersAcrossARedirect) {
    HttpTestServer server;
    server.routes().Get("/first", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Only-First", "one");
        res.set_header("X-Common", "from first");
        res.set_redirect("/second", 302);
    });
    server.routes().Get("/second", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Common", "from second");
        res.set_content("arrived", kUncompressed);
    });
    ASSERT_TRUE(server.start());

    NetQueue queue(kQueueAgent);
    std::string body;
    auto request =
        makeRequest(server.url("/first"), std::make_shared<ostrum::net::SaveToString>(&body, 0));
    runRequest(queue, request);
    EXPECT_EQ(request->result, 1);
    EXPECT_EQ(request->responseCode, 200);
    EXPECT_EQ(body, "arrived");
    // The headers of all responses on the way gather in one map. What only the first sent remains,
    // X-Common is replaced by the later value, and Content-Length is 7, the length of "arrived".
    EXPECT_EQ(request->responseHeaders["X-Only-First"], "one");
    EXPECT_EQ(request->responseHeaders["X-Common"], "from second");
    EXPECT_EQ(request->responseHeaders["Location"], "/second");
    EXPECT_EQ(request->responseHeaders["Content-Length"], "7");
}

TEST_F(NetQueueTest, RedirectsStayOnHttp) {
    HttpTestServer server;
    server.routes().Get("/elsewhere", [](const httplib::Request&, httplib::Response& res) {
        // A server must not be able to lead the client to a local file. The redirect ends the
        // request as a failure, and no byte may reach the handler.
        res.set_redirect("file:///etc/passwd", 302);
    });
    ASSERT_TRUE(server.start());
    NetQueue queue(kQueueAgent);
    std::string body;
    auto request = makeRequest(server.url("/elsewhere"),
                               std::make_shared<ostrum::net::SaveToString>(&body, 0));
    runRequest(queue, request);
    EXPECT_EQ(request->result, 2);
    EXPECT_TRUE(body.empty());
    auto ftp = makeRequest("ftp://127.0.0.1/file");
    runRequest(queue, ftp);
    EXPECT_EQ(ftp->result, 2);
}

TEST_F(NetQueueTest, RedirectChainsAreBounded) {
    HttpTestServer server;
    // /hop/n redirects to /hop/n-1; /hop/0 answers. /loop redirects to itself.
    server.routes().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        const int left = std::stoi(req.matches[1]);
        if (left == 0)
            res.set_content("landed", kUncompressed);
        else
            res.set_redirect("/hop/" + std::to_string(left - 1), 302);
    });
    server.routes().Get("/loop", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/loop", 302);
    });
    ASSERT_TRUE(server.start());

    struct Case {
        std::string path;
        std::int32_t result;
        std::size_t arrivals;
    };
    // /hop/10 makes the server see 10, 9 and so on down to 0, which is 11 requests for ten
    // redirects. /hop/11 also stops after 11, at /hop/1, whose redirect is no longer followed.
    const std::vector<Case> cases = {
        {"/hop/10", 1, 11},  // ten redirects are followed
        {"/hop/11", 2, 11},  // the eleventh is not
        {"/loop", 2, 11},
    };
    NetQueue queue(kQueueAgent);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The server's list grows over all cases, so only the difference belongs to this one.
        const std::size_t before = server.arrivals().size();
        std::string body;
        auto request =
            makeRequest(server.url(c.path), std::make_shared<ostrum::net::SaveToString>(&body, 0));
        runRequest(queue, request);
        EXPECT_EQ(request->result, c.result) << request->error;
        EXPECT_EQ(body, c.result == 1 ? "landed" : "");
        EXPECT_EQ(server.arrivals().size() - before, c.arrivals);
    }
}

// A handler that finishes work of its own elsewhere: not ready until told.
class LateHandler : public ostrum::net::NetHandler {
  public:
    // Asked on the worker thread while the test sets `ready` from its own, hence the atomics. It
    // must return quickly and not wait, since the worker has other transfers to serve.
    bool readyToFinish(NetRequest*) override {
        ++asked;
        return ready.load();
    }
    std::int32_t finish(NetRequest* request) override {
        // Remembers whether finish was called because the handler was ready or although it was
        // not; the end of the test tells the two apart by it.
        readyAtFinish = ready.load();
        ++finishes;
        return NetHandler::finish(request);
    }
    std::atomic<bool> ready{false};
    std::atomic<int> asked{0};
    std::atomic<int> finishes{0};
    std::atomic<bool> readyAtFinish{false};
};

// While a handler is not ready the worker goes on with the other transfers
// and asks again; it finishes the request once the handler is ready, or
// once nothing else is left to run (a handler that never gets ready must
// not hang its request).
TEST_F(NetQueueTest, FinishWaitsForTheHandlerToBeReadyWithoutHoldingTheQueue) {
    HttpTestServer server;
    server.routes().Get("/quick", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("quick", "text/plain");
    });
    server.routes().Get("/slow", [&server](const httplib::Request&, httplib::Response& res) {
        // Keeps a transfer running for 1.5 seconds. As long as it does, the queue has something to
        // run and may not finish the handler that is not ready.
        server.pause(std::chrono::milliseconds(1500));
        res.set_content("slow", "text/plain");
    });
    ASSERT_TRUE(server.start());

    NetQueue queue(kQueueAgent);
    auto late = std::make_shared<LateHandler>();
    Pending slow = queueRequest(queue, makeRequest(server.url("/slow")));
    Pending waiting = queueRequest(queue, makeRequest(server.url("/quick"), late));
    // Other requests pass the one whose handler is not ready.
    for (int i = 0; i < 3; ++i) {
        auto quick = makeRequest(server.url("/quick"));
        runRequest(queue, quick);
        EXPECT_EQ(quick->result, 1);
    }
    // Two questions at least show that the worker comes back to ask again. One alone could be the
    // question at the end of the transfer.
    EXPECT_TRUE(eventually([&] { return late->asked.load() >= 2; }));
    EXPECT_EQ(late->finishes.load(), 0);
    EXPECT_NE(waiting.done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    late->ready = true;
    ASSERT_TRUE(waitDone(waiting));
    EXPECT_EQ(waiting.request->result, 1);
    EXPECT_TRUE(late->readyAtFinish.load());
    EXPECT_NE(slow.done.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "the ready handler was finished only when the slow transfer ended";
    // The slow transfer has to be out of the way before the last part, which needs a queue with
    // nothing else to run.
    waitDone(slow);

    // Never ready, and nothing else to run: finished all the same, once.
    auto never = std::make_shared<LateHandler>();
    auto alone = makeRequest(server.url("/quick"), never);
    runRequest(queue, alone);
    EXPECT_EQ(alone->result, 1);
    EXPECT_EQ(never->finishes.load(), 1);
    // Finished once although it was never ready, so the worker gave up waiting as soon as no other
    // transfer was left.
    EXPECT_FALSE(never->readyAtFinish.load());
}

TEST_F(NetQueueTest, RequestsQueuedAfterShutdownReturnedEndAtOnce) {
    HttpTestServer server;
    server.routes().Get("/quick", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("quick", "text/plain");
    });
    ASSERT_TRUE(server.start());
    const std::string url = server.url("/quick");
    // The first request starts the worker while shutdown runs on two other
    // threads; whatever the order, a request queued once a shutdown has
    // returned must never run, and the worker is joined once.
    std::atomic<int> late{0};
    for (int i = 0; i < 300; ++i) {
        NetQueue queue(kQueueAgent);
        // The three threads spin on this flag and not on a lock, so that they go on as nearly
        // together as possible and the orders vary from round to round.
        std::atomic<bool> go{false};
        std::thread first([&] {
            while (!go.load()) {
            }
            // May run or be refused, depending on who comes first. Both are right, so its result
            // is not checked; it only has to complete.
            Pending p = queueRequest(queue, makeRequest(url));
            waitDone(p);
        });
        auto stop = [&] {
            while (!go.load()) {
            }
            queue.shutdown();
            Pending after = queueRequest(queue, makeRequest(url));
            // Two conditions: the request is complete when `queueRequest` returns, and it was
            // refused with 6. A transfer that ran and succeeded would count as late even if it was
            // quick.
            if (after.done.wait_for(std::chrono::seconds(0)) != std::future_status::ready ||
                after.request->result != 6) {
                ++late;
                waitDone(after);
            }
        };
        std::thread stopper(stop);
        std::thread secondStopper(stop);
        go = true;
        // The threads use the queue by reference, so all three must be joined before it is
        // destroyed at the end of the round.
        first.join();
        stopper.join();
        secondStopper.join();
    }
    EXPECT_EQ(late, 0) << "of 600 shutdowns in 300 tries";
}

TEST_F(NetQueueTest, ARequestQueuedDuringTheSocketWaitStartsAtOnce) {
    HttpTestServer server;
    server.routes().Get("/hold", [&](const httplib::Request&, httplib::Response& res) {
        // Longer than the 20 seconds allowed to the second request, so the end of this one cannot
        // be what wakes the worker in time.
        server.pause(std::chrono::seconds(40));
        res.set_content("late", "text/plain");
    });
    server.routes().Get("/quick", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("quick", "text/plain");
    });
    ASSERT_TRUE(server.start());

    // With a socket wait far longer than the bound below and nothing moving
    // on the held transfer (no speed check either), only the wake-up that
    // queueing sends can start the second request in time.
    NetQueueSettings settings;
    settings.lowSpeedLimit = 0;
    settings.lowSpeedTime = 0;
    // Two minutes. If queueing did not wake the worker, the quick request would start only after
    // this wait and miss the bound of 20 seconds by far.
    settings.socketWaitMs = 120 * 1000;
    NetQueue queue(kQueueAgent, settings);
    Pending held = queueRequest(queue, makeRequest(server.url("/hold")));
    ASSERT_TRUE(eventually([&] { return server.arrivals().size() == 1; }));
    // The worker is in its wait once the transfer has sent its request.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Pending quick = queueRequest(queue, makeRequest(server.url("/quick")));
    EXPECT_EQ(quick.done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // Cancels the held transfer, so the test does not wait out its 40 seconds. The results are
    // read after the worker has ended.
    queue.shutdown();
    EXPECT_EQ(held.request->result, 6);
    EXPECT_EQ(quick.request->result, 1);
}

// The body-out, seek and header callbacks on a transfer record of their own.
TEST(NetQueueCallbacksTest, SeekMovesWithinTheBodyOnly) {
    LogCapture log;
    ostrum::net::NetRequestInternal internal;
    internal.request = std::make_shared<NetRequest>("http://host/");
    internal.request->body = "0123456789";
    using P = ostrum::net::NetQueuePrivate;
    char buffer[4];

    // Hands out size times count bytes from the current position and moves it on, here from 0 to
    // 4.
    EXPECT_EQ(P::bodyOut(buffer, 1, 4, &internal), 4u);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    struct Case {
        curl_off_t offset;
        int origin;
        int answer;
        std::int64_t position;  // after the call
    };
    // The cases build on each other, because each starts where the last one ended. From 4, two
    // forward gives 6; three before the end gives 7; the end itself, 10, is allowed. One beyond
    // it, or -1, fails and leaves the position as it was, as does the unknown origin 7.
    const Case cases[] = {
        {2, SEEK_CUR, CURL_SEEKFUNC_OK, 6},     {0, SEEK_SET, CURL_SEEKFUNC_OK, 0},
        {-3, SEEK_END, CURL_SEEKFUNC_OK, 7},    {0, SEEK_END, CURL_SEEKFUNC_OK, 10},
        {1, SEEK_END, CURL_SEEKFUNC_FAIL, 10},  {-11, SEEK_CUR, CURL_SEEKFUNC_FAIL, 10},
        {11, SEEK_SET, CURL_SEEKFUNC_FAIL, 10}, {3, 7, CURL_SEEKFUNC_FAIL, 10},
        {3, SEEK_SET, CURL_SEEKFUNC_OK, 3},
    };
    // Sets the starting point of the table openly, so it does not hang on the read above.
    internal.uploadPosition = 4;
    for (const Case& c : cases) {
        EXPECT_EQ(P::seek(&internal, c.offset, c.origin), c.answer) << c.offset << "/" << c.origin;
        EXPECT_EQ(internal.uploadPosition, c.position) << c.offset << "/" << c.origin;
    }
    // The table leaves the position at 3. Two by two gives four bytes, "3456"; the next read finds
    // only the three that remain, and the last returns 0, which libcurl takes as the end of the
    // body.
    EXPECT_EQ(P::bodyOut(buffer, 2, 2, &internal), 4u);
    EXPECT_EQ(std::string(buffer, 4), "3456");
    EXPECT_EQ(P::bodyOut(buffer, 1, 4, &internal), 3u);
    EXPECT_EQ(P::bodyOut(buffer, 1, 4, &internal), 0u);

    EXPECT_TRUE(log.hasAt("Error", "NetQueue: CURL seek callback out of bounds: 11 size: 10"));
    EXPECT_TRUE(log.hasAt("Error", "NetQueue: CURL seek callback out of bounds: -1 size: 10"));
    // Three of the seeks left the body: the targets 11, -1 and 11 again. The invalid origin has
    // messages of its own and is not counted here.
    EXPECT_EQ(log.count("NetQueue: CURL seek callback out of bounds."), 3u);
    EXPECT_TRUE(log.hasAt("Error", "NetQueue: CURL seek callback got invalid origin value: 7"));
    EXPECT_TRUE(log.hasAt("Error", "NetQueue: CURL seek callback got invalid origin value."));
}

TEST(NetQueueCallbacksTest, HeaderLinesBecomeNamedValues) {
    ostrum::net::NetRequestInternal internal;
    internal.request = std::make_shared<NetRequest>("http://host/");
    // Takes the line by value because the callback wants a writable `char*`. It must report the
    // full length even for lines it ignores, since libcurl treats any other number as an error and
    // ends the transfer.
    auto feed = [&](std::string line) {
        EXPECT_EQ(ostrum::net::NetQueuePrivate::header(line.data(), 1, line.size(), &internal),
                  line.size());
    };
    feed("HTTP/1.1 200 OK\r\n");
    feed("Content-Type: text/plain\r\n");
    feed("X-Pair: a: b\r\n");
    feed("X-Blank: \r\n");
    feed("X-Bare: lf only\n");
    feed("NoSpace:value\r\n");
    feed("X-Pair: replaced\r\n");
    feed("\r\n");
    // The status line, the blank line and "NoSpace:value" contain no ": " and leave no entry.
    // "X-Pair: a: b" is split at the first ": ", otherwise a name "X-Pair: a" would remain. An
    // empty value is kept, and a line may end in a bare line feed.
    EXPECT_EQ(internal.request->responseHeaders,
              (std::map<std::string, std::string>{{"Content-Type", "text/plain"},
                                                  {"X-Pair", "replaced"},
                                                  {"X-Blank", ""},
                                                  {"X-Bare", "lf only"}}));
}

}  // namespace
