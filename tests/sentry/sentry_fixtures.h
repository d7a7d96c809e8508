// Fixtures of the error reporter's tests: a local Sentry store endpoint over
// real TLS.
#pragma once

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/net_queue.h"
#include "platform/backend.h"
#include "sentry/scoped_sentry_instance.h"
#include "sentry/sentry_client.h"
#include "support/fake_platform.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace velmora::testing {

// A Sentry store endpoint on 127.0.0.1 over HTTPS with a certificate of a
// test authority. It records every POST it receives, whatever its path, and
// answers each with the next queued Answer (200 with an event id when none is
// queued). Records are taken before the answer is sent, so a post whose
// request has completed is always recorded. While it lives the machine counts
// as online, whatever its interfaces (the queue holds requests back
// otherwise).
class SentryEndpoint {
  public:
    static constexpr char kProject[] = "42";
    static constexpr char kKey[] = "0123456789abcdef0123456789abcdef";

    struct Answer {
        int status = 200;
        std::map<std::string, std::string> headers;
        std::string body = R"({"id": "fc6d8c0c43fc4630ad850ee518f1b9d0"})";
    };

    struct Post {
        std::string path;
        httplib::Headers headers;
        std::string body;

        std::string header(const std::string& name) const {
            auto found = headers.find(name);
            return found == headers.end() ? std::string() : found->second;
        }
        // The body read as JSON (null when it is not JSON).
        Json::Value json() const {
            Json::Value value;
            std::istringstream in(body);
            Json::CharReaderBuilder builder;
            std::string errors;
            if (!Json::parseFromStream(builder, in, &value, &errors))
                return Json::Value();
            return value;
        }
    };

    SentryEndpoint() : certificates_(dir_.path()) {
        if (!certificates_.error().empty())
            return;
        server_ =
            std::make_unique<HttpTestServer>(certificates_.serverCert, certificates_.serverKey);
        server_->routes().Post(
            ".*", [this](const httplib::Request& request, httplib::Response& response) {
                Answer answer;
                {
                    std::lock_guard lock(mutex_);
                    posts_.push_back({request.path, request.headers, request.body});
                    if (!answers_.empty()) {
                        answer = answers_.front();
                        answers_.pop_front();
                    }
                }
                response.status = answer.status;
                for (const auto& [name, value] : answer.headers)
                    response.set_header(name, value);
                response.set_content(answer.body, "application/json");
            });
        started_ = server_->start();
    }

    // Empty when the endpoint is up; the reason otherwise.
    std::string problem() const {
        if (!certificates_.error().empty())
            return certificates_.error();
        return started_ ? std::string() : "the HTTPS test server did not start";
    }

    // "127.0.0.1:<port>": the host part of the store URL.
    std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

    // Queue settings that trust the test authority (and nothing else).
    ostrum::net::NetQueueSettings trustingSettings() const {
        ostrum::net::NetQueueSettings settings;
        settings.caBundle = certificates_.caFile;
        return settings;
    }

    // A client of this endpoint with release "launcher-bootstrap@1.2".
    std::unique_ptr<sentry::SentryClient> makeClient() const {
        return std::make_unique<sentry::SentryClient>("launcher-bootstrap@1.2", host(), kProject,
                                                      kKey, trustingSettings());
    }

    void answerNext(Answer answer) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
    }

    std::vector<Post> posts() const {
        std::lock_guard lock(mutex_);
        return posts_;
    }

  private:
    FakePlatform online_;
    ostrum::platform::ScopedBackend scopedBackend_{online_};
    TempDir dir_;
    TestCertificates certificates_;
    std::unique_ptr<HttpTestServer> server_;
    bool started_ = false;
    mutable std::mutex mutex_;
    std::vector<Post> posts_;
    std::deque<Answer> answers_;
};

// Waits until `condition` holds, for at most 20 seconds; false if it never
// did. For conditions that another thread makes true.
inline bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A test with a client posting to a local SentryEndpoint, installed as the
// process-wide instance, and the log lines it writes captured.
class SentryEndpointTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ostrum::net::initialize());
        ASSERT_EQ(endpoint.problem(), "");
        client = endpoint.makeClient();
        scoped = std::make_unique<ScopedSentryInstance>(client.get());
    }

    // Waits until the client's queued posts are done, then returns every
    // post the endpoint received.
    std::vector<SentryEndpoint::Post> postsAfterFlush() {
        EXPECT_TRUE(client->flush(std::chrono::seconds(30)));
        return endpoint.posts();
    }

    LogCapture log;
    SentryEndpoint endpoint;
    std::unique_ptr<sentry::SentryClient> client;
    std::unique_ptr<ScopedSentryInstance> scoped;
};

}  // namespace velmora::testing
