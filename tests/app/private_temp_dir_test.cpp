// The default temporary directory lies in a folder every local user can
// write to, under a name anyone can predict. These tests plant what another
// user could have put there first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/settings.h"
#include "app/settings_fixture.h"
#include "filesystem/posix_filesystem.h"
#include "support/fault_filesystem.h"
#include "support/log_capture.h"

namespace velmora::testing {
namespace {

using ::testing::HasSubstr;
namespace platform = ostrum::platform;

// The number only has to differ from the user running the test. The change of owner is tried as
// root alone, whose id is 0, so it does.
constexpr uid_t kOtherUser = 65534;

// The tests plant something at the shared name, the per-user name or both, build Settings, and
// then look at which directory was chosen and at its mode.
class PrivateTempDirTest : public SettingsTest {
  protected:
    std::string shared() const { return root / "tmp/VelmoraLauncher"; }
    // For a process with effective user id 1000 this ends in "VelmoraLauncher-1000".
    std::string perUser() const {
        return root / ("tmp/VelmoraLauncher-" + std::to_string(::geteuid()));
    }
    // The fake backend is in place only while Settings is constructed. The arguments come by
    // reference and have to outlive the result, so each test keeps them in a local declared before
    // its Settings.
    Settings build(std::vector<std::string>& args) {
        platform::ScopedBackend scope(fake);
        return Settings(args);
    }
    // lstat looks at the name itself, so a link would show its own mode and not that of its
    // target. The mask keeps the set-id and sticky bits too, so a comparison with 0700 also fails
    // on an unexpected special bit.
    static mode_t modeOf(const std::string& dir) {
        struct stat info {};
        EXPECT_EQ(::lstat(dir.c_str(), &info), 0) << dir;
        return info.st_mode & 07777;
    }
};

TEST_F(PrivateTempDirTest, DefaultIsCreatedPrivate) {
    // The directory's mode must not depend on the caller's umask.
    const mode_t previous = ::umask(0);
    std::vector<std::string> args = commandLine({});
    Settings settings = build(args);
    ::umask(previous);
    EXPECT_EQ(settings.tmpDir, path(shared()));
    // With a umask of 0 nothing is taken away from the mode asked for, so a directory made with
    // 0777 would show up here as 0777.
    EXPECT_EQ(modeOf(shared()), 0700u);
    EXPECT_TRUE(settings.checkValidStartDirectory());
}

TEST_F(PrivateTempDirTest, OwnDirectoryFromAnEarlierRunIsKept) {
    // Mode 0755 lets others read but not write. That is enough for a directory of this user to be
    // kept, although a new one is made with 0700.
    std::filesystem::create_directory(shared());
    ::chmod(shared().c_str(), 0755);
    writeFile(shared() + "/kept", "x");
    std::vector<std::string> args = commandLine({});
    Settings settings = build(args);
    EXPECT_EQ(settings.tmpDir, path(shared()));
    // The file's survival shows that the directory was reused, not emptied or made anew.
    EXPECT_EQ(readFile(shared() + "/kept"), "x");
}

// Whatever holds the shared name, the per-user name beside it is used.
TEST_F(PrivateTempDirTest, TakenNameFallsBackToThePerUserName) {
    // The target of the first case's link. It has to stay empty through all cases, which shows
    // that no link was followed to create something.
    const std::string elsewhere = root / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    // Each case puts one kind of obstacle at the path it is given; the loop then expects the same
    // outcome for all of them.
    const struct {
        const char* name;
        std::function<void(const std::string&)> plant;
    } cases[] = {
        {"link to a directory of ours",
         [&](const std::string& at) { std::filesystem::create_directory_symlink(elsewhere, at); }},
        {"dangling link",
         [&](const std::string& at) { std::filesystem::create_symlink(root / "nowhere", at); }},
        {"regular file", [](const std::string& at) { writeFile(at, ""); }},
        {"directory others may write to",
         [](const std::string& at) {
             std::filesystem::create_directory(at);
             ::chmod(at.c_str(), 0777);
         }},
        {"directory the group may write to",
         [](const std::string& at) {
             std::filesystem::create_directory(at);
             ::chmod(at.c_str(), 0770);
         }},
        {"another user's directory",
         [](const std::string& at) {
             std::filesystem::create_directory(at);
             ::chmod(at.c_str(), 0700);
             // The mode is already 0700, so the owner is the only thing wrong with this directory.
             // A failed ASSERT leaves just this lambda, and the loop goes on with the case.
             ASSERT_EQ(::chown(at.c_str(), kOtherUser, kOtherUser), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only root can give a directory away. Without root the case counts as a failure, not a
        // skip, so the gap can't go unnoticed. The case is found by its label, so both strings
        // have to change together.
        if (std::string_view(c.name) == "another user's directory" && ::geteuid() != 0) {
            ADD_FAILURE() << "giving a directory to another user needs root";
            continue;
        }
        // Removing the whole folder also removes the per-user directory of the case before, so
        // each case has to create its own. remove_all deletes a link without touching its target,
        // so "elsewhere" survives.
        std::filesystem::remove_all(root / "tmp");
        std::filesystem::create_directory(root / "tmp");
        c.plant(shared());
        // A new capture for each case, so that a warning from an earlier one can't satisfy the
        // check below.
        LogCapture log;
        std::vector<std::string> args = commandLine({});
        Settings settings = build(args);
        EXPECT_EQ(settings.tmpDir, path(perUser()));
        EXPECT_EQ(modeOf(perUser()), 0700u);
        EXPECT_TRUE(settings.checkValidStartDirectory()) << settings.startDirectoryError;
        EXPECT_THAT(log.messages("Warning"),
                    ::testing::Contains(HasSubstr("is not a private directory of this user")));
        // Nothing was created through the planted name.
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    }
}

TEST_F(PrivateTempDirTest, BothNamesTakenFailsClearly) {
    // Both candidates are links, so the fallback is refused for the same reason as the first
    // choice, and there is no third name to try.
    std::filesystem::create_directory_symlink(root / "app", shared());
    std::filesystem::create_directory_symlink(root / "app", perUser());
    LogCapture log;
    std::vector<std::string> args = commandLine({});
    Settings settings = build(args);
    // An empty tmpDir marks the failure. The constructor doesn't throw; checkValidStartDirectory()
    // reports it and startDirectoryError holds the text.
    EXPECT_TRUE(settings.tmpDir.empty());
    EXPECT_FALSE(settings.checkValidStartDirectory());
    EXPECT_EQ(settings.startDirectoryError,
              "Cannot set up a private temporary directory: \"" + shared() + "\" and \"" +
                  perUser() +
                  "\" are taken or cannot be made. Error message: \"the name is taken by a link, a "
                  "file, or a folder of another user or that others may write to\"");
    EXPECT_TRUE(log.hasAt("Error", settings.startDirectoryError));
    // The planted link is still there: a taken name is left alone, not cleared away.
    EXPECT_TRUE(std::filesystem::is_symlink(perUser()));
}

TEST_F(PrivateTempDirTest, MissingSystemTemporaryFolderIsCreated) {
    // Two levels are named, so the parents have to be created as well, not just the last folder.
    // The variable is set before build(), since the directory is chosen during construction.
    env.set("TMPDIR", root / "new/tmp");
    std::vector<std::string> args = commandLine({});
    Settings settings = build(args);
    EXPECT_EQ(settings.tmpDir, path(root / "new/tmp/VelmoraLauncher"));
    EXPECT_EQ(modeOf(root / "new/tmp/VelmoraLauncher"), 0700u);
}

TEST_F(PrivateTempDirTest, SystemTemporaryFolderThatIsAFileFailsClearly) {
    // A folder can't be made below a regular file; the system answers ENOTDIR, whose text is the
    // one expected in the message.
    writeFile(root / "tmpfile", "");
    env.set("TMPDIR", root / "tmpfile");
    std::vector<std::string> args = commandLine({});
    Settings settings = build(args);
    EXPECT_TRUE(settings.tmpDir.empty());
    EXPECT_THAT(settings.startDirectoryError,
                HasSubstr("are taken or cannot be made. Error message: \"Not a directory\""));
}

// Without the system's temporary folder there is no place for the default:
// the name alone would be a folder in the current directory, the application
// directory, which an update of the bootstrap synchronises.
TEST_F(PrivateTempDirTest, UnknownSystemTemporaryFolderFailsClearly) {
    // build() is not used here because Settings needs the failing filesystem as its second
    // argument, so the test installs the fake backend itself.
    platform::ScopedBackend scope(fake);
    ostrum::filesystem::posix_filesystem real;
    FaultFilesystem fs(real);
    // Only the lookup of the temporary folder fails. EACCES is the source of "Permission denied"
    // in the expected message.
    fs.inject(Fault::on(FsOp::temp_directory_path).error(EACCES));
    LogCapture log;
    std::vector<std::string> args = commandLine({});
    Settings settings(args, fs);
    EXPECT_TRUE(settings.tmpDir.empty()) << settings.tmpDir.toUnixyPath();
    EXPECT_FALSE(settings.checkValidStartDirectory());
    EXPECT_EQ(settings.startDirectoryError,
              "Cannot set up a private temporary directory: the system's temporary folder is not "
              "known. Error message: \"Permission denied\"");
    EXPECT_TRUE(log.hasAt("Error", settings.startDirectoryError));
    EXPECT_FALSE(std::filesystem::exists(root / "app/VelmoraLauncher"));
}

TEST_F(PrivateTempDirTest, TmpDirOptionIsTakenAsItStands) {
    const std::string chosen = root / "chosen";
    // The chosen path is a link, and its target is writable by everyone. Either would rule out a
    // default name, yet a directory the user names is accepted without these checks.
    std::filesystem::create_directory(root / "target");
    std::filesystem::create_directory_symlink(root / "target", chosen);
    ::chmod((root / "target").c_str(), 0777);
    std::vector<std::string> args = commandLine({"--tmpDir", chosen});
    Settings settings = build(args);
    EXPECT_EQ(settings.tmpDir, path(chosen));
    EXPECT_TRUE(settings.checkValidStartDirectory());
    // With the option given, the default directory isn't created on the side.
    EXPECT_FALSE(std::filesystem::exists(shared()));
}

}  // namespace
}  // namespace velmora::testing
