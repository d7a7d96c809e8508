/*
 * Tests the client from its small parts up to the bytes it posts. The first half needs no server:
 * it calls the configuration, string helpers, back-off, records and answer handler directly, and
 * checks the process-wide instance in a child process. The second half lets a client post to a
 * test endpoint. There a test may first queue an answer with answerNext(), then captures errors,
 * flushes so that the posts are finished, and compares the received requests or the log lines
 * about the answers.
 */
#include "sentry/sentry_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/writer.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "net/net_queue.h"
#include "reflection/json.h"
#include "report/sentry_log.h"
#include "sentry/sentry_fixtures.h"
#include "support/log_capture.h"

namespace {

using sentry::SentryClient;
using sentry::details::Backoff;
using sentry::details::Configuration;
using sentry::details::SentryBreadCrumb;
using sentry::details::SentryMessage;
using velmora::testing::eventually;
using velmora::testing::LogCapture;
using velmora::testing::SentryEndpoint;

// Accepts 32 lower-case hex digits with a '4' at index 12, the version digit of a random UUID
// written without dashes. The length is tested first, so a short string is not indexed past its
// end.
bool isEventId(const std::string& id) {
    if (id.size() != 32 || id[12] != '4')
        return false;
    for (char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Pieces without a server.

TEST(SentryConfiguration, IsValidOnlyWithHostProjectAndKey) {
    const Configuration full("sentry.example.com", "17", "abc123");
    EXPECT_TRUE(full.valid);
    EXPECT_EQ(full.scheme, "https");
    EXPECT_EQ(full.baseUrl, "https://sentry.example.com");
    // The project, here 17, becomes part of the store path.
    EXPECT_EQ(full.storeUrl, "https://sentry.example.com/api/17/store/");

    // Leaves out one part at a time, so each of the three is shown to be required.
    EXPECT_FALSE(Configuration("", "17", "abc123").valid);
    EXPECT_FALSE(Configuration("sentry.example.com", "", "abc123").valid);
    EXPECT_FALSE(Configuration("sentry.example.com", "17", "").valid);
}

TEST(SentryHelpers, AuthHeaderNamesVersionKeyAndClient) {
    EXPECT_EQ(sentry::details::createAuthHeader("k3y", "sentry-light-native/0.1"),
              "Sentry sentry_version=7, sentry_key=k3y, sentry_client=sentry-light-native/0.1");
}

TEST(SentryHelpers, EventIdsAreRandomVersionFourHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 500; ++i) {
        const std::string id = sentry::generateId();
        EXPECT_TRUE(isEventId(id)) << id;
        seen.insert(id);
    }
    // A set drops duplicates, so 500 entries mean that no two ids were equal.
    EXPECT_EQ(seen.size(), 500u);
}

TEST(SentryHelpers, ReplaceAllGoesOnAfterEachReplacement) {
    struct Case {
        std::string text, from, to, expected;
    };
    // In the second case each of the three letters is doubled once, giving six; scanning the
    // inserted text again would find a new "a" each time and not end. The last case doubles every
    // backslash, as JSON writes them.
    const std::vector<Case> cases = {
        {"aXbXc", "X", "YY", "aYYbYYc"},
        {"aaa", "a", "aa", "aaaaaa"},  // a replacement holding `from` is not scanned again
        {"abc", "", "z", "abc"},       // empty `from`: unchanged
        {"abc", "abcd", "z", "abc"},
        {R"(C:\Users\x)", R"(\)", R"(\\)", R"(C:\\Users\\x)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sentry::replaceAll(c.text, c.from, c.to), c.expected) << c.text;
}

TEST(SentryHelpers, BlacklistEntriesApplyInOrder) {
    // The longer entry must come first here. With "/home/al" applied first, "/home/alice/x" would
    // turn into "...ice/x" and leave part of the name readable.
    EXPECT_EQ(sentry::filterBlacklistedString("/home/alice/x /home/al", {"/home/alice", "/home/al"},
                                              "..."),
              ".../x ...");
    EXPECT_EQ(sentry::filterBlacklistedString("untouched", {}, "..."), "untouched");
}

TEST(SentryBackoff, ActiveUntilItsTimeHasPassed) {
    Backoff backoff;
    EXPECT_FALSE(backoff.shouldBackoff());
    EXPECT_EQ(backoff.getRemainingBackoffInMillis(), 0);

    // The argument is in seconds and the remaining time in milliseconds, so 60 gives at most
    // 60000. No exact value can be expected, as the clock goes on between the calls.
    backoff.setBackOff(60);
    EXPECT_TRUE(backoff.shouldBackoff());
    EXPECT_GT(backoff.getRemainingBackoffInMillis(), 0);
    EXPECT_LE(backoff.getRemainingBackoffInMillis(), 60000);

    backoff.reset();
    EXPECT_FALSE(backoff.shouldBackoff());

    // A time in the past counts as no back-off, and the remaining time is reported as 0 instead of
    // a negative number.
    backoff.setBackOff(-5);  // already over
    EXPECT_FALSE(backoff.shouldBackoff());
    EXPECT_EQ(backoff.getRemainingBackoffInMillis(), 0);
}

TEST(SentryRecords, BreadCrumbIsStampedWithItsCreationTime) {
    // The two readings enclose the constructor call, which takes the time itself; the message is
    // left for the caller to fill in.
    const long long before = sentry::secondsSinceEpoch();
    const SentryBreadCrumb crumb("warning", "file", "default");
    const long long after = sentry::secondsSinceEpoch();
    EXPECT_EQ(crumb.level, "warning");
    EXPECT_EQ(crumb.category, "file");
    EXPECT_EQ(crumb.type, "default");
    EXPECT_EQ(crumb.message, "");
    EXPECT_GE(crumb.timestamp, before);
    EXPECT_LE(crumb.timestamp, after);
}

TEST(SentryRecords, EventKeepsTagsAndBreadCrumbsAcrossEvents) {
    // Registers the types with the reflection library, which serialize() below relies on to write
    // the record's fields.
    sentry::registerTypes();
    SentryMessage message;
    EXPECT_FALSE(message.addTag("", "value"));
    EXPECT_FALSE(message.addTag("key", ""));
    EXPECT_TRUE(message.addTag("os", "Linux"));
    EXPECT_TRUE(message.addTag("os", "Linux"));  // equal keys are not merged

    // A fresh event: empty maps and the unset message are left out, tags are not.
    Json::Value fresh = reflection::json::serialize(SentryMessage());
    EXPECT_THAT(fresh.getMemberNames(),
                testing::UnorderedElementsAre("release", "platform", "event_id", "culprit",
                                              "timestamp", "tags"));
    // Without tags the field is still an empty array, unlike the breadcrumbs, which disappear from
    // the JSON.
    EXPECT_TRUE(fresh["tags"].isArray());
    EXPECT_EQ(fresh["tags"].size(), 0u);

    message.addBreadCrumb(SentryBreadCrumb("info", "startup", "default"));
    message.culprit = "x(1)";
    message.message = "x(1) boom";
    // Gives the event a new id and time and clears culprit and message. The two tags and the
    // breadcrumb stay, so the same record can serve as the template of the next event.
    message.resetAsNewEvent();
    EXPECT_TRUE(isEventId(message.event_id));
    EXPECT_EQ(message.culprit, "");
    EXPECT_FALSE(message.message.has_value());
    EXPECT_GT(message.timestamp, 0);
    EXPECT_EQ(message.tags.size(), 2u);
    EXPECT_EQ(message.breadcrumbs.at("values").size(), 1u);
}

// Feeds one JSON answer, {"id": "a"}, in two pieces and starts the back-off between them. write()
// returns false both times, so the request's abort flag is what shows the difference.
TEST(SentryHandlerTest, AbortsAnswersArrivingDuringTheBackOff) {
    Backoff backoff;
    sentry::SentryHandler handler(&backoff);
    ostrum::net::NetRequest request("https://sentry.example.com/api/1/store/");
    EXPECT_FALSE(handler.write(&request, "{\"id\"", 5));
    EXPECT_EQ(request.abort.load(), 0);

    backoff.setBackOff(60);
    EXPECT_FALSE(handler.write(&request, ": \"a\"}", 6));
    EXPECT_EQ(request.abort.load(), 1);
}

TEST(SentryBlacklist, RefusesShortTextsAndAddsTheJsonForm) {
    SentryClient client("r", "", "", "");  // never sends
    EXPECT_EQ(client.blacklist("abc"), "abc");
    // Three characters are below the minimum, so nothing was stored and the text passes unchanged.
    // "abcd" with its four is accepted next, and "abc" alone still stays as it is.
    EXPECT_EQ(client.filter("abc abcd"), "abc abcd");

    EXPECT_EQ(client.blacklist("abcd"), "abcd");
    EXPECT_EQ(client.filter("abc abcd"), "abc ...");

    const std::string windows = R"(C:\Users\alice)";
    // Adding one path with backslashes stores two entries, the plain text and the one with doubled
    // backslashes. The two filter calls below need one each.
    EXPECT_EQ(client.blacklist(windows), windows);
    EXPECT_EQ(client.filter(R"(at C:\Users\alice\AppData)"), R"(at ...\AppData)");
    // The form the path takes inside a JSON string.
    EXPECT_EQ(client.filter(R"({"path": "C:\\Users\\alice\\AppData"})"),
              R"({"path": "...\\AppData"})");
}

TEST(SentryInstance, IsCreatedOnceAndKept) {
    // In a child process: the instance lives until the process ends.
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        SentryClient& first = SentryClient::createInstance("launcher-bootstrap@1", "", "", "");
        SentryClient& second = SentryClient::createInstance("launcher-bootstrap@2", "", "", "");
        std::lock_guard lock(SentryClient::instanceMutex);
        // The second call must return the first object and ignore its own arguments, so the
        // release still ends in "@1".
        bool kept = &first == &second && SentryClient::instance == &first &&
                    first.copyTemplateEvent().release == "launcher-bootstrap@1";
        // The instance is the statements' sink.
        first.blacklist("/home/erin");
        kept = kept && sentry::safeFilter("/home/erin/x") == ".../x";
        // Ends the child without static destructors or the test framework's own exit. The status
        // carries the result, because an EXPECT failing in the child would be unknown to the
        // parent.
        _exit(kept ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal fails as well, since WIFEXITED is then false.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::lock_guard lock(SentryClient::instanceMutex);
    // The child created the instance in its own memory; the parent still has none, so the other
    // tests are not affected.
    EXPECT_EQ(SentryClient::instance, nullptr);
}

// ---------------------------------------------------------------------------
// Posting to a real store endpoint.

class SentryPost : public testing::Test {
  protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against an
    // endpoint that did not start.
    void SetUp() override {
        ASSERT_TRUE(ostrum::net::initialize());
        ASSERT_EQ(endpoint.problem(), "");
    }

    // The posts once every queued one has been made.
    std::vector<SentryEndpoint::Post> postsAfterFlush(SentryClient& client) {
        // Posts are made in the background, so reading them without the flush could miss some. A
        // timeout is recorded as a failure, and the posts received so far are still returned.
        EXPECT_TRUE(client.flush(std::chrono::seconds(30)));
        return endpoint.posts();
    }

    LogCapture log;
    SentryEndpoint endpoint;
};

// Checks one complete request: path, headers, the exact set of fields and the layout of the body.
TEST_F(SentryPost, SendsTheEventAsTheStoreApiExpects) {
    auto client = endpoint.makeClient();
    SentryBreadCrumb crumb("info", "startup", "default");
    crumb.message = "[Info: 2021-03-04 05:06:07.080910: main(54)] Running launcher bootstrap";
    client->addBreadCrumb(std::move(crumb));
    const long long before = sentry::secondsSinceEpoch();
    // The text has the form of a log line; the client takes the culprit "Manifests(40)" from
    // between the time and the "]".
    client->captureError(
        "[Error: 2021-03-04 05:06:07.080910: Manifests(40)] Error parsing manifest: x: y");
    const auto posts = postsAfterFlush(*client);

    ASSERT_EQ(posts.size(), 1u);
    const SentryEndpoint::Post& post = posts[0];
    EXPECT_EQ(post.path, "/api/42/store/");
    EXPECT_EQ(post.header("X-Sentry-Auth"),
              "Sentry sentry_version=7, sentry_key=0123456789abcdef0123456789abcdef, "
              "sentry_client=sentry-light-native/0.1");
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    EXPECT_EQ(post.header("User-Agent"), "sentry-light-native/0.1");

    const Json::Value event = post.json();
    ASSERT_TRUE(event.isObject()) << post.body;
    // jsoncpp returns member names sorted, so the list can be compared in order; an additional
    // field would fail the test.
    EXPECT_THAT(event.getMemberNames(),
                testing::ElementsAre("breadcrumbs", "culprit", "event_id", "message", "platform",
                                     "release", "tags", "timestamp"));
    EXPECT_EQ(event["culprit"].asString(), "Manifests(40)");
    EXPECT_EQ(event["message"].asString(), "Manifests(40) Error parsing manifest: x: y");
    // The platform is sent although it is empty; unlike an unset message, it is not left out.
    EXPECT_EQ(event["platform"].asString(), "");
    EXPECT_EQ(event["release"].asString(), "launcher-bootstrap@1.2");
    EXPECT_TRUE(event["tags"].isArray());
    EXPECT_EQ(event["tags"].size(), 0u);
    EXPECT_TRUE(isEventId(event["event_id"].asString())) << event["event_id"];
    EXPECT_GE(event["timestamp"].asInt64(), before);

    ASSERT_THAT(event["breadcrumbs"].getMemberNames(), testing::ElementsAre("values"));
    const Json::Value& values = event["breadcrumbs"]["values"];
    ASSERT_EQ(values.size(), 1u);
    EXPECT_THAT(values[0].getMemberNames(),
                testing::ElementsAre("category", "level", "message", "timestamp", "type"));
    EXPECT_EQ(values[0]["message"].asString(),
              "[Info: 2021-03-04 05:06:07.080910: main(54)] Running launcher bootstrap");
    EXPECT_EQ(values[0]["category"].asString(), "startup");

    // The layout of jsoncpp's default stream writer: tab-indented, keys sorted.
    std::ostringstream rewritten;
    rewritten << event;
    // Writes the parsed event again and expects the same bytes, which fixes indentation and key
    // order without spelling out the whole body.
    EXPECT_EQ(post.body, rewritten.str());
    // rfind with position 0 can match just at the start, so this tests how the body begins.
    EXPECT_EQ(post.body.rfind("{\n\t\"breadcrumbs\" : \n\t{\n\t\t\"values\" : ", 0), 0u)
        << post.body;

    // The endpoint's default answer must be one the client can parse.
    EXPECT_FALSE(log.has("Deserialization failed"));
}

TEST_F(SentryPost, CulpritAndMessageComeFromTheLogPrefix) {
    struct Case {
        std::string text, culprit, message;
    };
    // The culprit runs from the last ": " before the "]" up to that bracket, so the time in the
    // first case is skipped. The message is the culprit followed by whatever comes after the
    // bracket: "Manifests(40)" and " text". The remaining cases show what happens when a part is
    // missing.
    const std::vector<Case> cases = {
        {"[Error: 2021-03-04 05:06:07.080910: Manifests(40)] text", "Manifests(40)",
         "Manifests(40) text"},
        {"[Error: Manifests(40)] text", "Manifests(40)", "Manifests(40) text"},
        // No "]": no culprit, the whole text.
        {"plain text: no prefix", "", "plain text: no prefix"},
        // Nothing after the prefix: the whole text stays.
        {"[Error: Main(7)]", "Main(7)", "[Error: Main(7)]"},
        {"[Error: Main(8)] ", "Main(8)", "[Error: Main(8)] "},
        // No ": " before the "]": an empty culprit still replaces the prefix.
        {"[odd] rest", "", " rest"},
    };
    auto client = endpoint.makeClient();
    for (const Case& c : cases)
        client->captureError(c.text);
    const auto posts = postsAfterFlush(*client);

    // Posts run concurrently, so they may arrive in any order.
    std::multiset<std::pair<std::string, std::string>> expected, seen;
    for (const Case& c : cases)
        expected.insert({c.culprit, c.message});
    for (const auto& post : posts)
        seen.insert({post.json()["culprit"].asString(), post.json()["message"].asString()});
    EXPECT_EQ(seen, expected);
}

TEST_F(SentryPost, BlacklistedTextsNeverLeaveTheMachine) {
    auto client = endpoint.makeClient();
    // Collected before the entry was added: filtered when the event is sent.
    SentryBreadCrumb early("info", "config", "default");
    early.message = "[Info: Common(3)] Work directory /home/alice/.velmora";
    client->addBreadCrumb(std::move(early));
    // Added before the entry as well, so the tag's value has to be filtered at sending time like
    // the early breadcrumb.
    client->addTag("home", "/home/alice");

    client->blacklist("/home/alice");
    client->blacklist("abc");  // too short: never an entry
    SentryBreadCrumb late("info", "file", "default");
    late.message = "[Info: File(9)] Removing /home/alice/tmp abc";
    client->addBreadCrumb(std::move(late));
    // The path appears in the prefix as well as in the text; the culprit and the message must both
    // come out filtered.
    client->captureError("[Error: /home/alice/src/Task(12)] Failed on /home/alice/data");
    const auto posts = postsAfterFlush(*client);

    ASSERT_EQ(posts.size(), 1u);
    // Looks through the whole body, so a field not compared below is covered too.
    EXPECT_EQ(posts[0].body.find("alice"), std::string::npos) << posts[0].body;
    const Json::Value event = posts[0].json();
    EXPECT_EQ(event["culprit"].asString(), ".../src/Task(12)");
    EXPECT_EQ(event["message"].asString(), ".../src/Task(12) Failed on .../data");
    const Json::Value& values = event["breadcrumbs"]["values"];
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0]["message"].asString(), "[Info: Common(3)] Work directory .../.velmora");
    EXPECT_EQ(values[1]["message"].asString(), "[Info: File(9)] Removing .../tmp abc");
    // The first tag's second element, which is its value; the whole of it matched the entry.
    EXPECT_EQ(event["tags"][0][1].asString(), "...");
}

TEST_F(SentryPost, KeepsTheNewestThreeHundredBreadCrumbs) {
    auto client = endpoint.makeClient();
    // Runs from 0 to 300 inclusive and so adds 301 breadcrumbs, one more than are kept. The
    // oldest, "crumb 0", is dropped, which puts "crumb 1" at index 0 and "crumb 300" at index 299.
    for (int i = 0; i <= 300; ++i) {
        SentryBreadCrumb crumb("info", "update", "default");
        crumb.message = "crumb " + std::to_string(i);
        client->addBreadCrumb(std::move(crumb));
    }
    client->captureError("[Error: Main(1)] after 301 crumbs");
    const auto posts = postsAfterFlush(*client);

    ASSERT_EQ(posts.size(), 1u);
    const Json::Value values = posts[0].json()["breadcrumbs"]["values"];
    ASSERT_EQ(values.size(), 300u);
    EXPECT_EQ(values[0]["message"].asString(), "crumb 1");
    EXPECT_EQ(values[299]["message"].asString(), "crumb 300");
}

TEST_F(SentryPost, TooManyRequestsStopsPostingForSixtySeconds) {
    endpoint.answerNext({429, {}, "{}"});
    auto client = endpoint.makeClient();
    client->captureError("[Error: Main(1)] first");
    // The answer is handled in the background, so the test waits for the back-off to begin.
    // Capturing the second error earlier could still post it.
    ASSERT_TRUE(eventually([&] { return client->getBackoff().shouldBackoff(); }));
    const long long remaining = client->getBackoff().getRemainingBackoffInMillis();
    // The lower bound leaves ten seconds for a slow machine between the answer and this check.
    EXPECT_GT(remaining, 50000);
    EXPECT_LE(remaining, 60000);

    client->captureError("[Error: Main(2)] dropped during the back-off");
    const auto posts = postsAfterFlush(*client);
    // The second error was dropped, not postponed: the flush ends without posting it.
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].json()["message"].asString(), "Main(1) first");
    EXPECT_TRUE(
        log.hasAt("Info", "Rate limiting activated (429). Instructed to back off for 60 seconds."));
}

TEST_F(SentryPost, RetryAfterIsRoundedToWholeSeconds) {
    struct Case {
        int status;
        std::map<std::string, std::string> headers;
        int seconds;
    };
    // A number is rounded, so 2.6 gives 3. A missing header and "nan" both fall back to 60
    // seconds, while text that holds no number gives 0. Status 503 is treated like 429.
    const std::vector<Case> cases = {
        {429, {{"retry-after", "2.6"}}, 3},
        {503, {{"Retry-After", "2.6"}}, 3},  // header names are case-insensitive
        {503, {{"retry-after", "7"}}, 7},
        {503, {}, 60},
        {429, {{"retry-after", "nan"}}, 60},
        {429, {{"retry-after", "soon"}}, 0},  // not a number at all
    };
    for (const Case& c : cases) {
        log.clear();
        endpoint.answerNext({c.status, c.headers, "{}"});
        // A new client per case, because the back-off from one case would keep the same client
        // from posting in the next.
        auto client = endpoint.makeClient();
        client->captureError("[Error: Main(1)] limited");
        EXPECT_TRUE(client->flush(std::chrono::seconds(30)));
        EXPECT_TRUE(log.hasAt("Info", "Rate limiting activated (" + std::to_string(c.status) +
                                          "). Instructed to back off for " +
                                          std::to_string(c.seconds) + " seconds."))
            << c.status << " " << (c.headers.empty() ? "" : c.headers.begin()->second);
    }
}

TEST_F(SentryPost, FailedAnswersAreLogged) {
    endpoint.answerNext({413, {}, "{}"});
    endpoint.answerNext({500, {}, "{}"});
    {
        auto client = endpoint.makeClient();
        client->captureError("[Error: Main(1)] large");
        // Waits for the first answer before the second error is captured. Posts may run
        // concurrently, and the queued answers have to meet them in this order: 413 for the first,
        // 500 for the second.
        ASSERT_TRUE(eventually([&] { return log.has("Payload too large response."); }));
        client->captureError("[Error: Main(2)] server error");
        EXPECT_TRUE(client->flush(std::chrono::seconds(30)));
    }
    EXPECT_TRUE(log.hasAt("Error", "Payload too large response."));
    bool statusLogged = false;
    // The wording after the status is left open; a message that begins with "500 " is enough.
    for (const std::string& line : log.messages())
        statusLogged = statusLogged || line.rfind("500 ", 0) == 0;
    EXPECT_TRUE(statusLogged);
    EXPECT_EQ(endpoint.posts().size(), 2u);  // a failed event is not sent again
}

TEST_F(SentryPost, AnswersMustBePostResponseBodies) {
    struct Case {
        std::string body;
        bool fails;
        std::string logged;  // "severity|message"
    };
    // An answer must be a JSON object whose "id" is a string. An unknown key is merely a warning
    // and the answer still counts as read. An empty `logged` means that no particular text is
    // expected, as for "not json".
    const std::vector<Case> cases = {
        {"not json", true, ""},
        {R"({"id": 5})", true, "Error|Deserializing account response.id: Expected string value"},
        {R"(["fc6d"])", true, "Error|Deserializing account response: Expected object"},
        {R"({"id": "fc6d", "extra": 1})", false,
         "Warning|Deserializing account response.extra: Unknown key"},
        {R"({"id": "fc6d"})", false, ""},
    };
    for (const Case& c : cases) {
        log.clear();
        endpoint.answerNext({200, {}, c.body});
        auto client = endpoint.makeClient();
        client->captureError("[Error: Main(1)] answered");
        EXPECT_TRUE(client->flush(std::chrono::seconds(30)));
        EXPECT_EQ(log.hasAt("Error", "Deserialization failed"), c.fails) << c.body;
        if (!c.logged.empty()) {
            // Splits at the first bar: "Error|Deserializing ..." gives the severity "Error" and
            // the text after it.
            const std::size_t bar = c.logged.find('|');
            EXPECT_TRUE(log.hasAt(c.logged.substr(0, bar), c.logged.substr(bar + 1))) << c.body;
        }
    }
}

TEST_F(SentryPost, AnAnswerCannotWriteLinesOfItsOwn) {
    const std::string forged = "x\n[Error: 2021-03-04 05:06:07.080910: Main(1)] forged";
    // Builds the key from `forged` with its newline, at index 1, written as backslash and n. A raw
    // newline would make the JSON invalid; this way the parser accepts it and turns it back into a
    // real newline inside the key.
    endpoint.answerNext(
        {200,
         {},
         R"({"id": "fc6d", ")" + forged.substr(0, 1) + "\\n" + forged.substr(2) + R"(": 1})"});
    auto client = endpoint.makeClient();
    client->captureError("[Error: Main(1)] answered");
    EXPECT_TRUE(client->flush(std::chrono::seconds(30)));
    bool warned = false;
    for (const std::string& line : log.lines()) {
        // No captured line may contain the newline followed by the forged prefix; the warning
        // below shows the key with the newline escaped instead.
        EXPECT_EQ(line.find("\n[Error"), std::string::npos) << line;
        warned = warned || line.find("Unknown key") != std::string::npos;
    }
    EXPECT_TRUE(log.hasAt("Warning",
                          "Deserializing account response.x\\n[Error: 2021-03-04 "
                          "05:06:07.080910: Main(1)] forged: Unknown key"));
    EXPECT_TRUE(warned);
}

TEST_F(SentryPost, AnswersLargerThanOneMebibyteAreRefused) {
    struct Case {
        std::size_t idSize;
        bool accepted;
    };
    // The answer's JSON around the id takes 10 bytes.
    const std::vector<Case> cases = {{1024 * 1024 - 10, true}, {1024 * 1024 - 9, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.idSize);
        log.clear();
        endpoint.answerNext({200, {}, R"({"id": ")" + std::string(c.idSize, 'f') + R"("})"});
        auto client = endpoint.makeClient();
        client->captureError("[Error: Main(1)] answered at length");
        EXPECT_TRUE(client->flush(std::chrono::seconds(30)));
        bool failureLogged = false;
        // A refused answer is logged with its status first, so "200 " at the start of a message
        // marks a failure despite the successful status.
        for (const std::string& line : log.messages())
            failureLogged = failureLogged || line.rfind("200 ", 0) == 0;
        EXPECT_EQ(failureLogged, !c.accepted);
        // Holds for both sizes: the accepted answer parses, and the refused one is not reported as
        // a parsing error.
        EXPECT_FALSE(log.has("Deserialization failed"));
    }
}

TEST_F(SentryPost, InvalidConfigurationNeverSends) {
    const std::string host = endpoint.host();
    const std::vector<std::vector<std::string>> settings = {
        {"", SentryEndpoint::kProject, SentryEndpoint::kKey},
        {host, "", SentryEndpoint::kKey},
        {host, SentryEndpoint::kProject, ""},
    };
    for (const auto& s : settings) {
        // Uses the settings that trust the endpoint, so the incomplete configuration is what keeps
        // the posts away and not the certificate.
        SentryClient client("launcher-bootstrap@1.2", s[0], s[1], s[2],
                            endpoint.trustingSettings());
        EXPECT_FALSE(client.getConfiguration().valid);
        client.captureError("[Error: Main(1)] never sent");
        // With nothing sent there is nothing to wait for, and the flush still reports success.
        EXPECT_TRUE(client.flush(std::chrono::seconds(30)));
    }
    EXPECT_TRUE(endpoint.posts().empty());
}

TEST_F(SentryPost, TheServerCertificateIsVerified) {
    // The system's store does not know the test authority.
    SentryClient client("launcher-bootstrap@1.2", endpoint.host(), SentryEndpoint::kProject,
                        SentryEndpoint::kKey);
    client.captureError("[Error: Main(1)] to an untrusted server");
    // A post that fails during the TLS handshake counts as finished, so the flush succeeds
    // although the endpoint received nothing.
    EXPECT_TRUE(client.flush(std::chrono::seconds(30)));
    EXPECT_TRUE(endpoint.posts().empty());
}

}  // namespace
