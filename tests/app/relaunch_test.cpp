// The relaunch after an update: the new instance's command line, and the
// replacement through the platform backend.
#include "app/relaunch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/settings_fixture.h"
#include "support/log_capture.h"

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
