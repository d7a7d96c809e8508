// velmora-launcher as a user starts it (launcher_fixture.h), with the sample
// launcher core as the published component.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/bootstrap_config.h"
#include "app/published_backend.h"
#include "platform/platform.h"
#include "programs/launcher_fixture.h"
#include "support/child_process.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "util/sha1.h"

namespace {

namespace fs = std::filesystem;
using launchertest::lines;
using launchertest::readJson;
using ::testing::HasSubstr;
using ::testing::Not;
using velmora::testing::ProcessOutcome;
using velmora::testing::readFile;
using velmora::testing::runProcess;
using velmora::testing::writeFile;

// The native launcher core's runs; a jar-launcher build runs the jar's
// (jar_launcher_test.cpp).
class LauncherProcessTest : public launchertest::LauncherProcessFixture {
  protected:
    void SetUp() override {
        if (ostrum::platform::shouldUseJar())
            GTEST_SKIP() << "a jar-launcher build starts no native core";
    }
};

TEST_F(LauncherProcessTest, AFirstStartInstallsRelaunchesAndRunsTheCore) {
    publish();
    const ProcessOutcome outcome = start({"plain word"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;

    // The updater installed both components.
    EXPECT_EQ(readFile(launcherDir() + "/liblauncher.so"), readFile(VELMORA_SAMPLE_CORE));
    EXPECT_EQ(readFile(launcherDir() + "/bootstrap.txt"), "the published bootstrap");
    EXPECT_EQ(readFile(launcherDir() + "/bootstrap.version"), "2");
    EXPECT_EQ(readFile(launcherDir() + "/.version"), "5");
    // The bootstrap, the updater, and the relaunched bootstrap.
    EXPECT_EQ(manifestRequests(), 3);

    // The core ran once, with what the bootstrap handed it.
    const BootstrapConfig& build = bootstrapBuildConfig();
    const std::string& out = outcome.out;
    EXPECT_THAT(out, HasSubstr("liblauncher: launcher type: velmora\n"));
    EXPECT_THAT(out, HasSubstr("liblauncher: version: " + build.version + "\n"));
    EXPECT_THAT(out, HasSubstr("liblauncher: build id: " + build.buildId + "\n"));
    EXPECT_THAT(out, HasSubstr("liblauncher: build time: " + build.buildTime + "\n"));
    EXPECT_THAT(out, HasSubstr("liblauncher: credited libraries: "));
    EXPECT_THAT(out, Not(HasSubstr("liblauncher: credited libraries: -1")));
    EXPECT_THAT(out, Not(HasSubstr("liblauncher: credited libraries: 0\n")));
    EXPECT_THAT(out, HasSubstr("liblauncher: manifest URL: " + build.manifestUrl + "\n"));
    EXPECT_THAT(out, HasSubstr("liblauncher: game data directory: " + workDir() + "\n"));
    EXPECT_THAT(out, HasSubstr("liblauncher: lock directory: \n"));
    EXPECT_THAT(out, HasSubstr("liblauncher: argument count: 2\n"
                               "liblauncher: argument 0: " +
                               launcher() +
                               "\n"
                               "liblauncher: argument 1: plain word\n"));
    // The core ran once, and the run ended with it.
    const std::vector<std::string> out_lines = lines(out);
    EXPECT_EQ(std::count(out_lines.begin(), out_lines.end(), "liblauncher: returning 0"), 1) << out;
    ASSERT_FALSE(out_lines.empty());
    EXPECT_EQ(out_lines.back(), "liblauncher: returning 0") << out;

    // The relaunched instance's log: its own lines and the core's, in order.
    EXPECT_TRUE(logHasInOrder({
        "Running launcher bootstrap (version " + build.version + ")",
        "Native Launcher Version: " + build.version,
        "Starting ",
        "Running launcher!",
        "liblauncher: logger: writing into the bootstrap's log",
        "liblauncher: version: " + build.version,
        "liblauncher: game data directory: " + workDir(),
        "liblauncher: a line from a core thread",
        "liblauncher: returning 0",
        "Launcher ended with 0",
    })) << readFile(logFile());
}

// The hand-over as the updater sees it: a stand-in updater records its
// working directory and arguments, then runs the real updater.
TEST_F(LauncherProcessTest, TheUpdaterGetsItsOptionsAndSuccessRelaunchesOnceWithTheSameArguments) {
    publish();
    const std::string record = root / "record";
    standInUpdater(record, "exec '" + root / "install/velmora-updater.real" + "' \"$@\"\n");
    const std::string install = root / "install";
    const std::string options = install + "\n--nativePath\n" + install + "\n--nativeStartupPath\n" +
                                install + "\n--nativeExecutable\n" + launcher() + "\n";
    const struct {
        const char* label;
        std::vector<std::string> arguments;
        std::string passed;
        std::string coreSees;  // the relaunched instance's arguments, after element 0
    } cases[] = {
        {"only the program path: the six option elements",
         {},
         "",
         "liblauncher: argument count: 1\n"},
        {"the bootstrap's own arguments follow unchanged",
         {"a b", "--lockDir=/x", ""},
         "a b\n--lockDir=/x\n\n",
         "liblauncher: argument count: 4\n"
         "liblauncher: argument 0: " +
             launcher() +
             "\n"
             "liblauncher: argument 1: a b\n"
             "liblauncher: argument 2: --lockDir=/x\n"
             "liblauncher: argument 3: \n"},
    };
    for (const auto& c : cases) {
        fs::remove_all(record);
        fs::create_directories(record);
        fs::remove_all(launcherDir());
        const ProcessOutcome outcome = start(c.arguments);
        EXPECT_EQ(outcome.status, 0) << c.label << outcome.err;
        EXPECT_EQ(readFile(record + "/call0"), options + c.passed) << c.label;
        // The relaunched instance found everything installed and ran the
        // core with the same arguments.
        EXPECT_FALSE(fs::exists(record + "/call1")) << c.label;
        EXPECT_THAT(outcome.out, HasSubstr(c.coreSees)) << c.label;
        EXPECT_THAT(outcome.out, HasSubstr("liblauncher: returning 0\n")) << c.label;
    }
}

// A relaunched instance that still finds something outdated would hand over
// again, relaunch again, and so on: it gives up instead, once.
TEST_F(LauncherProcessTest, ARelaunchedInstanceNeverHandsOverToTheUpdaterAgain) {
    publish();
    const std::string record = root / "record";
    // Claims success and installs nothing.
    standInUpdater(record, "exit 0\n");
    const ProcessOutcome outcome = start({});
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_TRUE(fs::exists(record + "/call0"));
    EXPECT_FALSE(fs::exists(record + "/call1"));
    // The bootstrap and its relaunched instance.
    EXPECT_EQ(manifestRequests(), 2);
    EXPECT_THAT(outcome.err, HasSubstr("Unable to update the Velmora Native Launcher."));
    EXPECT_THAT(outcome.out, Not(HasSubstr("liblauncher:")));
    // The log is the relaunched instance's.
    EXPECT_TRUE(logHasInOrder({"Running launcher bootstrap",
                               "Components are still outdated after the updater succeeded; not "
                               "updating again."}))
        << readFile(logFile());
    EXPECT_FALSE(logHasInOrder({"We need to update - starting the updater."}));
}

// Two ways the updater's work never read back as installed, each of which
// updated and relaunched without end: a version name longer than a version
// file is read, and a relative folder the updater resolved elsewhere.
TEST_F(LauncherProcessTest, AReleaseNameLongerThanAVersionFileHoldsIsNotInstalled) {
    installEverything();
    const std::string name(200, 'v');
    backend.publish("launcher-core-v2", name, {{"liblauncher.so", readFile(VELMORA_SAMPLE_CORE)}});
    const long before = manifestRequests();
    const ProcessOutcome outcome = start({});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(manifestRequests(), before + 1);
    EXPECT_EQ(readFile(launcherDir() + "/.version"), "5");
    EXPECT_THAT(outcome.out, HasSubstr("liblauncher: returning 0\n"));
    EXPECT_TRUE(
        logHasInOrder({"The launcher-core-v2 release's version name is 200 bytes long; a "
                       "version file holds 128, so it cannot be installed.",
                       "Running launcher!"}))
        << readFile(logFile());
}

TEST_F(LauncherProcessTest, ARelativeWorkDirIsOneFolderForTheBootstrapAndTheUpdater) {
    publish();
    const struct {
        const char* label;
        std::string startupPath;  // as given, relative to the start directory `root`
        std::string applicationDir;
    } cases[] = {
        {"an absolute application directory", root / "app-abs", root / "app-abs"},
        {"a relative one", "app-rel", root / "app-rel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::create_directories(c.applicationDir);
        const long before = manifestRequests();
        const ProcessOutcome outcome =
            startIn(root.path(), {"--nativeStartupPath", c.startupPath, "--workDir=relwork"});
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        // The bootstrap, the updater, and the relaunched bootstrap.
        EXPECT_EQ(manifestRequests(), before + 3);
        const std::string work = c.applicationDir + "/relwork";
        EXPECT_EQ(readFile(work + "/launcher/.version"), "5");
        EXPECT_THAT(outcome.out, HasSubstr("liblauncher: game data directory: " + work + "\n"));
        EXPECT_FALSE(fs::exists(root / "install/relwork"));
        EXPECT_FALSE(fs::exists(root / "relwork"));
    }
}

TEST_F(LauncherProcessTest, ASecondStartRunsTheCoreAtOnce) {
    installEverything();
    const long before = manifestRequests();
    const ProcessOutcome second = start({});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(manifestRequests(), before + 1);
    EXPECT_THAT(second.out, Not(HasSubstr("Updating Velmora launcher")));
    EXPECT_THAT(second.out, HasSubstr("liblauncher: returning 0\n"));
    EXPECT_FALSE(logHasInOrder({"We need to update - starting the updater."}));
    EXPECT_TRUE(logHasInOrder({"Running launcher!", "Launcher ended with 0"}));
}

TEST_F(LauncherProcessTest, ACoreThatReturnsACodeStillEndsTheBootstrapWithZero) {
    installEverything();
    const ProcessOutcome run = start({"--coreExitCode=3"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("liblauncher: returning 3\n"));
    EXPECT_TRUE(logHasInOrder({"liblauncher: returning 3", "Launcher ended with 3"}));
}

TEST_F(LauncherProcessTest, ACoreThatCannotBeLoadedIsReportedAndReinstalledNextTime) {
    installEverything();
    fs::create_directories(workDir() + "/runtime/jre-x64");
    writeFile(workDir() + "/runtime/jre-x64/.version", "11");
    // A damaged core: the wrong interface version.
    fs::copy_file(VELMORA_SAMPLE_CORE_ABI2, launcherDir() + "/liblauncher.so",
                  fs::copy_options::overwrite_existing);

    const ProcessOutcome broken = start({});
    EXPECT_EQ(broken.status, 1);
    EXPECT_THAT(broken.err, HasSubstr("Couldn't load launcher core from " + launcherDir() +
                                      "/liblauncher.so: LoadErrorABIMismatch"));
    EXPECT_THAT(broken.out, Not(HasSubstr("liblauncher: returning")));
    EXPECT_FALSE(fs::exists(launcherDir() + "/.version"));
    EXPECT_FALSE(fs::exists(workDir() + "/runtime/jre-x64/.version"));

    const ProcessOutcome next = start({});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(readFile(launcherDir() + "/liblauncher.so"), readFile(VELMORA_SAMPLE_CORE));
    EXPECT_EQ(readFile(launcherDir() + "/.version"), "5");
    EXPECT_THAT(next.out, HasSubstr("liblauncher: returning 0\n"));
}

TEST_F(LauncherProcessTest, AFailedUpdateEndsWithOneWithoutRelaunchOrCore) {
    publish();
    // The server hands out wrong bytes for every content.
    for (const auto& entry :
         fs::recursive_directory_iterator(backend.outputDir() + "/v1/objects")) {
        if (entry.is_regular_file())
            writeFile(entry.path().string(), "not the published content");
    }
    const ProcessOutcome outcome = start({});
    EXPECT_EQ(outcome.status, 1);
    // The bootstrap and the updater asked; no relaunched instance did.
    EXPECT_EQ(manifestRequests(), 2);
    EXPECT_THAT(outcome.out, Not(HasSubstr("liblauncher:")));
    EXPECT_FALSE(fs::exists(launcherDir() + "/.version"));
    EXPECT_TRUE(logHasInOrder({"We need to update - starting the updater.",
                               "Updater failed for some reason... exiting with error."}))
        << readFile(logFile());
    // The updater's lines say which download failed and why, and the message
    // says where they are.
    SHA1 digest;
    digest.update(std::string("not the published content"));
    const std::string wrong = digest.final();
    const std::vector<std::string> messages = logMessages(logFile());
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
        return m.starts_with("Download of ") && m.find(" failed after 4 attempts: received SHA-1 " +
                                                       wrong + ", expected ") != std::string::npos;
    })) << readFile(logFile());
    EXPECT_THAT(outcome.err,
                HasSubstr("Unable to update the Velmora Native Launcher.\n" + logFile() + "\n"));
}

// A first start that cannot reach the update server says so, instead of
// naming a core that was never there.
TEST_F(LauncherProcessTest, AFirstStartWithoutNetworkSaysThatTheNetworkIsMissing) {
    publish();
    const struct {
        const char* label;
        std::vector<std::string> prefix;  // runs the bootstrap
        const char* manifestUrl;          // null: the published one
        const char* why;
    } cases[] = {
        // A network namespace of its own, with no interface up.
        {"no network", {"unshare", "-rn"}, nullptr, "No network connection is available."},
        {"no server",
         {},
         "http://127.0.0.1:1/launcher.json",
         "The update server could not be reached: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.manifestUrl != nullptr)
            env.set("VELMORA_TEST_MANIFEST_URL", c.manifestUrl);
        const ProcessOutcome outcome = start({}, c.prefix);
        EXPECT_EQ(outcome.status, 1) << outcome.err;
        EXPECT_THAT(outcome.err, HasSubstr("Unable to download the Velmora Native Launcher.\n" +
                                           std::string(c.why)));
        EXPECT_THAT(outcome.err, HasSubstr("\n" + logFile() + "\n"));
        EXPECT_THAT(outcome.err, Not(HasSubstr("Couldn't load launcher core")));
        EXPECT_TRUE(logHasInOrder({std::string("Nothing can be installed: ") + c.why}))
            << readFile(logFile());
        EXPECT_FALSE(fs::exists(launcherDir() + "/.version"));
    }
    EXPECT_EQ(requests(), 0);
}

TEST_F(LauncherProcessTest, WithTheLauncherUiOptionNoLogIsWrittenNorHandedToTheCore) {
    publish();
    // A first start with the option creates no log, the updater's included.
    const ProcessOutcome first = start({"--launcherui"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_FALSE(fs::exists(logFile()));
    EXPECT_THAT(first.out, HasSubstr("liblauncher: returning 0\n"));
    EXPECT_THAT(first.out, Not(HasSubstr("liblauncher: logger")));
    // A log of an earlier run stays as it is.
    writeFile(logFile(), "an earlier run\n");
    const ProcessOutcome second = start({"--launcherui"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(readFile(logFile()), "an earlier run\n");
    EXPECT_THAT(second.out, Not(HasSubstr("liblauncher: logger")));
}

// On Linux the updates write the launcher folder, not the executable the
// user started: a user runs a bootstrap installed read-only (a package in
// /usr/bin), and is stopped only when the launcher folder cannot be written.
TEST_F(LauncherProcessTest, TheLauncherFolderMustBeWritableNotTheInstalledExecutable) {
    publish();
    velmora::testing::openToEveryone(root.path());
    const std::vector<std::string> otherUser = {"setpriv", "--reuid=65534", "--regid=65534",
                                                "--clear-groups"};
    // The data folder is root's: the user cannot make the launcher folder.
    const ProcessOutcome refused = start({}, otherUser);
    EXPECT_EQ(refused.status, 255) << refused.err;
    EXPECT_THAT(refused.err, HasSubstr("Velmora Launcher: "));
    EXPECT_EQ(requests(), 0);

    // The user's own folders; the programs stay root's.
    for (const char* dir : {"data", "home", "tmp"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root / dir))
            ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown((root / dir).c_str(), 65534, 65534), 0);
    }
    const ProcessOutcome ran = start({}, otherUser);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_THAT(ran.out, HasSubstr("liblauncher: returning 0\n"));
    EXPECT_EQ(readFile(launcherDir() + "/.version"), "5");
}

TEST_F(LauncherProcessTest, ARepairUpdatesOnceAndTheRelaunchedInstanceStartsTheCore) {
    installEverything();
    const long before = manifestRequests();
    const ProcessOutcome repair = start({"--repair", "plain", "--REPAIR"});
    ASSERT_EQ(repair.status, 0) << repair.err;
    // The bootstrap and its updater forced the update; the relaunched
    // instance, without the repair options, found everything current.
    EXPECT_EQ(manifestRequests(), before + 3);
    EXPECT_THAT(repair.out, HasSubstr("liblauncher: argument count: 2\n"
                                      "liblauncher: argument 0: " +
                                      launcher() +
                                      "\n"
                                      "liblauncher: argument 1: plain\n"));
    EXPECT_EQ(readFile(launcherDir() + "/.version"), "5");
}

// ---- Broken launcher cores ----

// A core torn short (an interrupted copy, a full disk) kills the bootstrap
// inside the loader, or fails to load; either way the next start reinstalls
// it and runs it.
TEST_F(LauncherProcessTest, ACoreCutShortIsReinstalledByTheNextStart) {
    installEverything();
    const std::string whole = readFile(VELMORA_SAMPLE_CORE);
    for (std::size_t size : {1000u, 4096u, 65536u, 100000u}) {
        SCOPED_TRACE(size);
        // Renamed into place, as an update does, never written in place.
        writeFile(launcherDir() + "/cut", whole.substr(0, size));
        fs::rename(launcherDir() + "/cut", launcherDir() + "/liblauncher.so");
        const ProcessOutcome broken = start({});
        EXPECT_NE(broken.status, 0);
        EXPECT_THAT(broken.out, Not(HasSubstr("liblauncher: returning")));

        const ProcessOutcome next = start({});
        EXPECT_EQ(next.status, 0) << next.err;
        // Compared as a whole: a mismatch would print megabytes.
        EXPECT_TRUE(readFile(launcherDir() + "/liblauncher.so") == whole);
        EXPECT_THAT(next.out, HasSubstr("liblauncher: returning 0\n"));
    }
}

// A published core that crashes the bootstrap while it loads: repaired once,
// and when the fresh install crashes as well it is reported, not reinstalled
// and loaded on every start.
TEST_F(LauncherProcessTest, ACoreThatCrashesWhileLoadingIsRepairedOnceThenReported) {
    const struct {
        const char* label;
        std::string core;
        std::string version;
    } cases[] = {
        {"a constructor that crashes", VELMORA_SAMPLE_CORE_CRASH_ON_LOAD, "5"},
        // Published as a newer release: it replaces the one above.
        {"entry points that are data", VELMORA_SAMPLE_CORE_DATA_ENTRIES, "6"},
    };
    ASSERT_TRUE(backend.running()) << backend.error();
    backend.publish("launcher-bootstrap", "2", {{"bootstrap.txt", "the published bootstrap"}});
    const std::string reported = "Couldn't load launcher core from " + launcherDir() +
                                 "/liblauncher.so: it crashed while it was being loaded, also "
                                 "after it was installed again.";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        backend.publish("launcher-core-v2", c.version, {{"liblauncher.so", readFile(c.core)}});
        // Installs it; the relaunched instance crashes while loading it.
        long before = manifestRequests();
        const ProcessOutcome first = start({});
        EXPECT_NE(first.status, 0);
        EXPECT_EQ(manifestRequests(), before + 3);
        EXPECT_EQ(readFile(launcherDir() + "/.version"), c.version);

        // Repairs it: an update, and the relaunched instance crashes again.
        before = manifestRequests();
        const ProcessOutcome second = start({});
        EXPECT_NE(second.status, 0);
        EXPECT_EQ(manifestRequests(), before + 3);
        EXPECT_EQ(readFile(launcherDir() + "/.version"), c.version);

        // From then on: the message, no update, no load.
        for (int i = 0; i < 2; ++i) {
            before = manifestRequests();
            const ProcessOutcome reportedRun = start({});
            EXPECT_EQ(reportedRun.status, 1) << reportedRun.err;
            EXPECT_THAT(reportedRun.err, HasSubstr(reported));
            EXPECT_EQ(manifestRequests(), before + 1);
            EXPECT_FALSE(logHasInOrder({"Starting "})) << readFile(logFile());
        }
    }

    // A working release installed over it runs again.
    backend.publish("launcher-core-v2", "7", {{"liblauncher.so", readFile(VELMORA_SAMPLE_CORE)}});
    const ProcessOutcome fixed = start({});
    EXPECT_EQ(fixed.status, 0) << fixed.err;
    EXPECT_THAT(fixed.out, HasSubstr("liblauncher: returning 0\n"));
    EXPECT_FALSE(fs::exists(workDir() + "/launcher.loading"));
}

// An exception out of "GetABIVersion" is a core that does not load, not a
// crash of the bootstrap: reported, and reinstalled by the next start.
TEST_F(LauncherProcessTest, ACoreThatThrowsWhileLoadingIsReportedAndReinstalledNextTime) {
    publish(VELMORA_SAMPLE_CORE_THROWING_ABI);
    const std::string reported = "Couldn't load launcher core from " + launcherDir() +
                                 "/liblauncher.so: LoadErrorABIMismatch";
    for (int i = 0; i < 2; ++i) {
        const long before = manifestRequests();
        const ProcessOutcome outcome = start({});
        EXPECT_EQ(outcome.status, 1) << outcome.err;
        EXPECT_THAT(outcome.err, HasSubstr(reported));
        // Installed anew each time: its version file went with the failure.
        EXPECT_EQ(manifestRequests(), before + 3);
        EXPECT_FALSE(fs::exists(launcherDir() + "/.version"));
    }
}

// The game crashing is not the core failing to load.
TEST_F(LauncherProcessTest, ACrashOfTheRunningCoreForcesNoReinstall) {
    installEverything();
    const ProcessOutcome crashed = start({"--coreCrash"});
    EXPECT_NE(crashed.status, 0);
    EXPECT_THAT(crashed.out, HasSubstr("liblauncher: argument 1: --coreCrash\n"));
    const long before = manifestRequests();
    const ProcessOutcome next = start({});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(manifestRequests(), before + 1);
    EXPECT_THAT(next.out, HasSubstr("liblauncher: returning 0\n"));
}

TEST_F(LauncherProcessTest, APipeNamedLikeTheCoreDoesNotBlockTheStart) {
    installEverything();
    fs::remove(launcherDir() + "/liblauncher.so");
    ASSERT_EQ(::mkfifo((launcherDir() + "/liblauncher.so").c_str(), 0644), 0);
    const ProcessOutcome outcome = start({});
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr("Couldn't load launcher core from " + launcherDir() +
                                       "/liblauncher.so: LoadErrorNotPresent"));
    EXPECT_FALSE(fs::exists(launcherDir() + "/.version"));
}

// ---- The log and the data folder ----

// Without a folder for its data the bootstrap would log into, and install
// below, whatever directory it was started from.
TEST_F(LauncherProcessTest, WithoutAUsableDataFolderTheBootstrapSaysSoAndStops) {
    publish();
    const std::string startDir = root / "start";
    fs::create_directories(startDir);
    const struct {
        const char* label;
        const char* home;  // null: unset
        const char* dataHome;
    } cases[] = {
        {"unset", nullptr, nullptr},
        {"empty", "", ""},
        {"relative", "home", "data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        for (const auto& [name, value] :
             {std::pair{"HOME", c.home}, std::pair{"XDG_DATA_HOME", c.dataHome}}) {
            if (value == nullptr)
                env.unset(name);
            else
                env.set(name, value);
        }
        const ProcessOutcome outcome = startIn(startDir, {});
        EXPECT_EQ(outcome.status, 1) << outcome.err;
        EXPECT_THAT(outcome.err, HasSubstr("Cannot start Velmora: there is no folder for its "
                                           "data. Set HOME (or XDG_DATA_HOME) to an absolute "
                                           "path."));
        EXPECT_TRUE(fs::is_empty(startDir));
        EXPECT_TRUE(fs::is_empty(root / "install") ||
                    !fs::exists(root / "install/launcher_log.txt"));
        EXPECT_EQ(requests(), 0);
    }
}

// The log's name in the data folder may hold a link to a file of the
// player's, or a pipe nobody reads: the first must not be emptied and
// overwritten, the second must not block the start.
TEST_F(LauncherProcessTest, TheLogIsNeverWrittenThroughALinkNorWaitedForOnAPipe) {
    installEverything();
    const std::string victim = root / "home/notes.txt";
    writeFile(victim, "the player's notes\n");
    const struct {
        const char* label;
        std::function<void()> plant;
    } cases[] = {
        {"a link", [&] { fs::create_symlink(victim, logFile()); }},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(logFile().c_str(), 0644), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(logFile());
        c.plant();
        const ProcessOutcome outcome = start({});
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_THAT(outcome.out, HasSubstr("liblauncher: returning 0\n"));
        EXPECT_EQ(readFile(victim), "the player's notes\n");
    }
}

// `velmora-launcher | head`: once the reader is gone, writing to standard
// output must fail quietly, not end the run after the update and before the
// core.
TEST_F(LauncherProcessTest, AClosedStandardOutputDoesNotEndTheRun) {
    publish();
    const ProcessOutcome outcome = runProcess(
        {"bash", "-c", "timeout 120 \"$0\" | true; exit \"${PIPESTATUS[0]}\"", launcher()});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(readFile(launcherDir() + "/.version"), "5");
    EXPECT_TRUE(logHasInOrder({"Running launcher!", "Launcher ended with 0"}))
        << readFile(logFile());
}

// ---- Outside text in the log ----

// Whether `line` begins with a log line's prefix: "[" severity ": " time
// ": " source "(" line number ")] ".
bool hasGenuinePrefix(const std::string& line) {
    for (const char* severity : {"Info", "Warning", "Error", "Fatal"}) {
        const std::string start = std::string("[") + severity + ": ";
        if (line.rfind(start, 0) != 0)
            continue;
        // The time, digit by digit: "2026-12-19 07:00:00.123456".
        constexpr std::string_view kTime = "dddd-dd-dd dd:dd:dd.dddddd: ";
        std::size_t at = start.size();
        if (line.size() < at + kTime.size())
            return false;
        for (const char shape : kTime) {
            const char c = line[at++];
            if (shape == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != shape)
                return false;
        }
        const std::size_t open = line.find('(', at);
        const std::size_t close = line.find(")] ", at);
        if (open == std::string::npos || close == std::string::npos || open > close || open == at ||
            line.find(' ', at) < open)
            return false;
        return std::all_of(line.begin() + static_cast<long>(open) + 1,
                           line.begin() + static_cast<long>(close),
                           [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    }
    return false;
}

// Every line of the log file is one of ours: it starts with a prefix, and
// holds no raw escape byte.
void expectOnlyGenuineLines(const std::string& log) {
    for (const std::string& line : lines(log)) {
        // Reports that end with a line feed leave an empty line behind.
        if (line.empty())
            continue;
        EXPECT_TRUE(hasGenuinePrefix(line)) << line;
        // The forgery has a genuine layout; only its place gives it away.
        EXPECT_NE(line.rfind("[Error: 2020-01-01", 0), 0u) << line;
    }
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

const std::string kForgery = "\n[Error: 2020-01-01 00:00:00.000000: forged.cpp(1)] FORGED\x1b[31m";
const std::string kEscapedForgery =
    "\\n[Error: 2020-01-01 00:00:00.000000: forged.cpp(1)] FORGED\\x1b[31m";

TEST_F(LauncherProcessTest, AWorkDirFromTheCommandLineCannotForgeLogLines) {
    publish();
    const std::string work = root / "data" + "/w" + kForgery;
    const ProcessOutcome outcome = start({"--workDir=" + work});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(readFile(work + "/launcher/.version"), "5");
    const std::string log = readFile(logFile());
    expectOnlyGenuineLines(log);
    // The lines that carried it, written by the relaunched bootstrap (whose
    // log this is) and the core.
    const std::string shown = root / "data" + "/w" + kEscapedForgery;
    EXPECT_TRUE(logHasInOrder({
        "Game data directory: //.../w" + kEscapedForgery,
        "Using update preferences at path: " + shown + "/launcher_profiles.json",
        "Starting " + shown + "/launcher/liblauncher.so",
        "liblauncher: game data directory: " + shown,
    })) << log;
}

// The manifests are outside text as well: a URL in them reaches the log in
// the breadcrumbs of their downloads, written by the updater (whose lines
// stay: the failed update ends the run without a relaunch).
TEST_F(LauncherProcessTest, ManifestUrlsCannotForgeLogLines) {
    const struct {
        const char* label;
        bool contents;  // the release manifest's content URLs, else its own URL
        const char* breadcrumb;
    } cases[] = {
        {"the release manifest's URL", false, "Downloading "},
        {"the content URLs", true, "Download of "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        publish();
        Json::Value product = readJson(backend.outputDir() + "/" +
                                       velmora::testing::PublishedBackend::kProductManifest);
        Json::Value& manifest = product["launcher-core-v2"][0]["manifest"];
        std::string hostileUrl;
        if (c.contents) {
            // Inside the release manifest, whose digest and size the product
            // manifest then states, so that it is accepted.
            const std::string file =
                backend.outputDir() + manifest["url"].asString().substr(backend.url("").size());
            Json::Value release = readJson(file);
            for (const std::string& name : release["files"].getMemberNames()) {
                Json::Value& raw = release["files"][name]["downloads"]["raw"];
                hostileUrl = raw["url"].asString() + kForgery;
                raw["url"] = hostileUrl;
                release["files"][name]["downloads"].removeMember("lzma");
            }
            const std::string text = Json::writeString(Json::StreamWriterBuilder(), release);
            writeFile(file, text);
            SHA1 digest;
            digest.update(text);
            manifest["sha1"] = digest.final();
            manifest["size"] = static_cast<Json::UInt64>(text.size());
        } else {
            hostileUrl = manifest["url"].asString() + kForgery;
            manifest["url"] = hostileUrl;
        }
        writeFile(backend.outputDir() + "/" + velmora::testing::PublishedBackend::kProductManifest,
                  Json::writeString(Json::StreamWriterBuilder(), product));

        const ProcessOutcome outcome = start({});
        EXPECT_EQ(outcome.status, 1) << outcome.err;
        const std::string log = readFile(logFile());
        expectOnlyGenuineLines(log);
        const std::string shown =
            hostileUrl.substr(0, hostileUrl.size() - kForgery.size()) + kEscapedForgery;
        EXPECT_TRUE(logHasInOrder({c.breadcrumb + shown})) << log;
    }
}

}  // namespace
