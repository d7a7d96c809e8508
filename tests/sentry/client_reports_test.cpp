/*
 * Checks the way from a logging statement through SentryClient, first into its template event and
 * then on to an HTTP endpoint. The first fixture registers a client with an empty host, project
 * and key, which collects breadcrumbs but does not post, and crumbsOf() reads them back from a
 * copy of the event. The SentryMessages tests use the endpoint fixture instead: they flush the
 * client and examine the JSON that arrived. Between them, one test destroys a client while it is
 * registered, to show that it takes itself out.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "filesystem/path.h"
#include "net/net_queue.h"
#include "net/net_request.h"
#include "platform/backend.h"
#include "report/sentry_log.h"
#include "sentry/sentry_fixtures.h"
#include "support/fake_platform.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"

namespace {

using ostrum::filesystem::path;
using sentry::SentryClient;
using sentry::details::SentryBreadCrumb;
using velmora::testing::LogCapture;
using velmora::testing::ScopedSentryInstance;

// Reads the breadcrumbs from a copy of the client's template event, so later statements do not
// change the result.
std::vector<SentryBreadCrumb> crumbsOf(SentryClient& client) {
    sentry::details::SentryMessage event = client.copyTemplateEvent();
    // The list sits under the key "values". A client without breadcrumbs may have no such entry,
    // so a failed lookup counts as an empty list instead of throwing.
    auto found = event.breadcrumbs.find("values");
    return found == event.breadcrumbs.end() ? std::vector<SentryBreadCrumb>() : found->second;
}

// The client as the report sink of the statements (their own behaviour is
// tested against a recording sink in tests/report). Breadcrumbs need no
// server: they only collect in the template event of a client that never
// sends.
class SentryBreadCrumbs : public testing::Test {
  protected:
    // Only the statements of the test itself, not the client's set-up.
    void SetUp() override { log.clear(); }

    // Declared before the client, so the capture is already running while the client is built;
    // SetUp() then discards those lines, which lets the tests count exactly.
    LogCapture log;
    SentryClient client{"launcher-bootstrap@1.2", "", "", ""};
    // Destroyed before `client`, so the instance pointer and the sink are restored while the
    // client still exists.
    ScopedSentryInstance scoped{&client};
};

TEST_F(SentryBreadCrumbs, JoinedStatementBecomesTheClientsRecord) {
    SENTRY_BREADCRUMB(Info, Startup) << "Running launcher bootstrap (version " << 1.2 << ")";

    ASSERT_EQ(log.lines().size(), 1u);
    const std::string line = log.lines()[0];
    EXPECT_THAT(line, testing::StartsWith("[Info: "));
    EXPECT_THAT(line, testing::HasSubstr(": client_reports_test.cpp("));
    EXPECT_THAT(line, testing::EndsWith(")] Running launcher bootstrap (version 1.2)"));

    const auto crumbs = crumbsOf(client);
    ASSERT_EQ(crumbs.size(), 1u);
    // The client stores the log line as it stands; the prefix is not taken apart for breadcrumbs,
    // as it is for posted messages.
    EXPECT_EQ(crumbs[0].message, line);
    EXPECT_EQ(crumbs[0].level, "info");
    EXPECT_EQ(crumbs[0].category, "startup");
    EXPECT_EQ(crumbs[0].type, "default");
    EXPECT_GT(crumbs[0].timestamp, 0);
}

TEST_F(SentryBreadCrumbs, PathsAreShortened) {
    // The shortening asks the registered sink to filter the path, so the entry has to be in the
    // client before the first statement.
    client.blacklist("/home/alice");
    struct Case {
        path value;
        std::string written;
    };
    const std::vector<Case> cases = {
        {path::fromUnixyPath("/home/alice/Library/launcher.bundle"), ".../Library/launcher.bundle"},
        {path::fromUnixyPath("/opt/velmora/launcher.bundle"), "//.../launcher.bundle"},
        {path::fromUnixyPath("relative/dir/file.txt"), "/.../file.txt"},
        {path::fromUnixyPath("/"), "/"},
        {path(), ""},
    };
    for (const Case& c : cases) {
        // Leaves messages()[0] as the text of the current case, while the client goes on
        // collecting one breadcrumb per case.
        log.clear();
        SENTRY_BREADCRUMB(Info, File) << "at " << c.value;
        ASSERT_EQ(log.messages().size(), 1u);
        EXPECT_EQ(log.messages()[0], "at " + c.written) << c.value.toUnixyPath();
    }
    const auto crumbs = crumbsOf(client);
    ASSERT_EQ(crumbs.size(), cases.size());
    // The log was compared for each case above; this shows for the first that the shortened form,
    // not the full path, is what the client holds.
    EXPECT_THAT(crumbs[0].message, testing::EndsWith("] at .../Library/launcher.bundle"));
}

TEST_F(SentryBreadCrumbs, SafeHelpersUseTheInstance) {
    EXPECT_EQ(sentry::safeBlacklist("/home/bob"), "/home/bob");
    EXPECT_EQ(sentry::safeFilter("in /home/bob/x"), "in .../x");
    sentry::safeAddTag("channel", "release");
    // A tag with an empty key is refused, which is why the event below has one tag and not two.
    sentry::safeAddTag("", "ignored");
    const auto event = client.copyTemplateEvent();
    ASSERT_EQ(event.tags.size(), 1u);
    // A tag is a list of two strings, the key and then the value.
    EXPECT_THAT(event.tags[0], testing::ElementsAre("channel", "release"));
}

// Eight threads with 100 statements each give 800 log lines, while the client keeps no more than
// 300 breadcrumbs. Adding from several threads at once must neither lose a log line nor let the
// list grow past that limit.
TEST_F(SentryBreadCrumbs, ManyThreadsKeepTheNewestThreeHundred) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // `t` is captured by value, since the loop changes it while the threads run.
        threads.emplace_back([t] {
            for (int i = 0; i < 100; ++i)
                SENTRY_BREADCRUMB(Info, Thread) << "thread " << t << " step " << i;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // Which 300 are left depends on how the threads interleave, so the count is checked and not
    // the texts.
    EXPECT_EQ(crumbsOf(client).size(), 300u);
    EXPECT_EQ(log.lines().size(), 800u);
}

// Runs one real request through a NetQueue against a local server and expects the queue's own
// steps as breadcrumbs of the category "network".
TEST_F(SentryBreadCrumbs, NetQueueStepsAreNetworkBreadCrumbs) {
    ASSERT_TRUE(ostrum::net::initialize());
    velmora::testing::FakePlatform online;
    ostrum::platform::ScopedBackend scopedBackend(online);
    velmora::testing::HttpTestServer server;
    server.routes().Get("/hello", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("hi", "text/plain");
    });
    ASSERT_TRUE(server.start());
    {
        // The block destroys the queue before the breadcrumbs are read.
        ostrum::net::NetQueue queue;
        auto request = std::make_shared<ostrum::net::NetRequest>(server.url("/hello"));
        std::future<void> done = request->completion.get_future();
        queue.queue_action(request);
        // A bounded wait turns a request that does not complete into a failure instead of a
        // hanging test.
        ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(request->result, 1);
    }
    const std::string url = server.url("/hello");
    std::map<std::string, std::string> crumbByMessage;
    for (const SentryBreadCrumb& crumb : crumbsOf(client)) {
        EXPECT_EQ(crumb.category, "network");
        EXPECT_EQ(crumb.level, "info");
        EXPECT_EQ(crumb.type, "default");
        // Cuts off the prefix, which holds the time and the source line and so cannot be
        // predicted. The text after "] " becomes the key, with the full message as its value:
        // "[Info: ...] NetQueue: worker thread started." is found under "NetQueue: worker thread
        // started.".
        const std::size_t end = crumb.message.find("] ");
        crumbByMessage[crumb.message.substr(end + 2)] = crumb.message;
    }
    const std::vector<std::string> steps = {"NetQueue: worker thread started.",
                                            "NetQueue: Starting net action " + url,
                                            "NetQueue: Action finished: " + url};
    for (const std::string& step : steps) {
        // An ASSERT, because operator[] below would insert an empty message for a missing step.
        ASSERT_EQ(crumbByMessage.count(step), 1u) << step;
        // The breadcrumb is the log line itself.
        const auto lines = log.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), crumbByMessage[step]), lines.end()) << step;
    }
}

TEST(SentryClientSink, ADestroyedClientIsNoLongerTheSink) {
    LogCapture log;
    auto client = std::make_unique<SentryClient>("launcher-bootstrap@1", "", "", "");
    client->blacklist("/home/dave");
    // Registered directly and not through a scoped helper: the client has to be destroyed while it
    // is still the sink.
    sentry::ReportSink* const previous = sentry::setReportSink(client.get());
    EXPECT_EQ(previous, nullptr);
    EXPECT_EQ(sentry::safeFilter("/home/dave/x"), ".../x");
    client.reset();
    // Nothing reaches the destroyed client: the statements only log.
    EXPECT_EQ(sentry::safeFilter("/home/dave/x"), "/home/dave/x");
    SENTRY_BREADCRUMB(Info, Startup) << "after the client";
    EXPECT_TRUE(log.hasAt("Info", "after the client"));
    // The previous sink is null although nobody cleared it here: destroying the client removed its
    // registration.
    EXPECT_EQ(sentry::setReportSink(nullptr), nullptr);
}

// Sentry messages reach a real endpoint.
class SentryMessages : public velmora::testing::SentryEndpointTest {};

TEST_F(SentryMessages, JoinedStatementPostsTheLogLineWithItsBreadCrumbs) {
    SENTRY_BREADCRUMB(Info, Startup) << "Running launcher bootstrap (version 1.2)";
    SENTRY_MESSAGE(Error) << "Error parsing manifest: ProductManifest.json: Expected object";
    const auto posts = postsAfterFlush();

    // Finds the exact line by its text, since the log may hold other lines, and keeps it for the
    // comparison with the posted breadcrumb.
    std::string crumbLine;
    for (const std::string& line : log.lines()) {
        if (line.find("Running launcher bootstrap") != std::string::npos)
            crumbLine = line;
    }
    ASSERT_EQ(posts.size(), 1u);
    const Json::Value event = posts[0].json();
    // The culprit is this file's name and the statement's line.
    const std::string culprit = event["culprit"].asString();
    EXPECT_THAT(culprit, testing::MatchesRegex("client_reports_test\\.cpp\\([0-9]+\\)"));
    // In the posted message the culprit takes the place of the bracketed prefix, so severity and
    // time do not appear in it. The log keeps the plain text behind its own prefix.
    EXPECT_EQ(event["message"].asString(),
              culprit + " Error parsing manifest: ProductManifest.json: Expected object");
    EXPECT_TRUE(
        log.hasAt("Error", "Error parsing manifest: ProductManifest.json: Expected object"));

    const Json::Value& values = event["breadcrumbs"]["values"];
    // At least one and not exactly one: other steps may leave breadcrumbs too, but the statement's
    // was the first.
    ASSERT_GE(values.size(), 1u);
    EXPECT_EQ(values[0]["message"].asString(), crumbLine);
    EXPECT_EQ(values[0]["category"].asString(), "startup");
    EXPECT_EQ(values[0]["level"].asString(), "info");
}

TEST_F(SentryMessages, WithoutLogStreamPostsItsOwnPrefix) {
    sentry::logMessage(sentry::Severity::Error, "a/b/Manifests", 40) << "Some downloads failed";
    const auto posts = postsAfterFlush();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].json()["culprit"].asString(), "Manifests(40)");
    // The wrapper's own prefix "[Error: Manifests(40)] " is taken apart like that of a log line,
    // which leaves "Manifests(40)" in front of the text.
    EXPECT_EQ(posts[0].json()["message"].asString(), "Manifests(40) Some downloads failed");
    EXPECT_FALSE(log.has("Some downloads failed"));
}

TEST_F(SentryMessages, HiddenMessagesAreNotPostedInClear) {
    sentry::logMessage(sentry::Severity::Error, __FILE__, __LINE__)
        << std::move(logging::log(logging::Severity::Error, __FILE__, __LINE__).hide())
        << "password hunter2";
    const auto posts = postsAfterFlush();
    ASSERT_EQ(posts.size(), 1u);
    // Searches the raw body, so the password would also be found in a breadcrumb or a tag.
    EXPECT_EQ(posts[0].body.find("hunter2"), std::string::npos) << posts[0].body;
    EXPECT_THAT(posts[0].json()["message"].asString(), testing::EndsWith(" [DATA SAVE FAILED]"));
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

TEST_F(SentryMessages, DebugMessagesAreNotPosted) {
    SENTRY_MESSAGE(Debug) << "quiet";
    // The log line is written at Error, but the message's own severity is Debug, and that decides
    // about posting.
    SENTRY_MESSAGE_LOGGED_AS(Debug, Error) << "logged, not posted";
    EXPECT_TRUE(log.hasAt("Error", "logged, not posted"));
    EXPECT_TRUE(postsAfterFlush().empty());
}

}  // namespace
