// The relaunch after an update: the new instance's command line, and the
// replacement through the platform backend.
#include "app/relaunch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/settings_fixture.h"
#include "support/log_capture.h"
#include "support/scoped_environment.h"

namespace {

using Args = std::vector<std::string>;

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

class RelaunchTest : public velmora::testing::SettingsTest {};

TEST_F(RelaunchTest, ReplacesTheProcessWithTheExecutableAndTheKeptArguments) {
    ostrum::platform::ScopedBackend scope(fake);
    std::string a0 = "velmora-launcher", a1 = "--repair", a2 = "--workDir=" + (root / "w");
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    std::vector<std::string> args(argv, argv + 3);
    Settings settings(args);
    velmora::testing::LogCapture log;
    EXPECT_FALSE(relaunch(3, argv, settings));
    const auto replacements = fake.replacements();
    ASSERT_EQ(replacements.size(), 1u);
    EXPECT_EQ(replacements[0].program, settings.executablePath);
    EXPECT_EQ(replacements[0].arguments, (Args{a0, a2}));
    EXPECT_TRUE(log.hasAt("Info", "Bootstrap is relaunching because of an update."));
}

// The new instance learns that it is one from the environment, which execv
// keeps along with the process id; the command line stays the user's.
TEST_F(RelaunchTest, TheNewInstanceIsMarkedWithThisProcessAndStartsWhereThisOneDid) {
    const std::string startDir = std::filesystem::current_path();
    std::string markSeen = "<unset>";
    std::string cwdSeen;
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
        EXPECT_EQ(takeRelaunchMark(), c.relaunched) << c.label;
        EXPECT_EQ(std::getenv(kRelaunchMarkVariable), nullptr) << c.label;
        EXPECT_FALSE(takeRelaunchMark()) << c.label;
    }
    // What a hand-over by execv passes on.
    setRelaunchMark();
    EXPECT_TRUE(takeRelaunchMark());
}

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
