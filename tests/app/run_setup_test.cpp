#include "app/run_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/bootstrap_config.h"
#include "app/settings_fixture.h"
#include "net/proxy_information.h"
#include "support/log_capture.h"

namespace velmora::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
namespace platform = ostrum::platform;

// Puts the process-wide proxy record back after a test changed it.
class ScopedProxyConfig {
  public:
    ScopedProxyConfig() : saved_(ostrum::net::ProxyInformation::instance) {}
    ~ScopedProxyConfig() { ostrum::net::ProxyInformation::instance = saved_; }

  private:
    ostrum::net::ProxyConfig saved_;
};

TEST_F(SettingsTest, CommonSetupReportsWhatTheRunWorksWith) {
    fake.friendlyName = "Linux Debian GNU/Linux 12 (bookworm)";
    platform::ScopedBackend scope(fake);
    ScopedProxyConfig proxy;
    ostrum::net::ProxyInformation::instance = {};
    LogCapture log;
    std::vector<std::string> args = commandLine({"--workDir=" + root / "work"});
    Settings settings = commonSetup(args);

    EXPECT_EQ(args.size(), 4u);
    EXPECT_EQ(&settings.arguments, &args);
    // Paths reach the report shortened to their root and last component.
    const std::string v = BootstrapBuildConfig.version;
    EXPECT_THAT(
        log.messages("Info"),
        ElementsAre("Native Launcher Version: " + v,
                    "Operating System: Linux Debian GNU/Linux 12 (bookworm)",
                    "Application Data directory: //.../velmora",
                    "Executable Path: //.../velmora-launcher", "App Directory dir: //.../app",
                    "Game data directory: //.../work", "Launcher dir: //.../launcher",
                    "Java dir: //.../jre-x64", "TmpDir dir: //.../VelmoraLauncher", "x64: true"));
}

TEST(PrintProxyInformationTest, OneLinePerSetting) {
    ScopedProxyConfig proxy;
    const struct {
        ostrum::net::ProxyConfig config;
        std::vector<std::string> lines;
    } cases[] = {
        {{}, {}},
        {{"http://wpad/proxy.pac", "", "", "", "", false}, {"Auto configured proxy is used"}},
        {{"", "proxy:3128", "", "proxy", "3128", false}, {"Specified proxy is used"}},
        {{"", "", "localhost", "", "", false}, {"A Proxy bypass list is used "}},
        {{"http://wpad/proxy.pac", "proxy:3128", "localhost", "", "", true},
         {"Auto configured proxy is used", "Specified proxy is used",
          "A Proxy bypass list is used "}},
    };
    for (const auto& c : cases) {
        ostrum::net::ProxyInformation::instance = c.config;
        LogCapture log;
        printProxyInformation();
        EXPECT_THAT(log.messages("Info"), ElementsAreArray(c.lines));
        EXPECT_EQ(log.messages().size(), c.lines.size());
    }
}

}  // namespace
}  // namespace velmora::testing
