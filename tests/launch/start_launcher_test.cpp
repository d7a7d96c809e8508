// StartLibrary with the real sample launcher core, and StartJar with a real
// jar run by a real Java runtime.
#include "launch/start_launcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "filesystem/posix_filesystem.h"
#include "launch/sample_core.h"
#include "platform/backend.h"
#include "report/recording_sink.h"
#include "support/fake_platform.h"
#include "support/java_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace platform = ostrum::platform;
using launchtest::CoreProbe;
using launchtest::installCore;
using ostrum::filesystem::path;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using velmora::testing::FakePlatform;
using velmora::testing::LogCapture;
using velmora::testing::readFile;
using velmora::testing::TempDir;
using velmora::testing::writeFile;

// Runs StartLibrary and StartJar from end to end and checks what reached the started program, what
// was logged and what the user was shown. The library tests share a fixture that holds the start
// parameters and a fake platform; they usually install a core variant and call start(), which puts
// the platform in place around StartLibrary. Results are read from a CoreProbe, the captured log,
// a recording report sink and the fake's message boxes. The Java tests first check the command
// line as plain data and then run a real jar, which writes down the arguments it was given.
path P(const std::string& text) {
    return path::fromUnixyPath(text);
}

// A Linux machine whose libraries are opened for real.
FakePlatform linuxMachine() {
    FakePlatform fake;
    fake.os = platform::OperatingSystem::Linux;
    // A name that does not begin with "Windows 10", so the Java command line gets no "--winTen"
    // from it.
    fake.friendlyName = "Linux Debian GNU/Linux 12 (bookworm)";
    fake.javaExecutable = path::fromAbstractPath("bin/java");
    return fake;
}

class StartLibraryTest : public testing::Test {
  protected:
    StartLibraryTest() {
        // The work directory is created but the launcher folder inside it is not. installCore()
        // creates that folder when a test needs it, and one test relies on its absence.
        std::filesystem::create_directories(dir_ / "work");
        parameters_.workDir = P(dir_ / "work");
        parameters_.launcherDir = P(dir_ / "work/launcher");
        parameters_.windowTitle = "Velmora Launcher";
        parameters_.version = "1.2.3";
        parameters_.buildId = std::string(40, 'a');
        parameters_.buildTime = "2026-12-19T07:00:00Z";
        parameters_.manifestUrl = "http://127.0.0.1:8642/v1/products/launcher/linux.json";
        // Three entries, which the core reports as "credited libraries: 3".
        parameters_.credits =
            R"({"libraries": [{"name": "curl"}, {"name": "zlib"}, {"name": "x"}]})";
    }

    // Calls StartLibrary the way main() would, with an argument array ending in nullptr. The
    // vector is taken by value, so the strings are writable and stay alive until the call returns.
    bool start(std::vector<std::string> arguments) {
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        // The terminator is left out of the count, which comes from the strings: one argument
        // gives a count of 1 and an array of two pointers.
        argv.push_back(nullptr);
        platform::ScopedBackend scope(*fake_);
        return StartLibrary(fs_, parameters_, static_cast<int>(arguments.size()), argv.data());
    }

    // The library in the current launcher directory. A process never loads
    // two libraries from one path (the loader hands out the one it has), so
    // a test that loads another variant uses another launcher directory.
    std::string library() const {
        // The path follows the current launcherDir, so it changes after useLauncherDir() and
        // should be asked for again.
        return parameters_.launcherDir.toUnixyPath() + "/liblauncher.so";
    }
    void useLauncherDir(const std::string& name) { parameters_.launcherDir = P(dir_ / name); }

    TempDir dir_;
    StartParameters parameters_;
    // Held by pointer so that a test can swap in a new fake for each case, with its message boxes
    // and opened libraries starting empty.
    std::unique_ptr<FakePlatform> fake_ = std::make_unique<FakePlatform>(linuxMachine());
    ostrum::filesystem::posix_filesystem fs_;
};

