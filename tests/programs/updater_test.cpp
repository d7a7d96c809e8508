// velmora-updater as a process: its exit status, what it installs, what it
// prints. The runs against nginx use the updater's entry with the manifest
// URL of the test's server (updater_probe.cpp); the others run the program
// itself.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/published_backend.h"
#include "platform/platform.h"
#include "support/child_process.h"
#include "support/nginx_server.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "util/sha1.h"

// Runs the updater as a child process and judges it by what is visible from outside: exit status,
// output, the files under work/launcher and the log under data/velmora. The fixture gives each
// test its own root folder, environment and backend. A test that updates publishes its releases
// first, then starts the updater, then reads the folders. Where the command line needs a wrapper,
// another --tmpDir or a special standard output, the test builds the command itself instead of
// calling runUpdater.
extern char** environ;

namespace {

using ::testing::HasSubstr;
using velmora::testing::readFile;
using velmora::testing::runProcess;

class UpdaterProcessTest : public ::testing::Test {
  protected:
    // "work" is deliberately not made here: a successful update creates it, and two tests put a
    // plain file in its place to make it unusable. The members are declared before use in this
    // body, so root, env and backend are already constructed.
    UpdaterProcessTest() {
        std::filesystem::create_directories(root / "app");
        std::filesystem::create_directories(root / "tmp");
        velmora::testing::useBackendAsUser(env, root.path(), backend);
    }
    // GTEST_SKIP returns from the function it stands in and, when used in SetUp, keeps the test
    // body from running.
    void SetUp() override {
        // A jar-launcher build updates other components (jar_launcher_test.cpp).
        if (ostrum::platform::shouldUseJar())
            GTEST_SKIP() << "a jar-launcher build";
    }

