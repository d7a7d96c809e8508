/*
 * Checks what a LauncherConfiguration decides from the preference files in the work directory, the
 * product manifest fetched over HTTP, and the version files in the launcher and runtime folders. A
 * test puts those files in place, serves a manifest, then builds the configuration and reads its
 * entries and update answers. The order matters because the constructor reads the preferences and
 * fetches the manifest. Log lines, error reports and standard output are captured alongside, since
 * they tell which source was used or why nothing was decided. Most tests talk to a local nginx,
 * and the file system or the server is replaced where a failure has to be provoked.
 */
#include "app/launcher_configuration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "filesystem/posix_filesystem.h"
#include "net/net_queue.h"
#include "platform/backend.h"
#include "report/recording_sink.h"
#include "support/fake_platform.h"
#include "support/fault_filesystem.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "util/sha1.h"

namespace {

using ostrum::filesystem::path;
using quiver::SelectionStrategy;
using testing::HasSubstr;
using velmora::testing::FakePlatform;
using velmora::testing::LogCapture;
using velmora::testing::NginxServer;
using velmora::testing::RecordingSink;
using velmora::testing::ScopedReportSink;
using velmora::testing::TempDir;
using velmora::testing::writeFile;

// The long hexadecimal folder is the part that changes with the channel, and the file name carries
// the system, here "linux". Both matter to the channel tests below.
constexpr char kManifestPath[] =
    "/v1/products/launcher/0123456789abcdef0123456789abcdef01234567/linux.json";

// One release as the product manifest lists it.
std::string releaseJson(const std::string& version, int progress = 100, unsigned group = 0) {
    // The version doubles as the manifest's file name: "933" gives a URL ending in "933.json", so
    // an entry's URL can be traced back to its release. The tests in this file keep the default
    // group and progress, so their results differ by component and version, not by availability.
    return R"({"availability":{"group":)" + std::to_string(group) + R"(,"progress":)" +
           std::to_string(progress) +
           R"(},"manifest":{"sha1":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","size":10,)"
           R"("url":"https://cdn.example/)" +
           version + R"(.json"},"version":{"name":")" + version + R"(","released":"2026-01-01"}})";
}

// Lets nginx_ be set up in its member initialiser, where the options have to be a single
// expression.
NginxServer::Options serverOptions(const std::string& root) {
    NginxServer::Options options;
    options.root = root;
    return options;
}

// The member order is part of the design: folders come before the strings and the server that use
// their paths, and the sink before the object that installs it. Members are built in that order
// and destroyed in reverse.
class LauncherConfigurationTest : public testing::Test {
  protected:
    // Runs once before the first fixture is made, which matters because each fixture holds a
    // NetQueue as a member.
    static void SetUpTestSuite() { ASSERT_TRUE(ostrum::net::initialize()); }

