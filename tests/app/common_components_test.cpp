// The run sequence's update tasks over real Settings, a configuration decided
// from a product manifest served by nginx, and the published releases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/bootstrap_config.h"
#include "app/launcher_configuration.h"
#include "app/published_backend.h"
#include "app/recording_window.h"
#include "app/settings.h"
#include "app/settings_fixture.h"
#include "app/update_tasks.h"
#include "filesystem/posix_filesystem.h"
#include "net/net_queue.h"
#include "support/log_capture.h"

namespace velmora::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class CommonComponents : public SettingsTest {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(ostrum::net::initialize()); }

    void SetUp() override {
        ASSERT_TRUE(backend_.running()) << backend_.error();
        // The application directory is a bundle's "Contents", so that its
        // parent is a folder of its own.
        std::filesystem::create_directories(root / "bundle/Contents");
        fake.appDir = path(root / "bundle/Contents");
        fake.bundle = path(root / "bundle");
    }

    // Settings with the work directory in the test's folder and `more`
    // options, on the fake machine (installed for the rest of the test).
    Settings& settings(const std::vector<std::string>& more = {}) {
        std::vector<std::string> options = {"--workDir=" + (root / "work")};
        options.insert(options.end(), more.begin(), more.end());
        scopedBackend_ = std::make_unique<ostrum::platform::ScopedBackend>(fake);
        arguments_ = commandLine(std::move(options));
        settings_ = std::make_unique<Settings>(arguments_);
        return *settings_;
    }

    // The configuration of `s` against the published product manifest.
    const LauncherConfiguration& configure(const Settings& s) {
        LauncherConfigurationInputs in = LauncherConfigurationInputs::from(s);
        in.manifestUrl = backend_.url(std::string("/") + PublishedBackend::kProductManifest);
        ::testing::internal::CaptureStdout();
        config_ = std::make_unique<LauncherConfiguration>(queue_, in, fs_);
        ::testing::internal::GetCapturedStdout();
        return *config_;
    }

    bool update(const Settings& s, const LauncherConfiguration& config) {
        ::testing::internal::CaptureStdout();
        const bool ok = updateCommonComponents(queue_, s, window_, config);
        ::testing::internal::GetCapturedStdout();
        return ok;
    }

    // Makes a published release impossible to install.
    static void breakRelease(const quiver::PublishedRelease& published) {
        ASSERT_EQ(::unlink(published.manifestFile.toUnixyPath().c_str()), 0);
    }

    std::string launcherDir() const { return root / "work/launcher"; }
    std::string javaDir() const { return root / "work/runtime/jre-x64"; }

    PublishedBackend backend_;
    ostrum::filesystem::posix_filesystem fs_;
    RecordingWindow window_;
    LogCapture log_;
    std::unique_ptr<ostrum::platform::ScopedBackend> scopedBackend_;
    std::vector<std::string> arguments_;
    std::unique_ptr<Settings> settings_;
    std::unique_ptr<LauncherConfiguration> config_;
    // Last: destroyed first, so its worker is gone before the log capture
    // and the report sink.
    ostrum::net::NetQueue queue_{"policy-common-test"};
};

// One component's release cannot be installed: its message is shown, the
// components before it stay installed and recorded, and the ones after it
// are not touched. Paths are below the work directory.
struct FailedComponent {
    const char* name;
    bool jar;            // the Java launcher with its runtime, or the native launcher
    const char* broken;  // the component whose release cannot be installed
    std::string Settings::*message;
    const char* text;                           // of that message
    std::map<std::string, std::string> before;  // files installed beforehand
    std::map<std::string, std::string> after;   // files and their contents afterwards
    std::vector<std::string> absent;            // files not there afterwards
    std::vector<std::string> titles;            // of the progress window
    std::vector<std::string> logged;            // info lines
    std::vector<std::string> notLogged;
};

void PrintTo(const FailedComponent& c, std::ostream* os) {
    *os << c.name;
}

