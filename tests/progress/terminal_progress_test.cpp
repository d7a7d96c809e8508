/*
 * Checks what TerminalProgress writes, without needing a real terminal. Most tests let the display
 * write to an unlinked temporary file, Output, and read it back as lines in plain mode or, through
 * frames(), as the successive redraws of interactive mode. Timing rules are tested with
 * ManualClock, which the display reads through its Options, so throttling depends on the steps a
 * test takes and not on the speed of the machine. Output and ManualClock must outlive the display
 * that uses them and are declared before it.
 */
#include "progress/terminal_progress.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "progress/display_text.h"
#include "util/strings.h"

namespace ostrum::progress {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A file the display writes to; read back afterwards.
class Output {
  public:
    Output() {
        char name[] = "/tmp/velmora-progress-XXXXXX";
        fd_ = mkostemp(name, O_CLOEXEC);
        // The name goes at once, and the file itself lasts until the descriptor is closed, so
        // nothing is left behind even when a test fails.
        unlink(name);
    }
    ~Output() { close(fd_); }
    int fd() const { return fd_; }
    std::string text() const {
        std::string all;
        char buffer[4096];
        // pread() with an offset of its own leaves the file position alone. The display writes at
        // that position, so a test may read the text between two calls and the next write still
        // lands at the end.
        off_t at = 0;
        ssize_t n = 0;
        while ((n = pread(fd_, buffer, sizeof buffer, at)) > 0) {
            all.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
        return all;
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);)
            result.push_back(line);
        return result;
    }

  private:
    int fd_ = -1;
};

// A clock that moves only when told.
struct ManualClock {
    steady_clock::time_point now{};
    TerminalProgress::Clock function() {
        // The closure holds this object's address, so a change of now is seen at the display's
        // next reading, and the object must not be moved or destroyed before the display.
        return [this] { return now; };
    }
};

TerminalProgress::Options plain(const Output& out) {
    TerminalProgress::Options options;
    options.fd = out.fd();
    options.mode = TerminalProgress::Mode::kPlain;
    return options;
}

TerminalProgress::Options interactive(const Output& out, ManualClock& clock,
                                      std::size_t columns = 60) {
    TerminalProgress::Options options;
    options.fd = out.fd();
    options.mode = TerminalProgress::Mode::kInteractive;
    options.columns = columns;
    options.clock = clock.function();
    return options;
}

// The update tasks' sequence: start, an unmeasured phase, then fine-grained
// progress.
void driveLikeAnUpdate(TerminalProgress& display) {
    display.setProgress(0.0);
    display.setTitle("Updating Velmora launcher...");
    display.setStatus("");
    display.setStatus("Fetching manifests");
    for (int i = 0; i < 5; ++i)
        display.setProgress(-1);
    // Starts at 0.5, which still shows as 0%: the value is cut to a whole percent, not rounded.
    for (int tenth = 5; tenth <= 1000; ++tenth)
        display.setProgress(tenth / 10.0);
}

TEST(TerminalProgressPlainTest, PrintsOneLinePerVisibleChangeNotPerCall) {
    Output out;
    {
        TerminalProgress display(plain(out));
        EXPECT_FALSE(display.interactive());
        driveLikeAnUpdate(display);
        display.setStatus("Applying changes");
        display.setStatus("Applying changes");
    }
    const std::vector<std::string> lines = out.lines();
    // One line each for the title, the first status and the unmeasured phase, 101 for the percents
    // 0 to 100, and one for the last status: 3 + 101 + 1. The five calls with -1 share a line, as
    // do the ten values from 1.0 to 1.9.
    ASSERT_EQ(lines.size(), 105u);
    EXPECT_EQ(lines[0], "[  0%] Updating Velmora launcher...");
    EXPECT_EQ(lines[1], "[  0%] Updating Velmora launcher... | Fetching manifests");
    EXPECT_EQ(lines[2], "[ ...] Updating Velmora launcher... | Fetching manifests");
    EXPECT_EQ(lines[3], "[  0%] Updating Velmora launcher... | Fetching manifests");
    EXPECT_EQ(lines[4], "[  1%] Updating Velmora launcher... | Fetching manifests");
    EXPECT_EQ(lines[103], "[100%] Updating Velmora launcher... | Fetching manifests");
    EXPECT_EQ(lines[104], "[100%] Updating Velmora launcher... | Applying changes");
    EXPECT_EQ(out.text().find('\r'), std::string::npos);
    EXPECT_EQ(out.text().find('\x1b'), std::string::npos);
}

