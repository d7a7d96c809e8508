// The relaunch after an update: the new instance's command line, and the
// replacement through the platform backend.
#include "app/relaunch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/installed_bootstrap.h"
#include "app/settings_fixture.h"
#include "support/log_capture.h"
#include "support/scoped_environment.h"

namespace {

using Args = std::vector<std::string>;

// Each case gives a full command line and what is left of it. "--Repair=1" and "--repairNow" go
// because they begin with the option in some spelling; "-repair" has one dash too few and
// "x--repair" does not begin with it, so both stay.
TEST(RelaunchArgumentsTest, LeavesOutWhatTheOptionWalkTakesAsRepairAndKeepsTheRest) {
    const struct {
        const char* label;
        Args given;
        Args kept;
    } cases[] = {
        {"nothing to drop", {"/opt/v/velmora-launcher"}, {"/opt/v/velmora-launcher"}},
        {"exact", {"prog", "--repair"}, {"prog"}},
        // The walk's match is a case-insensitive prefix.
        {"spellings", {"prog", "--REPAIR", "--Repair=1", "--repairNow"}, {"prog"}},
        {"other options and words stay in order",
         {"prog", "--workDir", "/w", "--repair", "-repair", "repair", "--skipUpdate", "x--repair",
          "--lockDir=--repair"},
         {"prog", "--workDir", "/w", "-repair", "repair", "--skipUpdate", "x--repair",
          "--lockDir=--repair"}},
        // An element used as another option's value is still visited by the
        // walk on its own, so it counts as a repair too.
        {"value of another option",
         {"prog", "--tmpDir", "--repair", "a"},
         {"prog", "--tmpDir", "a"}},
        // Element 0 is the program, whatever its name.
        {"program named like the option", {"--repair", "--repair"}, {"--repair"}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(relaunchArguments(c.given), c.kept) << c.label;
}

// Adds nothing to SettingsTest; it gives these tests a suite name of their own while they use its
// fake platform and its temporary root.
class RelaunchTest : public velmora::testing::SettingsTest {};

TEST_F(RelaunchTest, ReplacesTheProcessWithTheExecutableAndTheKeptArguments) {
    // The replacement goes to the fake, which records it and returns. With a real one the test
    // process itself would be replaced.
    ostrum::platform::ScopedBackend scope(fake);
    std::string a0 = "velmora-launcher", a1 = "--repair", a2 = "--workDir=" + (root / "w");
    // argv points into the strings above, so they must outlive the call. The closing null ends the
    // list as execv expects it and is not part of the count of 3.
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    std::vector<std::string> args(argv, argv + 3);
    Settings settings(args);
    velmora::testing::LogCapture log;
    // The result is an error code, so false means that no error was reported. Only a fake can show
    // this, since a replacement that succeeds never returns to its caller.
    EXPECT_FALSE(relaunch(3, argv, settings));
    const auto replacements = fake.replacements();
    ASSERT_EQ(replacements.size(), 1u);
    EXPECT_EQ(replacements[0].program, settings.executablePath);
    // The program to run and argument 0 are separate: the executable comes from the settings,
    // while a0 is passed on as the user typed it. Only a1, the repair, is dropped.
    EXPECT_EQ(replacements[0].arguments, (Args{a0, a2}));
    EXPECT_TRUE(log.hasAt("Info", "Bootstrap is relaunching because of an update."));
}

// The new instance learns that it is one from the environment, which execv
// keeps along with the process id; the command line stays the user's.
TEST_F(RelaunchTest, TheNewInstanceIsMarkedWithThisProcessAndStartsWhereThisOneDid) {
    // Must be read before Settings is constructed, which changes the current directory.
    const std::string startDir = std::filesystem::current_path();
    std::string markSeen = "<unset>";
    std::string cwdSeen;
    // The hook runs at the moment of the replacement and so sees the environment and the directory
    // a new instance would inherit. Looking after relaunch() returns would be too late, since the
    // mark has been removed by then.
    fake.onReplaceProcess = [&](const ostrum::filesystem::path&, const Args&) {
        const char* mark = std::getenv(kRelaunchMarkVariable);
        markSeen = mark != nullptr ? mark : "<unset>";
        cwdSeen = std::filesystem::current_path();
        return std::error_code();
    };
    ostrum::platform::ScopedBackend scope(fake);
    std::string a0 = "velmora-launcher";
    char* argv[] = {a0.data(), nullptr};
    std::vector<std::string> args(argv, argv + 1);
    Settings settings(args);
    // Guards the test itself: if the directory had not changed, the comparison of cwdSeen below
    // would hold without relaunch() going back to the start folder.
    ASSERT_NE(std::filesystem::current_path(), startDir);  // Settings moved into the app dir
    EXPECT_FALSE(relaunch(1, argv, settings));
    EXPECT_EQ(markSeen, std::to_string(::getpid()));
    EXPECT_EQ(cwdSeen, startDir);
    // This process went on as the one it was.
    EXPECT_EQ(std::getenv(kRelaunchMarkVariable), nullptr);
}

TEST(RelaunchMarkTest, OnlyThisProcesssOwnIdMarksItAndTheMarkIsTakenAway) {
    velmora::testing::ScopedEnvironment env;
    const struct {
        const char* label;
        std::optional<std::string> mark;
        bool relaunched;
    } cases[] = {
        {"this process", std::to_string(::getpid()), true},
        // Inherited from a bootstrap that started this process.
        {"another process", std::to_string(::getppid()), false},
        {"garbage", "yes", false},
        {"empty", "", false},
        {"unset", std::nullopt, false},
    };
    for (const auto& c : cases) {
        if (c.mark)
            env.set(kRelaunchMarkVariable, *c.mark);
        else
            env.unset(kRelaunchMarkVariable);
        // Taking the mark both reads and removes it. A mark that does not count is removed too, so
        // it cannot reach programs this process starts later, and a second take finds nothing even
        // after a valid one.
        EXPECT_EQ(takeRelaunchMark(), c.relaunched) << c.label;
        EXPECT_EQ(std::getenv(kRelaunchMarkVariable), nullptr) << c.label;
        EXPECT_FALSE(takeRelaunchMark()) << c.label;
    }
    // What a hand-over by execv passes on.
    setRelaunchMark();
    EXPECT_TRUE(takeRelaunchMark());
}

// The hand-over mark has the form "<process id>:<application folder>". For a process 123,
// "123:/a:b/c d" yields the folder "/a:b/c d", whereas "1230:/x" is refused because the whole
// number must match and not just its beginning.
TEST(HandOverMarkTest, OnlyThisProcesssOwnIdMarksItAndTheMarkIsTakenAway) {
    velmora::testing::ScopedEnvironment env;
    const std::string own = std::to_string(::getpid());
    const struct {
        const char* label;
        std::optional<std::string> mark;
        std::optional<std::string> applicationDir;  // nothing: not handed over
    } cases[] = {
        {"this process", own + ":/opt/velmora", "/opt/velmora"},
        // The directory is everything after the first colon.
        {"a colon in the folder", own + ":/a:b/c d", "/a:b/c d"},
        {"no folder", own + ":", ""},
        {"another process", std::to_string(::getppid()) + ":/opt/velmora", std::nullopt},
        // The id must be the whole number before the colon.
        {"an id that begins like ours", own + "0:/x", std::nullopt},
        {"no colon", own, std::nullopt},
        {"unset", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        env.assign(kHandOverMarkVariable, c.mark);
        const std::optional<HandOverMark> taken = takeHandOverMark();
        // An assertion, since the block below dereferences both optionals and needs them to agree.
        // An empty folder after the colon still counts as a hand-over and differs from having no
        // mark.
        ASSERT_EQ(taken.has_value(), c.applicationDir.has_value()) << c.label;
        if (taken) {
            EXPECT_EQ(taken->applicationDir,
                      ostrum::filesystem::path::fromUnixyPath(*c.applicationDir))
                << c.label;
        }
        EXPECT_EQ(std::getenv(kHandOverMarkVariable), nullptr) << c.label;
        EXPECT_FALSE(takeHandOverMark()) << c.label;
    }
    // Writes and reads the mark with the real pair of functions, so that both sides agree on the
    // format; the cases above wrote it by hand.
    setHandOverMark(ostrum::filesystem::path::fromUnixyPath("/opt/x y"));
    const std::optional<HandOverMark> taken = takeHandOverMark();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->applicationDir.toUnixyPath(), "/opt/x y");
}

// A launcher folder that holds the bootstrap release: the version file and
// both programs, as an update leaves them.
class InstalledBootstrapTest : public velmora::testing::SettingsTest {
  protected:
    // A test starts with a complete installation without asking for it. The test that damages the
    // folder calls install() again before each case.
    InstalledBootstrapTest() { install(); }
    void install() {
        // Starting from nothing matters because a case may have left a folder, a link or an extra
        // file where a plain file belongs.
        std::filesystem::remove_all(launcherDir());
        std::filesystem::create_directories(launcherDir());
        velmora::testing::writeFile(launcherDir() + "/bootstrap.version", "2");
        for (const char* name : {kBootstrapProgramName, kUpdaterProgramName}) {
            velmora::testing::writeFile(launcherDir() + "/" + name, "#!/bin/sh\n");
            // Set explicitly, so the mode does not depend on the umask. The group must not have
            // write permission: with 0775 the bootstrap would be refused, as one of the cases
            // below shows.
            std::filesystem::permissions(launcherDir() + "/" + name, std::filesystem::perms(0755));
        }
    }
    std::string launcherDir() const { return defaultWorkDir() + "/launcher"; }
    // The name is written out here and in the cases below, while install() uses the program's
    // constants. The two must agree, or the tests look for a file that was not installed.
    std::string copy() const { return launcherDir() + "/velmora-launcher"; }
};

// Each case but the first breaks one thing in a complete installation, so a refusal can come only
// from that change. A refused installation does not stop the relaunch; it falls back to the
// executable that is running now.
TEST_F(InstalledBootstrapTest, TheRelaunchStartsTheInstalledBootstrapOnlyWhenItPassesItsChecks) {
    const struct {
        const char* label;
        std::function<void(const std::string& dir)> change;
        bool installed;
    } cases[] = {
        {"as installed", [](const std::string&) {}, true},
        {"no version file",
         [](const std::string& dir) { std::filesystem::remove(dir + "/bootstrap.version"); },
         false},
        {"a version file that is a folder",
         [](const std::string& dir) {
             std::filesystem::remove(dir + "/bootstrap.version");
             // The name still exists, so a check for mere existence would accept it.
             std::filesystem::create_directory(dir + "/bootstrap.version");
         },
         false},
        {"a group-writable bootstrap",
         [](const std::string& dir) {
             // Differs from the installed mode 0755 only in the write bit of the group.
             std::filesystem::permissions(dir + "/velmora-launcher", std::filesystem::perms(0775));
         },
         false},
        {"a bootstrap that is a link",
         [](const std::string& dir) {
             std::filesystem::rename(dir + "/velmora-launcher", dir + "/real");
             // The link leads to the very file that was installed, with the same content and mode,
             // so being a link is the only reason left to refuse it.
             std::filesystem::create_symlink(dir + "/real", dir + "/velmora-launcher");
         },
         false},
        {"no updater beside it",
         [](const std::string& dir) { std::filesystem::remove(dir + "/velmora-updater"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        install();
        c.change(launcherDir());
        std::string handOverSeen;
        // A fresh copy of the fake for each case, so that the replacements recorded by earlier
        // cases do not add to the count of one expected below.
        velmora::testing::FakePlatform machine(fake);
        machine.onReplaceProcess = [&](const ostrum::filesystem::path&, const Args&) {
            const char* mark = std::getenv(kHandOverMarkVariable);
            handOverSeen = mark != nullptr ? mark : "<unset>";
            return std::error_code();
        };
        ostrum::platform::ScopedBackend scope(machine);
        std::string a0 = "velmora-launcher", a1 = "--repair", a2 = "a b";
        char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
        std::vector<std::string> args(argv, argv + 3);
        Settings settings(args);
        EXPECT_FALSE(relaunch(3, argv, settings));
        const auto replacements = machine.replacements();
        // One replacement is expected whether the installation passes or not; the checks decide
        // only which program is started. The arguments and the hand-over mark expected below are
        // the same for both.
        ASSERT_EQ(replacements.size(), 1u);
        EXPECT_EQ(replacements[0].program.toUnixyPath(),
                  c.installed ? copy() : settings.executablePath.toUnixyPath());
        EXPECT_EQ(replacements[0].arguments, (Args{a0, a2}));
        // The new instance resolves its folders from this one's.
        EXPECT_EQ(handOverSeen, std::to_string(::getpid()) + ":" + (root / "app"));
        EXPECT_EQ(std::getenv(kHandOverMarkVariable), nullptr);
    }
}

// Unlike relaunch(), which drops a repair from the arguments and goes on, the hand-over gives up
// when it finds one and leaves the run to this process. Otherwise it changes no argument, be it
// empty, padded with spaces or not valid UTF-8.
TEST_F(InstalledBootstrapTest, TheHandOverPassesTheArgumentsAsTheyStandButNotARepair) {
    const struct {
        const char* label;
        Args arguments;
        HandOver result;
    } cases[] = {
        {"plain", {"/usr/bin/velmora-launcher"}, HandOver::Done},
        {"odd bytes stay",
         {"./velmora-launcher", "", " a  b ", "x\ny", "\xff\xfe", "--skipUpdate"},
         HandOver::Done},
        // The first stage repairs, so that a broken copy can be repaired.
        {"a repair", {"velmora-launcher", "--Repair"}, HandOver::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Starts as true, so that a hook that was never called fails the check below instead of
        // passing it.
        bool relaunchMarked = true;
        velmora::testing::FakePlatform machine(fake);
        machine.onReplaceProcess = [&](const ostrum::filesystem::path&, const Args&) {
            relaunchMarked = std::getenv(kRelaunchMarkVariable) != nullptr;
            return std::error_code();
        };
        ostrum::platform::ScopedBackend scope(machine);
        // The cases are const, but argv needs writable characters. The copy must be complete
        // before the pointers are taken, since a vector that grows can move its strings.
        Args given = c.arguments;
        std::vector<char*> argv;
        for (std::string& a : given)
            argv.push_back(a.data());
        // Added after the loop and left out of the count, which is taken from `given` and not from
        // argv.
        argv.push_back(nullptr);
        // A separate vector that has to outlive `settings`, because Settings refers to the
        // arguments it is given and does not copy them.
        Args args = c.arguments;
        Settings settings(args);
        velmora::testing::LogCapture log;
        EXPECT_EQ(handOverToInstalledBootstrap(static_cast<int>(given.size()), argv.data(),
                                               settings, false),
                  c.result);
        const auto replacements = machine.replacements();
        if (c.result == HandOver::None) {
            EXPECT_TRUE(replacements.empty());
            EXPECT_TRUE(log.has("A repair is run by this bootstrap, not by the installed one " +
                                copy() + "."));
            // Nothing was replaced in this case, so the checks of the recorded replacement below
            // would read an empty list.
            continue;
        }
        ASSERT_EQ(replacements.size(), 1u);
        EXPECT_EQ(replacements[0].program.toUnixyPath(), copy());
        EXPECT_EQ(replacements[0].arguments, c.arguments);
        // The last argument of the call was false: a run that was not itself relaunched must not
        // tell the installed bootstrap that it was.
        EXPECT_FALSE(relaunchMarked);
        EXPECT_TRUE(log.hasAt(
            "Info", "Handing over to the installed bootstrap " + copy() + " (version 2)."));
    }
}

TEST_F(InstalledBootstrapTest, AFailedHandOverIsLoggedAndTheRunGoesOnWhereItWas) {
    // The error execv gives for a file that the system cannot run as a program, as with a damaged
    // copy.
    fake.onReplaceProcess = [](const ostrum::filesystem::path&, const Args&) {
        return std::make_error_code(std::errc::executable_format_error);
    };
    ostrum::platform::ScopedBackend scope(fake);
    std::string a0 = "velmora-launcher";
    char* argv[] = {a0.data(), nullptr};
    Args args(argv, argv + 1);
    Settings settings(args);
    velmora::testing::LogCapture log;
    // A relaunched instance passes its mark on; it is taken back here.
    EXPECT_EQ(handOverToInstalledBootstrap(1, argv, settings, true), HandOver::Failed);
    EXPECT_EQ(log.messages("Error").size(), 1u);
    // Settings moved the process into the app folder. After a failed hand-over the run continues
    // here, so relative paths must still resolve from that folder.
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(root / "app"));
    // Both marks carry the id of this process, which is still running. If one stayed behind, a
    // later take in this process would accept it as its own.
    EXPECT_EQ(std::getenv(kHandOverMarkVariable), nullptr);
    EXPECT_EQ(std::getenv(kRelaunchMarkVariable), nullptr);
}

// The counterpart of the successful relaunch: the platform's error code reaches the caller
// unchanged, so the caller can tell that the old process is still running, and it is logged
// exactly once.
TEST_F(RelaunchTest, AFailedReplacementIsReturnedAndLogged) {
    fake.onReplaceProcess = [](const ostrum::filesystem::path&, const Args&) {
        return std::make_error_code(std::errc::permission_denied);
    };
    ostrum::platform::ScopedBackend scope(fake);
    std::string a0 = "velmora-launcher";
    char* argv[] = {a0.data(), nullptr};
    std::vector<std::string> args(argv, argv + 1);
    Settings settings(args);
    velmora::testing::LogCapture log;
    EXPECT_EQ(relaunch(1, argv, settings), std::errc::permission_denied);
    EXPECT_EQ(log.messages("Error").size(), 1u);
}

}  // namespace