const FailedComponent kFailedComponents[] = {
    {"launcher fails, the runtime is left untouched",
     true,
     "launcher-java",
     &Settings::updateLegacyLauncherMessage,
     "Unable to update the Velmora Game Launcher.",
     {{"runtime/jre-x64/bin/java", "old java"}, {"runtime/jre-x64/.version", "jre-7"}},
     {{"runtime/jre-x64/bin/java", "old java"}, {"runtime/jre-x64/.version", "jre-7"}},
     {"launcher/.version"},
     {"Updating Legacy Java launcher (1 of 2)..."},
     {"Game launcher outdated!"},
     {"Runtime outdated!"}},
    {"native launcher fails",
     false,
     "launcher-core-v2",
     &Settings::updateNativeLauncherMessage,
     "Unable to update the Velmora Native Launcher.",
     {},
     {},
     {"launcher/.version"},
     {"Updating Velmora launcher..."},
     {"Game launcher outdated!"},
     {}},
    // The launcher was installed and recorded before the runtime failed.
    {"runtime fails after the launcher",
     true,
     "jre-x64",
     &Settings::updateRuntimeMessage,
     "Unable to update the Velmora Runtime Environment.",
     {},
     {{"launcher/launcher.jar", "jar"}, {"launcher/.version", "java-3"}},
     {"runtime/jre-x64/.version"},
     {"Updating Legacy Java launcher (1 of 2)...", "Updating Java runtime (2 of 2)..."},
     {"Game launcher outdated!", "Runtime outdated!"},
     {}},
};

class CommonComponentFails : public CommonComponents,
                             public ::testing::WithParamInterface<FailedComponent> {};

TEST_P(CommonComponentFails, ShowsItsMessageAndKeepsTheOthers) {
    const FailedComponent& c = GetParam();
    fake.useJar = c.jar;
    std::map<std::string, quiver::PublishedRelease> published;
    if (c.jar) {
        published["launcher-java"] =
            backend_.publish("launcher-java", "java-3", {{"launcher.jar", "jar"}});
        published["jre-x64"] = backend_.publish("jre-x64", "jre-8", {{"bin/java", "new java"}});
    } else {
        published["launcher-core-v2"] =
            backend_.publish("launcher-core-v2", "core-2", {{"liblauncher.so", "so"}});
    }
    Settings& s = settings();
    if (c.jar)
        std::filesystem::create_directories(javaDir());
    for (const auto& [file, content] : c.before)
        writeFileCreatingFolders(root / ("work/" + file), content);
    const LauncherConfiguration& config = configure(s);
    ASSERT_TRUE(config.shouldUpdateLauncher());
    ASSERT_EQ(config.shouldUpdateJavaRuntime(), c.jar);
    breakRelease(published.at(c.broken));

    EXPECT_FALSE(update(s, config));
    EXPECT_THAT(fake.messageBoxes(),
                ElementsAre(FakePlatform::MessageBox{s.*c.message, s.windowTitle}));
    EXPECT_EQ(s.*c.message, c.text + ("\n" + Settings::logFilePath().value().toUnixyPath()));
    EXPECT_EQ(s.windowTitle, "Velmora Launcher");
    for (const auto& [file, content] : c.after)
        EXPECT_EQ(readFile(root / ("work/" + file)), content) << file;
    for (const std::string& file : c.absent)
        EXPECT_FALSE(std::filesystem::exists(root / ("work/" + file))) << file;
    EXPECT_EQ(window_.titles(), c.titles);
    for (const std::string& line : c.logged)
        EXPECT_TRUE(log_.hasAt("Info", line)) << line;
    for (const std::string& line : c.notLogged)
        EXPECT_FALSE(log_.has(line)) << line;
}

INSTANTIATE_TEST_SUITE_P(Table, CommonComponentFails, ::testing::ValuesIn(kFailedComponents));

TEST_F(CommonComponents, BothUpdated) {
    fake.useJar = true;
    backend_.publish("launcher-java", "java-3", {{"launcher.jar", "jar"}});
    backend_.publish("jre-x64", "jre-8", {{"bin/java", "new java"}});
    Settings& s = settings();
    std::filesystem::create_directories(javaDir());
    const LauncherConfiguration& config = configure(s);
    EXPECT_TRUE(update(s, config));
    EXPECT_THAT(fake.messageBoxes(), IsEmpty());
    EXPECT_EQ(readFile(launcherDir() + "/.version"), "java-3");
    EXPECT_EQ(readFile(javaDir() + "/.version"), "jre-8");
    EXPECT_EQ(readFile(javaDir() + "/bin/java"), "new java");
    // Two updates, each starting at 0: their titles say which part runs.
    EXPECT_THAT(window_.titles(), ElementsAre("Updating Legacy Java launcher (1 of 2)...",
                                              "Updating Java runtime (2 of 2)..."));
    // The staging folder lies in the run's temporary directory and is gone.
    EXPECT_FALSE(std::filesystem::exists(s.tmpDir.toUnixyPath() + "/" + kQuiverStagingFolder));

    // The next run finds everything current.
    const LauncherConfiguration& next = configure(s);
    EXPECT_FALSE(next.needsUpdate());
}

