// Error reports of a real run: a failing velmora-updater process posts to a
// local Sentry store endpoint over HTTPS, and no user-specific folder reaches
// it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/bootstrap_config.h"
#include "app/published_backend.h"
#include "sentry/sentry_fixtures.h"
#include "support/child_process.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;
using velmora::testing::SentryEndpoint;

class SentryReportsTest : public ::testing::Test {
  protected:
    SentryReportsTest() {
        std::filesystem::create_directories(root / "app");
        std::filesystem::create_directories(root / "tmp");
        velmora::testing::useBackendAsUser(env, root.path(), backend);
    }

    velmora::testing::TempDir root;
    velmora::testing::ScopedEnvironment env;
    velmora::testing::PublishedBackend backend;
    SentryEndpoint endpoint;
};

TEST_F(SentryReportsTest, AFailedUpdateReachesTheStoreWithoutTheUsersFolders) {
    ASSERT_TRUE(backend.running()) << backend.error();
    ASSERT_EQ(endpoint.problem(), "");
    env.set("VELMORA_TEST_SENTRY_HOST", endpoint.host());
    env.set("VELMORA_TEST_CA_BUNDLE", endpoint.trustingSettings().caBundle);
    backend.publish("launcher-bootstrap", "2", {{"velmora-launcher", "bootstrap"}});
    const quiver::PublishedRelease core =
        backend.publish("launcher-core-v2", "5", {{"liblauncher.so", "core"}});
    // The contents are gone from the server: every download fails.
    const std::filesystem::path out =
        std::filesystem::path(core.manifestFile.toUnixyPath()).parent_path().parent_path();
    std::filesystem::remove_all(out / "objects");

    const velmora::testing::ProcessOutcome outcome =
        velmora::testing::runProcess({VELMORA_SENTRY_PROBE, "--nativeStartupPath", root / "app",
                                      "--workDir", root / "work", "--tmpDir", root / "tmp"});
    EXPECT_EQ(outcome.status, 1) << outcome.err;

    // Every report was posted before the process ended.
    const std::vector<SentryEndpoint::Post> posts = endpoint.posts();
    std::vector<std::string> messages;
    std::string everything;
    for (const SentryEndpoint::Post& post : posts) {
        EXPECT_EQ(post.path, "/api/42/store/");
        EXPECT_THAT(post.header("X-Sentry-Auth"),
                    HasSubstr("sentry_key=" + std::string(SentryEndpoint::kKey)));
        const Json::Value event = post.json();
        EXPECT_EQ(event["release"].asString(),
                  "launcher-bootstrap@" + std::string(bootstrapBuildConfig().version))
            << post.body;
        messages.push_back(event["message"].asString());
        everything += post.body;
    }
    EXPECT_THAT(messages,
                ::testing::Contains(HasSubstr("Updating bootstrap and launcher failed!")));
    // The folders of this user's run are written "..." in events and
    // breadcrumbs alike; the run's own names below them stay.
    EXPECT_EQ(everything.find(root.path()), std::string::npos) << everything;
    EXPECT_THAT(everything, HasSubstr("Quiver update in folder .../work/launcher will now run."));
    EXPECT_THAT(everything, HasSubstr(".../work/launcher_profiles.json"));
}

}  // namespace