    void SetUp() override {
        ASSERT_TRUE(nginx_.running()) << nginx_.error();
        // mkdir makes one level at a time, so the work folder comes first. The runtime folder is
        // deliberately not made: its absence is a case of its own, and tests that want it create
        // it.
        ASSERT_EQ(::mkdir(workDir_.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(launcherDir_.c_str(), 0755), 0);
    }

    // Serves `body` as the product manifest at `urlPath`.
    void serve(const std::string& body, const std::string& urlPath = kManifestPath) {
        // nginx serves this folder directly, so writing the file is enough to publish it. A second
        // call for the same path replaces the earlier manifest.
        velmora::testing::writeFileCreatingFolders(backend_.path() + urlPath, body);
    }

    // A product with every component this suite looks at.
    void serveProduct() {
        // Each component has a version of its own, so the version in an entry tells which
        // component was picked: core-2 for launcher-core-v2, cef-1 for launcher-core, java-3 for
        // the jar launcher.
        serve(R"({"launcher-bootstrap":[)" + releaseJson("933") + R"(],)" +
              R"("launcher-core-v2":[)" + releaseJson("core-2") + R"(],)" + R"("launcher-core":[)" +
              releaseJson("cef-1") + R"(],)" + R"("launcher-java":[)" + releaseJson("java-3") +
              R"(],)" + R"("jre-x64":[)" + releaseJson("jre-8") + "]}");
    }

    LauncherConfigurationInputs inputs() const {
        // The bootstrap version equals the one serveProduct() publishes, so the bootstrap is
        // current unless a version file or the behaviour says otherwise. The Java directory is
        // only named here and need not exist.
        LauncherConfigurationInputs in;
        in.workDir = path::fromUnixyPath(workDir_);
        in.launcherDir = path::fromUnixyPath(launcherDir_);
        in.javaDir = path::fromUnixyPath(javaDir_);
        in.jreName = "jre-x64";
        in.manifestUrl = nginx_.url(kManifestPath);
        in.bootstrapVersion = "933";
        return in;
    }

    // Builds a configuration; what it wrote to standard output goes to `stdout_`.
    std::unique_ptr<LauncherConfiguration> make(LauncherConfigurationInputs in) {
        // GoogleTest allows one capture of standard output at a time, so it is ended right after
        // the constructor. Each call replaces the text kept from the one before.
        testing::internal::CaptureStdout();
        auto config = std::make_unique<LauncherConfiguration>(queue_, std::move(in), fs_);
        stdout_ = testing::internal::GetCapturedStdout();
        return config;
    }
    std::unique_ptr<LauncherConfiguration> make() { return make(inputs()); }

    // Looks for a part of the text, so a report may carry more detail than the test names.
    bool reported(const std::string& text) const {
        for (const std::string& error : sink_.errors()) {
            if (error.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    TempDir root_;
    TempDir backend_;
    // Reads backend_.path() while being built, so it has to stay below backend_.
    NginxServer nginx_{serverOptions(backend_.path())};
    std::string workDir_ = root_ / "work";
    std::string launcherDir_ = root_ / "work/launcher";
    std::string javaDir_ = root_ / "work/runtime/jre-x64";
    ostrum::filesystem::posix_filesystem fs_;
    RecordingSink sink_;
    // Holds a pointer to sink_, which therefore has to be declared first and outlive it.
    ScopedReportSink scopedSink_{&sink_};
    LogCapture log_;
    std::string stdout_;
    // Last: destroyed first, so its worker is gone before the log capture
    // and the report sink.
    ostrum::net::NetQueue queue_{"policy-test"};
};

TEST_F(LauncherConfigurationTest, NoPreferenceFilesUseDefaults) {
    serveProduct();
    const auto config = make();
    EXPECT_EQ(config->strategy(), SelectionStrategy::StableVersions);
    EXPECT_EQ(config->clientId(), 0u);
    EXPECT_EQ(config->channel(), "release");
    EXPECT_EQ(config->manifestUrl(), nginx_.url(kManifestPath));
    // The whole output is the chosen URL and a newline. Comparing it exactly also shows that
    // nothing else is printed.
    EXPECT_EQ(stdout_, nginx_.url(kManifestPath) + "\n");
    int reports = 0;
    // Adds 0 or 1 per error, since != binds tighter than +=. Both files are missing, yet the run
    // must report this once and not once per file.
    for (const std::string& error : sink_.errors())
        reports += error.find("Failed to read update preferences.") != std::string::npos;
    EXPECT_EQ(reports, 1);
    // The same failure also goes to the log as a warning, and the two Info lines show that both
    // places were tried.
    EXPECT_TRUE(log_.hasAt("Warning", "Failed to read update preferences."));
    EXPECT_TRUE(log_.hasAt(
        "Info", "Using update preferences at path: " + workDir_ + "/launcher_profiles.json"));
    EXPECT_TRUE(log_.hasAt(
        "Info", "Using update preferences at path: " + workDir_ + "/launcher_settings.json"));
    // A missing profiles file is normal.
    EXPECT_FALSE(
        log_.has("Failed to read update preferences from " + workDir_ + "/launcher_profiles.json"));
}

TEST_F(LauncherConfigurationTest, ProfilesWithChannelAreEnough) {
    serveProduct();
    writeFile(workDir_ + "/launcher_profiles.json",
              R"({"clientToken":"0a0b","settings":{"channel":"release"}})");
    // A different device ID and channel are planted here. Seeing client 1 and "release" below
    // proves that the values come from the profiles file.
    writeFile(workDir_ + "/launcher_settings.json", R"({"deviceId":77,"channel":"beta"})");
    const auto config = make();
    EXPECT_EQ(config->strategy(), SelectionStrategy::ControlledExperiment);
    EXPECT_EQ(config->clientId(), 1u);
    EXPECT_EQ(config->channel(), "release");
    // The settings file is not even opened once the profiles file has given a channel.
    EXPECT_FALSE(
        log_.has("Using update preferences at path: " + workDir_ + "/launcher_settings.json"));
    EXPECT_TRUE(sink_.errors().empty());
}

TEST_F(LauncherConfigurationTest, ProfilesWithoutChannelFallBackToSettingsAndItsChannel) {
    // The channel's manifest lives beside the default one.
    const std::string channelUrl =
        quiver::getManifestUrlForChannel("launcher", nginx_.url(kManifestPath), "beta");
    // Cuts the server's address off but keeps the leading slash: the address with "/" ends in that
    // slash, so its length minus one is where the path starts.
    const std::string channelPath = channelUrl.substr(nginx_.url("/").size() - 1);
    // The folder name is the SHA-1 of product, system and channel joined by underscores, here
    // "launcher_linux_beta". The file name stays the same.
    EXPECT_EQ(channelPath,
              "/v1/products/launcher/" + SHA1::from_string("launcher_linux_beta") + "/linux.json");
    // Only the channel's path is served, so finding "beta-core" later proves that this manifest
    // was the one fetched.
    serve(R"({"launcher-core-v2":[)" + releaseJson("beta-core") + "]}", channelPath);

    // It has a token and a strategy of its own but no channel, so it is rejected as a whole.
    // Neither value may leak into the result.
    writeFile(workDir_ + "/launcher_profiles.json",
              R"({"clientToken":"ffff","updateStrategy":"snapshots","settings":{}})");
    // 4294967298 is 2 to the power of 32, plus 2. Only the low 32 bits are kept, which gives the
    // client ID 2 expected below.
    writeFile(workDir_ + "/launcher_settings.json", R"({"deviceId":4294967298,"channel":"beta"})");
    const auto config = make();
    EXPECT_TRUE(log_.hasAt(
        "Info", "Failed to read update preferences from " + workDir_ + "/launcher_profiles.json"));
    // The settings file's values, not what the profiles file had set.
    EXPECT_EQ(config->strategy(), SelectionStrategy::ControlledExperiment);
    EXPECT_EQ(config->clientId(), 2u);
    EXPECT_EQ(config->channel(), "beta");
    EXPECT_EQ(config->manifestUrl(), channelUrl);
    EXPECT_EQ(stdout_, channelUrl + "\n");
    ASSERT_TRUE(config->nativeLauncherEntry());
    EXPECT_EQ(config->nativeLauncherEntry()->version, "beta-core");
    // Falling back from one file to the other is logged as Info and is no error, so nothing is
    // reported.
    EXPECT_TRUE(sink_.errors().empty());
}

TEST_F(LauncherConfigurationTest, ProfilesResetBeforeAFailingSettingsFile) {
    serveProduct();
    // The token is valid but "settings" is a number instead of an object, so reading fails
    // partway. The client ID of 0 below shows that values already taken are dropped.
    writeFile(workDir_ + "/launcher_profiles.json", R"({"clientToken":"0102","settings":5})");
    // Broken JSON makes the second source fail too, which leaves only the defaults.
    writeFile(workDir_ + "/launcher_settings.json", "{ not json");
    const auto config = make();
    EXPECT_EQ(config->strategy(), SelectionStrategy::StableVersions);
    EXPECT_EQ(config->clientId(), 0u);
    EXPECT_EQ(config->channel(), "release");
    EXPECT_TRUE(reported("Failed to read update preferences."));
    // The run goes on with the defaults.
    EXPECT_TRUE(config->shouldUpdateLauncher());
}

TEST_F(LauncherConfigurationTest, DecidesNativeLauncherAndBootstrapOnLinux) {
    serveProduct();
    FakePlatform platform;
    platform.os = ostrum::platform::OperatingSystem::Linux;
    // Declared after the platform it refers to, so the previous backend is put back before the
    // fake is destroyed.
    ostrum::platform::ScopedBackend scoped(platform);
    // The bootstrap's file outranks the compiled-in version on Linux.
    writeFile(launcherDir_ + "/bootstrap.version", "932");
    // Equal to the published version, so the launcher needs nothing and needsUpdate() is true
    // because of the bootstrap alone.
    writeFile(launcherDir_ + "/.version", "core-2");
    const auto config = make();
    EXPECT_TRUE(config->shouldUpdateBootstrap());
    EXPECT_FALSE(config->shouldUpdateLauncher());
    EXPECT_FALSE(config->shouldUpdateJavaRuntime());
    EXPECT_TRUE(config->needsUpdate());
    ASSERT_TRUE(config->bootstrapEntry());
    EXPECT_EQ(config->bootstrapEntry()->version, "933");
    EXPECT_EQ(config->bootstrapEntry()->manifestUrl, "https://cdn.example/933.json");
    EXPECT_EQ(config->bootstrapEntry()->versionFile,
              path::fromUnixyPath(launcherDir_ + "/bootstrap.version"));
    // The entry is there although no update is due: entries describe the chosen release, and the
    // should... answers say whether to install it.
    ASSERT_TRUE(config->nativeLauncherEntry());
    EXPECT_EQ(config->nativeLauncherEntry()->versionFile,
              path::fromUnixyPath(launcherDir_ + "/.version"));
    // Neither the jar launcher nor the runtime is considered.
    EXPECT_FALSE(config->jarLauncherEntry());
    EXPECT_FALSE(config->javaRuntimeEntry());
}

TEST_F(LauncherConfigurationTest, BootstrapElsewhereUsesCompiledVersionOnly) {
    serveProduct();
    FakePlatform platform = FakePlatform::macOS();
    ostrum::platform::ScopedBackend scoped(platform);
    // If this file were read, 932 against 933 would call for an update. On macOS it is ignored and
    // the compiled-in 933 counts.
    writeFile(launcherDir_ + "/bootstrap.version", "932");
    const auto config = make();
    EXPECT_FALSE(config->shouldUpdateBootstrap());
    ASSERT_TRUE(config->bootstrapEntry());
    // Without a version file in the entry, there is no place on disk where this component's
    // version would be noted.
    EXPECT_FALSE(config->bootstrapEntry()->versionFile);
    // No ".version": the launcher counts as "unknown".
    EXPECT_TRUE(config->shouldUpdateLauncher());
    EXPECT_TRUE(log_.hasAt("Info", "We should change launcher-core-v2 from unknown to core-2"));
    EXPECT_TRUE(config->needsUpdate());
}

TEST_F(LauncherConfigurationTest, OriginalCefUsesItsOwnComponent) {
    serveProduct();
    FakePlatform platform = FakePlatform::macOS();
    // Switches the component from launcher-core-v2 to launcher-core. Both are served, so "cef-1"
    // instead of "core-2" shows which one was read.
    platform.useOriginalCEF = true;
    ostrum::platform::ScopedBackend scoped(platform);
    const auto config = make();
    ASSERT_TRUE(config->nativeLauncherEntry());
    EXPECT_EQ(config->nativeLauncherEntry()->version, "cef-1");
}

TEST_F(LauncherConfigurationTest, JarLauncherAndRuntime) {
    serveProduct();
    FakePlatform platform = FakePlatform::macOS();
    platform.useJar = true;
    ostrum::platform::ScopedBackend scoped(platform);
    // Matches the published jar launcher, so in the first two steps below the runtime alone makes
    // an update necessary.
    writeFile(launcherDir_ + "/.version", "java-3");

    {
        // No runtime directory yet (nothing makes it before its first
        // update): the runtime is not installed, so it is installed now.
        const auto config = make();
        EXPECT_FALSE(config->shouldUpdateLauncher());
        ASSERT_TRUE(config->jarLauncherEntry());
        EXPECT_FALSE(config->nativeLauncherEntry());
        EXPECT_TRUE(config->shouldUpdateJavaRuntime());
        EXPECT_TRUE(config->needsUpdate());
        ASSERT_TRUE(config->javaRuntimeEntry());
        EXPECT_EQ(config->javaRuntimeEntry()->version, "jre-8");
        EXPECT_EQ(config->javaRuntimeEntry()->versionFile,
                  path::fromUnixyPath(javaDir_ + "/.version"));
        EXPECT_TRUE(log_.hasAt("Info", "We should change jre-x64 from unknown to jre-8"));
    }

    // An existing but empty runtime folder must lead to the same answer as a missing one: there is
    // no version file, so the runtime is due.
    ASSERT_EQ(::mkdir((root_ / "work/runtime").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(javaDir_.c_str(), 0755), 0);
    {
        const auto config = make();
        EXPECT_TRUE(config->shouldUpdateJavaRuntime());
        EXPECT_TRUE(config->needsUpdate());
        ASSERT_TRUE(config->javaRuntimeEntry());
        EXPECT_EQ(config->javaRuntimeEntry()->version, "jre-8");
        EXPECT_EQ(config->javaRuntimeEntry()->versionFile,
                  path::fromUnixyPath(javaDir_ + "/.version"));
    }

    // With the published version on record the runtime is current, the last of the three states:
    // missing, empty and up to date.
    writeFile(javaDir_ + "/.version", "jre-8");
    EXPECT_FALSE(make()->shouldUpdateJavaRuntime());
}

// A runtime directory that exists but cannot be resolved is left alone.
TEST_F(LauncherConfigurationTest, UnresolvableRuntimeDirectoryIsNotUpdated) {
    serveProduct();
    FakePlatform platform = FakePlatform::macOS();
    platform.useJar = true;
    ostrum::platform::ScopedBackend scoped(platform);
    ASSERT_EQ(::mkdir((root_ / "work/runtime").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(javaDir_.c_str(), 0755), 0);
    // Wraps the real file system and fails only the lookup of the runtime's absolute path, with
    // "permission denied". That differs from a missing folder, which counts as not installed and
    // does get an update.
    velmora::testing::FaultFilesystem fs(fs_);
    fs.inject(velmora::testing::Fault::on(velmora::testing::FsOp::absolute_path)
                  .below(javaDir_)
                  .error(EACCES));
    // make() always passes fs_, so the configuration is built by hand here, and the captured
    // output is thrown away.
    testing::internal::CaptureStdout();
    LauncherConfiguration config(queue_, inputs(), fs);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(config.jarLauncherEntry());
    // No entry at all, unlike a missing folder, where the entry is kept and the update is due.
    EXPECT_FALSE(config.javaRuntimeEntry());
    EXPECT_FALSE(config.shouldUpdateJavaRuntime());
}

TEST_F(LauncherConfigurationTest, SkipAndForce) {
    serveProduct();
    // Both version files match what is published, so without Force neither component would be
    // updated.
    writeFile(launcherDir_ + "/.version", "core-2");
    writeFile(launcherDir_ + "/bootstrap.version", "933");
    LauncherConfigurationInputs in = inputs();
    in.updateBehaviour = UpdateBehaviour::Force;
    const auto forced = make(in);
    EXPECT_TRUE(forced->shouldUpdateBootstrap());
    EXPECT_TRUE(forced->shouldUpdateLauncher());

    ::unlink((launcherDir_ + "/.version").c_str());
    // The launcher's version file has just been removed, so an update would be due. Skip must win
    // over that. The inputs are copied into make(), which is why they can be changed and used
    // again.
    in.updateBehaviour = UpdateBehaviour::Skip;
    const auto skipped = make(in);
    EXPECT_FALSE(skipped->needsUpdate());
    // The entries are still known, for whoever needs them.
    EXPECT_TRUE(skipped->nativeLauncherEntry());
}

TEST_F(LauncherConfigurationTest, UnusableManifestDecidesNothing) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        const char* report;
    };
    // The order matters: "not served" has to come first, because every later case writes a
    // manifest that stays in place. Each case names the report expected, which separates a
    // manifest that could not be fetched from one that arrived but could not be used.
    const Case cases[] = {
        {"not served", [] {}, "Could not get manifest from quiver backend."},
        {"not json", [this] { serve("<html>"); },
         "Launcher manifest was not valid while checking for updates."},
        {"wrong types", [this] { serve(R"({"launcher-core-v2":[{"version":{"name":5}}]})"); },
         "Launcher manifest was not valid while checking for updates."},
        {"empty", [this] { serve(""); },
         "Launcher manifest was not valid while checking for updates."},
        {"larger than the cap",
         [this] {
             serve("{}");
             // Lengthens the two-byte file to one byte over the limit without writing the data
             // out. The report is that of a failed fetch, so the size is refused during the
             // download and the contents are never judged.
             ASSERT_EQ(::truncate((backend_.path() + kManifestPath).c_str(),
                                  kMaxProductManifestBytes + 1),
                       0);
         },
         "Could not get manifest from quiver backend."},
    };
    // Differs from anything published, so a configuration that did decide would ask for an update.
    // It must also still read "old" after each case.
    writeFile(launcherDir_ + "/.version", "old");
    for (const Case& c : cases) {
        // Adds the case's name to any failure below, which would otherwise look the same for every
        // round.
        SCOPED_TRACE(c.name);
        c.prepare();
        const auto config = make();
        EXPECT_FALSE(config->needsUpdate());
        EXPECT_FALSE(config->bootstrapEntry());
        EXPECT_FALSE(config->nativeLauncherEntry());
        EXPECT_TRUE(reported(c.report));
        // Nothing was decided, and nothing on disk was touched.
        EXPECT_FALSE(log_.has("Deciding on update with strategy 0 and clientID 0"));
        EXPECT_EQ(velmora::testing::readFile(launcherDir_ + "/.version"), "old");
    }
}

TEST_F(LauncherConfigurationTest, UnreachableBackend) {
    LauncherConfigurationInputs in = inputs();
    // The port is free, so nothing listens there and the connection is refused instead of
    // answered.
    in.manifestUrl =
        "http://127.0.0.1:" + std::to_string(velmora::testing::freeLoopbackPort()) + kManifestPath;
    const auto config = make(in);
    EXPECT_FALSE(config->needsUpdate());
    EXPECT_TRUE(reported("Could not get manifest from quiver backend."));
    bool detailed = false;
    for (const std::string& line : log_.messages("Warning"))
        detailed |= line.rfind("Manifest request ended with result 2, HTTP status 0: ", 0) == 0;
    EXPECT_TRUE(detailed);
}

TEST_F(LauncherConfigurationTest, TricklingBackendIsCutOff) {
    // nginx would send a file at once, so this test uses a server whose handler controls the pace
    // of each byte.
    velmora::testing::HttpTestServer server;
    server.routes().Get(kManifestPath, [&server](const httplib::Request&, httplib::Response& res) {
        // A chunked body has no length announced in advance, so the client cannot tell how much is
        // still to come.
        res.set_chunked_content_provider(
            "application/json", [&server](std::size_t, httplib::DataSink& sink) {
                // One byte every 50 ms, for at most ten seconds.
                for (int i = 0; i < 200 && server.pause(std::chrono::milliseconds(50)); ++i)
                    sink.write(" ", 1);
                sink.done();
                return true;
            });
    });
    ASSERT_TRUE(server.start());
    LauncherConfigurationInputs in = inputs();
    in.manifestUrl = server.url(kManifestPath);
    // The limit falls after about ten of the 200 bytes. Data keeps arriving all the time, so what
    // has to stop the request is a limit on its whole duration, not one on silence.
    in.manifestTimeLimit = std::chrono::milliseconds(500);
    // Without the limit the body would end after ten seconds as 200 blanks,
    // and the report would be the invalid manifest's.
    const auto config = make(in);
    EXPECT_FALSE(config->needsUpdate());
    EXPECT_TRUE(reported("Could not get manifest from quiver backend."));
}

TEST_F(LauncherConfigurationTest, InvalidateVersionsRemovesBoth) {
    serveProduct();
    // Both folders have to exist for a true result; the next test shows the answer without the
    // runtime's.
    ASSERT_EQ(::mkdir((root_ / "work/runtime").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(javaDir_.c_str(), 0755), 0);
    writeFile(launcherDir_ + "/.version", "core-2");
    writeFile(javaDir_ + "/.version", "jre-8");
    const auto config = make();
    EXPECT_TRUE(config->invalidateVersions());
    // A nonzero result from access() with F_OK means that the file can no longer be found.
    EXPECT_NE(::access((launcherDir_ + "/.version").c_str(), F_OK), 0);
    EXPECT_NE(::access((javaDir_ + "/.version").c_str(), F_OK), 0);
    // Already gone counts as removed.
    EXPECT_TRUE(config->invalidateVersions());
}

TEST_F(LauncherConfigurationTest, InvalidateVersionsWithoutRuntimeFolder) {
    serveProduct();
    writeFile(launcherDir_ + "/.version", "core-2");
    const auto config = make();
    // The runtime's path cannot be resolved, so the call reports failure, but only after or
    // besides doing the launcher's part.
    EXPECT_FALSE(config->invalidateVersions());
    // The launcher's file goes all the same.
    EXPECT_NE(::access((launcherDir_ + "/.version").c_str(), F_OK), 0);
    // The text ends in the system's message for a missing file, which is how the log tells this
    // cause from a refused access.
    EXPECT_TRUE(log_.hasAt(
        "Error", "Couldn't find absolute path to jre component: No such file or directory"));
}

// Works on strings alone, so it needs neither the fixture nor a server.
TEST(ManifestUrlForChannel, ReleaseKeepsTheBuildUrl) {
    const std::string url =
        "https://q.example/v1/products/launcher/" + std::string(40, 'b') + "/mac-os.json";
    // Only the exact name "release" keeps the URL as built. The comparison respects case, so
    // "Release" below is treated as a channel of its own and gets a hashed folder.
    EXPECT_EQ(manifestUrlForChannel(url, "release"), url);
    // The system in the hashed name comes from the URL's file name: "mac-os.json" gives
    // "launcher_mac-os_Release". The result does not depend on the machine the test runs on.
    EXPECT_EQ(manifestUrlForChannel(url, "Release"),
              "https://q.example/v1/products/launcher/" +
                  SHA1::from_string("launcher_mac-os_Release") + "/mac-os.json");
    EXPECT_EQ(manifestUrlForChannel(url, ""), "https://q.example/v1/products/launcher/" +
                                                  SHA1::from_string("launcher_mac-os_") +
                                                  "/mac-os.json");
}

}  // namespace
