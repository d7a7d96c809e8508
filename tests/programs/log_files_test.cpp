// The log files of several starts, as a user finds them in the data folder:
// each start writes "launcher_log.txt" afresh and keeps the earlier files
// (launcher_log.1.txt, the one before, and so on), so an update's lines, the
// updater's included, outlive the relaunch that follows it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/bootstrap_config.h"
#include "app/run_setup.h"
#include "platform/platform.h"
#include "programs/launcher_fixture.h"
#include "util/sha1.h"

namespace {

namespace fs = std::filesystem;
using velmora::testing::ProcessOutcome;
using velmora::testing::readFile;

class LogFilesTest : public launchertest::LauncherProcessFixture {
  protected:
    void SetUp() override {
        if (ostrum::platform::shouldUseJar())
            GTEST_SKIP() << "the native core's runs";
        ASSERT_TRUE(backend.running()) << backend.error();
    }

    // Takes the published content `text` off the server.
    void withdraw(const std::string& text) {
        SHA1 digest;
        digest.update(text);
        const std::string sha1 = digest.final();
        for (const auto& entry : fs::recursive_directory_iterator(backend.outputDir())) {
            if (entry.path().filename().string().rfind(sha1, 0) == 0)
                fs::remove(entry.path());
        }
    }
};

TEST_F(LogFilesTest, AFailedUpdateASuccessfulOneAndAPlainStartAreAllKept) {
    backend.publish("launcher-bootstrap", "2", {{"bootstrap.txt", "first"}});
    backend.publish("launcher-core-v2", "5", {{"liblauncher.so", readFile(VELMORA_SAMPLE_CORE)}});
    withdraw("first");
    const ProcessOutcome failed = start({});
    EXPECT_EQ(failed.status, 1) << failed.err;
    backend.publish("launcher-bootstrap", "3", {{"bootstrap.txt", "second"}});
    const ProcessOutcome updated = start({});
    EXPECT_EQ(updated.status, 0) << updated.err;
    const ProcessOutcome plain = start({});
    EXPECT_EQ(plain.status, 0) << plain.err;

    // Newest first: the plain start, the relaunch, the successful update's
    // first instance with its updater, the failed update with its updater.
    EXPECT_TRUE(
        logHasInOrder({"Running launcher bootstrap", "Running launcher!", "Launcher ended with 0"}))
        << readFile(logFile());
    EXPECT_FALSE(logHasInOrder({"We need to update - starting the updater."}));
    EXPECT_TRUE(logHasInOrder({"Running launcher bootstrap",
                               "Version of launcher-bootstrap is "
                               "current, no action is necessary.",
                               "Running launcher!", "Launcher ended with 0"},
                              earlierLogFile(1)))
        << readFile(earlierLogFile(1));
    EXPECT_TRUE(logHasInOrder(
        {"Running launcher bootstrap",
         "We should change launcher-bootstrap from " + bootstrapBuildConfig().version + " to 3",
         "We need to update - starting the updater.", "Running launcher bootstrap",
         "Updating bootstrap and launcher...", "Quiver update succeeded, writing version file to: ",
         "Updater succeeded and exited.", "Bootstrap is relaunching because of an update."},
        earlierLogFile(2)))
        << readFile(earlierLogFile(2));
    EXPECT_TRUE(
        logHasInOrder({"Running launcher bootstrap", "We need to update - starting the updater.",
                       "Running launcher bootstrap", "Updating bootstrap and launcher...",
                       "Updating bootstrap and launcher failed!",
                       "Updater failed for some reason... exiting with error."},
                      earlierLogFile(3)))
        << readFile(earlierLogFile(3));
    EXPECT_FALSE(fs::exists(earlierLogFile(4)));

    // At most the bound is kept: the oldest go.
    for (unsigned n = 0; n < kKeptLogFiles; ++n)
        ASSERT_EQ(start({}).status, 0);
    for (unsigned n = 1; n <= kKeptLogFiles; ++n) {
        EXPECT_TRUE(logHasInOrder({"Running launcher!"}, earlierLogFile(static_cast<int>(n))));
        EXPECT_FALSE(logHasInOrder({"We need to update"}, earlierLogFile(static_cast<int>(n))));
    }
    EXPECT_FALSE(fs::exists(earlierLogFile(static_cast<int>(kKeptLogFiles) + 1)));
}

}  // namespace
