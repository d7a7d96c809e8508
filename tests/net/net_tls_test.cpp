// HTTPS through the net queue against real TLS servers on 127.0.0.1: the
// certificate must verify (it is never accepted otherwise), and pinned public
// keys narrow what is accepted further.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/net_queue.h"
#include "net_test_support.h"
#include "platform/backend.h"
#include "support/fake_platform.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace {

using namespace velmora::testing;
using ostrum::net::NetQueue;
using ostrum::net::NetQueueSettings;

// The suite shares one temporary folder and one set of certificates through static pointers, while
// each test gets its own fake platform, scoped backend and log capture. Tests build servers from
// the shared certificates, then run requests through a queue and judge them by result, body,
// server arrivals and log lines.
class NetQueueTlsTest : public ::testing::Test {
  protected:
    // The folder must exist before the certificates, which are given its path.
    static void SetUpTestSuite() {
        ASSERT_TRUE(ostrum::net::initialize());
        dir_ = new TempDir();
        certs_ = new TestCertificates(dir_->path());
    }
    static void TearDownTestSuite() {
        delete certs_;
        delete dir_;
    }
    // A failed assertion here keeps the test body from running, so no test goes on with
    // certificates that could not be made.
    void SetUp() override { ASSERT_TRUE(certs_->error().empty()) << certs_->error(); }

    static std::unique_ptr<HttpTestServer> serve(const std::string& cert, const std::string& key) {
        auto server = std::make_unique<HttpTestServer>(cert, key);
        server->routes().Get("/secret", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("over TLS", "application/octet-stream");
        });
        // A fatal ASSERT cannot be used in a function that returns a value, so a failed start is
        // recorded and the server is still returned.
        EXPECT_TRUE(server->start());
        return server;
    }

    static inline TempDir* dir_ = nullptr;
    static inline TestCertificates* certs_ = nullptr;
    FakePlatform platform_;
    // Declared after platform_, which it refers to: members are destroyed in reverse order, so the
    // platform outlives it.
    ostrum::platform::ScopedBackend backend_{platform_};
    LogCapture log_;
};

