// A jar-launcher build (-DVELMORA_JAR_LAUNCHER=ON) as users meet it: the
// update brings the Java launcher ("launcher-java", launcher.jar) into the
// launcher folder and the runtime ("jre-x64") into the Java folder, and the
// bootstrap starts the jar with that runtime. The jar is built here and
// writes what it was started with; the runtime's bin/java is a small script
// that runs the system's Java. Only the jar-launcher build runs these.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/bootstrap_config.h"
#include "platform/platform.h"
#include "programs/launcher_fixture.h"
#include "support/java_fixture.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using velmora::testing::ProcessOutcome;
using velmora::testing::readFile;
using velmora::testing::writeFile;

class JarLauncherTest : public launchertest::LauncherProcessFixture {
  protected:
    void SetUp() override {
        if (!ostrum::platform::shouldUseJar())
            GTEST_SKIP() << "only a jar-launcher build starts the jar";
        if (velmora::testing::installedJava().empty())
            GTEST_SKIP() << "no JDK installed";
        ASSERT_TRUE(backend.running()) << backend.error();
        ASSERT_EQ(velmora::testing::buildArgumentEchoJar(root / "scratch", root / "launcher.jar"),
                  "");
    }

    void publishJar(const std::string& version) {
        backend.publish("launcher-java", version,
                        {{"launcher.jar", readFile(root / "launcher.jar")}});
    }
    // A runtime whose bin/java runs the system's Java.
    void publishRuntime(const std::string& version) {
        const std::string source = root / ("runtime-" + version);
        fs::create_directories(source + "/bin");
        writeFile(source + "/bin/java", velmora::testing::javaRuntimeScript());
        fs::permissions(source + "/bin/java", fs::perms(0755));
        writeFile(source + "/release", "runtime " + version + "\n");
        backend.publishFolder("jre-x64", version, source);
    }

    std::string javaDir() const { return workDir() + "/runtime/jre-x64"; }
    std::string jarArguments() const { return workDir() + "/java-arguments.txt"; }
    // What the jar writes when it is started with `options`: its working
    // directory, then its arguments.
    std::string startedWith(const std::vector<std::string>& options) const {
        std::string text = workDir();
        for (const std::string& option : options)
            text += "\n" + option;
        return text + "\n--nativeLauncherVersion\n" + bootstrapBuildConfig().version;
    }
};

TEST_F(JarLauncherTest, AFreshInstallARuntimeUpdateAndACurrentStartEachRunTheJar) {
    backend.publish("launcher-bootstrap", "2", {{"bootstrap.txt", "the bootstrap"}});
    publishJar("j1");
    publishRuntime("r1");

    // A fresh install: the jar launcher and the runtime in one update, then
    // the relaunch starts the jar.
    const ProcessOutcome fresh = start({"--lockDir=/run/v"});
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(manifestRequests(), 3);
    EXPECT_EQ(readFile(launcherDir() + "/bootstrap.version"), "2");
    EXPECT_EQ(readFile(launcherDir() + "/.version"), "j1");
    EXPECT_EQ(readFile(javaDir() + "/.version"), "r1");
    EXPECT_EQ(readFile(jarArguments()), startedWith({"--lockDir=/run/v"}));
    EXPECT_TRUE(logHasInOrder(
        {"Updating bootstrap and launcher...", "Runtime outdated!",
         "Quiver update succeeded, writing version file to: " + javaDir() + "/.version !",
         "Updater succeeded and exited."},
        earlierLogFile(1)))
        << readFile(earlierLogFile(1));
    EXPECT_TRUE(logHasInOrder({"Launch file: " + javaDir() + "/bin/java"})) << readFile(logFile());
    EXPECT_FALSE(logHasInOrder({"Starting "})) << readFile(logFile());

    // Only the runtime outdated: it alone is updated, once, and the jar runs.
    publishRuntime("r2");
    fs::remove(jarArguments());
    long before = manifestRequests();
    const ProcessOutcome runtime = start({});
    ASSERT_EQ(runtime.status, 0) << runtime.err;
    EXPECT_EQ(manifestRequests(), before + 3);
    EXPECT_EQ(readFile(javaDir() + "/.version"), "r2");
    EXPECT_EQ(readFile(javaDir() + "/release"), "runtime r2\n");
    EXPECT_EQ(readFile(launcherDir() + "/.version"), "j1");
    EXPECT_EQ(readFile(jarArguments()), startedWith({}));
    EXPECT_TRUE(logHasInOrder({"We need to update - starting the updater.", "Runtime outdated!",
                               "Updater succeeded and exited."},
                              earlierLogFile(1)))
        << readFile(earlierLogFile(1));
    EXPECT_FALSE(logHasInOrder({"Updating bootstrap and launcher..."}, earlierLogFile(1)));

    // Everything current: no update, the jar runs, the version files stay.
    fs::remove(jarArguments());
    before = manifestRequests();
    const ProcessOutcome current = start({"plain", "--skipUpdateNow"});
    ASSERT_EQ(current.status, 0) << current.err;
    EXPECT_EQ(manifestRequests(), before + 1);
    EXPECT_EQ(readFile(jarArguments()), startedWith({"--skipUpdateNow"}));
    EXPECT_EQ(readFile(launcherDir() + "/.version"), "j1");
    EXPECT_EQ(readFile(javaDir() + "/.version"), "r2");
    EXPECT_FALSE(logHasInOrder({"We need to update - starting the updater."}));
    EXPECT_FALSE(fs::exists(launcherDir() + "/liblauncher.so"));
}

// A runtime that cannot be started is no success, and the next start
// installs it again.
TEST_F(JarLauncherTest, ARuntimeThatCannotBeStartedIsReportedAndReinstalledNextTime) {
    backend.publish("launcher-bootstrap", "2", {{"bootstrap.txt", "the bootstrap"}});
    publishJar("j1");
    publishRuntime("r1");
    ASSERT_EQ(start({}).status, 0);
    fs::remove(javaDir() + "/bin/java");

    const ProcessOutcome broken = start({});
    EXPECT_EQ(broken.status, 1) << broken.err;
    EXPECT_THAT(broken.err, HasSubstr("Unable to start the Velmora Runtime Environment."));
    EXPECT_FALSE(fs::exists(javaDir() + "/.version"));
    EXPECT_FALSE(fs::exists(launcherDir() + "/.version"));

    fs::remove(jarArguments());
    const ProcessOutcome next = start({});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(readFile(javaDir() + "/.version"), "r1");
    EXPECT_EQ(readFile(jarArguments()), startedWith({}));
}

}  // namespace