TEST_F(StartLibraryTest, RunsTheCoreWithWhatTheBootstrapHandsItAndReportsItsCode) {
    installCore(launchtest::kFullCore, library());
    // The core's records belong to the loaded instance, so the probe has to hold it before the
    // start and keep it after StartLibrary has let go.
    CoreProbe probe(library());
    LogCapture log;
    // A relative game data directory reaches the core in its absolute form.
    const std::filesystem::path here = std::filesystem::current_path();
    // The process changes into the temporary directory so that the relative "work" names the
    // folder made by the fixture. The old directory is restored before the checks, where a failed
    // ASSERT would leave the test early.
    std::filesystem::current_path(dir_.path());
    parameters_.workDir = P("work");
    // The core ends with 3 and the start still gives true: the result says that the core was run,
    // not that it succeeded.
    EXPECT_TRUE(start({"velmora-launcher", "--coreExitCode=3", "plain word"}));
    std::filesystem::current_path(here);

    EXPECT_EQ(probe.report(),
              "launcher type: velmora\n"
              "logger: writing into the bootstrap's log\n"
              "version: 1.2.3\n"
              "build id: " +
                  parameters_.buildId +
                  "\n"
                  "build time: 2026-12-19T07:00:00Z\n"
                  "credited libraries: 3\n"
                  "manifest URL: http://127.0.0.1:8642/v1/products/launcher/linux.json\n"
                  "game data directory: " +
                  dir_ / "work" +
                  "\n"
                  "second text: \n"
                  "lock directory: \n"
                  "argument count: 3\n"
                  "argument 0: velmora-launcher\n"
                  "argument 1: --coreExitCode=3\n"
                  "argument 2: plain word\n"
                  "returning 3\n");
    const std::vector<std::string> messages = log.messages();
    // The core's own lines come through the shared log, between the
    // bootstrap's, from the core's thread too.
    auto at = [&](const std::string& message) {
        // Gives the index of the first equal message, or the size of the list if there is none.
        return std::find(messages.begin(), messages.end(), message) - messages.begin();
    };
    // This check comes first because a missing last message would get the largest index and let
    // the comparisons below pass. An earlier message that is missing makes its own comparison
    // fail.
    ASSERT_LT(at("Launcher ended with 3"), static_cast<long>(messages.size()));
    EXPECT_LT(at("Starting " + library()), at("Running launcher!"));
    EXPECT_LT(at("Running launcher!"), at("liblauncher: version: 1.2.3"));
    EXPECT_LT(at("liblauncher: version: 1.2.3"), at("liblauncher: a line from a core thread"));
    EXPECT_LT(at("liblauncher: a line from a core thread"), at("Launcher ended with 3"));
    EXPECT_THAT(fake_->messageBoxes(), IsEmpty());
}

TEST_F(StartLibraryTest, PassesTheLockDirectoryAndNoArguments) {
    installCore(launchtest::kFullCore, library());
    CoreProbe probe(library());
    parameters_.lockDir = P("/run/velmora lock");
    // StartLibrary is called directly because start() always passes an array; here the argument
    // pointer itself is null with a count of 0. The backend must then be put in place by hand.
    platform::ScopedBackend scope(*fake_);
    EXPECT_TRUE(StartLibrary(fs_, parameters_, 0, nullptr));
    EXPECT_THAT(probe.report(), HasSubstr("lock directory: /run/velmora lock\n"
                                          "argument count: 0\n"
                                          "returning 0\n"));
}

TEST_F(StartLibraryTest, ALibraryThatDoesNotLoadIsShownAndGivesFalse) {
    const struct {
        const char* label;
        std::string variant;  // empty: no library at all
        const char* status;
    } cases[] = {
        {"missing", "", "LoadErrorNotPresent"},
        {"no version info", launchtest::kNoVersionInfoCore, "LoadErrorABIMismatch"},
        {"interface version 2", launchtest::kABI2Core, "LoadErrorABIMismatch"},
    };
    for (const auto& c : cases) {
        // A new folder for each case keeps the loader from handing out the variant loaded before
        // it.
        useLauncherDir(std::string("launcher ") + c.label);
        // The folder is created even for the case without a library. Otherwise the start would
        // fail earlier, on the launcher directory's absolute path, and never try to load.
        std::filesystem::create_directories(parameters_.launcherDir.toUnixyPath());
        if (!c.variant.empty())
            installCore(c.variant, library());
        // With a fresh fake, the check for exactly one message box covers this case alone.
        fake_ = std::make_unique<FakePlatform>(linuxMachine());
        LogCapture log;
        EXPECT_FALSE(start({"velmora-launcher"})) << c.label;
        // One text serves both the message box and the log, and it ends with the printed name of
        // the load status.
        const std::string text = "Couldn't load launcher core from " + library() + ": " + c.status;
        EXPECT_THAT(fake_->messageBoxes(),
                    ElementsAre(FakePlatform::MessageBox{text, "Velmora Launcher"}))
            << c.label;
        EXPECT_TRUE(log.hasAt("Error", text)) << c.label;
        // A library that was refused must not get as far as the run step.
        EXPECT_FALSE(log.has("Running launcher!")) << c.label;
    }
}

