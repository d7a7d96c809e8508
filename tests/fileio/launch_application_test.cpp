// File::launchApplication: real child processes through the Linux backend.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "fileio/file.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using ostrum::filesystem::File;
using ostrum::filesystem::path;
using velmora::testing::LogCapture;
using velmora::testing::readFile;
using velmora::testing::TempDir;

TEST(LaunchApplication, RunsTheFileWithItsArgumentsInTheDirectoryAndReportsTheStatus) {
    TempDir dir;
    std::filesystem::create_directory(dir / "work dir");
    LogCapture log;
    const File shell(path::fromUnixyPath("/bin/sh"));
    std::optional<int> status;
    // After -c and the script, sh becomes $0 and the remaining three arguments become $@. printf
    // repeats its format for each value, so the output holds the directory, "a b", nothing and
    // $HOME, each followed by a bar. $HOME stays literal because no shell expands the arguments.
    ASSERT_TRUE(shell.launchApplication(
        {"-c", "printf '%s|' \"$PWD\" \"$@\" > out; exit 5", "sh", "a b", "", "$HOME"},
        dir / "work dir", true, &status));
    EXPECT_EQ(status, 5);
    // The script writes to the relative name out, so finding it here proves the working directory
    // as well.
    EXPECT_EQ(readFile(dir / "work dir/out"), dir / "work dir" + "|a b||$HOME|");
    EXPECT_THAT(log.messages(), testing::ElementsAre("Launch directory " + (dir / "work dir"),
                                                     "Launch file: /bin/sh"));
}

TEST(LaunchApplication, KeepsTheCurrentDirectoryWithoutOneAndNeedNotWait) {
    LogCapture log;
    const File shell(path::fromUnixyPath("/bin/sh"));
    // A value set beforehand shows that the call clears it: without waiting there is no exit
    // status to report.
    std::optional<int> status = 9;
    EXPECT_TRUE(shell.launchApplication({"-c", "exit 0"}, "", false, &status));
    EXPECT_EQ(status, std::nullopt);
    EXPECT_THAT(log.messages(), testing::ElementsAre("Launch file: /bin/sh"));
    // The status is optional to read.
    EXPECT_TRUE(shell.launchApplication({"-c", "exit 3"}, "", true));
}

TEST(LaunchApplication, AProgramThatCannotStartGivesFalseAndTwoErrorLines) {
    TempDir dir;
    const struct {
        const char* label;
        std::string program;
        std::string workingDirectory;
    } cases[] = {
        {"missing program", dir / "missing", ""},
        {"missing working directory", "/bin/sh", dir / "missing"},
        {"a directory as program", dir.path(), ""},
    };
    for (const auto& c : cases) {
        LogCapture log;
        // The old value must be cleared on failure too, so it cannot be mistaken for the exit
        // status of this launch.
        std::optional<int> status = 4;
        EXPECT_FALSE(File(path::fromUnixyPath(c.program))
                         .launchApplication({"-c", "exit 0"}, c.workingDirectory, true, &status))
            << c.label;
        EXPECT_EQ(status, std::nullopt) << c.label;
        const std::vector<std::string> errors = log.messages("Error");
        ASSERT_EQ(errors.size(), 2u) << c.label;
        EXPECT_EQ(errors[0], "Could not launch " + c.program) << c.label;
        // The second line depends on why the launch failed, so it only has to contain something.
        EXPECT_FALSE(errors[1].empty()) << c.label;
    }
}

}  // namespace