// The figures ride on the lines that a new status or percent makes; alone,
// they make a line at most every plainFiguresInterval, and a new status
// clears them.
TEST(TerminalProgressPlainTest, FiguresGoWithTheLinesAndAloneAtMostEverySecond) {
    Output out;
    ManualClock clock;
    {
        TerminalProgress::Options options = plain(out);
        options.clock = clock.function();
        TerminalProgress display(options);
        display.setStatus("Downloading");
        display.setFigures("1 of 3 files");
        display.setProgress(10);
        // Time has stood still so far, so the first figures waited for the 10% line. At 999 ms
        // after that line the second figures are still held back; 1 ms later the full second is
        // reached and the third are printed. The second never appear.
        clock.now += milliseconds(999);
        display.setFigures("2 of 3 files");
        clock.now += milliseconds(1);
        display.setFigures("3 of 3 files");
        display.setStatus("Applying");
    }
    EXPECT_THAT(out.lines(),
                ::testing::ElementsAre("[  0%] Downloading", "[ 10%] Downloading | 1 of 3 files",
                                       "[ 10%] Downloading | 3 of 3 files", "[ 10%] Applying"));
}

TEST(TerminalProgressPlainTest, ShowsNothingWithoutATextAndCutsValues) {
    Output out;
    {
        TerminalProgress display(plain(out));
        // The value is kept although there is no text to print it with: the first line, made by
        // setStatus(), starts at 10%.
        display.setProgress(10);
        display.setIndeterminate(true);
        display.setIndeterminate(false);
        EXPECT_EQ(out.text(), "");
        display.setStatus("Checking");
        display.setProgress(250);           // cut to 100
        display.setProgress(std::nan(""));  // ignored
        display.finish();
        display.finish();
    }
    EXPECT_THAT(out.lines(), ::testing::ElementsAre("[ 10%] Checking", "[100%] Checking"));
}

TEST(TerminalProgressPlainTest, HostileTextCannotReachTheTerminal) {
    Output out;
    {
        TerminalProgress display(plain(out));
        display.setTitle("Updating\x1b]0;owned\x07");
        display.setStatus("file\nFORGED LINE\r");
    }
    EXPECT_THAT(out.lines(), ::testing::ElementsAre(
                                 "[  0%] Updating\\x1b]0;owned\\x07",
                                 "[  0%] Updating\\x1b]0;owned\\x07 | file\\nFORGED LINE\\r"));
}

// "[ 42%] Updating" or "[ ...] Updating", optionally " | step N".
bool wellFormed(const std::string& line) {
    // The fixed part is 15 characters: the bracket, four for the value, then the ten of "]
    // Updating".
    if (line.size() < 15 || line[0] != '[' || line.compare(5, 10, "] Updating") != 0)
        return false;
    const std::string value = line.substr(1, 4);
    const bool indeterminate = value == " ...";
    // In " 42%" the first character that is neither blank nor digit is the % at index 3; a value
    // with anything else mixed in fails one of the two checks.
    const bool percent = value[3] == '%' && value.find_first_not_of(" 0123456789", 0) == 3;
    if (!indeterminate && !percent)
        return false;
    const std::string rest = line.substr(15);
    return rest.empty() || (rest.rfind(" | step ", 0) == 0 && rest.size() > 8 &&
                            rest.find_first_not_of("0123456789", 8) == std::string::npos);
}

