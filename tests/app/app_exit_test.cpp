// The end of a run: the reporter's last posts get their time, then its
// worker thread is stopped, so none of ours still runs at libcurl's exit hook.
#include "app/app_exit.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "sentry/scoped_sentry_instance.h"
#include "sentry/sentry_fixtures.h"
#include "support/http_test_server.h"
#include "support/test_certificates.h"

namespace {

using namespace std::chrono_literals;

// Threads of this process that carry `name` (as the kernel keeps it, at most
// 15 bytes).
int threadsNamed(const std::string& name) {
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return -1;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        std::getline(comm, line);
        if (line == name.substr(0, 15))
            ++count;
    }
    closedir(tasks);
    return count;
}

const std::string kQueueThread = "NetQueue::thread";

// The joined worker's entry can outlast the join by a moment: the kernel
// wakes the joiner before it has finished removing the thread.
bool workerGone() {
    return velmora::testing::eventually([] { return threadsNamed(kQueueThread) == 0; });
}

TEST(ShutdownReportingTest, TheLastReportGoesOutThenTheReportersWorkerEnds) {
    ostrum::net::initialize();
    velmora::testing::SentryEndpoint endpoint;
    ASSERT_EQ(endpoint.problem(), "");
    std::unique_ptr<sentry::SentryClient> client = endpoint.makeClient();
    velmora::testing::ScopedSentryInstance scope(client.get());
    client->captureError("[Error: main(9)] the update failed");
    ASSERT_EQ(threadsNamed(kQueueThread), 1) << "the reporter's worker runs";

    shutdownReporting(20s);
    EXPECT_EQ(endpoint.posts().size(), 1u);
    EXPECT_TRUE(workerGone());
    // A report made afterwards is dropped, and nothing starts again.
    client->captureError("[Error: main(10)] too late");
    EXPECT_EQ(threadsNamed(kQueueThread), 0);
    EXPECT_EQ(endpoint.posts().size(), 1u);
}

// An HTTPS store endpoint that never answers, and the process-wide reporter
// posting to it.
class StalledStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ostrum::net::initialize();
        ASSERT_EQ(certificates.error(), "");
        server.routes().Post(".*", [&](const httplib::Request&, httplib::Response& response) {
            server.pause(60s);  // longer than any test may wait
            response.status = 200;
        });
        ASSERT_TRUE(server.start());
        ostrum::net::NetQueueSettings settings;
        settings.caBundle = certificates.caFile;
        client = std::make_unique<sentry::SentryClient>(
            "launcher-bootstrap@1.2", "127.0.0.1:" + std::to_string(server.port()), "42",
            "0123456789abcdef0123456789abcdef", settings);
        scope = std::make_unique<velmora::testing::ScopedSentryInstance>(client.get());
    }

    velmora::testing::TempDir dir;
    velmora::testing::TestCertificates certificates{dir.path()};
    velmora::testing::HttpTestServer server{certificates.serverCert, certificates.serverKey};
    velmora::testing::FakePlatform online;
    ostrum::platform::ScopedBackend backend{online};
    std::unique_ptr<sentry::SentryClient> client;
    std::unique_ptr<velmora::testing::ScopedSentryInstance> scope;
};

TEST_F(StalledStoreTest, AStalledReporterIsCutOffAfterTheFlushLimit) {
    client->captureError("[Error: main(9)] the update failed");
    ASSERT_TRUE(velmora::testing::eventually([&] { return !server.arrivals().empty(); }));

    const auto started = std::chrono::steady_clock::now();
    shutdownReporting(300ms);
    // Bounded: it returns long before the server would answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_TRUE(workerGone());
}

// More posts than the queue runs at once: once the limit is over, the ones
// still waiting are dropped, not sent one after the other at exit (each would
// stall for its own timeout here).
TEST_F(StalledStoreTest, PostsStillWaitingAtTheLimitAreDroppedUnsent) {
    for (int i = 0; i < 12; ++i)
        client->captureError("[Error: main(" + std::to_string(i) + ")] the update failed");
    ASSERT_TRUE(velmora::testing::eventually([&] { return !server.arrivals().empty(); }));
    // The first batch is under way and stalled; the rest wait in the queue.
    std::this_thread::sleep_for(200ms);
    const std::size_t underWay = server.arrivals().size();
    ASSERT_LT(underWay, 12u);

    shutdownReporting(300ms);
    EXPECT_TRUE(workerGone());
    EXPECT_EQ(server.arrivals().size(), underWay) << "no waiting post went out after the limit";
}

}  // namespace
