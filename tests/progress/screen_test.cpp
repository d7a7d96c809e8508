// The terminal display as a person sees it: the demo program runs in a tmux
// pane (a private tmux server of its own), and the test reads the screen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/tmux_screen.h"

namespace {

using velmora::testing::TmuxScreen;

TEST(ProgressScreenTest, ATerminalShowsOneBarRedrawnInPlace) {
    TmuxScreen screen(VELMORA_PROGRESS_DEMO);
    ASSERT_TRUE(screen.started());
    ASSERT_TRUE(screen.waitFor("42%"));
    EXPECT_THAT(screen.lines(),
                ::testing::ElementsAre(" 42% [############                  ] Updating Velmora "
                                       "launcher... | Downloading files"));
    screen.pressKey();
    ASSERT_TRUE(screen.waitFor("finished"));
    EXPECT_THAT(screen.lines(),
                ::testing::ElementsAre("100% [##############################] Updating Velmora "
                                       "launcher... | Done",
                                       "finished"));
    screen.pressKey();
}

TEST(ProgressScreenTest, OutputThatIsNoTerminalGetsPlainLines) {
    velmora::testing::TempDir dir;
    const std::string log = dir / "progress.txt";
    TmuxScreen screen(std::string(VELMORA_PROGRESS_DEMO) + " > " + log);
    ASSERT_TRUE(screen.started());
    screen.pressKey();
    screen.pressKey();
    std::vector<std::string> lines;
    for (int i = 0; i < 200 && (lines.empty() || lines.back() != "finished"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::istringstream in(velmora::testing::readFile(log));
        lines.clear();
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
    }
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "[  0%] Updating Velmora launcher...");
    EXPECT_EQ(lines[1], "[  0%] Updating Velmora launcher... | Fetching manifests");
    EXPECT_EQ(lines[2], "[ ...] Updating Velmora launcher... | Fetching manifests");
    EXPECT_EQ(lines[3], "[ ...] Updating Velmora launcher... | Downloading files");
    // One line per whole percent from 0 to 100, then the last status and the
    // program's own line: no flood from the 200 half-percent steps.
    EXPECT_EQ(lines.size(), 4u + 101u + 1u + 1u);
    EXPECT_EQ(lines[lines.size() - 2], "[100%] Updating Velmora launcher... | Done");
    EXPECT_EQ(lines.back(), "finished");
    EXPECT_TRUE(screen.lines().empty()) << "nothing may reach the terminal";
}

}  // namespace
