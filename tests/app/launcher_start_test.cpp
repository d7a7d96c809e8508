// The launcher start fed from real Settings: the Java command line a user's
// options give, run by a real Java runtime, and the library start's inputs.
#include "app/launcher_start.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/bootstrap_config.h"
#include "app/settings_fixture.h"
#include "support/java_fixture.h"
#include "support/temp_dir.h"

namespace {

using velmora::testing::readFile;

class LauncherStartTest : public velmora::testing::SettingsTest {};

TEST_F(LauncherStartTest, TheJarGetsThePassThroughOptionsWithoutExactRepairAndSkipUpdate) {
    if (velmora::testing::installedJava().empty())
        GTEST_SKIP() << "no JDK installed";
    const std::string work = root / "work";
    std::filesystem::create_directories(work);
    std::vector<std::string> args =
        commandLine({"plain", "--workDir", work, "--repair", "--skipUpdate", "--Repair",
                     "--skipUpdateNow", "a b", "--lockDir=/run/v"});
    // The settings of the fake machine; the Java process is started for real.
    auto made = [&] {
        ostrum::platform::ScopedBackend scope(fake);
        return Settings(args);
    };
    Settings settings = made();
    std::filesystem::create_directories(settings.launcherDir.toUnixyPath());
    ASSERT_EQ(velmora::testing::buildArgumentEchoJar(
                  root / "scratch", (settings.launcherDir / "launcher.jar").toUnixyPath()),
              "");
    ASSERT_TRUE(velmora::testing::installJavaRuntime(settings.javaDir.toUnixyPath()));

    ASSERT_TRUE(StartJar(settings));
    const std::string version = bootstrapBuildConfig().version;
    // The program gets what follows the first option ("plain" dropped), the
    // exact "--repair" and "--skipUpdate" left out and other spellings kept;
    // it runs in the work directory.
    EXPECT_EQ(readFile(work + "/java-arguments.txt"),
              work + "\n--workDir\n" + work +
                  "\n--Repair\n--skipUpdateNow\na b\n--lockDir=/run/v\n--nativeLauncherVersion\n" +
                  version);
}

TEST_F(LauncherStartTest, TheLibraryStartGetsTheBuildsValuesAndTheSettingsDirectories) {
    ostrum::platform::ScopedBackend scope(fake);
    std::vector<std::string> args = commandLine({"--lockDir", "/run/lock"});
    Settings settings(args);
    const StartParameters parameters = startParameters(settings);
    const BootstrapConfig& build = bootstrapBuildConfig();
    EXPECT_EQ(parameters.workDir, settings.workDir);
    EXPECT_EQ(parameters.launcherDir, settings.launcherDir);
    EXPECT_EQ(parameters.lockDir, settings.lockDir);
    EXPECT_EQ(parameters.windowTitle, settings.windowTitle);
    EXPECT_EQ(parameters.version, build.version);
    EXPECT_EQ(parameters.buildId, build.buildId);
    EXPECT_EQ(parameters.buildTime, build.buildTime);
    EXPECT_EQ(parameters.manifestUrl, build.manifestUrl);
    EXPECT_EQ(parameters.javaArguments, settings.getJavaArguments());
}

}  // namespace
