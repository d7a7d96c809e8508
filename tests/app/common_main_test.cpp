// commonMain on each system: Linux for real against releases published to
// nginx, macOS and Windows with the platform replaced and the far-reaching
// steps recorded.
#include "app/common_main.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/published_backend.h"
#include "app/recording_window.h"
#include "app/settings_fixture.h"
#include "filesystem/file_lock.h"
#include "filesystem/posix_filesystem.h"
#include "net/net_queue.h"
#include "sentry/scoped_sentry_instance.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using ::testing::ElementsAre;
using velmora::testing::FakePlatform;
using velmora::testing::readFile;
using Box = FakePlatform::MessageBox;

// Message boxes are compared whole, title and text, through Box{...}, so these constants must
// match the program's wording to the letter.
const std::string kTitle = "Velmora Launcher";
const std::string kNativeLauncherMessage = "Unable to update the Velmora Native Launcher.";
const std::string kLegacyLauncherMessage = "Unable to update the Velmora Game Launcher.";
const std::string kStartRuntimeMessage =
    "Unable to start the Velmora Runtime Environment. This is most likely caused by a "
    "corruption. Please try to reinstall Velmora.";

// A test picks the system in the fake platform, publishes releases, and calls run() with either
// recordingSteps() or the default steps. It then compares the exit status, the recorded calls, the
// message boxes and what the window was told. The manifest is still fetched and the decisions are
// still made when the steps are recorded; only the steps' own work is replaced.
class CommonMainTest : public velmora::testing::SettingsTest {
  protected:
    // run() makes a NetQueue, so the network library is initialised here, before a test body can
    // reach it.
    CommonMainTest() { ostrum::net::initialize(); }

    // The options of a run whose directories lie in the fixture's folder.
    std::vector<std::string> arguments(std::vector<std::string> extra = {}) {
        // Both directories lie under the fixture's folder, so a run's launcher, runtime and
        // staging files stay inside it. Extra flags such as "--repair" come after these options.
        std::vector<std::string> options = {"--workDir", root / "work", "--tmpDir", root / "tmp"};
        options.insert(options.end(), extra.begin(), extra.end());
        return commandLine(options);
    }
    std::string launcherDir() const { return root / "work/launcher"; }
    // A failed update's text, then the log file's path on a line of its own.
    std::string withLog(const std::string& text) {
        // By the time an expectation is built, run() has already dropped its own scope. The fake
        // is installed again here so that the log path is worked out under the same platform as
        // during the run.
        ostrum::platform::ScopedBackend scope(fake);
        return text + "\n" + Settings::logFilePath().value().toUnixyPath();
    }

