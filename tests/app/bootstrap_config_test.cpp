#include "app/bootstrap_config.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "sentry/build_settings.h"

namespace {

TEST(BootstrapConfigTest, ValuesHaveTheirForms) {
    const BootstrapConfig& config = BootstrapBuildConfig;
    EXPECT_EQ(&config, &bootstrapBuildConfig());
    EXPECT_TRUE(std::regex_match(config.version, std::regex("[0-9]+(\\.[0-9]+)*")))
        << config.version;
    EXPECT_TRUE(std::regex_match(
        config.buildTime, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")))
        << config.buildTime;
    EXPECT_TRUE(std::regex_match(config.buildId, std::regex("[0-9a-f]{40}"))) << config.buildId;
    EXPECT_TRUE(std::regex_match(config.gameId, std::regex("[A-Za-z0-9_.-]+"))) << config.gameId;
    EXPECT_FALSE(config.manifestUrl.empty());
    EXPECT_FALSE(config.javaMainClass.empty());
}

// The Sentry endpoint has one source: the client's build settings.
TEST(BootstrapConfigTest, SentryEndpointIsTheClients) {
    EXPECT_EQ(BootstrapBuildConfig.sentryHost, sentry::build::host);
    EXPECT_EQ(BootstrapBuildConfig.sentryProject, sentry::build::project);
    EXPECT_EQ(BootstrapBuildConfig.sentryKey, sentry::build::key);
}

}  // namespace
