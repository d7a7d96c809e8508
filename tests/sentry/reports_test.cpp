// The breadcrumbs and Sentry messages of other subsystems reach the reporter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "filesystem/path.h"
#include "filesystem/posix_filesystem.h"
#include "net/net_queue.h"
#include "quiver/manifests.h"
#include "quiver/sha1_cacher.h"
#include "sentry/sentry_fixtures.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

class SubsystemReports : public velmora::testing::SentryEndpointTest {};

TEST_F(SubsystemReports, ManifestErrorsAreSentryMessages) {
    // The JSON is well formed but "files" is a number, so reading returns no value and reports the
    // error with the place in the document.
    EXPECT_FALSE(quiver::readReleaseManifest(R"({"files": 5})").has_value());
    const auto posts = postsAfterFlush();
    ASSERT_EQ(posts.size(), 1u);
    const Json::Value event = posts[0].json();
    EXPECT_THAT(event["culprit"].asString(), testing::StartsWith("manifests.cpp("));
    EXPECT_THAT(event["message"].asString(),
                testing::HasSubstr(") Error parsing manifest: ProductManifest.json.files: "));
    // The posted message is the culprit, one space and the logged text. Dropping size() + 1
    // characters leaves the text: "manifests.cpp(9)" has 16, so it starts at index 17.
    EXPECT_TRUE(log.hasAt(
        "Error", event["message"].asString().substr(event["culprit"].asString().size() + 1)));
}

TEST_F(SubsystemReports, UnreadableShaCacheIsABreadCrumbAndAMessage) {
    velmora::testing::TempDir dir;
    // A cache line the reader cannot split, which should yield no entry and two reports: a
    // breadcrumb that quotes the line and a message that does not.
    velmora::testing::writeFile(dir / "cache", "no separator here\n");
    ostrum::filesystem::posix_filesystem fs;
    {
        quiver::Sha1Cacher cacher(fs, ostrum::filesystem::path::fromUnixyPath(dir / "cache"));
        EXPECT_TRUE(cacher.entries().empty());
    }
    const auto posts = postsAfterFlush();
    // Exactly one post: the breadcrumb travels inside the message's event and causes no request of
    // its own.
    ASSERT_EQ(posts.size(), 1u);
    const Json::Value event = posts[0].json();
    EXPECT_THAT(event["message"].asString(),
                testing::MatchesRegex("sha1_cacher\\.cpp\\([0-9]+\\) Failed to read sha1 line"));

    // The breadcrumb before it, in the event it was sent with.
    const Json::Value& values = event["breadcrumbs"]["values"];
    // Guards the index below: size() is unsigned, so subtracting 1 from an empty list would wrap
    // around.
    ASSERT_GE(values.size(), 1u);
    // The last breadcrumb, as it was recorded just before the message; earlier ones may come from
    // other steps.
    const Json::Value& crumb = values[values.size() - 1];
    EXPECT_EQ(crumb["category"].asString(), "file");
    EXPECT_EQ(crumb["level"].asString(), "error");
    EXPECT_THAT(crumb["message"].asString(),
                testing::EndsWith("] Error reading cached SHA-1: no separator here"));
    EXPECT_TRUE(log.hasAt("Error", "Error reading cached SHA-1: no separator here"));
}

}  // namespace