TEST(TerminalProgressPlainTest, LinesFromSeveralThreadsStayWhole) {
    Output out;
    {
        TerminalProgress display(plain(out));
        display.setTitle("Updating");
        // Progress comes from the net queue's thread while the main thread
        // sets statuses.
        std::thread progress([&] {
            for (int tenth = 0; tenth <= 1000; ++tenth)
                display.setProgress(tenth / 10.0);
        });
        for (int i = 0; i < 300; ++i)
            display.setStatus("step " + std::to_string(i));
        progress.join();
    }
    const std::vector<std::string> lines = out.lines();
    // Every status and every whole percent shows once at least.
    EXPECT_GE(lines.size(), 300u + 100u);
    for (const std::string& text : lines)
        EXPECT_TRUE(wellFormed(text)) << text;
    // A line carries the latest value of both threads, so whichever call came last, the final line
    // shows 100% and step 299 together.
    EXPECT_EQ(lines.back(), "[100%] Updating | step 299");
}

TEST(TerminalProgressPlainTest, AReaderThatGoesAwayEndsTheOutputQuietly) {
    // At its default action, SIGPIPE would end this test binary.
    struct sigaction previous {};
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &by_default, &previous);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    close(ends[0]);
    {
        TerminalProgress::Options options;
        options.fd = ends[1];
        options.mode = TerminalProgress::Mode::kPlain;
        TerminalProgress display(options);
        display.setTitle("Updating");
        for (int i = 0; i <= 100; ++i)
            display.setProgress(i);
    }
    close(ends[1]);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    sigaction(SIGPIPE, &previous, nullptr);
}

TEST(TerminalProgressPlainTest, AutoModeOnAFileIsPlain) {
    Output out;
    // The mode is left at its default; a regular file is no terminal, so the display must choose
    // plain lines by itself.
    TerminalProgress::Options options;
    options.fd = out.fd();
    TerminalProgress display(options);
    EXPECT_FALSE(display.interactive());
}

// The frames of an interactive display: the texts between carriage returns,
// without the erase-to-end sequence.
std::vector<std::string> frames(const std::string& text) {
    std::vector<std::string> result;
    std::size_t at = 0;
    while ((at = text.find('\r', at)) != std::string::npos) {
        const std::size_t end = text.find("\x1b[K", at);
        // Takes what lies between the carriage return and the escape byte. The search goes on from
        // there, so the line feed that ends the display belongs to no frame. Without an erase
        // sequence the rest of the text becomes the last frame, and the search from npos ends the
        // loop.
        result.push_back(text.substr(at + 1, end - at - 1));
        at = end;
    }
    return result;
}

TEST(TerminalProgressInteractiveTest, RedrawsOneLineInPlaceAndEndsItOnFinish) {
    Output out;
    ManualClock clock;
    TerminalProgress display(interactive(out, clock));
    display.setTitle("Updating");
    display.setStatus("Downloading");
    display.setProgress(42);
    clock.now += milliseconds(500);
    display.setProgress(43);
    EXPECT_EQ(out.text().find('\n'), std::string::npos) << "the line must be redrawn in place";
    display.finish();
    display.finish();
    const std::string text = out.text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    EXPECT_EQ(text.back(), '\n');
    const std::vector<std::string> drawn = frames(text);
    ASSERT_FALSE(drawn.empty());
    EXPECT_EQ(drawn.back(), " 43% [########           ] Updating | Downloading");
}

