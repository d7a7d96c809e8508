#include "app/bootstrap_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "sentry/build_settings.h"

namespace {

// Whether `text` matches `pattern`, in which '9' stands for any decimal
// digit, 'x' for a lower-case hexadecimal digit, and every other character
// for itself.
bool hasForm(std::string_view text, std::string_view pattern) {
    if (text.size() != pattern.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool digit = c >= '0' && c <= '9';
        if (pattern[i] == '9'   ? !digit
            : pattern[i] == 'x' ? !(digit || (c >= 'a' && c <= 'f'))
                                : c != pattern[i])
            return false;
    }
    return true;
}

TEST(BootstrapConfigTest, ValuesHaveTheirForms) {
    const BootstrapConfig& config = BootstrapBuildConfig;
    EXPECT_EQ(&config, &bootstrapBuildConfig());
    EXPECT_FALSE(config.version.empty());
    EXPECT_TRUE(std::all_of(config.version.begin(), config.version.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '.';
    })) << config.version;
    EXPECT_TRUE(hasForm(config.buildTime, "9999-99-99T99:99:99Z")) << config.buildTime;
    EXPECT_TRUE(hasForm(config.buildId, std::string(40, 'x'))) << config.buildId;
    EXPECT_FALSE(config.gameId.empty());
    EXPECT_EQ(config.gameId.find('/'), std::string::npos);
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
