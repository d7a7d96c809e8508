// A bootstrap update as users meet it: the bootstrap release holds the real
// programs (the test variants), the update installs them into the launcher
// folder, and that copy is the bootstrap that runs from then on. Two
// bootstraps that differ in their version only (launcher_probe and
// launcher_probe_next) tell which one ran: each logs "Running launcher
// bootstrap (version N)" and hands N to the sample core, which prints it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/bootstrap_config.h"
#include "platform/platform.h"
#include "programs/launcher_fixture.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using velmora::testing::ProcessOutcome;
using velmora::testing::readFile;
using velmora::testing::writeFile;

const std::string kFirst = bootstrapBuildConfig().version;
const std::string kNext = VELMORA_NEXT_VERSION;

class BootstrapUpdateTest : public launchertest::LauncherProcessFixture {
  protected:
    void SetUp() override {
        if (ostrum::platform::shouldUseJar())
            GTEST_SKIP() << "the native core shows which bootstrap ran";
        ASSERT_TRUE(backend.running()) << backend.error();
    }

    // Publishes the bootstrap release `version`: the bootstrap `program` and
    // the updater, as the programs are named in an installation, without
    // their debugging information (tens of megabytes each).
    void publishBootstrap(const std::string& version, const std::string& program) {
        const std::string source = root / ("release-" + version);
        fs::create_directories(source);
        for (const auto& [built, name] :
             {std::pair{program, "velmora-launcher"},
              std::pair{std::string(VELMORA_UPDATER_PROBE), "velmora-updater"}}) {
            const std::string file = source + "/" + name;
            fs::copy_file(built, file, fs::copy_options::overwrite_existing);
            ASSERT_EQ(velmora::testing::runProcess({"strip", "--strip-debug", file}).status, 0);
            fs::permissions(file, fs::perms(0755));
        }
        backend.publishFolder("launcher-bootstrap", version, source);
    }
    void publishCore(const std::string& version = "5") {
        backend.publish("launcher-core-v2", version,
                        {{"liblauncher.so", readFile(VELMORA_SAMPLE_CORE)}});
    }
    // The next bootstrap and the core installed, the first stage being the
    // build's own.
    void installNext() {
        publishBootstrap(kNext, VELMORA_LAUNCHER_PROBE_NEXT);
        publishCore();
        const ProcessOutcome first = start({});
        ASSERT_EQ(first.status, 0) << first.err;
        ASSERT_THAT(first.out, HasSubstr("liblauncher: version: " + kNext + "\n"));
    }

    std::string copy() const { return launcherDir() + "/velmora-launcher"; }
    std::string handingOver(const std::string& version) const {
        return "Handing over to the installed bootstrap " + copy() + " (version " + version + ").";
    }
    // How many of the log `file`'s messages begin with `text`.
    long logCount(const std::string& text, const std::string& file) const {
        long n = 0;
        for (const std::string& message : logMessages(file))
            n += message.rfind(text, 0) == 0 ? 1 : 0;
        return n;
    }
};

