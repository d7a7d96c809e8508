// What an update tells its caller while it runs: the percentage only goes
// forward, against real servers on 127.0.0.1 that hold back their answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quiver/update.h"
#include "quiver/update_test_support.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"

namespace {

using quiver::testing::fileMember;
using quiver::testing::manifestText;
using quiver::testing::noise;
using quiver::testing::sha1Of;
using quiver::testing::u;
using velmora::testing::HttpTestServer;
using velmora::testing::readFile;

// The backend's folder served by cpp-httplib; a blob named in `held_` is
// answered from memory only after its hold, headers included.
class UpdateProgressTest : public quiver::testing::ServedBackendTest {
  protected:
    void SetUp() override {
        ServedBackendTest::SetUp();
        server_.routes().set_mount_point("/", served_);
        // A blob named in `held_`: nothing, not even the headers, for
        // `hold_`, then its body in ten parts a moment apart.
        server_.routes().Get(R"(/held/.*)", [this](const httplib::Request& req,
                                                    httplib::Response& res) {
            const auto found = held_.find(req.path);
            if (found == held_.end() || !server_.pause(hold_)) {
                res.status = 404;
                return;
            }
            const auto body = std::make_shared<std::string>(found->second);
            res.set_content_provider(
                body->size(), "application/octet-stream",
                [this, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    if (offset > 0 && !server_.pause(std::chrono::milliseconds(30)))
                        return false;
                    const std::size_t part = std::max<std::size_t>(body->size() / 10, 1);
                    return sink.write(body->data() + offset,
                                      std::min(part, body->size() - offset));
                });
        });
        ASSERT_TRUE(server_.start());
        base_ = server_.url("");
    }
    // The queue's idle connections would keep the server's threads waiting.
    void TearDown() override {
        queue_.shutdown();
        ServedBackendTest::TearDown();
    }

    // The percentages one update reported, in order.
    std::vector<double> update(const UpdateEntry& entry) {
        std::vector<double> values;
        std::mutex mutex;
        ::testing::internal::CaptureStdout();
        auto t0 = std::chrono::steady_clock::now();
        ok_ = quiverUpdate(
            queue_, {entry}, u(target_), u(staging_),
            [&](double p) {
                std::lock_guard lock(mutex);
                values.push_back(p);
            },
            {});
        ::testing::internal::GetCapturedStdout();
        std::cerr << "took " << (std::chrono::steady_clock::now() - t0).count() / 1000000 << " ms\n";
        return values;
    }

    HttpTestServer server_;
    std::map<std::string, std::string> held_;
    std::chrono::milliseconds hold_{1500};
    bool ok_ = false;
    std::string target_ = dir_ / "install";
    std::string staging_ = dir_ / "staging";
};

// The values between two unmeasured stretches (-1), in order.
std::vector<std::vector<double>> measuredRuns(const std::vector<double>& values) {
    std::vector<std::vector<double>> runs(1);
    for (double value : values) {
        if (value < 0) {
            if (!runs.back().empty())
                runs.emplace_back();
            continue;
        }
        runs.back().push_back(value);
    }
    if (runs.back().empty())
        runs.pop_back();
    return runs;
}

// libcurl reports a total of 0 until the headers of an answer arrive; the
// manifest's size must count until then, or the downloads that are done
// already make the bar jump to the end and fall back once the headers come.
TEST_F(UpdateProgressTest, ABlobWhoseHeadersAreHeldBackDoesNotMakeTheBarGoBack) {
    const std::string big = noise(200000, 11);
    const std::string small = noise(20000, 12);
    held_["/held/big"] = big;
    backend_.write("small", small);
    const UpdateEntry entry = backend_.serveManifest(
        baseUrl(), "m.json",
        manifestText(
            {fileMember("big", {{"raw", sha1Of(big), big.size(), baseUrl() + "/held/big"}}),
             fileMember("small", {{"raw", sha1Of(small), small.size(), baseUrl() + "/small"}})}));

    const std::vector<double> values = update(entry);

    ASSERT_TRUE(ok_);
    EXPECT_EQ(readFile(target_ + "/big"), big);
    // The manifest, then the downloads and the operations, then the cleanup.
    for (const auto& a : server_.arrivals()) std::cerr << a.path << " " << a.remotePort << "\n";
    for (double v : values) std::cerr << v << " ";
    std::cerr << "\n";
    const std::vector<std::vector<double>> runs = measuredRuns(values);
    ASSERT_EQ(runs.size(), 2u);
    for (const std::vector<double>& run : runs)
        EXPECT_TRUE(std::is_sorted(run.begin(), run.end())) << ::testing::PrintToString(run);
}

}  // namespace
