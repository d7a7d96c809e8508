// commonMain on each system: Linux for real against releases published to
// nginx, macOS and Windows with the platform replaced and the far-reaching
// steps recorded.
#include "app/common_main.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/published_backend.h"
#include "app/recording_window.h"
#include "app/settings_fixture.h"
#include "net/net_queue.h"
#include "support/temp_dir.h"

namespace {

using ::testing::ElementsAre;
using velmora::testing::FakePlatform;
using velmora::testing::readFile;
using Box = FakePlatform::MessageBox;

const std::string kTitle = "Velmora Launcher";
const std::string kNativeLauncherMessage = "Unable to update the Velmora Native Launcher.";
const std::string kLegacyLauncherMessage = "Unable to update the Velmora Game Launcher.";
const std::string kStartRuntimeMessage =
    "Unable to start the Velmora Runtime Environment. This is most likely caused by a "
    "corruption. Please try to reinstall Velmora.";

class CommonMainTest : public velmora::testing::SettingsTest {
  protected:
    CommonMainTest() { ostrum::net::initialize(); }

    // The options of a run whose directories lie in the fixture's folder.
    std::vector<std::string> arguments(std::vector<std::string> extra = {}) {
        std::vector<std::string> options = {"--workDir", root / "work", "--tmpDir", root / "tmp"};
        options.insert(options.end(), extra.begin(), extra.end());
        return commandLine(options);
    }
    std::string launcherDir() const { return root / "work/launcher"; }

    // Steps that record what they were asked and answer as told.
    CommonMainSteps recordingSteps() {
        CommonMainSteps steps;
        steps.manifestUrl =
            backend.url(std::string("/") + velmora::testing::PublishedBackend::kProductManifest);
        steps.updateBootstrap = [this](ostrum::net::NetQueue&, const UpdateEntry& entry, Window&,
                                       const Settings&) {
            record("bootstrap " + entry.version);
            return bootstrapSucceeds;
        };
        steps.updateQuiverComponent =
            [this](ostrum::net::NetQueue&, const std::vector<UpdateEntry>& entries,
                   const std::string& name, const ostrum::filesystem::path& folder,
                   const ostrum::filesystem::path&, Window&) {
                std::string call = "component " + name + " into " + folder.toUnixyPath();
                for (const UpdateEntry& entry : entries)
                    call += " " + entry.version;
                record(call);
                return componentSucceeds;
            };
        steps.startLibrary = [this](const Settings&) {
            record("start library");
            return startSucceeds;
        };
        steps.startJar = [this](const Settings&) {
            record("start jar");
            return startSucceeds;
        };
        return steps;
    }
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    int run(std::vector<std::string> args, const CommonMainSteps& steps) {
        ostrum::platform::ScopedBackend scope(fake);
        ostrum::net::NetQueue queue("test");
        return commonMain(queue, &window, args, steps);
    }

    velmora::testing::PublishedBackend backend;
    velmora::testing::RecordingWindow window;
    bool bootstrapSucceeds = true;
    bool componentSucceeds = true;
    bool startSucceeds = true;