// A first start with the jar launcher: nothing of the runtime is there, not
// even its directory.
TEST_F(CommonComponents, FirstJarRunInstallsTheRuntime) {
    fake.useJar = true;
    backend_.publish("launcher-java", "java-3", {{"launcher.jar", "jar"}});
    backend_.publish("jre-x64", "jre-8", {{"bin/java", "new java"}});
    Settings& s = settings();
    ASSERT_FALSE(std::filesystem::exists(javaDir()));
    const LauncherConfiguration& config = configure(s);
    ASSERT_TRUE(config.shouldUpdateJavaRuntime());
    EXPECT_TRUE(update(s, config));
    EXPECT_EQ(readFile(javaDir() + "/bin/java"), "new java");
    EXPECT_EQ(readFile(javaDir() + "/.version"), "jre-8");
    EXPECT_FALSE(configure(s).needsUpdate());
}

TEST_F(CommonComponents, NothingOutdatedTouchesNothing) {
    backend_.publish("launcher-core-v2", "core-2", {{"liblauncher.so", "so"}});
    Settings& s = settings({"--skipUpdate"});
    const LauncherConfiguration& config = configure(s);
    EXPECT_FALSE(config.needsUpdate());
    EXPECT_TRUE(update(s, config));
    EXPECT_THAT(window_.calls(), IsEmpty());
    EXPECT_THAT(fake.messageBoxes(), IsEmpty());
}

TEST_F(CommonComponents, BootstrapUpdatesTheBundleWithoutVersionFile) {
    const auto bootstrap = backend_.publish(
        "launcher-bootstrap", "934",
        {{"Contents/MacOS/launcher", "new bootstrap"}, {"Contents/Info.plist", "plist"}});
    Settings& s = settings();
    ASSERT_EQ(s.applicationDir, path(root / "bundle/Contents"));
    ::testing::internal::CaptureStdout();
    const bool ok = UpdateBootstrap(queue_, bootstrap.updateEntry(), window_, s);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok);
    EXPECT_EQ(readFile(root / "bundle/Contents/MacOS/launcher"), "new bootstrap");
    const std::vector<std::string> calls = window_.calls();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_THAT(
        std::vector<std::string>(calls.begin(), calls.begin() + 4),
        ElementsAre("show", "progress 0", "title Updating launcher bootstrap...", "status "));
    EXPECT_FALSE(std::filesystem::exists(launcherDir() + "/bootstrap.version"));
    EXPECT_FALSE(std::filesystem::exists(launcherDir() + "/.version"));
}

// The bootstrap's folder is the parent of the application directory; when
// that is a file-system root or nothing at all (the current directory), no
// update may synchronise it, whatever the release lists.
TEST_F(CommonComponents, BootstrapRefusesAFolderWithoutName) {
    Settings& s = settings();
    UpdateEntry entry;
    entry.version = "934";
    entry.manifestUrl =
        "http://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/v1/manifests/a.json";
    entry.manifestSha1 = std::string(40, 'a');
    for (const char* dir : {"/Contents", ""}) {
        SCOPED_TRACE(dir);
        s.applicationDir = path(dir);
        log_.clear();
        EXPECT_FALSE(UpdateBootstrap(queue_, entry, window_, s));
        EXPECT_TRUE(log_.hasAt("Error", "Refusing to update the bootstrap in \"" +
                                            path(dir).parent_path().toUnixyPath() +
                                            "\": it names no installation folder."));
    }
}

TEST_F(CommonComponents, ConfigurationFromSettings) {
    Settings& s = settings({"--repair"});
    const LauncherConfigurationInputs in = LauncherConfigurationInputs::from(s);
    EXPECT_EQ(in.workDir, s.workDir);
    EXPECT_EQ(in.launcherDir, s.launcherDir);
    EXPECT_EQ(in.javaDir, s.javaDir);
    EXPECT_EQ(in.jreName, "jre-x64");
    EXPECT_EQ(in.updateBehaviour, UpdateBehaviour::Force);
    EXPECT_EQ(in.manifestUrl, BootstrapBuildConfig.manifestUrl);
    EXPECT_EQ(in.bootstrapVersion, BootstrapBuildConfig.version);
}

}  // namespace
}  // namespace velmora::testing