TEST(TerminalProgressInteractiveTest, ThrottlesPercentageOnlyRedraws) {
    Output out;
    ManualClock clock;
    TerminalProgress display(interactive(out, clock));
    display.setTitle("Updating");  // first frame
    for (int tenth = 0; tenth < 1000; ++tenth)
        display.setProgress(tenth / 10.0);  // all at the same instant
    EXPECT_EQ(frames(out.text()).size(), 1u);
    display.setStatus("Applying");  // a new text is drawn at once
    EXPECT_EQ(frames(out.text()).size(), 2u);
    display.setProgress(100);  // so is the end
    EXPECT_EQ(frames(out.text()).size(), 3u);
    // The wait counts from the last frame, the one at 100%: 50% comes after 99 ms and is not
    // drawn, 51% comes after 100 ms and is.
    clock.now += milliseconds(99);
    display.setProgress(50);
    EXPECT_EQ(frames(out.text()).size(), 3u);
    clock.now += milliseconds(1);
    display.setProgress(51);
    EXPECT_EQ(frames(out.text()).size(), 4u);
    EXPECT_THAT(frames(out.text()).back(), ::testing::StartsWith(" 51% ["));
}

TEST(TerminalProgressInteractiveTest, IndeterminateMarkerMovesAndShowsNoValue) {
    Output out;
    ManualClock clock;
    TerminalProgress display(interactive(out, clock));
    display.setTitle("Inspecting");
    display.setIndeterminate(true);
    for (int i = 0; i < 3; ++i) {
        clock.now += milliseconds(150);
        display.setProgress(-1);
    }
    const std::vector<std::string> drawn = frames(out.text());
    // One frame for the title, one for the switch to indeterminate, and one for each of the three
    // 150 ms steps. The first still shows a percentage, so the loop below starts at 1.
    ASSERT_EQ(drawn.size(), 5u);
    for (std::size_t i = 1; i < drawn.size(); ++i) {
        EXPECT_THAT(drawn[i], ::testing::StartsWith(" --% ["));
        EXPECT_THAT(drawn[i], ::testing::HasSubstr("<=>"));
        EXPECT_EQ(drawn[i].find('#'), std::string::npos);
    }
    EXPECT_NE(drawn[2], drawn[3]) << "the marker must move";
}

// Figures that do not fit beside the title take its place; they are
// redrawn as the percentage is, at most every redrawInterval.
TEST(TerminalProgressInteractiveTest, TheTitleGivesWayToTheFigures) {
    Output out;
    ManualClock clock;
    TerminalProgress display(interactive(out, clock, 80));
    display.setTitle("Updating Velmora launcher...");
    display.setStatus("Downloading");
    clock.now += milliseconds(200);
    display.setProgress(42);
    const std::string bar = " 42% [##########                ]";
    EXPECT_EQ(frames(out.text()).back(), bar + " Updating Velmora launcher... | Downloading");
    clock.now += milliseconds(200);
    display.setFigures("3 of 7 files");
    display.setFigures("4 of 7 files");
    // Title, status and figures would take 28 + 3 + 11 + 3 + 12 = 57 columns beside the bar, too
    // many for a line of 80; status and figures alone take 26. The second figures come at the same
    // instant as the first and stay undrawn until finish() shows them.
    EXPECT_EQ(frames(out.text()).back(), bar + " Downloading | 3 of 7 files");
    display.finish();
    EXPECT_EQ(frames(out.text()).back(), bar + " Downloading | 4 of 7 files");
}

TEST(TerminalProgressInteractiveTest, LineFitsTheTerminalWidthInCharacters) {
    Output out;
    ManualClock clock;
    TerminalProgress display(interactive(out, clock, 40));
    std::string title;
    for (int i = 0; i < 60; ++i)
        title += "\xc3\xa9";
    display.setTitle(title);
    const std::vector<std::string> drawn = frames(out.text());
    ASSERT_EQ(drawn.size(), 1u);
    // One column of the 40 stays unused. Counting characters and not bytes matters here, as each
    // letter of the title takes two bytes.
    EXPECT_EQ(util::utf8CharacterCount(drawn[0]), 39u);
    // displayText() leaves valid UTF-8 as it is and replaces a torn byte, so an unchanged text
    // proves that the cut fell between characters.
    EXPECT_EQ(displayText(drawn[0]), drawn[0]) << "cut inside a character";
}

}  // namespace
}  // namespace ostrum::progress
