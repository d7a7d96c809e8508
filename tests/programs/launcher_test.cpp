// velmora-launcher as a user starts it: against nginx on 127.0.0.1 serving
// releases made by the publisher, with its own data, home and temporary
// folders. The bootstrap and the updater run as the test variants that take
// the test server's manifest URL (launcher_probe.cpp, updater_probe.cpp),
// installed side by side under the names the bootstrap expects; the sample
// launcher core is the published component.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/bootstrap_config.h"
#include "app/published_backend.h"
#include "support/child_process.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using velmora::testing::ProcessOutcome;
using velmora::testing::readFile;
using velmora::testing::runProcess;
using velmora::testing::writeFile;

// A bound on one start of the bootstrap; a run that hands over to the
// updater without end is stopped by it (status 124).
constexpr char kRunLimitSeconds[] = "120";

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

class LauncherProcessTest : public ::testing::Test {
  protected:
    LauncherProcessTest() {
        for (const char* dir : {"install", "data", "home", "tmp"})
            fs::create_directories(root / dir);
        install(VELMORA_LAUNCHER_PROBE, "velmora-launcher");
        install(VELMORA_UPDATER_PROBE, "velmora-updater");
        velmora::testing::useBackendAsUser(env, root.path(), backend);
    }

    void install(const std::string& built, const std::string& name) {
        fs::copy_file(built, root / "install" + "/" + name);
        fs::permissions(root / "install" + "/" + name, fs::perms(0755));
    }

    // Publishes the bootstrap and the sample core `core` (a variant's file).
    void publish(const std::string& core = VELMORA_SAMPLE_CORE) {
        ASSERT_TRUE(backend.running()) << backend.error();
        backend.publish("launcher-bootstrap", "2", {{"bootstrap.txt", "the published bootstrap"}});
        backend.publish("launcher-core-v2", "5", {{"liblauncher.so", readFile(core)}});
    }

    // Starts the bootstrap with `options` after the program path, the way
    // `prefix` (e.g. a user switch) runs it.
    ProcessOutcome start(const std::vector<std::string>& options,
                         const std::vector<std::string>& prefix = {}) {
        std::vector<std::string> argv = prefix;
        argv.insert(argv.end(), {"timeout", kRunLimitSeconds, launcher()});
        argv.insert(argv.end(), options.begin(), options.end());
        return runProcess(argv);
    }

    std::string launcher() const { return root / "install/velmora-launcher"; }
    std::string workDir() const { return root / "data/velmora"; }
    std::string launcherDir() const { return workDir() + "/launcher"; }
    std::string logFile() const { return workDir() + "/launcher_log.txt"; }

    // How often the product manifest was asked for so far: once by each
    // start of the bootstrap and once by each updater.
    long manifestRequests() const {
        const std::string log = readFile(backend.accessLogPath());
        const std::string asked =
            std::string("GET /") + velmora::testing::PublishedBackend::kProductManifest;
        long count = 0;
        for (const std::string& line : lines(log))
            count += line.find(asked) != std::string::npos ? 1 : 0;
        return count;
    }
    long requests() const {
        return static_cast<long>(lines(readFile(backend.accessLogPath())).size());
    }

    // The messages of the log file's lines, in order.
    std::vector<std::string> logMessages() const {
        std::vector<std::string> out;
        for (const std::string& line : lines(readFile(logFile()))) {
            const std::size_t end = line.find(")] ");
            out.push_back(end == std::string::npos ? line : line.substr(end + 3));
        }
        return out;
    }

    // Whether `wanted` appear in the log in this order (others between them).
    bool logHasInOrder(const std::vector<std::string>& wanted) const {
        const std::vector<std::string> messages = logMessages();
        auto at = messages.begin();
        for (const std::string& prefix : wanted) {
            at = std::find_if(at, messages.end(),
                              [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
            if (at == messages.end())
                return false;
            ++at;
        }
        return true;
    }

    // A first start that installs everything and runs the core.
    void installEverything() {
        publish();
        const ProcessOutcome first = start({});
        ASSERT_EQ(first.status, 0) << first.err;
        ASSERT_EQ(readFile(launcherDir() + "/.version"), "5");
    }

    velmora::testing::TempDir root;
    velmora::testing::ScopedEnvironment env;
    velmora::testing::PublishedBackend backend;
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
// working directory and arguments, succeeds the first time and fails after.
TEST_F(LauncherProcessTest,
       TheUpdaterGetsItsOptionsAndSuccessAlwaysRelaunchesWithTheSameArguments) {
    publish();
    const std::string record = root / "record";
    fs::create_directories(record);
    fs::remove(root / "install/velmora-updater");
    writeFile(root / "install/velmora-updater",
              "#!/bin/sh\n"
              "n=$(ls '" +
                  record +
                  "' | wc -l)\n"
                  "printf '%s\\n' \"$PWD\" \"$@\" > '" +
                  record +
                  "'/call$n\n"
                  "[ \"$n\" = 0 ]\n");
    fs::permissions(root / "install/velmora-updater", fs::perms(0755));
    const std::string install = root / "install";
    const std::string options = install + "\n--nativePath\n" + install + "\n--nativeStartupPath\n" +
                                install + "\n--nativeExecutable\n" + launcher() + "\n";
    const struct {
        const char* label;
        std::vector<std::string> arguments;
        std::string passed;
    } cases[] = {
        {"only the program path: the six option elements", {}, ""},
        {"the bootstrap's own arguments follow unchanged",
         {"a b", "--lockDir=/x", ""},
         "a b\n--lockDir=/x\n\n"},
    };
    for (const auto& c : cases) {
        fs::remove_all(record);
        fs::create_directories(record);
        const ProcessOutcome outcome = start(c.arguments);
        // The second updater failed, so the relaunched instance ended with 1.
        EXPECT_EQ(outcome.status, 1) << c.label << outcome.err;
        EXPECT_EQ(readFile(record + "/call0"), options + c.passed) << c.label;
        EXPECT_EQ(readFile(record + "/call1"), options + c.passed) << c.label;
        EXPECT_FALSE(fs::exists(record + "/call2")) << c.label;
        EXPECT_THAT(outcome.out, Not(HasSubstr("liblauncher:"))) << c.label;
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

TEST_F(LauncherProcessTest, AnExecutableThatIsNotWritableEndsWith255BeforeAnyRequest) {
    publish();
    velmora::testing::openToEveryone(root.path());
    // As root every file is writable; an unprivileged user cannot write the
    // installed executable.
    const ProcessOutcome outcome =
        start({}, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    EXPECT_EQ(outcome.status, 255) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr("Velmora Launcher: "));
    EXPECT_EQ(requests(), 0);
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

}  // namespace
