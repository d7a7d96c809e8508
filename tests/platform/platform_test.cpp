// The free functions of ostrum::platform over a replaced backend: the
// override mechanism itself, the option overrides, the folder fallback and the
// user agent, independent of the machine the tests run on.
#include "platform/platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_platform.h"

namespace {

namespace platform = ostrum::platform;
using ostrum::filesystem::path;
using velmora::testing::FakePlatform;

// Each ScopedBackend puts back the backend that was installed when it was made, not simply the
// default: after `inner` ends the Mac answers again, and only the end of `outer` brings back the
// Linux default.
TEST(PlatformBackendTest, ScopedBackendInstallsAndRestoresNested) {
    // The addresses are compared, so this asks for the very same object. It fails if a fake is
    // still installed at this point, and then none of the expectations below would mean anything.
    ASSERT_EQ(&platform::backend(), &platform::defaultBackend());
    ASSERT_TRUE(platform::isLinux());

    // Both fakes are declared outside the blocks, because the installed backend is used by address
    // and has to outlive the scope that installs it.
    FakePlatform mac = FakePlatform::macOS();
    FakePlatform windows = FakePlatform::windows();
    {
        platform::ScopedBackend outer(mac);
        EXPECT_TRUE(platform::isOSX());
        EXPECT_FALSE(platform::isLinux());
        {
            platform::ScopedBackend inner(windows);
            EXPECT_TRUE(platform::isWindows());
            EXPECT_FALSE(platform::isOSX());
        }
        EXPECT_TRUE(platform::isOSX());
        EXPECT_EQ(platform::getOSFriendlyName(), "OSX Version 10.15.7 (Build 19H2)");
    }
    EXPECT_EQ(&platform::backend(), &platform::defaultBackend());
    EXPECT_TRUE(platform::isLinux());
}

// setBackend hands back the pointer it replaces, so a caller can restore it later. The second call
// checks that and also uninstalls `fake` before it goes out of scope at the end of the test.
TEST(PlatformBackendTest, SetBackendReturnsTheReplacedOneAndNullRestoresTheDefault) {
    FakePlatform fake = FakePlatform::macOS();
    EXPECT_EQ(platform::setBackend(&fake), &platform::defaultBackend());
    EXPECT_EQ(platform::setBackend(nullptr), &fake);
    EXPECT_EQ(&platform::backend(), &platform::defaultBackend());
}

// The answers are set on the fake and then read back through the free functions, so a function
// that asked the real machine instead would show up as a mismatch. Calls with arguments are
// checked through what the fake recorded.
TEST(PlatformBackendTest, EveryQuestionGoesToTheInstalledBackend) {
    FakePlatform fake = FakePlatform::macOS();
    fake.useJar = true;
    fake.useOriginalCEF = true;
    fake.is64 = false;
    fake.languages = {"de-DE", "fr-FR"};
    fake.network = false;
    // The status 7 has no meaning of its own. It only has to come back unchanged through
    // startProcess, and since no error is set the result also counts as started.
    fake.onStartProcess = [](const platform::ProcessOptions&) {
        platform::ProcessResult result;
        result.exitStatus = 7;
        return result;
    };
    platform::ScopedBackend scope(fake);

    EXPECT_FALSE(platform::is64Compatible());
    EXPECT_TRUE(platform::shouldUseJar());
    EXPECT_TRUE(platform::shouldUseOriginalCEF());
    EXPECT_EQ(platform::getOSVersion(), "10.15.7");
    EXPECT_EQ(platform::getOSArchitecture(), "x86_64");
    EXPECT_EQ(platform::getJavaExecutablePath().toAbstractPath(),
              "jre.bundle/Contents/Home/bin/java");
    EXPECT_EQ(platform::getMainBundlePath().toUnixyPath(), "/Applications/Velmora Launcher.app");
    EXPECT_THAT(platform::getOSLanguages(), testing::ElementsAre("de-DE", "fr-FR"));
    EXPECT_FALSE(platform::hasNetworkAccess());
    // The fake is changed while it is installed: the second answer must follow it, so the first
    // one may not have been cached.
    fake.network = true;
    EXPECT_TRUE(platform::hasNetworkAccess());

    platform::showMessageBox("Unable to update.", "Velmora Launcher");
    EXPECT_THAT(fake.messageBoxes(), testing::ElementsAre(FakePlatform::MessageBox{
                                         "Unable to update.", "Velmora Launcher"}));

    platform::ProcessOptions updater;
    updater.program = path::fromUnixyPath("/Applications/Velmora Launcher.app/updater");
    updater.arguments = {"--nativePath", "/Applications/Velmora Launcher.app"};
    platform::ProcessResult result = platform::startProcess(updater);
    EXPECT_TRUE(result.started());
    EXPECT_EQ(result.exitStatus, 7);
    // A fatal check, because the lines below index the first element and an empty list would make
    // that undefined.
    ASSERT_EQ(fake.processes().size(), 1u);
    EXPECT_EQ(fake.processes()[0].program, updater.program);
    EXPECT_EQ(fake.processes()[0].arguments, updater.arguments);
}

TEST(PlatformBackendTest, AppDataFolderJoinsTheNameOrFallsBackToTheCurrentDirectory) {
    FakePlatform fake = FakePlatform::macOS();
    platform::ScopedBackend scope(fake);
    EXPECT_EQ(platform::getAppDataFolder("velmora").toUnixyPath(),
              "/Users/tester/Library/Application Support/velmora");

    // With no application data folder known, the result is the current directory alone; the name
    // "velmora" is not appended to it.
    fake.appData.reset();
    EXPECT_EQ(platform::getAppDataFolder("velmora").toUnixyPath(), ".");
}

TEST(PlatformBackendTest, UserAgentHasNoBlankBeforeTheParenthesis) {
    FakePlatform mac = FakePlatform::macOS();
    {
        platform::ScopedBackend scope(mac);
        // The friendly name brings parentheses of its own, so they nest inside those of the user
        // agent. The fields within are the friendly name, the version and the architecture, in
        // that order.
        EXPECT_EQ(platform::getUserAgent("VelmoraLauncherBootstrap", "1.2.3"),
                  "VelmoraLauncherBootstrap/1.2.3(OSX Version 10.15.7 (Build 19H2); 10.15.7; "
                  "x86_64)");
    }
    FakePlatform windows = FakePlatform::windows();
    windows.architecture = "x86";
    platform::ScopedBackend scope(windows);
    // An empty product version leaves its slash in place: "P" and "" give "P/" directly followed
    // by the parenthesis.
    EXPECT_EQ(platform::getUserAgent("P", ""), "P/(Windows 10 Pro (Build 19045); 10.0.19045; x86)");
}

// One command line with the results expected for it. `executable` serves twice: as the path
// returned and, when `logged` is set, as the end of the log line.
struct OptionCase {
    const char* what;
    platform::Arguments args;
    std::string executable;  // Unixy text expected
    std::string directory;
    bool logged;  // "Found executable path: " written
};

// Each option is looked for at every position, even one already used as another option's value. In
// the last case "--nativeExecutable" is the value of "--nativeStartupPath" and is still found as
// an option itself, with "x" as its value.
TEST(PlatformBackendTest, ExecutableAndStartupPathOptions) {
    const std::string exe = "/Applications/Velmora Launcher.app/Contents/MacOS/launcher";
    const std::string dir = "/Applications/Velmora Launcher.app/Contents";
    const OptionCase cases[] = {
        {"no arguments: the system's executable, and no directory at all", {}, exe, ".", false},
        {"only the program", {"/bin/launcher"}, exe, dir, false},
        {"both options",
         {"prog", "--nativeExecutable", "/opt/v/launcher", "--nativeStartupPath", "/opt/v"},
         "/opt/v/launcher",
         "/opt/v",
         true},
        {"the first of two wins",
         {"prog", "--nativeExecutable", "/a", "--nativeExecutable", "/b", "--nativeStartupPath",
          "/c", "--nativeStartupPath", "/d"},
         "/a",
         "/c",
         true},
        {"an option with nothing after it is ignored",
         {"prog", "--nativeExecutable"},
         exe,
         dir,
         false},
        {"a startup option with nothing after it is ignored",
         {"prog", "--nativeStartupPath"},
         exe,
         dir,
         false},
        {"only an exact match counts",
         {"prog", "--nativeExecutable=/a", "--NativeStartupPath", "/b"},
         exe,
         dir,
         false},
        {"the value is taken as it stands, even when it looks like an option",
         {"prog", "--nativeStartupPath", "--nativeExecutable", "x"},
         "x",
         "--nativeExecutable",
         true},
    };
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fake for each case starts with an empty log, so a line written for one case cannot
        // satisfy or spoil the next.
        FakePlatform fake = FakePlatform::macOS();
        platform::ScopedBackend scope(fake);
        EXPECT_EQ(platform::getApplicationExecutableName(c.args).toUnixyPath(), c.executable);
        EXPECT_EQ(platform::getApplicationDir(c.args).toUnixyPath(), c.directory);
        if (c.logged) {
            // ElementsAre wants exactly one line after both calls above, so asking for the
            // directory must not log the executable a second time.
            EXPECT_THAT(fake.systemLog(),
                        testing::ElementsAre("Found executable path: " + c.executable));
        } else {
            EXPECT_THAT(fake.systemLog(), testing::IsEmpty());
        }
    }
}

}  // namespace
