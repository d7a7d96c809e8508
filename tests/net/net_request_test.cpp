// The request record, the ready-made handlers, the user agent, the proxy
// record and the cached network answer: everything of the network layer that
// needs no transfer.

// GCC 12 reports libstdc++'s own regex code as maybe uninitialised in the
// sanitizer build; std::regex is only the reference the host is checked
// against here. (clang has no such warning.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "net/net_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "net/proxy_information.h"
#include "net/user_agent.h"
#include "platform/backend.h"
#include "support/fake_platform.h"

namespace {

using ostrum::net::NetRequest;

// The expression the host is defined by, for comparison on short URLs.
std::string hostByExpression(const std::string& url) {
    static const std::regex pattern("https?://([^/:]+@)?([^/:]+).*", std::regex::ECMAScript);
    std::smatch match;
    return std::regex_match(url, match, pattern) ? match[2].str() : std::string();
}

TEST(NetRequestTest, HostIsTheBareHostName) {
    struct Case {
        const char* url;
        const char* host;
    };
    const Case cases[] = {
        {"https://cdn.example.test/files/a.bin?x=1", "cdn.example.test"},
        {"http://user@cdn.example.test:8080/a", "cdn.example.test"},
        {"https://127.0.0.1:4443/", "127.0.0.1"},
        {"http://host", "host"},
        {"http://host?query", "host?query"},   // no '/' or ':' ends the host part
        {"http://a@b@c/", "c"},                // the first group takes the longest user part
        {"http://a@b@/", "b@"},                // ... but leaves a character for the host
        {"http://@host/", "@host"},            // user information needs a character
        {"http://user:secret@host/", "user"},  // user information never holds a ':'
        {"ftp://host/file", ""},
        {"HTTP://host/", ""},  // the scheme is matched case-sensitively
        {"http:///path", ""},
        {"http://:80/", ""},
        {"mailto:someone@host", ""},
        {"", ""},
        {"http://host/line\nbreak", ""},  // '.' matches no line terminator
        {"http://host/line\rbreak", ""},
        {"http://ho\nst/path", "ho\nst"},  // ... but the host's class does
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(NetRequest(c.url).host, c.host);
        EXPECT_EQ(NetRequest(c.url).host, hostByExpression(c.url));
        EXPECT_EQ(NetRequest(c.url).url, c.url);
    }
}

TEST(NetRequestTest, HostOfAVeryLongUrl) {
    // std::regex would overflow the stack on this one.
    const std::string url = "https://mirror.example.test/" + std::string(2'000'000, 'a');
    EXPECT_EQ(NetRequest(url).getHost(), "mirror.example.test");
}

TEST(NetRequestTest, FieldsStartAtTheirDefaults) {
    NetRequest request("https://example.test/x");
    EXPECT_TRUE(request.primaryIp.empty());
    EXPECT_TRUE(request.userAgent.empty());
    EXPECT_TRUE(request.body.empty());
    EXPECT_TRUE(request.headers.empty());
    EXPECT_EQ(request.method, ostrum::net::HttpMethod::Get);
    EXPECT_EQ(request.abort.load(), 0);
    EXPECT_TRUE(request.cookies.empty());
    EXPECT_TRUE(request.pinnedKeys.empty());
    EXPECT_EQ(request.getHandler(), nullptr);
    EXPECT_EQ(request.timeoutMs, 0);
    EXPECT_EQ(request.resumeFrom, 0);
    EXPECT_FALSE(request.describeByHost);
    EXPECT_EQ(request.result, 0);
    EXPECT_EQ(request.responseCode, -100);
    EXPECT_TRUE(request.error.empty());
    EXPECT_TRUE(request.responseHeaders.empty());
    EXPECT_EQ(static_cast<int>(ostrum::net::HttpMethod::Delete), 3);
}

TEST(NetRequestTest, DescriptionByHostLeavesPathAndQueryOut) {
    NetRequest request("https://user@store.example.test:443/api/42/store/?sentry_key=secret");
    EXPECT_EQ(request.getDescription(), request.url);
    request.describeByHost = true;
    EXPECT_EQ(request.getDescription(), "store.example.test");
}

TEST(NetRequestTest, ContentTypeAndRequestString) {
    NetRequest request("http://host/");
    request.setContentType("text/plain");
    request.setContentType("application/json");
    request.headers["X-Empty"] = "";
    request.headers[""] = "no name";
    request.headers["Accept"] = "*/*";
    request.body = "{\"a\":1}";
    EXPECT_EQ(request.headers.at("Content-Type"), "application/json");
    EXPECT_EQ(request.debugGetRequestString(),
              "Accept:*/*\nContent-Type:application/json\n\n{\"a\":1}");
    EXPECT_EQ(NetRequest("http://host/").debugGetRequestString(), "\n");
}

TEST(NetHandlerTest, DefaultsAcceptOnlySuccessAndKeepNothing) {
    ostrum::net::NetHandler handler;
    NetRequest request("http://host/");
    for (int result = 0; result <= 6; ++result) {
        request.result = result;
        EXPECT_EQ(handler.finish(&request), result == 1 ? 0 : 1) << result;
    }
    EXPECT_FALSE(handler.write(&request, "abc", 3));
    handler.progress(&request, 1, 2);  // does nothing, and does not fail
}

TEST(NetHandlerTest, SaveToStringCollectsAndRetriesUpToItsLimit) {
    std::string body = "left over";
    ostrum::net::SaveToString handler(&body, 2);
    NetRequest request("http://host/");
    body.clear();
    EXPECT_FALSE(handler.write(&request, "ab", 2));
    EXPECT_FALSE(handler.write(&request, "c", 1));
    EXPECT_EQ(body, "abc");

    request.result = 2;
    EXPECT_EQ(handler.finish(&request), 2);
    EXPECT_EQ(handler.attempts, 1);
    EXPECT_TRUE(body.empty()) << "reset clears what the failed attempt wrote";
    handler.write(&request, "x", 1);
    request.result = 3;
    EXPECT_EQ(handler.finish(&request), 2);
    EXPECT_EQ(handler.attempts, 2);
    EXPECT_TRUE(body.empty());
    handler.write(&request, "y", 1);
    request.result = 2;
    EXPECT_EQ(handler.finish(&request), 1) << "the third failure is final";
    EXPECT_EQ(handler.attempts, 2);
    EXPECT_EQ(body, "y") << "the last attempt's bytes stay";

    ostrum::net::SaveToString fresh(&body, 5);
    request.result = 1;
    EXPECT_EQ(fresh.finish(&request), 0) << "a success is never retried";
    EXPECT_EQ(fresh.attempts, 0);
}

TEST(UserAgentTest, ProductVersionAndPlatform) {
    velmora::testing::FakePlatform fake;
    fake.friendlyName = "OSX Version 10.15.7 (Build 19H2)";
    fake.version = "10.15.7";
    fake.architecture = "x86_64";
    ostrum::platform::ScopedBackend scoped(fake);
    EXPECT_EQ(utils::getUserAgent(), std::string("VelmoraLauncherBootstrap/") + VELMORA_VERSION +
                                         "(OSX Version 10.15.7 (Build 19H2); 10.15.7; x86_64)");
}

TEST(ProxyInformationTest, NothingIsSetOnThisPlatform) {
    const ostrum::net::ProxyConfig& proxy = ostrum::net::ProxyInformation::instance;
    EXPECT_TRUE(proxy.autoConfigUrl.empty());
    EXPECT_TRUE(proxy.manualProxy.empty());
    EXPECT_TRUE(proxy.bypassList.empty());
    EXPECT_TRUE(proxy.proxyHost.empty());
    EXPECT_TRUE(proxy.proxyPort.empty());
    EXPECT_FALSE(proxy.autoDiscovery);
    ostrum::net::ProxyConfig filled;
    filled.manualProxy = "kept";
    ostrum::net::ProxyInformation::_fetchManualProxy(filled);
    EXPECT_EQ(filled.manualProxy, "kept");
}

}  // namespace
