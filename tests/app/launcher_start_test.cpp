// The launcher start fed from real Settings: the Java command line a user's
// options give, run by a real Java runtime, and the library start's inputs.
#include "app/launcher_start.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/bootstrap_config.h"
#include "app/settings_fixture.h"
#include "support/java_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using velmora::testing::readFile;

class LauncherStartTest : public velmora::testing::SettingsTest {
  protected:
    // The settings of the fake machine for `args` (which they keep), with
    // the jar built into their launcher folder; the Java process is started
    // for real.
    Settings settingsWithJar(std::vector<std::string>& args) {
        Settings settings = [&] {
            ostrum::platform::ScopedBackend scope(fake);
            return Settings(args);
        }();
        std::filesystem::create_directories(settings.launcherDir.toUnixyPath());
        EXPECT_EQ(velmora::testing::buildArgumentEchoJar(
                      root / "scratch", (settings.launcherDir / "launcher.jar").toUnixyPath()),
                  "");
        return settings;
    }
};

TEST_F(LauncherStartTest, TheJarGetsThePassThroughOptionsWithoutExactRepairAndSkipUpdate) {
    if (velmora::testing::installedJava().empty())
        GTEST_SKIP() << "no JDK installed";
    const std::string work = root / "work";
    std::filesystem::create_directories(work);
    std::vector<std::string> args =
        commandLine({"plain", "--workDir", work, "--repair", "--skipUpdate", "--Repair",
                     "--skipUpdateNow", "a b", "--lockDir=/run/v"});
    Settings settings = settingsWithJar(args);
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

// The runtime's program is run only as an update installs it: not through a
// link, and not when another user could have changed it.
TEST_F(LauncherStartTest, AJavaProgramThatFailsTheChecksOfAnInstalledProgramIsNotRun) {
    if (velmora::testing::installedJava().empty())
        GTEST_SKIP() << "no JDK installed";
    std::vector<std::string> args = commandLine({"--workDir", root / "work"});
    Settings settings = settingsWithJar(args);
    const std::string java = (settings.javaDir / "bin/java").toUnixyPath();
    const struct {
        const char* label;
        std::function<void()> make;
        const char* problem;
    } cases[] = {
        {"a link to the system's Java",
         [&] { std::filesystem::create_symlink(velmora::testing::installedJava(), java); },
         "a link"},
        {"group-writable",
         [&] {
             ASSERT_TRUE(velmora::testing::installJavaRuntime(settings.javaDir.toUnixyPath()));
             std::filesystem::permissions(java, std::filesystem::perms(0775));
         },
         "writable by group or others"},
        {"missing", [] {}, "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(settings.javaDir.toUnixyPath());
        std::filesystem::create_directories(settings.javaDir.toUnixyPath() + "/bin");
        c.make();
        velmora::testing::LogCapture log;
        EXPECT_FALSE(StartJar(settings));
        EXPECT_TRUE(
            log.hasAt("Error", "The Java runtime is not run: " + java + " is " + c.problem + "."));
        EXPECT_FALSE(std::filesystem::exists(root / "work/java-arguments.txt"));
    }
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
