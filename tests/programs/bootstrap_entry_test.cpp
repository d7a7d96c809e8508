// runBootstrap in this process on a machine of another system: the hand-over
// to the updater of a macOS bundle and the relaunch, with the platform
// backend replaced and the update decision made against nginx. Each test
// runs in a process of its own (the error reporter and the log are
// process-wide, and the run shuts the reporter down).
#include "app/bootstrap_entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/published_backend.h"
#include "platform/backend.h"
#include "support/fake_platform.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ostrum::filesystem::path;
using velmora::testing::FakePlatform;

// A pretended Mac whose bundle and data folder lie in a temporary folder. A test publishes
// releases, calls run() and then reads from `fake` which processes would have been started or
// replaced; no updater is really run.
class BootstrapEntryTest : public ::testing::Test {
  protected:
    BootstrapEntryTest() : cwd_(fs::current_path()) {
        fake.appData = P(root / "data");
        fake.bundle = P(root / "Velmora Launcher.app");
        fake.appDir = fake.bundle / "Contents";
        fake.executable = fake.bundle / "Contents/MacOS/launcher";
        // The folders come first, since the executable is written as a real file at the path the
        // fake reports.
        fs::create_directories(root / "Velmora Launcher.app/Contents/MacOS");
        velmora::testing::writeFile(fake.executable.toUnixyPath(), "the bootstrap");
        // Temporary files that follow TMPDIR land under `root` and go away with it.
        env.set("TMPDIR", root.path());
        options.manifestUrl =
            backend.url(std::string("/") + velmora::testing::PublishedBackend::kProductManifest);
    }
    // Runs before the members are destroyed, so the process has left `root` by the time that
    // folder is removed.
    ~BootstrapEntryTest() override { fs::current_path(cwd_); }

    static path P(const std::string& text) { return path::fromUnixyPath(text); }

    // Takes the arguments by value, because argv points into these strings and they must be
    // writable and live through the call. As in a real main, argv ends with a null pointer that
    // argc does not count. The fake is installed for the call only, but its records can be read
    // afterwards.
    int run(std::vector<std::string> arguments) {
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        ostrum::platform::ScopedBackend scope(fake);
        return runBootstrap(static_cast<int>(arguments.size()), argv.data(), options);
    }

    // The data folder of a new fixture has nothing installed, so these two releases make an update
    // due. A failed ASSERT leaves only this helper, not the test that called it.
    void publish() {
        ASSERT_TRUE(backend.running()) << backend.error();
        backend.publish("launcher-bootstrap", "2", {{"bootstrap.txt", "bootstrap"}});
        backend.publish("launcher-core-v2", "5", {{"launcher.bundle", "core"}});
    }

    // Declared first and so destroyed last, after the environment and the backend.
    velmora::testing::TempDir root;
    velmora::testing::ScopedEnvironment env;
    velmora::testing::PublishedBackend backend;
    FakePlatform fake = FakePlatform::macOS();
    BootstrapOptions options;

  private:
    fs::path cwd_;
};

TEST_F(BootstrapEntryTest, AMacBundleHandsOverToItsUpdaterAndRelaunchesItself) {
    publish();
    EXPECT_EQ(run({"/Applications/Velmora Launcher.app/Contents/MacOS/launcher"}), 0);

    const std::vector<ostrum::platform::ProcessOptions> started = fake.processes();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].program,
              fake.bundle / "Contents/Velmora Updater.app/Contents/MacOS/nativeUpdater");
    EXPECT_EQ(started[0].workingDirectory, fake.bundle);
    // The run has to wait for the updater, as its exit status decides whether there is a relaunch.
    EXPECT_TRUE(started[0].wait);
    // Only the program path was given: exactly the six option elements.
    const std::string bundle = fake.bundle.toUnixyPath();
    EXPECT_EQ(started[0].arguments,
              (std::vector<std::string>{"--nativePath", bundle, "--nativeStartupPath",
                                        bundle + "/Contents", "--nativeExecutable",
                                        fake.executable.toUnixyPath()}));
    const std::vector<FakePlatform::Replacement> replaced = fake.replacements();
    ASSERT_EQ(replaced.size(), 1u);
    // The program relaunched is the executable the platform reports, while the arguments repeat
    // the command line as given. The two paths differ here on purpose, so mixing them up would be
    // noticed.
    EXPECT_EQ(replaced[0].program, fake.executable);
    EXPECT_EQ(
        replaced[0].arguments,
        std::vector<std::string>{"/Applications/Velmora Launcher.app/Contents/MacOS/launcher"});
    EXPECT_TRUE(fake.messageBoxes().empty());
}

TEST_F(BootstrapEntryTest, AFailedUpdaterEndsTheRunWithOneAndNoRelaunch) {
    publish();
    fake.onStartProcess = [](const ostrum::platform::ProcessOptions&) {
        ostrum::platform::ProcessResult result;
        result.exitStatus = 1;
        return result;
    };
    // The caller's own arguments follow the six option elements without the program path: 6 + 2
    // gives 8, with "--lockDir" at index 6 and its value at 7.
    EXPECT_EQ(run({"launcher", "--lockDir", "/run/v"}), 1);
    ASSERT_EQ(fake.processes().size(), 1u);
    const std::vector<std::string> arguments = fake.processes()[0].arguments;
    ASSERT_EQ(arguments.size(), 8u);
    EXPECT_EQ(arguments[6], "--lockDir");
    EXPECT_EQ(arguments[7], "/run/v");
    EXPECT_TRUE(fake.replacements().empty());
}

// Here the result carries an error and no exit status, unlike a failed updater that ran. Both must
// end in 1 with no relaunch.
TEST_F(BootstrapEntryTest, AnUpdaterThatCannotBeStartedCountsAsFailed) {
    publish();
    fake.onStartProcess = [](const ostrum::platform::ProcessOptions&) {
        ostrum::platform::ProcessResult result;
        result.error = std::make_error_code(std::errc::no_such_file_or_directory);
        return result;
    };
    EXPECT_EQ(run({"launcher"}), 1);
    EXPECT_TRUE(fake.replacements().empty());
}

TEST_F(BootstrapEntryTest, AFailedRelaunchIsNoSuccess) {
    publish();
    // The updater succeeds in this test, and only the last step fails. The fake records the
    // attempt even though the hook returns an error, hence the one replacement expected below.
    fake.onReplaceProcess = [](const path&, const std::vector<std::string>&) {
        return std::make_error_code(std::errc::permission_denied);
    };
    EXPECT_EQ(run({"launcher"}), 1);
    EXPECT_EQ(fake.replacements().size(), 1u);
}

}  // namespace