TEST_F(BootstrapUpdateTest, AnInstalledBootstrapUpdateRunsAtOnceAndFromThenOn) {
    publishBootstrap(kFirst, VELMORA_LAUNCHER_PROBE);
    publishCore();
    const ProcessOutcome first = start({});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(manifestRequests(), 3);
    EXPECT_EQ(readFile(launcherDir() + "/bootstrap.version"), kFirst);
    // The relaunch ran the copy the update installed.
    EXPECT_TRUE(logHasInOrder({"Updater succeeded and exited.", "Relaunching as " + copy()},
                              earlierLogFile(1)))
        << readFile(earlierLogFile(1));
    EXPECT_TRUE(
        logHasInOrder({"Running launcher bootstrap (version " + kFirst + ")", "Running launcher!"}))
        << readFile(logFile());

    // The second start hands over to that copy before any request; the copy
    // installs the new bootstrap, and its relaunch runs the new one.
    publishBootstrap(kNext, VELMORA_LAUNCHER_PROBE_NEXT);
    long before = manifestRequests();
    const ProcessOutcome second = start({});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(manifestRequests(), before + 3);
    EXPECT_EQ(readFile(launcherDir() + "/bootstrap.version"), kNext);
    EXPECT_THAT(second.out, HasSubstr("liblauncher: version: " + kNext + "\n"));
    // The start's first file: the first stage, the copy it handed over to,
    // and the copy's updater.
    const std::string updateLog = earlierLogFile(1);
    EXPECT_TRUE(logHasInOrder(
        {"Running launcher bootstrap (version " + kFirst + ")", handingOver(kFirst),
         "Running launcher bootstrap (version " + kFirst + ")",
         "We should change launcher-bootstrap from " + kFirst + " to " + kNext,
         "We need to update - starting the updater.",
         "Quiver update succeeded, writing version file to: ", "Updater succeeded and exited.",
         "Relaunching as " + copy()},
        updateLog))
        << readFile(updateLog);
    EXPECT_EQ(logCount("Handing over to ", updateLog), 1);
    EXPECT_TRUE(logHasInOrder({"Running launcher bootstrap (version " + kNext + ")",
                               "Version of launcher-bootstrap is current, no action is necessary.",
                               "Running launcher!"}))
        << readFile(logFile());
    EXPECT_EQ(logCount("Handing over to ", logFile()), 0);

    // The third start hands over to the new copy at once, with no update.
    before = manifestRequests();
    const ProcessOutcome third = start({});
    ASSERT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(manifestRequests(), before + 1);
    EXPECT_THAT(third.out, HasSubstr("liblauncher: version: " + kNext + "\n"));
    EXPECT_TRUE(logHasInOrder(
        {"Running launcher bootstrap (version " + kFirst + ")", handingOver(kNext),
         "Running launcher bootstrap (version " + kNext + ")",
         "Version of launcher-bootstrap is current, no action is necessary.", "Running launcher!"}))
        << readFile(logFile());
    EXPECT_FALSE(logHasInOrder({"We need to update - starting the updater."}));
    EXPECT_EQ(logCount("Handing over to ", logFile()), 1);
}