    // Extra options go after the fixed ones. The updater installs below the --workDir given here,
    // which is why launcherDir() points into "work". Changes to the environment have to be made
    // before the call.
    velmora::testing::ProcessOutcome runUpdater(const std::string& program,
                                                const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv = {program,     "--nativeStartupPath", root / "app",
                                         "--workDir", root / "work",         "--tmpDir",
                                         root / "tmp"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return runProcess(argv);
    }
    std::string launcherDir() const { return root / "work/launcher"; }

    // Destruction runs in reverse order, so the backend goes before the environment and the root
    // folder goes last. Keep root first: the other two are set up with paths inside it.
    velmora::testing::TempDir root;
    velmora::testing::ScopedEnvironment env;
    velmora::testing::PublishedBackend backend;
};

TEST_F(UpdaterProcessTest, InstallsBothComponentsAndExitsWithZero) {
    ASSERT_TRUE(backend.running()) << backend.error();
    backend.publish("launcher-bootstrap", "2", {{"velmora-launcher", "the new bootstrap"}});
    backend.publish("launcher-core-v2", "5", {{"liblauncher.so", "the new core"}});

    const velmora::testing::ProcessOutcome outcome = runUpdater(VELMORA_UPDATER_PROBE);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(readFile(launcherDir() + "/velmora-launcher"), "the new bootstrap");
    EXPECT_EQ(readFile(launcherDir() + "/liblauncher.so"), "the new core");
    EXPECT_EQ(readFile(launcherDir() + "/bootstrap.version"), "2");
    EXPECT_EQ(readFile(launcherDir() + "/.version"), "5");
    // Standard output is no terminal here: plain progress lines.
    EXPECT_THAT(outcome.out, HasSubstr("[  0%] Updating Velmora launcher...\n"));
    // Both components' manifests, the bytes, and the summary at the end.
    EXPECT_THAT(outcome.out, HasSubstr("| Downloading manifest... | component 2 of 2"));
    // "the new bootstrap" has 17 bytes and "the new core" has 12, which makes the 29 B. Changing
    // either text changes the totals expected here and in the summary.
    EXPECT_THAT(outcome.out, HasSubstr("[ 85%] Updating Velmora launcher... | Downloading update "
                                       "files... | 29 B of 29 B, "));
    // A regular expression, because the elapsed time differs from run to run. The closing "\n$"
    // requires the summary to be the last thing printed. The two files are one from each
    // component.
    EXPECT_THAT(outcome.out,
                ::testing::ContainsRegex("\\[100%\\] Updating Velmora launcher\\.\\.\\. \\| "
                                         "Updated 2 files \\(29 B downloaded\\) in "
                                         "[0-9.]+ s\n$"));
    EXPECT_THAT(readFile(root / "data/velmora/launcher_log.txt"),
                HasSubstr("Updating bootstrap and launcher..."));
}

TEST_F(UpdaterProcessTest, AFailedUpdateExitsWithOneAndSaysSoOnStandardError) {
    ASSERT_TRUE(backend.running()) << backend.error();
    backend.publish("launcher-bootstrap", "2", {{"velmora-launcher", "bootstrap"}});
    // The release is kept for its manifest path, which leads to the folder holding the published
    // files. Two steps up from a file such as /o/m/x.json give /o.
    const quiver::PublishedRelease core =
        backend.publish("launcher-core-v2", "5", {{"liblauncher.so", "core"}});
    // The contents are gone from the server: every download fails.
    const std::filesystem::path out =
        std::filesystem::path(core.manifestFile.toUnixyPath()).parent_path().parent_path();
    // The manifests stay in place, so the update gets past reading them and fails at the contents.
    std::filesystem::remove_all(out / "objects");

    const velmora::testing::ProcessOutcome outcome = runUpdater(VELMORA_UPDATER_PROBE);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.err,
                HasSubstr("Velmora Launcher: Unable to update the Velmora Native Launcher.\n"));
    // The version files record what is installed. After a failure neither may exist, or a later
    // run could take the component for up to date.
    EXPECT_FALSE(std::filesystem::exists(launcherDir() + "/bootstrap.version"));
    EXPECT_FALSE(std::filesystem::exists(launcherDir() + "/.version"));
}

// Started on its own, the updater that could not read the product manifest
// has updated nothing: that is a failure, unless nothing was to be updated.
TEST_F(UpdaterProcessTest, AProductManifestThatCannotBeHadFailsTheUpdate) {
    ASSERT_TRUE(backend.running()) << backend.error();
    // Here the server answers but has no such product. The address below has no server behind it,
    // so the connection itself fails.
    const std::string missing = backend.url("/v1/products/none.json");
    const std::string unreachable =
        "http://127.0.0.1:" + std::to_string(velmora::testing::freeLoopbackPort()) + "/m.json";
    const struct {
        const char* label;
        std::string url;
        std::vector<std::string> options;
        int status;
    } cases[] = {
        {"not on the server", missing, {}, 1},
        {"no server", unreachable, {}, 1},
        {"a repair", unreachable, {"--repair"}, 1},
        {"nothing to update", unreachable, {"--skipUpdate"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The probe reads this variable at its start, so the new address replaces the one the
        // fixture had set.
        env.set("VELMORA_TEST_MANIFEST_URL", c.url);
        const velmora::testing::ProcessOutcome outcome =
            runUpdater(VELMORA_UPDATER_PROBE, c.options);
        EXPECT_EQ(outcome.status, c.status) << outcome.err;
        if (c.status != 0) {
            EXPECT_THAT(outcome.err, HasSubstr("Velmora Launcher: Unable to update the Velmora "
                                               "Native Launcher.\n"));
        }
        // Expected in all four cases: with --skipUpdate the manifest is still asked for, and its
        // absence merely does not count as a failure.
        EXPECT_THAT(readFile(root / "data/velmora/launcher_log.txt"),
                    HasSubstr("Could not get manifest from quiver backend."));
    }
}

// --tmpDir names a folder everyone may write to, where another user (uid
// 65534) made "QuiverStaging" beforehand, with the core's content under its
// digest and a link named after the bootstrap's digest to a file of the
// player's: the updater stages nothing there, installs nothing, and says why.
TEST_F(UpdaterProcessTest, AStagingFolderAnotherUserMadeInTmpDirIsRefused) {
    ASSERT_TRUE(backend.running()) << backend.error();
    backend.publish("launcher-bootstrap", "2", {{"velmora-launcher", "the new bootstrap"}});
    backend.publish("launcher-core-v2", "5", {{"liblauncher.so", "the new core"}});
    // The other user has to pass through the root folder to reach "shared" inside it.
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    const std::string shared = root / "shared";
    std::filesystem::create_directories(shared);
    // Mode 01777 is that of /tmp: everyone may create entries, but the sticky bit keeps users from
    // removing those of others.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    velmora::testing::writeFile(root / "victim", "must stay");
    const std::string staging = shared + "/QuiverStaging";
    // After "sh -c script" the next argument becomes $0 and the one after it $1, so $0 is the
    // staging folder and $1 the victim file. Mode 0777 lets the updater's user write there, so a
    // plain permission error cannot be what stops it. Switching to another uid needs privileges;
    // without them the assertion below ends the test.
    const velmora::testing::ProcessOutcome planted =
        runProcess({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
                    "mkdir -m 0777 \"$0\" && printf 'the new core' > \"$0\"/" +
                        SHA1::from_string("the new core") + " && ln -s \"$1\" \"$0\"/" +
                        SHA1::from_string("the new bootstrap"),
                    staging, root / "victim"});
    ASSERT_EQ(planted.status, 0) << planted.err;

    // Started directly because runUpdater always passes root/tmp as --tmpDir.
    const velmora::testing::ProcessOutcome outcome =
        runProcess({VELMORA_UPDATER_PROBE, "--nativeStartupPath", root / "app", "--workDir",
                    root / "work", "--tmpDir", shared});

    EXPECT_EQ(outcome.status, 1);
    // The planted core has the right bytes under the right digest, and is still not to be
    // installed.
    EXPECT_FALSE(std::filesystem::exists(launcherDir() + "/liblauncher.so"));
    EXPECT_FALSE(std::filesystem::exists(launcherDir() + "/.version"));
    // Writing the bootstrap's download through the planted link would have overwritten this file.
    EXPECT_EQ(readFile(root / "victim"), "must stay");
    EXPECT_THAT(readFile(root / "data/velmora/launcher_log.txt"),
                HasSubstr("/QuiverStaging cannot be used: it must be a folder that only this user "
                          "can change, and it belongs to another user."));
}

// A file-size limit (RLIMIT_FSIZE) below the core's size: the write fails as
// on a full disk, the update fails with its message instead of the process
// being ended by SIGXFSZ, and a run without the limit installs.
TEST_F(UpdaterProcessTest, AFileSizeLimitFailsTheUpdateLikeAFullDisk) {
    ASSERT_TRUE(backend.running()) << backend.error();
    backend.publish("launcher-bootstrap", "2", {{"velmora-launcher", "bootstrap"}});
    backend.publish("launcher-core-v2", "5",
                    {{"liblauncher.so", velmora::testing::noise(300000, 3)}});
    const std::vector<std::string> updater = {VELMORA_UPDATER_PROBE, "--nativeStartupPath",
                                              root / "app",          "--workDir",
                                              root / "work",         "--tmpDir",
                                              root / "tmp"};
    // prlimit sets the limit and then runs the command under it. The core's 300000 bytes exceed
    // the 200000 allowed, while the 9 bytes of the bootstrap fit.
    std::vector<std::string> limited = {"prlimit", "--fsize=200000"};
    limited.insert(limited.end(), updater.begin(), updater.end());

    const velmora::testing::ProcessOutcome outcome = runProcess(limited);
    // A process ended by SIGXFSZ would not report an ordinary exit with 1.
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_THAT(outcome.err,
                HasSubstr("Velmora Launcher: Unable to update the Velmora Native Launcher.\n"));
    EXPECT_FALSE(std::filesystem::exists(launcherDir() + "/.version"));

    // The same folders are used again, so whatever the failed run left behind must not hinder this
    // one. The equal arguments to noise below stand for the same content as published.
    EXPECT_EQ(runProcess(updater).status, 0);
    EXPECT_EQ(readFile(launcherDir() + "/liblauncher.so"), velmora::testing::noise(300000, 3));
}

TEST_F(UpdaterProcessTest, AReaderThatGoesAwayDoesNotEndTheUpdate) {
    ASSERT_TRUE(backend.running()) << backend.error();
    backend.publish("launcher-bootstrap", "2", {{"velmora-launcher", "the new bootstrap"}});
    backend.publish("launcher-core-v2", "5", {{"liblauncher.so", "the new core"}});
    // Standard output is a pipe whose reader has gone (a pager that quit).
    int ends[2];
    // O_CLOEXEC keeps the original descriptors out of the child. The copy that dup2 makes as
    // descriptor 1 does not carry the flag and stays open there.
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    // Closed before the spawn, so that even the updater's first write finds no reader. Such a
    // write raises SIGPIPE, which by default ends the process.
    close(ends[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> texts = {VELMORA_UPDATER_PROBE, "--nativeStartupPath", root / "app",
                                      "--workDir",           root / "work",         "--tmpDir",
                                      root / "tmp"};
    std::vector<char*> argv;
    for (std::string& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    pid_t updater = -1;
    ASSERT_EQ(posix_spawn(&updater, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    int status = 0;
    ASSERT_EQ(waitpid(updater, &status, 0), updater);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    // WEXITSTATUS has a meaning only after a normal exit, so -1 stands in when a signal ended the
    // run.
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    EXPECT_EQ(readFile(launcherDir() + "/.version"), "5");
}

TEST_F(UpdaterProcessTest, TheProgramReportsAnUnusableWorkDirectory) {
    // A plain file where the folder should be means the directory can be neither used nor created.
    velmora::testing::writeFile(root / "work", "a file, not a folder");
    const velmora::testing::ProcessOutcome outcome =
        runUpdater(velmora::testing::builtProgram("velmora-updater"));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.err, HasSubstr("Velmora Launcher: Cannot start Velmora in \""));
}

TEST_F(UpdaterProcessTest, TheLogOfTheRunIsKeptAndContinued) {
    // The bootstrap that starts the updater has written its part already.
    std::filesystem::create_directories(root / "data/velmora");
    velmora::testing::writeFile(root / "data/velmora/launcher_log.txt", "the bootstrap's line\n");
    velmora::testing::writeFile(root / "work", "a file, not a folder");
    runUpdater(velmora::testing::builtProgram("velmora-updater"));
    const std::string log = readFile(root / "data/velmora/launcher_log.txt");
    // rfind with position 0 tests for a prefix: the earlier line must still open the log, so the
    // updater appended and did not truncate.
    EXPECT_EQ(log.rfind("the bootstrap's line\n", 0), 0u) << log;
    EXPECT_THAT(log, HasSubstr("Invalid start directory!"));
}

// "--version" or "--help" alone prints and ends the run before anything
// else: no log file, no update.
TEST_F(UpdaterProcessTest, VersionAndHelpAloneDoNothingElse) {
    const std::string updater = velmora::testing::builtProgram("velmora-updater");
    const velmora::testing::ProcessOutcome version = runProcess({updater, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.err, "");
    // MatchesRegex has to match the whole output, so any additional line would fail the test.
    EXPECT_THAT(version.out,
                ::testing::MatchesRegex("velmora-updater [0-9]+ \\(build [0-9a-f]+\\)\n"));
    const velmora::testing::ProcessOutcome help = runProcess({updater, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("usage: velmora-updater --nativePath DIR"));
    // The fixture creates neither path, so finding one of them would mean that a run went beyond
    // printing.
    EXPECT_FALSE(std::filesystem::exists(root / "data/velmora/launcher_log.txt"));
    EXPECT_FALSE(std::filesystem::exists(launcherDir()));
}

}  // namespace
