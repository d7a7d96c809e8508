// The launcher core's load marker: what StartLibrary leaves behind, and what a
// start makes of each record. The crashes themselves are in the bootstrap's
// process tests (tests/programs/launcher_test.cpp): here the records are
// written as a crashed load would have left them.
#include "launch/core_load_marker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "filesystem/posix_filesystem.h"
#include "launch/sample_core.h"
#include "launch/start_launcher.h"
#include "platform/backend.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using ostrum::filesystem::path;
using velmora::testing::readFile;
using velmora::testing::writeFile;

path P(const std::string& text) {
    return path::fromUnixyPath(text);
}

class CoreLoadMarkerTest : public testing::Test {
  protected:
    CoreLoadMarkerTest() {
        fake_.os = ostrum::platform::OperatingSystem::Linux;
        launchtest::installCore(launchtest::kFullCore, library());
    }

    std::string launcherDir() const { return dir_ / "launcher"; }
    std::string library() const { return launcherDir() + "/liblauncher.so"; }
    std::string markerFile() const { return dir_ / "launcher.loading"; }
    CoreLoadMarker marker() const { return CoreLoadMarker(fs_, P(launcherDir()), P(library())); }
    // The record a load of the installed core leaves when it crashes.
    std::string record(const std::string& word) const {
        return word + "\n" + marker().coreIdentity() + "\n";
    }
    CoreLoadVerdict judge(bool repairRequested = false) {
        ostrum::platform::ScopedBackend scope(fake_);
        return judgeLastCoreLoad(fs_, P(launcherDir()), repairRequested);
    }

    velmora::testing::TempDir dir_;
    ostrum::filesystem::posix_filesystem fs_;
    velmora::testing::FakePlatform fake_;
};

TEST_F(CoreLoadMarkerTest, TheMarkerLiesBesideTheLauncherDirectoryAndNamesTheCoreFile) {
    EXPECT_EQ(marker().file(), P(markerFile()));
    EXPECT_THAT(marker().coreIdentity(), testing::MatchesRegex("[0-9]+:[0-9]+:[0-9]+:[0-9]+"));
    marker().beginLoad();
    EXPECT_EQ(readFile(markerFile()), record("loading"));
    marker().endLoad();
    EXPECT_FALSE(std::filesystem::exists(markerFile()));
    // A directory without a name has nothing to put a marker beside.
    EXPECT_TRUE(CoreLoadMarker(fs_, P("/"), P("/liblauncher.so")).file().empty());
}