  private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

TEST_F(CommonMainTest, LinuxInstallsBootstrapAndLauncherTogether) {
    ASSERT_TRUE(backend.running()) << backend.error();
    fake.os = ostrum::platform::OperatingSystem::Linux;
    backend.publish("launcher-bootstrap", "2", {{"velmora-launcher", "the new bootstrap"}});
    backend.publish("launcher-core-v2", "5", {{"liblauncher.so", "the new core"}});
    CommonMainSteps steps = defaultCommonMainSteps();
    steps.manifestUrl =
        backend.url(std::string("/") + velmora::testing::PublishedBackend::kProductManifest);

    EXPECT_EQ(run(arguments(), steps), 0);
    EXPECT_EQ(readFile(launcherDir() + "/velmora-launcher"), "the new bootstrap");
    EXPECT_EQ(readFile(launcherDir() + "/liblauncher.so"), "the new core");
    EXPECT_EQ(readFile(launcherDir() + "/bootstrap.version"), "2");
    EXPECT_EQ(readFile(launcherDir() + "/.version"), "5");
    EXPECT_THAT(window.titles(), ElementsAre("Updating Velmora launcher..."));
    EXPECT_TRUE(fake.messageBoxes().empty());
    EXPECT_FALSE(std::filesystem::exists(root / "tmp/QuiverStaging"));

    // The next run finds everything current.
    velmora::testing::RecordingWindow second;
    {
        ostrum::platform::ScopedBackend scope(fake);
        ostrum::net::NetQueue queue("test");
        std::vector<std::string> args = arguments();
        EXPECT_EQ(commonMain(queue, &second, args, steps), 0);
    }
    EXPECT_TRUE(second.calls().empty());
}

TEST_F(CommonMainTest, LinuxFailureShowsTheLauncherMessageAndWritesNoVersion) {
    ASSERT_TRUE(backend.running()) << backend.error();
    fake.os = ostrum::platform::OperatingSystem::Linux;
    backend.publish("launcher-bootstrap", "2", {{"velmora-launcher", "bootstrap"}});
    backend.publish("launcher-core-v2", "5", {{"liblauncher.so", "core"}});
    componentSucceeds = false;
    EXPECT_EQ(run(arguments(), recordingSteps()), 1);
    EXPECT_THAT(calls(), ElementsAre("component Velmora launcher into " + launcherDir() + " 2 5"));
    EXPECT_THAT(fake.messageBoxes(), ElementsAre(Box{kNativeLauncherMessage, kTitle}));
    EXPECT_FALSE(std::filesystem::exists(launcherDir() + "/bootstrap.version"));
}

TEST_F(CommonMainTest, LinuxWithoutALauncherReleaseReportsMissingSources) {
    ASSERT_TRUE(backend.running()) << backend.error();
    fake.os = ostrum::platform::OperatingSystem::Linux;
    backend.publish("launcher-bootstrap", "2", {{"velmora-launcher", "bootstrap"}});
    EXPECT_EQ(run(arguments(), recordingSteps()), 1);
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(fake.messageBoxes().empty());
}

TEST_F(CommonMainTest, MacOSUpdatesTheBootstrapAloneAndStartsNothing) {
    ASSERT_TRUE(backend.running()) << backend.error();
    fake.os = ostrum::platform::OperatingSystem::OSX;
    backend.publish("launcher-bootstrap", "99", {{"nativeUpdater", "bootstrap"}});
    backend.publish("launcher-core-v2", "5", {{"launcher.bundle", "core"}});
    EXPECT_EQ(run(arguments(), recordingSteps()), 0);
    EXPECT_THAT(calls(), ElementsAre("bootstrap 99"));

    bootstrapSucceeds = false;
    EXPECT_EQ(run(arguments(), recordingSteps()), 1);
    EXPECT_THAT(fake.messageBoxes(), ElementsAre(Box{kNativeLauncherMessage, kTitle}));
}

TEST_F(CommonMainTest, MacOSUpdatesTheLauncherWhenTheBootstrapIsCurrent) {
    ASSERT_TRUE(backend.running()) << backend.error();
    fake.os = ostrum::platform::OperatingSystem::OSX;
    backend.publish("launcher-core-v2", "5", {{"launcher.bundle", "core"}});
    EXPECT_EQ(run(arguments(), recordingSteps()), 0);
    EXPECT_THAT(calls(), ElementsAre("component Velmora launcher into " + launcherDir() + " 5"));
    componentSucceeds = false;
    EXPECT_EQ(run(arguments(), recordingSteps()), 1);
    EXPECT_THAT(fake.messageBoxes(), ElementsAre(Box{kNativeLauncherMessage, kTitle}));
}

TEST_F(CommonMainTest, AFailedLauncherUpdateLeavesTheRuntimeAloneWithOneMessage) {
    ASSERT_TRUE(backend.running()) << backend.error();
    fake.os = ostrum::platform::OperatingSystem::OSX;
    fake.useJar = true;
    backend.publish("launcher-java", "7", {{"launcher.jar", "jar"}});
    backend.publish("jre-x64", "17", {{"bin/java", "java"}});
    componentSucceeds = false;
    EXPECT_EQ(run(arguments(), recordingSteps()), 1);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_THAT(calls()[0], ::testing::StartsWith("component Legacy Java launcher into "));
    EXPECT_THAT(fake.messageBoxes(), ElementsAre(Box{kLegacyLauncherMessage, kTitle}));
    EXPECT_FALSE(std::filesystem::exists(root / "work/runtime"));
}

TEST_F(CommonMainTest, WindowsCleanComesBeforeRepairAndReadsNoPreferences) {
    fake.os = ostrum::platform::OperatingSystem::Windows;
    std::filesystem::create_directories(root / "app/game");
    velmora::testing::writeFile(root / "app/launcher.dll", "old");
    velmora::testing::writeFile(root / "app/keep.txt", "mine");
    CommonMainSteps steps = recordingSteps();
    steps.manifestUrl = "http://127.0.0.1:1/never-asked.json";
    EXPECT_EQ(run(arguments({"--repair", "--clean"}), steps), 0);
    EXPECT_FALSE(std::filesystem::exists(root / "app/game"));
    EXPECT_FALSE(std::filesystem::exists(root / "app/launcher.dll"));
    EXPECT_TRUE(std::filesystem::exists(root / "app/keep.txt"));
    EXPECT_EQ(run(arguments({"--repair"}), steps), 0);
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(fake.messageBoxes().empty());
}

TEST_F(CommonMainTest, WindowsStartsTheLauncherAfterTheUpdates) {
    ASSERT_TRUE(backend.running()) << backend.error();
    fake.os = ostrum::platform::OperatingSystem::Windows;
    backend.publish("launcher-core-v2", "5", {{"launcher.dll", "core"}});
    EXPECT_EQ(run(arguments(), recordingSteps()), 0);
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_THAT(calls()[0], ::testing::StartsWith("component Velmora launcher into "));
    EXPECT_EQ(calls()[1], "start library");

    startSucceeds = false;
    EXPECT_EQ(run(arguments(), recordingSteps()), 1);
    EXPECT_THAT(fake.messageBoxes(), ElementsAre(Box{kStartRuntimeMessage, kTitle}));
}

TEST_F(CommonMainTest, WindowsBootstrapFailureShowsItsMessage) {
    ASSERT_TRUE(backend.running()) << backend.error();
    fake.os = ostrum::platform::OperatingSystem::Windows;
    backend.publish("launcher-bootstrap", "99", {{"velmora.exe", "bootstrap"}});
    backend.publish("launcher-core-v2", "5", {{"launcher.dll", "core"}});
    bootstrapSucceeds = false;
    EXPECT_EQ(run(arguments(), recordingSteps()), 1);
    EXPECT_THAT(calls(), ElementsAre("bootstrap 99"));
    EXPECT_THAT(fake.messageBoxes(), ElementsAre(Box{kNativeLauncherMessage, kTitle}));
}

TEST_F(CommonMainTest, AnUnusableWorkDirectoryEndsTheRunWithItsMessage) {
    fake.os = ostrum::platform::OperatingSystem::OSX;
    velmora::testing::writeFile(root / "work", "a file, not a folder");
    EXPECT_EQ(run(arguments(), recordingSteps()), 1);
    const std::vector<Box> boxes = fake.messageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_THAT(boxes[0].message, ::testing::StartsWith("Cannot start Velmora in \""));
    EXPECT_EQ(boxes[0].title, kTitle);
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(window.calls().empty());
}

TEST_F(CommonMainTest, AnInaccessibleApplicationDirectoryEndsTheRunWithItsMessage) {
    fake.os = ostrum::platform::OperatingSystem::Linux;
    fake.appDir = path(root / "no-such-app");
    EXPECT_EQ(run(arguments(), recordingSteps()), 1);
    const std::vector<Box> boxes = fake.messageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_THAT(boxes[0].message, ::testing::StartsWith("Cannot access application directory"));
    EXPECT_EQ(boxes[0].title, kTitle);
    EXPECT_TRUE(calls().empty());
}

TEST_F(CommonMainTest, AnUnknownSystemEndsWithoutUpdating) {
    fake.os = ostrum::platform::OperatingSystem::Other;
    EXPECT_EQ(run(arguments(), recordingSteps()), 0);
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(window.calls().empty());
}

}  // namespace