    // Steps that record what they were asked and answer as told.
    CommonMainSteps recordingSteps() {
        // The lambdas hold the fixture's pointer, so the steps must not outlive the test. They
        // read the three success flags when called, not when built, so a test may change a flag
        // after this returns. The manifest URL points at the test's backend.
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
                // The versions follow the folder in the order of the entries. A Linux update with
                // bootstrap 2 and core 5 is recorded as "component Velmora launcher into <folder>
                // 2 5", so one string shows both what was installed and that it went in one call.
                std::string call = "component " + name + " into " + folder.toUnixyPath();
                for (const UpdateEntry& entry : entries)
                    call += " " + entry.version;
                record(call);
                return componentSucceeds;
            };
        steps.updateCommonComponents = [this](ostrum::net::NetQueue&, const Settings&, Window&,
                                              const LauncherConfiguration& config) {
            std::string call = "common components";
            // Each part is named only when the configuration wants it. "common components
            // launcher" therefore also proves that no runtime update was asked for.
            if (config.shouldUpdateLauncher())
                call += " launcher";
            if (config.shouldUpdateJavaRuntime())
                call += " runtime";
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
        // A run may be on another thread than the test, as in the waiting test, so the list is
        // touched only under the lock.
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::vector<std::string> calls() {
        // The caller gets a copy made under the lock and can inspect it without holding anything.
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // Returns commonMain's exit status. The fake platform is installed only for this call, and the
    // queue, declared after the scope, is destroyed while the fake is still in place. The window,
    // the recorded calls and the message boxes are not reset, so a second run() in one test adds
    // to what the first left.
    int run(std::vector<std::string> args, const CommonMainSteps& steps) {
        ostrum::platform::ScopedBackend scope(fake);
        ostrum::net::NetQueue queue("test");
        return commonMain(queue, &window, args, steps);
    }

    velmora::testing::PublishedBackend backend;
    velmora::testing::RecordingWindow window;
    bool bootstrapSucceeds = true;
    // Answers for both the single component step and the common components step, so a test that
    // clears it fails whichever of them its system uses.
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
    // Only the manifest's address is replaced. The steps remain the default ones, so the files
    // checked below were really downloaded and installed.
    steps.manifestUrl =
        backend.url(std::string("/") + velmora::testing::PublishedBackend::kProductManifest);

    EXPECT_EQ(run(arguments(), steps), 0);
    EXPECT_EQ(readFile(launcherDir() + "/velmora-launcher"), "the new bootstrap");
    EXPECT_EQ(readFile(launcherDir() + "/liblauncher.so"), "the new core");
    // The two components share a folder but record their versions in separate files, which is how
    // a later run can tell which of them is out of date.
    EXPECT_EQ(readFile(launcherDir() + "/bootstrap.version"), "2");
    EXPECT_EQ(readFile(launcherDir() + "/.version"), "5");
    // A single title for two releases shows that bootstrap and core are installed as one update,
    // not as two parts.
    EXPECT_THAT(window.titles(), ElementsAre("Updating Velmora launcher..."));
    EXPECT_TRUE(fake.messageBoxes().empty());
    EXPECT_FALSE(std::filesystem::exists(root / "tmp/QuiverStaging"));

    // The next run finds everything current.
    velmora::testing::RecordingWindow second;
    {
        // run() always passes the fixture's window, which already holds the first run's title, so
        // this run is spelled out with a fresh window.
        ostrum::platform::ScopedBackend scope(fake);
        ostrum::net::NetQueue queue("test");
        std::vector<std::string> args = arguments();
        EXPECT_EQ(commonMain(queue, &second, args, steps), 0);
    }
    // The version files hold 2 and 5, the published versions, so no update starts and the window
    // is never touched.
    EXPECT_TRUE(second.calls().empty());
}

// Another launcher's update of the launcher folder runs (the test holds its
// lock, as the lock's users take it): the run says so and waits, then
// decides from the version files that update wrote, so nothing is left to
// do.
// A jar-launcher build brings the launcher folder and then the runtime up
// to date: two updates, each named as its part of the run.
TEST_F(CommonMainTest, LinuxJarBuildNamesItsTwoUpdatesAsParts) {
    ASSERT_TRUE(backend.running()) << backend.error();
    fake.os = ostrum::platform::OperatingSystem::Linux;
    // With the jar launcher chosen, the run looks for launcher-java and the runtime instead of
    // launcher-core-v2, which is why no core release is published here.
    fake.useJar = true;
    backend.publish("launcher-bootstrap", "2", {{"velmora-launcher", "the new bootstrap"}});
    backend.publish("launcher-java", "7", {{"launcher.jar", "jar"}});
    backend.publish("jre-x64", "17", {{"bin/java", "java"}});

    EXPECT_EQ(run(arguments(), recordingSteps()), 0);
    const std::vector<std::string> made = calls();
    // The size is asserted first because the next lines index into the list.
    ASSERT_EQ(made.size(), 2u) << ::testing::PrintToString(made);
    EXPECT_THAT(made[0], ::testing::StartsWith("component Legacy Java launcher (1 of 2) into "));
    EXPECT_THAT(made[1], ::testing::StartsWith("component Java runtime (2 of 2) into "));
}

TEST_F(CommonMainTest, LinuxWaitsForAnotherUpdateAndThenDecidesAfresh) {
    ASSERT_TRUE(backend.running()) << backend.error();
    fake.os = ostrum::platform::OperatingSystem::Linux;
    backend.publish("launcher-bootstrap", "2", {{"velmora-launcher", "bootstrap"}});
    backend.publish("launcher-core-v2", "5", {{"liblauncher.so", "core"}});
    // The lock file lies beside the launcher folder, so that folder's parent has to exist before
    // the lock can be taken. This makes both.
    std::filesystem::create_directories(launcherDir());
    const ostrum::filesystem::posix_filesystem fs;
    std::error_code ec;
    // The test expects to be the first holder, so it asks to fail at once instead of waiting
    // should the lock be taken.
    ostrum::filesystem::file_lock other = ostrum::filesystem::file_lock::lock_file(
        ostrum::filesystem::lock_file_beside(
            fs, ostrum::filesystem::path::fromUnixyPath(launcherDir()), ec),
        ostrum::filesystem::lock_wait::fail, {}, ec);
    ASSERT_TRUE(other.held()) << ec.message();

    // Starts at a value the other tests never expect from a run. It is read only after join(), so
    // the two threads never use it at the same time.
    int status = -1;
    // The run blocks until the lock is released, so it needs a thread of its own while the test
    // plays the other launcher.
    std::thread updater([&] { status = run(arguments(), recordingSteps()); });
    const std::string waiting =
        "Waiting for another update of " + launcherDir() + " to finish\u2026";
    const auto told = [&] {
        const std::vector<std::string> statuses = window.statuses();
        return std::count(statuses.begin(), statuses.end(), waiting);
    };
    // Polls for at most 2000 times 5 ms, about ten seconds, and goes on as soon as the message
    // appears.
    for (int i = 0; i < 2000 && told() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The message must come exactly once. This is an expectation, not an assertion: returning here
    // would destroy a thread that has not been joined, which ends the whole test program.
    EXPECT_EQ(told(), 1);

    // The other update installs both releases and ends.
    velmora::testing::writeFile(launcherDir() + "/bootstrap.version", "2");
    // Both files are written before the lock is released, so the waiting run cannot see only one
    // of them.
    velmora::testing::writeFile(launcherDir() + "/.version", "5");
    // The release must come before join(); the other way round, each thread would wait for the
    // other.
    other.release();
    updater.join();
    EXPECT_EQ(status, 0);
    // No version file existed when the run started. Had it decided before waiting, a component
    // call for 2 and 5 would be recorded here.
    EXPECT_TRUE(calls().empty());
    EXPECT_THAT(window.titles(), ElementsAre("Updating Velmora launcher..."));
    EXPECT_TRUE(fake.messageBoxes().empty());
}

TEST_F(CommonMainTest, LinuxFailureShowsTheLauncherMessageAndWritesNoVersion) {
    ASSERT_TRUE(backend.running()) << backend.error();
    fake.os = ostrum::platform::OperatingSystem::Linux;
    backend.publish("launcher-bootstrap", "2", {{"velmora-launcher", "bootstrap"}});
    backend.publish("launcher-core-v2", "5", {{"liblauncher.so", "core"}});
    componentSucceeds = false;
    EXPECT_EQ(run(arguments(), recordingSteps()), 1);
    // One call carries both versions, so the failure ends the run with a single message for
    // bootstrap and core together.
    EXPECT_THAT(calls(), ElementsAre("component Velmora launcher into " + launcherDir() + " 2 5"));
    EXPECT_THAT(fake.messageBoxes(), ElementsAre(Box{withLog(kNativeLauncherMessage), kTitle}));
    EXPECT_FALSE(std::filesystem::exists(launcherDir() + "/bootstrap.version"));
}

// A bootstrap alone is not enough on Linux: without a launcher release the run ends with status 1
// before any step, and without a message box.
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
    // No version file is read for the bootstrap on macOS, so the published version has to differ
    // from the one compiled in. The core release is due as well, yet the single recorded call
    // shows that a bootstrap update ends the run.
    backend.publish("launcher-bootstrap", "99", {{"nativeUpdater", "bootstrap"}});
    backend.publish("launcher-core-v2", "5", {{"launcher.bundle", "core"}});
    EXPECT_EQ(run(arguments(), recordingSteps()), 0);
    EXPECT_THAT(calls(), ElementsAre("bootstrap 99"));

    bootstrapSucceeds = false;
    EXPECT_EQ(run(arguments(), recordingSteps()), 1);
    EXPECT_THAT(fake.messageBoxes(), ElementsAre(Box{withLog(kNativeLauncherMessage), kTitle}));
}

// No bootstrap release is published, so there is nothing to do for it and the run goes on to the
// common components. No start step follows on macOS.
TEST_F(CommonMainTest, MacOSUpdatesTheCommonComponentsWhenTheBootstrapIsCurrent) {
    ASSERT_TRUE(backend.running()) << backend.error();
    fake.os = ostrum::platform::OperatingSystem::OSX;
    backend.publish("launcher-core-v2", "5", {{"launcher.bundle", "core"}});
    EXPECT_EQ(run(arguments(), recordingSteps()), 0);
    EXPECT_THAT(calls(), ElementsAre("common components launcher"));

    // The task shows its own message; the run only reports.
    componentSucceeds = false;
    // Made after the first run, so the error found below belongs to the failing one.
    velmora::testing::LogCapture log;
    EXPECT_EQ(run(arguments(), recordingSteps()), 1);
    EXPECT_TRUE(fake.messageBoxes().empty());
    EXPECT_TRUE(log.hasAt("Error", "Updating common component failed!"));
}

TEST_F(CommonMainTest, AFailedLauncherUpdateLeavesTheRuntimeAloneWithOneMessage) {
    ASSERT_TRUE(backend.running()) << backend.error();
    fake.os = ostrum::platform::OperatingSystem::OSX;
    fake.useJar = true;
    backend.publish("launcher-java", "7", {{"launcher.jar", "jar"}});
    // The release is kept for the path of its manifest: the "objects" folder with the contents is
    // found two levels up from that file.
    const quiver::PublishedRelease runtime =
        backend.publish("jre-x64", "17", {{"bin/java", "java"}});
    // The contents are gone from the server: every download fails.
    std::filesystem::remove_all(
        std::filesystem::path(runtime.manifestFile.toUnixyPath()).parent_path().parent_path() /
        "objects");
    // The installed runtime is 16 and 17 is published, so it is due for an update. Finding 16 and
    // the old file afterwards shows that the run stopped at the launcher.
    std::filesystem::create_directories(root / "work/runtime/jre-x64/bin");
    velmora::testing::writeFile(root / "work/runtime/jre-x64/.version", "16");
    velmora::testing::writeFile(root / "work/runtime/jre-x64/bin/java", "old java");
    CommonMainSteps steps = defaultCommonMainSteps();
    // Borrows just the address from a set of recording steps; the steps that run are the real
    // ones, so the download failure is real too.
    steps.manifestUrl = recordingSteps().manifestUrl;

    EXPECT_EQ(run(arguments(), steps), 1);
    EXPECT_THAT(fake.messageBoxes(), ElementsAre(Box{withLog(kLegacyLauncherMessage), kTitle}));
    // The run counted two parts but never showed "(2 of 2)", so the runtime update was not begun.
    EXPECT_THAT(window.titles(), ElementsAre("Updating Legacy Java launcher (1 of 2)..."));
    EXPECT_EQ(readFile(root / "work/runtime/jre-x64/.version"), "16");
    EXPECT_EQ(readFile(root / "work/runtime/jre-x64/bin/java"), "old java");
}

TEST_F(CommonMainTest, WindowsCleanComesBeforeRepairAndReadsNoPreferences) {
    fake.os = ostrum::platform::OperatingSystem::Windows;
    std::filesystem::create_directories(root / "app/game");
    // The game folder and launcher.dll belong to what a clean removes, while keep.txt stands for a
    // user's own file, which must survive.
    velmora::testing::writeFile(root / "app/launcher.dll", "old");
    velmora::testing::writeFile(root / "app/keep.txt", "mine");
    CommonMainSteps steps = recordingSteps();
    steps.manifestUrl = "http://127.0.0.1:1/never-asked.json";
    // The configuration prints the manifest URL it asks for; nothing is asked.
    testing::internal::CaptureStdout();
    // Both flags are given, repair first, to show that their order on the command line does not
    // matter: the clean is what happens. The run with "--repair" alone below falls into the same
    // capture, so the output check covers both.
    EXPECT_EQ(run(arguments({"--repair", "--clean"}), steps), 0);
    EXPECT_FALSE(std::filesystem::exists(root / "app/game"));
    EXPECT_FALSE(std::filesystem::exists(root / "app/launcher.dll"));
    EXPECT_TRUE(std::filesystem::exists(root / "app/keep.txt"));
    EXPECT_EQ(run(arguments({"--repair"}), steps), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("never-asked"), std::string::npos);
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(fake.messageBoxes().empty());
}

TEST_F(CommonMainTest, WindowsStartsTheLauncherAfterTheUpdates) {
    ASSERT_TRUE(backend.running()) << backend.error();
    fake.os = ostrum::platform::OperatingSystem::Windows;
    backend.publish("launcher-core-v2", "5", {{"launcher.dll", "core"}});
    EXPECT_EQ(run(arguments(), recordingSteps()), 0);
    EXPECT_THAT(calls(), ElementsAre("common components launcher", "start library"));

    startSucceeds = false;
    // The recorded update wrote no version file, so this run updates again before it tries to
    // start. The message shown has no log path, unlike that of a failed update.
    EXPECT_EQ(run(arguments(), recordingSteps()), 1);
    EXPECT_THAT(fake.messageBoxes(), ElementsAre(Box{kStartRuntimeMessage, kTitle}));
}

TEST_F(CommonMainTest, WindowsBootstrapFailureShowsItsMessage) {
    ASSERT_TRUE(backend.running()) << backend.error();
    fake.os = ostrum::platform::OperatingSystem::Windows;
    backend.publish("launcher-bootstrap", "99", {{"velmora.exe", "bootstrap"}});
    backend.publish("launcher-core-v2", "5", {{"launcher.dll", "core"}});
    // The core release is due too, but a failed bootstrap ends the run: neither the common
    // components nor the start step is recorded.
    bootstrapSucceeds = false;
    EXPECT_EQ(run(arguments(), recordingSteps()), 1);
    EXPECT_THAT(calls(), ElementsAre("bootstrap 99"));
    EXPECT_THAT(fake.messageBoxes(), ElementsAre(Box{withLog(kNativeLauncherMessage), kTitle}));
}

TEST_F(CommonMainTest, AnUnusableWorkDirectoryEndsTheRunWithItsMessage) {
    fake.os = ostrum::platform::OperatingSystem::OSX;
    // A plain file sits where the work directory should be, so the directory cannot be made or
    // used.
    velmora::testing::writeFile(root / "work", "a file, not a folder");
    EXPECT_EQ(run(arguments(), recordingSteps()), 1);
    const std::vector<Box> boxes = fake.messageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_THAT(boxes[0].message, ::testing::StartsWith("Cannot start Velmora in \""));
    EXPECT_EQ(boxes[0].title, kTitle);
    EXPECT_TRUE(calls().empty());
    // The run gives up before it shows anything in the window, and no server is needed to get this
    // far.
    EXPECT_TRUE(window.calls().empty());
}

TEST_F(CommonMainTest, AnInaccessibleApplicationDirectoryEndsTheRunWithItsMessage) {
    fake.os = ostrum::platform::OperatingSystem::Linux;
    // Nothing creates this folder, so the check of the application directory fails although the
    // work directory is fine.
    fake.appDir = path(root / "no-such-app");
    EXPECT_EQ(run(arguments(), recordingSteps()), 1);
    const std::vector<Box> boxes = fake.messageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_THAT(boxes[0].message, ::testing::StartsWith("Cannot access application directory"));
    EXPECT_EQ(boxes[0].title, kTitle);
    EXPECT_TRUE(calls().empty());
}

TEST_F(CommonMainTest, TheUsersDirectoriesNeverReachAReport) {
    fake.os = ostrum::platform::OperatingSystem::Other;
    // A client that sends nothing (no endpoint) but filters like any.
    sentry::SentryClient client("launcher-bootstrap@1", "", "", "");
    velmora::testing::ScopedSentryInstance scope(&client);
    // The unknown system updates nothing, but the run still gets far enough to tell the client
    // which directories to hide.
    EXPECT_EQ(run(arguments(), recordingSteps()), 0);
    // The path is joined before the text is added, since / binds tighter than +. The fixture's
    // folder becomes "..." and the part from "work" on stays readable.
    EXPECT_EQ(client.filter("cannot write " + root / "work/launcher/.version"),
              "cannot write .../work/launcher/.version");
}

TEST_F(CommonMainTest, AnUnknownSystemEndsWithoutUpdating) {
    fake.os = ostrum::platform::OperatingSystem::Other;
    EXPECT_EQ(run(arguments(), recordingSteps()), 0);
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(window.calls().empty());
}

}  // namespace
