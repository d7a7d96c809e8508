// The net queue on a machine without network. The program moves itself into a
// fresh network namespace before any test runs (allowed for root): there the
// real network check answers "none" and no packet can leave the machine, not
// even a name lookup. Where that is not allowed, the check is answered by a
// replaced platform backend instead.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "net/net_queue.h"
#include "net_test_support.h"
#include "platform/backend.h"
#include "platform/platform.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"

namespace {

using namespace velmora::testing;
using ostrum::net::NetQueue;

// Set by main before any thread exists.
bool isolated = false;

bool inFreshNamespace() {
    return isolated;
}

class OfflineTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(ostrum::net::initialize()); }
    void SetUp() override {
        if (inFreshNamespace()) {
            ASSERT_FALSE(ostrum::platform::hasNetworkAccess())
                << "a fresh network namespace has no usable interface";
        } else {
            offline_.network = false;
            backend_.emplace(offline_);
        }
    }

    FakePlatform offline_;
    std::optional<ostrum::platform::ScopedBackend> backend_;
    LogCapture log_;
};

TEST_F(OfflineTest, RequestsEndWithoutATransfer) {
    struct Case {
        const char* what;
        int retries;  // -1: no handler; 0: a plain handler
    };
    const Case cases[] = {{"without a handler", -1},
                          {"with a plain handler", 0},
                          {"deferred once", 1},
                          {"deferred three times", 3}};
    NetQueue queue("OfflineTest/1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string url = "http://127.0.0.1:9/" + std::to_string(c.retries);
        auto handler = std::make_shared<RecordingHandler>(std::max(c.retries, 0));
        handler->retrying = true;
        auto request = makeRequest(url, c.retries < 0 ? nullptr : handler);
        runRequest(queue, request);
        EXPECT_EQ(request->result, 4);
        EXPECT_EQ(request->error, "No network connection available");
        EXPECT_EQ(request->responseCode, -100);
        const auto attempts = static_cast<std::size_t>(std::max(c.retries, 0) + 1);
        EXPECT_EQ(log_.count("NetQueue: No connection available for " + url), attempts);
        if (c.retries >= 0) {
            EXPECT_EQ(handler->finishResults, std::vector<std::int32_t>(attempts, 4))
                << "every deferral is one attempt of the handler";
            EXPECT_EQ(handler->resets, c.retries);
            EXPECT_EQ(handler->attempts, c.retries);
        }
    }
    for (const std::string& message : log_.messages())
        EXPECT_NE(message.rfind("NetQueue: Starting net action", 0), 0u) << "a transfer started";
}

TEST_F(OfflineTest, AHostThatDoesNotResolve) {
    if (!inFreshNamespace())
        GTEST_SKIP() << "needs a network namespace, so that the name lookup cannot leave";
    // Claims a network, so that the request gets as far as the name lookup,
    // which fails at once: the name server cannot be reached from here.
    FakePlatform online;
    ostrum::platform::ScopedBackend scoped(online);
    NetQueue queue("OfflineTest/1");
    const std::string url = "http://velmora-test.invalid/path?query=1";
    auto handler = std::make_shared<RecordingHandler>();
    auto request = makeRequest(url, handler);
    request->describeByHost = true;
    runRequest(queue, request);
    EXPECT_EQ(request->result, 5);
    EXPECT_EQ(handler->finishResults, std::vector<std::int32_t>{5});
    EXPECT_TRUE(request->primaryIp.empty());
    EXPECT_FALSE(request->error.empty());
    EXPECT_TRUE(
        log_.hasAt("Info", "NetQueue: Failed to contact DNS servers: velmora-test.invalid"));
    EXPECT_TRUE(log_.hasAt("Error", "NetQueue: No connection to velmora-test.invalid port 80: " +
                                        request->error + " (libcurl error 6)"));
    for (const std::string& message : log_.messages())
        EXPECT_EQ(message.find("/path"), std::string::npos) << message;
}

}  // namespace

int main(int argc, char** argv) {
    // Only this thread exists yet, so every thread of the tests inherits the
    // new namespace.
    isolated = ::unshare(CLONE_NEWNET) == 0;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