TEST_F(StartLibraryTest, DirectoriesWithoutAnAbsoluteFormAndUnknownSystemsGiveFalse) {
    {
        LogCapture log;
        // The launcher folder is missing at this point too, yet the error names the game data
        // directory, so that one is checked first.
        parameters_.workDir = P(dir_ / "missing");
        EXPECT_FALSE(start({"x"}));
        EXPECT_TRUE(log.hasAt("Error", "Could not determine absolute path for GameDataDirectory!"));
    }
    parameters_.workDir = P(dir_ / "work");
    {
        LogCapture log;
        EXPECT_FALSE(start({"x"}));  // the launcher folder does not exist
        EXPECT_TRUE(log.hasAt(
            "Error", "Could not determine absolute path for the core launcher component!"));
    }
    // Now both directories resolve, and the start gets as far as choosing a library name for the
    // system.
    installCore(launchtest::kFullCore, library());
    fake_->os = platform::OperatingSystem::Other;
    {
        LogCapture log;
        EXPECT_FALSE(start({"x"}));
        EXPECT_TRUE(log.hasAt("Error", "StartLibrary: No suitable branch for this OS"));
    }
    // None of the three failures opens a message box, unlike a library that fails to load.
    EXPECT_THAT(fake_->messageBoxes(), IsEmpty());
}

// (level, category, message) of each breadcrumb the sink got.
std::vector<std::tuple<std::string, std::string, std::string>> crumbsOf(
    const velmora::testing::RecordingSink& sink) {
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    for (const sentry::BreadCrumbRecord& crumb : sink.crumbs()) {
        // Strips a leading prefix up to the first "] ". For "[x] Running" it is found at index 2,
        // and the text from index 4, "Running", is kept. A message without that mark is taken
        // whole.
        const std::size_t end = crumb.message.find("] ");
        const std::string message =
            end == std::string::npos ? crumb.message : crumb.message.substr(end + 2);
        out.emplace_back(crumb.level, crumb.category, message);
    }
    return out;
}

TEST_F(StartLibraryTest, TheStartsStepsAreBreadcrumbsAndItsFailuresReportsOrBreadcrumbs) {
    using Crumb = std::tuple<std::string, std::string, std::string>;
    installCore(launchtest::kFullCore, library());
    {
        velmora::testing::RecordingSink sink;
        velmora::testing::ScopedReportSink scope(&sink);
        // Exit code 7 is recorded at level info under "shutdown", so a nonzero code from the core
        // counts neither as an error crumb nor as a report.
        EXPECT_TRUE(start({"x", "--coreExitCode=7"}));
        EXPECT_THAT(crumbsOf(sink),
                    ElementsAre(Crumb{"info", "startup", "Starting " + library()},
                                Crumb{"info", "startup", "Running launcher!"},
                                Crumb{"info", "shutdown", "Launcher ended with 7"}));
        EXPECT_THAT(sink.errors(), IsEmpty());
    }
    // Another folder again, since the full core has already been loaded from the first one.
    useLauncherDir("launcher abi2");
    installCore(launchtest::kABI2Core, library());
    {
        velmora::testing::RecordingSink sink;
        velmora::testing::ScopedReportSink scope(&sink);
        EXPECT_FALSE(start({"x"}));
        // A failed load leaves a crumb at level error but sends no report.
        EXPECT_THAT(crumbsOf(sink), ElementsAre(Crumb{"info", "startup", "Starting " + library()},
                                                Crumb{"error", "startup",
                                                      "Couldn't load launcher core from " +
                                                          library() + ": LoadErrorABIMismatch"}));
        EXPECT_THAT(sink.errors(), IsEmpty());
    }
    parameters_.workDir = P(dir_ / "missing");
    {
        velmora::testing::RecordingSink sink;
        velmora::testing::ScopedReportSink scope(&sink);
        // A directory that cannot be resolved is the opposite case: one report and no crumbs,
        // because the start stops before its "Starting" step.
        EXPECT_FALSE(start({"x"}));
        EXPECT_THAT(sink.crumbs(), IsEmpty());
        ASSERT_EQ(sink.errors().size(), 1u);
        EXPECT_THAT(sink.errors()[0],
                    HasSubstr("Could not determine absolute path for GameDataDirectory!"));
    }
}

TEST_F(StartLibraryTest, TheLibraryFileDependsOnTheSystem) {
    const std::pair<platform::OperatingSystem, const char*> systems[] = {
        {platform::OperatingSystem::Windows, "launcher.dll"},
        {platform::OperatingSystem::OSX, "launcher.bundle"},
        {platform::OperatingSystem::Linux, "liblauncher.so"},
    };
    for (const auto& [os, name] : systems) {
        // The same Linux library is copied under each name; the real loader does not mind the file
        // name. The slash operator binds tighter than plus, so the folder is joined first and the
        // name is then appended as text.
        installCore(launchtest::kFullCore, dir_ / "work/launcher" + "/" + name);
        fake_ = std::make_unique<FakePlatform>(linuxMachine());
        // Only the reported system changes, which is enough to select the file name.
        fake_->os = os;
        EXPECT_TRUE(start({"x"})) << name;
        EXPECT_THAT(fake_->openedLibraries(), ElementsAre(P(dir_ / "work/launcher" + "/" + name)));
    }
}

// ---- StartJar ----

