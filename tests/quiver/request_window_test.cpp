#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/net_queue.h"
#include "net/net_request.h"
#include "quiver/request_window_private.h"
#include "support/http_test_server.h"

namespace {

using ostrum::net::NetHandler;
using ostrum::net::NetRequest;
using velmora::testing::HttpTestServer;

// Keeps the body; asks for one more attempt as often as it is told to.
class Collect : public NetHandler {
  public:
    explicit Collect(int retries) : retries_(retries) {}
    std::int32_t finish(NetRequest* request) override {
        if (retries_-- > 0) {
            body.clear();
            return ostrum::net::answers::kRetry;
        }
        return NetHandler::finish(request);
    }
    bool write(NetRequest*, const char* data, unsigned long size) override {
        body.append(data, size);
        return false;
    }
    std::string body;

  private:
    int retries_;
};

// The window's bookkeeping, as the callbacks see it.
struct Record {
    std::vector<std::size_t> made;      // in the order make ran
    std::vector<std::size_t> finished;  // in the order done ran
    std::vector<std::int32_t> results;  // by index, -1 until done
    std::vector<std::string> bodies;    // by index
    std::size_t outstanding = 0;        // made, not yet done
    std::size_t mostOutstanding = 0;
    std::vector<std::weak_ptr<NetHandler>> handlers;
};

class RequestWindowTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(ostrum::net::initialize()); }

    void SetUp() override {
        // "/n/<i>" answers "body <i>"; "/missing" 404.
        server.routes().Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("body " + req.matches[1].str(), "text/plain");
        });
        ASSERT_TRUE(server.start());
    }

    // Runs `count` requests through a window of `window`; index i asks for
    // "/missing" when `missing(i)`, is left out when `skip(i)`, and retries
    // `retries` times.
    Record run(std::size_t count, std::size_t window, int retries = 0,
               bool (*skip)(std::size_t) = nullptr, bool (*missing)(std::size_t) = nullptr) {
        Record r;
        r.results.assign(count, -1);
        r.bodies.resize(count);
        quiver::runWindowed(
            queue, count, window,
            [&](std::size_t i) -> std::shared_ptr<NetRequest> {
                r.made.push_back(i);
                if (skip && skip(i))
                    return nullptr;
                auto request = std::make_shared<NetRequest>(
                    server.url(missing && missing(i) ? "/missing" : "/n/" + std::to_string(i)));
                auto handler = std::make_shared<Collect>(retries);
                r.handlers.push_back(handler);
                request->setHandler(handler);
                r.mostOutstanding = std::max(r.mostOutstanding, ++r.outstanding);
                return request;
            },
            [&](std::size_t i, NetRequest& request) {
                --r.outstanding;
                r.finished.push_back(i);
                r.results[i] = request.result;
                // The request's own handler again, not the window's.
                auto* handler = dynamic_cast<Collect*>(request.getHandler().get());
                r.bodies[i] = handler ? handler->body : "(another handler)";
            });
        return r;
    }

    HttpTestServer server;
    ostrum::net::NetQueue queue{"request-window-test"};
};

TEST_F(RequestWindowTest, RunsEveryRequestWithAtMostTheWindowOutstanding) {
    const Record r = run(120, 5);
    ASSERT_EQ(r.made.size(), 120u);
    EXPECT_TRUE(std::is_sorted(r.made.begin(), r.made.end()));
    EXPECT_EQ(r.mostOutstanding, 5u);
    std::vector<std::size_t> finished = r.finished;
    std::sort(finished.begin(), finished.end());
    ASSERT_EQ(finished.size(), 120u);
    for (std::size_t i = 0; i < 120; ++i) {
        EXPECT_EQ(finished[i], i);
        EXPECT_EQ(r.results[i], ostrum::net::results::kSuccess) << i;
        EXPECT_EQ(r.bodies[i], "body " + std::to_string(i));
    }
    EXPECT_EQ(server.arrivals().size(), 120u);
    // Nothing of the requests is kept once the queue is done with them.
    queue.shutdown();
    for (const auto& handler : r.handlers)
        EXPECT_TRUE(handler.expired());
}

TEST_F(RequestWindowTest, LeftOutFailedAndRetriedRequests) {
    // Every third left out, every fifth missing, each asked once more.
    const Record r = run(
        30, 4, 1, [](std::size_t i) { return i % 3 == 0; },
        [](std::size_t i) { return i % 5 == 0; });
    EXPECT_EQ(r.made.size(), 30u);
    EXPECT_EQ(r.finished.size(), 20u);
    for (std::size_t i = 0; i < 30; ++i) {
        if (i % 3 == 0)
            EXPECT_EQ(r.results[i], -1) << i;
        else if (i % 5 == 0)
            EXPECT_EQ(r.results[i], ostrum::net::results::kFailed) << i;
        else
            EXPECT_EQ(r.bodies[i], "body " + std::to_string(i)) << i;
    }
    EXPECT_EQ(server.arrivals().size(), 40u);  // 20 requests, two attempts each
}

TEST_F(RequestWindowTest, AfterShutdownEveryRequestEndsAtOnce) {
    // queue_action then completes each request on this thread, inside
    // runWindowed: its end must still be seen.
    queue.shutdown();
    const Record r = run(10, 3);
    ASSERT_EQ(r.finished.size(), 10u);
    for (std::int32_t result : r.results)
        EXPECT_EQ(result, ostrum::net::results::kAborted);
}

TEST_F(RequestWindowTest, AThrowingCallbackLeavesOnlyOnceEveryQueuedRequestEnded) {
    std::vector<std::shared_ptr<NetRequest>> queued;
    EXPECT_THROW(quiver::runWindowed(
                     queue, 50, 8,
                     [&](std::size_t i) {
                         auto request =
                             std::make_shared<NetRequest>(server.url("/n/" + std::to_string(i)));
                         queued.push_back(request);
                         return request;
                     },
                     [](std::size_t i, NetRequest&) {
                         if (i == 2)
                             throw std::runtime_error("done failed");
                     }),
                 std::runtime_error);
    ASSERT_FALSE(queued.empty());
    EXPECT_LT(queued.size(), 50u);
    for (const auto& request : queued)
        EXPECT_NE(request->result, ostrum::net::results::kPending);
}

}  // namespace