// What another local user could have planted or changed, and what an
// installation without its version file is, is never run: the first stage
// goes on by itself.
TEST_F(BootstrapUpdateTest, ACopyThatFailsItsChecksIsNotRun) {
    installNext();
    const struct {
        const char* label;
        std::function<void()> change;
        std::string reason;  // of the log line; empty: none is logged
        std::string coreVersion;
        long requests;
    } cases[] = {
        {"group-writable", [&] { fs::permissions(copy(), fs::perms(0775)); },
         "The installed bootstrap is not run: " + copy() + " is writable by group or others.",
         kFirst, 1},
        {"a link",
         [&] {
             fs::rename(copy(), root / "elsewhere");
             fs::create_symlink(root / "elsewhere", copy());
         },
         "The installed bootstrap is not run: " + copy() + " is a link.", kFirst, 1},
        {"another user's", [&] { ASSERT_EQ(::chown(copy().c_str(), 65534, 65534), 0); },
         "The installed bootstrap is not run: " + copy() + " is owned by another user.", kFirst, 1},
        {"its updater writable by others",
         [&] { fs::permissions(launcherDir() + "/velmora-updater", fs::perms(0757)); },
         "The installed bootstrap is not run: " + launcherDir() +
             "/velmora-updater is writable by group or others.",
         kFirst, 1},
        // Not installed: the first stage updates, and its relaunch runs the
        // copy the update completed.
        {"missing its version file", [&] { fs::remove(launcherDir() + "/bootstrap.version"); }, "",
         kNext, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The installation as the update left it.
        fs::remove(copy());
        fs::copy_file(root / ("release-" + kNext + "/velmora-launcher"), copy());
        fs::permissions(copy(), fs::perms(0755));
        fs::permissions(launcherDir() + "/velmora-updater", fs::perms(0755));
        writeFile(launcherDir() + "/bootstrap.version", kNext);
        c.change();
        const long before = manifestRequests();
        const ProcessOutcome outcome = start({});
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(manifestRequests(), before + c.requests);
        EXPECT_THAT(outcome.out, HasSubstr("liblauncher: version: " + c.coreVersion + "\n"));
        // The first stage's log: the start's first file.
        const std::string firstLog = c.requests > 1 ? earlierLogFile(1) : logFile();
        EXPECT_EQ(logCount("Handing over to ", firstLog), 0) << readFile(firstLog);
        if (!c.reason.empty()) {
            EXPECT_TRUE(logHasInOrder({c.reason}, firstLog)) << readFile(firstLog);
        }
    }
}

// The copy gets the command line exactly as the first stage got it, program
// path included, and the options mean what they meant.
TEST_F(BootstrapUpdateTest, TheHandOverKeepsTheArgumentsByteForByteAndTheirMeaning) {
    installNext();
    const std::string otherCore = root / "other-core";
    fs::create_directories(otherCore);
    fs::copy_file(VELMORA_SAMPLE_CORE, otherCore + "/liblauncher.so");
    publishCore("6");  // a newer core: an update is due
    const struct {
        const char* label;
        std::vector<std::string> arguments;
        bool handedOver;
        std::string coreVersion;  // the bootstrap that ran the core
        long requests;
        std::string installedCore;  // ".version" afterwards
    } cases[] = {
        // Updating nothing, the copy runs the installed core.
        {"odd bytes",
         {"", " two  words ", "tab\there", "\xff\xfe", "--lockDir=/run/v", "-", "--skipUpdate"},
         true,
         kNext,
         1,
         "5"},
        // The first stage repairs with its own updater, so that a broken
        // copy is repaired too; its relaunch runs the copy without the
        // option, which updates nothing again.
        {"a repair", {"--repair"}, false, kNext, 3, "6"},
        // Another launcher folder, with no bootstrap installed: nothing to
        // hand over to, and nothing is updated.
        {"another launcher folder", {"--launcherComponentDir=" + otherCore}, false, kFirst, 1, "6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Started by a relative program path, from the installation folder.
        std::vector<std::string> argv = {"sh", "-c",
                                         "cd \"$0\" && exec timeout 120 ./velmora-launcher \"$@\"",
                                         root / "install"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const long before = manifestRequests();
        const ProcessOutcome outcome = velmora::testing::runProcess(argv);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(manifestRequests(), before + c.requests);
        EXPECT_THAT(outcome.out, HasSubstr("liblauncher: version: " + c.coreVersion + "\n"));
        EXPECT_EQ(readFile(launcherDir() + "/.version"), c.installedCore);
        const std::string firstLog = c.requests > 1 ? earlierLogFile(1) : logFile();
        EXPECT_EQ(logCount("Handing over to ", firstLog), c.handedOver ? 1 : 0)
            << readFile(firstLog);
        if (!c.handedOver)
            continue;
        std::string seen =
            "liblauncher: argument count: " + std::to_string(c.arguments.size() + 1) +
            "\n"
            "liblauncher: argument 0: ./velmora-launcher\n";
        for (std::size_t i = 0; i < c.arguments.size(); ++i)
            seen += "liblauncher: argument " + std::to_string(i + 1) + ": " + c.arguments[i] + "\n";
        EXPECT_THAT(outcome.out, HasSubstr(seen));
    }
}

// The copy lies in another folder than the first stage; a relative folder
// of the command line still names the same folder for both, through the
// relaunch and the hand-over alike.
TEST_F(BootstrapUpdateTest, ARelativeWorkDirNamesOneFolderForTheFirstStageAndTheCopy) {
    publishBootstrap(kNext, VELMORA_LAUNCHER_PROBE_NEXT);
    publishCore();
    const std::string work = root / "install/relwork";
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        const ProcessOutcome outcome = startIn(root.path(), {"--workDir=relwork"});
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_THAT(outcome.out, HasSubstr("liblauncher: version: " + kNext + "\n"));
        EXPECT_THAT(outcome.out, HasSubstr("liblauncher: game data directory: " + work + "\n"));
        EXPECT_EQ(readFile(work + "/launcher/.version"), "5");
    }
    EXPECT_EQ(manifestRequests(), 4);
    EXPECT_FALSE(fs::exists(work + "/launcher/relwork"));
}

}  // namespace