StartParameters jarParameters() {
    StartParameters parameters;
    // The command line test needs no such folder on disk: it compares the text of the command line
    // and starts nothing.
    parameters.launcherDir = P("/data/velmora/launcher");
    parameters.jarName = "launcher.jar";
    parameters.javaMainClass = "net.velmora.launcher.Main";
    parameters.javaArguments = {"--workDir", "/data", "--nativeLauncherVersion", "1.2.3"};
    return parameters;
}

TEST(JavaCommandLineTest, ClassPathMainClassSystemAndProxyOptionsThenThePassThrough) {
    const std::vector<std::string> head = {"-cp", "/data/velmora/launcher/launcher.jar",
                                           "net.velmora.launcher.Main"};
    const std::vector<std::string> tail = {"--workDir", "/data", "--nativeLauncherVersion",
                                           "1.2.3"};
    // The middle column holds what is inserted between the main class and the passed-through
    // arguments. Proxy options appear only when host and port are both set, and "--winTen" comes
    // before them.
    const struct {
        const char* label;
        std::string friendlyName;
        std::string host, port;
        std::vector<std::string> middle;
    } cases[] = {
        {"plain", "Linux Debian GNU/Linux 12 (bookworm)", "", "", {}},
        {"Windows 10", "Windows 10 Pro (Build 19045)", "", "", {"--winTen"}},
        {"Windows 11 is not 10", "Windows 11 Pro", "", "", {}},
        {"proxy",
         "Linux",
         "proxy.local",
         "3128",
         {"--proxyHost", "proxy.local", "--proxyPort", "3128"}},
        {"host without port", "Linux", "proxy.local", "", {}},
        {"port without host", "Linux", "", "3128", {}},
        {"both", "Windows 10 Home", "p", "1", {"--winTen", "--proxyHost", "p", "--proxyPort", "1"}},
    };
    for (const auto& c : cases) {
        FakePlatform fake = linuxMachine();
        fake.friendlyName = c.friendlyName;
        // The system's friendly name is read through the backend, so the fake has to be in place
        // when the command line is built.
        platform::ScopedBackend scope(fake);
        StartParameters parameters = jarParameters();
        parameters.proxyHost = c.host;
        parameters.proxyPort = c.port;
        // The full line is put together in order. The "both" case has 3 leading, 5 middle and 4
        // trailing elements, 12 in all.
        std::vector<std::string> expected = head;
        expected.insert(expected.end(), c.middle.begin(), c.middle.end());
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(javaCommandLine(parameters), expected) << c.label;
    }
}

TEST(StartJarTest, RunsTheJarWithTheInstalledJavaInTheWorkDirectory) {
    if (velmora::testing::installedJava().empty())
        GTEST_SKIP() << "no JDK installed";
    TempDir dir;
    std::filesystem::create_directories(dir / "work/launcher");
    // The helper returns a text that is empty on success, so comparing with "" prints its error
    // when the jar cannot be built.
    ASSERT_EQ(
        velmora::testing::buildArgumentEchoJar(dir / "scratch", dir / "work/launcher/launcher.jar"),
        "");
    ASSERT_TRUE(velmora::testing::installJavaRuntime(dir / "runtime"));

    StartParameters parameters = jarParameters();
    parameters.workDir = P(dir / "work");
    parameters.launcherDir = P(dir / "work/launcher");
    parameters.javaDir = P(dir / "runtime");
    // "a b" contains a space on purpose: it has to arrive as one argument.
    parameters.javaArguments = {
        "--workDir", dir / "work", "--Repair", "a b", "--nativeLauncherVersion", "1.2.3"};
    LogCapture log;
    ASSERT_TRUE(StartJar(parameters));
    // The first line is the directory the program ran in and the others are its arguments, one a
    // line, so a split "a b" would show as two lines. The file is read right after StartJar
    // returns, which relies on the Java program having finished by then.
    EXPECT_EQ(readFile(dir / "work/java-arguments.txt"),
              dir / "work" + "\n--workDir\n" + dir / "work" +
                  "\n--Repair\na b\n--nativeLauncherVersion\n1.2.3");
    EXPECT_TRUE(log.has("Launch file: " + dir / "runtime/bin/java"));
    EXPECT_TRUE(log.has("Launch directory " + dir / "work"));
}

TEST(StartJarTest, AMissingJavaRuntimeGivesFalse) {
    TempDir dir;
    StartParameters parameters = jarParameters();
    parameters.workDir = P(dir.path());
    // The runtime folder is never created, while the work directory exists, so the logged failure
    // must name the Java executable below that folder.
    parameters.javaDir = P(dir / "runtime");
    LogCapture log;
    EXPECT_FALSE(StartJar(parameters));
    EXPECT_TRUE(log.hasAt("Error", "Could not launch " + dir / "runtime/bin/java"));
}

}  // namespace