TEST_F(NetQueueTlsTest, OnlyVerifiedServersWithAPinnedKeyAreAccepted) {
    auto trusted = serve(certs_->serverCert, certs_->serverKey);
    auto stranger = serve(certs_->strangerCert, certs_->strangerKey);
    auto wrongName = serve(certs_->wrongNameCert, certs_->wrongNameKey);
    const std::string serverPin = TestCertificates::publicKeyPin(certs_->serverCert);
    const std::string strangerPin = TestCertificates::publicKeyPin(certs_->strangerCert);
    ASSERT_FALSE(serverPin.empty());
    // Were the two pins equal, the case that pins another key would no longer differ from the one
    // that pins the right key.
    ASSERT_NE(serverPin, strangerPin);

    struct Case {
        const char* what;
        HttpTestServer* server;
        bool trustTestAuthority;
        std::vector<std::string> pins;
        bool accepted;
        int curlCode;  // libcurl's result code in the failure line
    };
    // Pins are an extra condition, not a substitute for verification. With {strangerPin,
    // serverPin} one match is enough; with {strangerPin} alone the trusted server passes
    // verification and then fails with 90. The stranger fails with 60 even when its own key is
    // pinned.
    const std::vector<Case> cases = {
        {"trusted", trusted.get(), true, {}, true, 0},
        {"trusted with its key pinned", trusted.get(), true, {serverPin}, true, 0},
        {"its key among other pins", trusted.get(), true, {strangerPin, serverPin}, true, 0},
        {"another key pinned", trusted.get(), true, {strangerPin}, false, 90},
        {"the system store only", trusted.get(), false, {}, false, 60},
        {"an unknown authority", stranger.get(), true, {}, false, 60},
        {"an unknown authority, its own key pinned",
         stranger.get(),
         true,
         {strangerPin},
         false,
         60},
        {"a certificate for another name", wrongName.get(), true, {}, false, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NetQueueSettings settings;
        // Without the bundle the test authority is unknown, so even the trusted server has to
        // fail.
        if (c.trustTestAuthority)
            settings.caBundle = certs_->caFile;
        NetQueue queue("TlsTest/1", settings);
        std::string body;
        // Several cases share a server, so its arrivals are compared with the count before this
        // request, not with zero.
        const std::size_t before = c.server->arrivals().size();
        // The sink is given the address of body, which therefore has to live until the request has
        // run.
        auto request = makeRequest(c.server->url("/secret"),
                                   std::make_shared<ostrum::net::SaveToString>(&body, 0));
        request->pinnedKeys = c.pins;
        runRequest(queue, request);
        if (c.accepted) {
            EXPECT_EQ(request->result, 1) << request->error;
            EXPECT_EQ(body, "over TLS");
            EXPECT_EQ(request->responseCode, 200);
        } else {
            EXPECT_EQ(request->result, 2);
            EXPECT_TRUE(body.empty());
            // The connection ends during the TLS handshake, before any HTTP response, so there is
            // no status to report.
            EXPECT_EQ(request->responseCode, 0);
            EXPECT_EQ(c.server->arrivals().size(), before) << "no request reached the server";
            EXPECT_TRUE(log_.has("NetQueue: Action failed with result \"" + request->error +
                                 "\" (" + std::to_string(c.curlCode) + ") : " + request->url))
                << request->error;
        }
    }
    // Checked once after the loop, because log_ collects the lines of every case.
    EXPECT_FALSE(log_.has("NetQueue: failed to pin certificates... we are slightly less safe."))
        << "this build's TLS library supports pinning";
}

TEST_F(NetQueueTlsTest, AnHttpsRequestIsRedirectedOnlyToHttps) {
    // Each server's routes name the other one, whose port is known only once
    // it listens: the targets are filled in after both have started.
    std::string plainTarget, secureTarget;
    // Declared after the target strings, which its handlers capture by reference, so the server is
    // destroyed before them.
    HttpTestServer plain;
    plain.routes().Get("/plain", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("in the clear", "application/octet-stream");
    });
    plain.routes().Get("/up", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(secureTarget, 302);
    });
    HttpTestServer secure(certs_->serverCert, certs_->serverKey);
    secure.routes().Get("/secret", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("over TLS", "application/octet-stream");
    });
    secure.routes().Get("/to-plain", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(plainTarget, 302);
    });
    secure.routes().Get("/to-secure", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(secureTarget, 302);
    });
    ASSERT_TRUE(plain.start());
    ASSERT_TRUE(secure.start());
    // Both targets are set before the first request, so no handler reads a string that is empty or
    // still being written.
    plainTarget = plain.url("/plain");
    secureTarget = secure.url("/secret");

    struct Case {
        std::string url;
        bool followed;
        std::string body;
    };
    // The pairs cover HTTPS to HTTP, HTTPS to HTTPS and HTTP to HTTPS; only the first is refused.
    const std::vector<Case> cases = {
        {secure.url("/to-plain"), false, ""},
        {secure.url("/to-secure"), true, "over TLS"},
        {plain.url("/up"), true, "over TLS"},  // plain HTTP may move up to HTTPS
    };
    NetQueueSettings settings;
    settings.caBundle = certs_->caFile;
    NetQueue queue("TlsTest/1", settings);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const std::size_t plainBefore = plain.arrivals().size();
        std::string body;
        auto request = makeRequest(c.url, std::make_shared<ostrum::net::SaveToString>(&body, 0));
        request->pinnedKeys = {TestCertificates::publicKeyPin(certs_->serverCert)};
        // Stands for what a downgrade would expose: a followed redirect to plain HTTP could carry
        // it unencrypted.
        request->cookies["session"] = "secret-session";
        runRequest(queue, request);
        EXPECT_EQ(body, c.body);
        if (c.followed) {
            EXPECT_EQ(request->result, 1) << request->error;
        } else {
            EXPECT_EQ(request->result, 2);
            // Unlike a failed handshake, which leaves 0, the secure server did answer here, so its
            // redirect status remains although the request fails.
            EXPECT_EQ(request->responseCode, 302);
            EXPECT_EQ(plain.arrivals().size(), plainBefore)
                << "the request and its cookie went out in the clear";
        }
    }
}

}  // namespace