// Each record a start may find, and what it leaves for the next load.
TEST_F(CoreLoadMarkerTest, AStartRepairsACrashedLoadOnceAndThenCallsTheCoreBroken) {
    const struct {
        const char* label;
        std::string found;  // empty: no marker
        bool repairRequested;
        CoreLoadVerdict verdict;
        std::string left;  // empty: no marker
    } cases[] = {
        {"no marker", "", false, CoreLoadVerdict::Clean, ""},
        {"a crashed load", record("loading"), false, CoreLoadVerdict::Reinstall,
         record("repairing")},
        // Torn or foreign text: a load began and nothing says it ended.
        {"a torn marker", "load", false, CoreLoadVerdict::Reinstall, record("repairing")},
        {"an oversized marker", std::string(1000, 'x'), false, CoreLoadVerdict::Reinstall,
         record("repairing")},
        {"reinstalled, not loaded since", record("repairing"), false, CoreLoadVerdict::Clean,
         record("repairing")},
        {"the reinstalled core crashed", record("loading after repair"), false,
         CoreLoadVerdict::Broken, record("loading after repair")},
        // The user asks for a repair: it gets one more chance.
        {"the same, with a repair asked for", record("loading after repair"), true,
         CoreLoadVerdict::Clean, record("repairing")},
        // The core that crashed was replaced since (an update installed
        // another): the new one has not been tried.
        {"about another core file", "loading after repair\n1:2:3:4\n", false,
         CoreLoadVerdict::Clean, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove(markerFile());
        if (!c.found.empty())
            writeFile(markerFile(), c.found);
        EXPECT_EQ(judge(c.repairRequested), c.verdict);
        if (c.left.empty())
            EXPECT_FALSE(std::filesystem::exists(markerFile()));
        else
            EXPECT_EQ(readFile(markerFile()), c.left);
    }
}

// Two launchers started together: one judges the marker while the other is
// loading. Locks are per open file, so a second marker in this process
// stands for the other start.
TEST_F(CoreLoadMarkerTest, ALoadThatIsStillGoingOnIsNoCrash) {
    {
        CoreLoadMarker other = marker();
        other.beginLoad();
        EXPECT_EQ(judge(), CoreLoadVerdict::Clean);
        EXPECT_EQ(readFile(markerFile()), record("loading"));
        other.endLoad();
        EXPECT_FALSE(std::filesystem::exists(markerFile()));
    }
    {
        // This load ends without endLoad, as a crash ends it: the kernel
        // drops its lock, and the marker it left is a crash.
        CoreLoadMarker crashing = marker();
        crashing.beginLoad();
    }
    EXPECT_EQ(judge(), CoreLoadVerdict::Reinstall);
}

TEST_F(CoreLoadMarkerTest, TheFirstLoadAfterARepairIsRecordedAsSuch) {
    writeFile(markerFile(), record("loading"));
    ASSERT_EQ(judge(), CoreLoadVerdict::Reinstall);
    marker().beginLoad();
    EXPECT_EQ(readFile(markerFile()), record("loading after repair"));
    // The load crashed: the next start calls the core broken.
    EXPECT_EQ(judge(), CoreLoadVerdict::Broken);
}

// What lies at the marker's name is not ours unless it is a regular file: a
// link is neither followed when read nor written through.
TEST_F(CoreLoadMarkerTest, ALinkOrAFolderAtTheMarkersNameIsNoRecordAndIsNeverWrittenThrough) {
    const std::string victim = dir_ / "victim";
    writeFile(victim, "loading\n");
    ASSERT_EQ(::symlink(victim.c_str(), markerFile().c_str()), 0);
    velmora::testing::LogCapture log;
    EXPECT_EQ(judge(), CoreLoadVerdict::Clean);
    marker().beginLoad();
    EXPECT_EQ(readFile(victim), "loading\n");
    EXPECT_EQ(readFile(markerFile()), record("loading"));
    EXPECT_FALSE(std::filesystem::is_symlink(markerFile()));

    std::filesystem::remove(markerFile());
    std::filesystem::create_directory(markerFile());
    EXPECT_EQ(judge(), CoreLoadVerdict::Clean);
    marker().beginLoad();  // cannot be written: a warning, and the load goes on
    EXPECT_TRUE(std::filesystem::is_directory(markerFile()));
    EXPECT_FALSE(log.messages("Warning").empty());
}

// StartLibrary keeps the marker only while the core loads: a load that ends,
// well or not, leaves none, so a crash of the running core (the game) forces
// no reinstall.
TEST_F(CoreLoadMarkerTest, StartLibraryLeavesNoMarkerOnceTheCoreRunsOrFailsToLoad) {
    StartParameters parameters;
    parameters.workDir = P(dir_.path());
    parameters.launcherDir = P(launcherDir());
    parameters.windowTitle = "Velmora Launcher";
    ostrum::platform::ScopedBackend scope(fake_);
    EXPECT_TRUE(StartLibrary(fs_, parameters, 0, nullptr));
    EXPECT_FALSE(std::filesystem::exists(markerFile()));

    launchtest::installCore(launchtest::kThrowingABICore, dir_ / "throwing/liblauncher.so");
    parameters.launcherDir = P(dir_ / "throwing");
    EXPECT_FALSE(StartLibrary(fs_, parameters, 0, nullptr));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "throwing.loading"));
}

}  // namespace
