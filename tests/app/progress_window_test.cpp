/*
 * Checks that an update's progress appears as plain lines on a terminal, or in a zenity dialog
 * when a display is there. The tests drive a ProgressWindow with the calls an update task makes,
 * then compare three things: the lines written to the terminal, the transcript of what was sent to
 * the dialog, and the processes and windows that really exist. The dialog tests share a fixture
 * that starts a private X server and points the environment at it. Process ids tell whether a
 * dialog was kept, replaced or ended. Windows appear and vanish with a delay, so the tests poll
 * for them.
 */
#include "app/progress_window.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/published_backend.h"
#include "app/update_tasks.h"
#include "net/net_queue.h"
#include "progress/xvfb_display.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

// POSIX leaves this declaration to the program. The last test passes it to posix_spawn so that the
// probe gets the display set by the fixture.
extern char** environ;

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using velmora::testing::processArguments;
using velmora::testing::processExists;
using velmora::testing::XvfbDisplay;

// The probe program sets the same title, and the last test finds its window by this text, so the
// two have to stay equal.
const std::string kTitle = "Updating Velmora launcher...";

// Collects lines for a test. The lock allows the sink to be called on a different thread from
// take().
class Lines {
  public:
    // The returned function refers to this object, so the object has to outlive the window that
    // holds the function. Each line is copied, because a view is only good during the call.
    std::function<void(std::string_view)> sink() {
        return [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        };
    }
    // Hands over the lines and leaves the list empty, so a second call returns only what came in
    // between.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Plain mode is set explicitly, so the output is whole lines whatever the descriptor refers to.
// The tests that open a descriptor close it themselves.
ProgressWindow::Options plainTo(int fd) {
    ProgressWindow::Options options;
    options.terminal.fd = fd;
    options.terminal.mode = ostrum::progress::TerminalProgress::Mode::kPlain;
    return options;
}

// Line ends are dropped. A last line without one still counts, and an empty text gives an empty
// list.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The task's start, as the update tasks drive the window.
void startTask(Window& window, const std::string& title) {
    // The title comes after the first progress value, so a dialog, which waits for a title, starts
    // with that value. The empty status clears what the task before left behind.
    window.show();
    window.setProgress(0.0);
    window.setTitle(title);
    window.setStatus("");
}

TEST(ProgressWindowTest, WithoutADisplayTheTerminalShowsTheUpdate) {
    velmora::testing::ScopedEnvironment environment;
    // Either variable could lead to a display, so both have to go.
    environment.unset("DISPLAY");
    environment.unset("WAYLAND_DISPLAY");
    velmora::testing::TempDir dir;
    const int fd = open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    Lines dialog;
    {
        // The window lives in a block of its own, so it is destroyed before the descriptor is
        // closed and the file is read.
        ProgressWindow::Options options = plainTo(fd);
        options.dialogTranscript = dialog.sink();
        ProgressWindow window(options);
        startTask(window, kTitle);
        window.setIndeterminate(true);
        window.setStatus("Fetching manifests");
        window.setIndeterminate(false);
        window.setProgress(0);
        window.setProgress(50);
        // The nine calls give the five lines below. Nothing is printed before the title, and the
        // empty status adds no line. Leaving the unmeasured phase and setting 0 together give a
        // single "[  0%]" line.
        EXPECT_EQ(window.dialogPid(), -1);
    }
    close(fd);
    EXPECT_THAT(
        linesOf(velmora::testing::readFile(dir / "out.txt")),
        ElementsAre("[  0%] Updating Velmora launcher...", "[ ...] Updating Velmora launcher...",
                    "[ ...] Updating Velmora launcher... | Fetching manifests",
                    "[  0%] Updating Velmora launcher... | Fetching manifests",
                    "[ 50%] Updating Velmora launcher... | Fetching manifests"));
    EXPECT_TRUE(dialog.take().empty());
}

class ProgressWindowDialogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Without zenity the tests are skipped, but once it is there, an X server that doesn't
        // start is a failure.
        if (!ostrum::progress::ZenityDialog::findProgram())
            GTEST_SKIP() << "zenity is not installed";
        ASSERT_FALSE(x_.display().empty()) << "Xvfb did not start";
        environment_.set("DISPLAY", x_.display());
        environment_.unset("WAYLAND_DISPLAY");
        null_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
        // A write to the pipe of a dialog that has ended raises SIGPIPE, which by default kills
        // the process. The default is set here so that an inherited "ignore" can't hide a window
        // that fails to guard its writes.
        struct sigaction by_default {};
        by_default.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &by_default, &previous_pipe_action_);
    }
    void TearDown() override {
        sigaction(SIGPIPE, &previous_pipe_action_, nullptr);
        // The descriptor is still -1 if SetUp() stopped before opening it.
        if (null_ >= 0)
            close(null_);
    }

    // Terminal lines go to /dev/null and the dialog's input is recorded, so these tests judge the
    // dialog alone.
    ProgressWindow::Options options() {
        ProgressWindow::Options options = plainTo(null_);
        options.dialogTranscript = dialog_.sink();
        return options;
    }

    XvfbDisplay x_;
    velmora::testing::ScopedEnvironment environment_;
    int null_ = -1;
    Lines dialog_;
    struct sigaction previous_pipe_action_ {};
};

TEST_F(ProgressWindowDialogTest, FollowsTheTasksThroughTheirPhases) {
    ProgressWindow window(options());
    window.show();
    window.setProgress(0.0);
    EXPECT_EQ(window.dialogPid(), -1) << "no dialog before there is a headline";
    window.setTitle(kTitle);
    window.setStatus("");
    const pid_t first = window.dialogPid();
    ASSERT_GT(first, 0);
    ASSERT_TRUE(XvfbDisplay::eventually([&] { return x_.hasWindowNamed(kTitle); }));
    // The value set before the title wasn't lost: it became the starting percentage of the dialog.
    EXPECT_THAT(processArguments(first), Contains("--percentage=0"));

    // The unmeasured phase at the start gets a pulsating dialog.
    window.setIndeterminate(true);
    window.setStatus("Fetching manifests");
    const pid_t pulsating = window.dialogPid();
    ASSERT_GT(pulsating, 0);
    EXPECT_NE(pulsating, first);
    EXPECT_FALSE(processExists(first)) << "the replaced dialog was not reaped";
    // The command line of a process just started may not be its own yet, so the test waits until
    // there is more than the program name to look at.
    ASSERT_TRUE(XvfbDisplay::eventually([&] { return processArguments(pulsating).size() > 1; }));
    EXPECT_THAT(processArguments(pulsating), Contains("--pulsate"));

    // Values replace it with a bar; a later unmeasured phase keeps the bar.
    window.setIndeterminate(false);
    window.setProgress(30);
    const pid_t bar = window.dialogPid();
    EXPECT_NE(bar, pulsating);
    window.setStatus("Downloading files");
    // The dialog gets whole numbers: 60.4 arrives as 60. The 61 set during the unmeasured phase
    // below is sent on as well, because the bar stays.
    window.setProgress(60.4);
    window.setIndeterminate(true);
    window.setProgress(61);
    window.setIndeterminate(false);
    window.setProgress(100);
    // The two empty texts at the head of the transcript belong to the first and the pulsating
    // dialog, which both start before there is a status. The third dialog repeats "Fetching
    // manifests" because it starts with that text, and only then gets 30.
    EXPECT_EQ(window.dialogPid(), bar);
    // Each new dialog is given the current text first.
    EXPECT_THAT(dialog_.take(),
                ElementsAre("# ", "# ", "# Fetching manifests", "# Fetching manifests", "30",
                            "# Downloading files", "60", "61", "100"));

    // The next task's headline gets a dialog of its own.
    startTask(window, "Updating Java runtime...");
    const pid_t next = window.dialogPid();
    EXPECT_NE(next, bar);
    EXPECT_FALSE(processExists(bar));
    EXPECT_TRUE(
        XvfbDisplay::eventually([&] { return x_.hasWindowNamed("Updating Java runtime..."); }));

    window.close();
    EXPECT_EQ(window.dialogPid(), -1);
    // The process has to be gone as soon as close() returns, while the X server may take a moment
    // to drop the window, hence the polling below.
    EXPECT_FALSE(processExists(next));
    EXPECT_TRUE(XvfbDisplay::eventually([&] {
        return !x_.hasWindowNamed("Updating Java runtime...") && !x_.hasWindowNamed(kTitle);
    }));
}

// A real update in the dialog: its bar only goes forward, its text carries
// the figures of the download, and it ends on the summary.
TEST_F(ProgressWindowDialogTest, AnUpdateShowsItsFiguresAndEndsOnItsSummary) {
    ASSERT_TRUE(ostrum::net::initialize());
    velmora::testing::PublishedBackend backend;
    ASSERT_TRUE(backend.running()) << backend.error();
    // Two files are published, which the "of 2 files" check below relies on. The large one makes
    // the download big enough to be shown in kB.
    const quiver::PublishedRelease release = backend.publish(
        "jre-x64", "jre-8", {{"bin/java", velmora::testing::noise(300000, 3)}, {"lib/a", "a"}});
    velmora::testing::TempDir dir;
    ostrum::net::NetQueue queue("dialog-test");
    ProgressWindow window(options());
    ::testing::internal::CaptureStdout();
    const bool updated =
        UpdateQuiverComponent(queue, {release.updateEntry()}, "Java runtime",
                              ostrum::filesystem::path::fromUnixyPath(dir / "jre"),
                              ostrum::filesystem::path::fromUnixyPath(dir / "staging"), window);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(updated);
    EXPECT_TRUE(
        XvfbDisplay::eventually([&] { return x_.hasWindowNamed("Updating Java runtime..."); }));
    // The transcript is read only after the window is closed, when nothing more can be added to
    // it.
    window.close();
    queue.shutdown();

    std::vector<int> values;
    std::vector<std::string> texts;
    // Lines that start with "# " are texts and the rest are percentages. Anything else makes stoi
    // throw, which fails the test.
    for (const std::string& line : dialog_.take()) {
        if (line.starts_with("# "))
            texts.push_back(line.substr(2));
        else
            values.push_back(std::stoi(line));
    }
    // Equal neighbours are allowed; only a step back fails.
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end())) << ::testing::PrintToString(values);
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back(), 100);
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& text) {
        return text.starts_with("Downloading update files... | ") &&
               text.find(" kB of ") != std::string::npos &&
               text.find(" of 2 files") != std::string::npos;
    })) << ::testing::PrintToString(texts);
    ASSERT_FALSE(texts.empty());
    // The summary has to be the very last text, so no late download figure may follow it.
    EXPECT_THAT(texts.back(), ::testing::MatchesRegex(
                                  "Updated 4 files \\([0-9.]+ kB downloaded\\) in [0-9.]+ s"));
}

TEST_F(ProgressWindowDialogTest, ADialogThatCannotStartLeavesTheTerminal) {
    velmora::testing::TempDir dir;
    const int fd = open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    {
        ProgressWindow::Options failing = plainTo(fd);
        // A display is available here, but the program doesn't exist. The window must not lose the
        // update because of that: the terminal still gets the title and the later value.
        failing.dialogProgram = dir / "no-such-zenity";
        ProgressWindow window(failing);
        startTask(window, kTitle);
        window.setProgress(20);
        EXPECT_EQ(window.dialogPid(), -1);
    }
    close(fd);
    EXPECT_THAT(
        linesOf(velmora::testing::readFile(dir / "out.txt")),
        ElementsAre("[  0%] Updating Velmora launcher...", "[ 20%] Updating Velmora launcher..."));
}

TEST_F(ProgressWindowDialogTest, ADialogTheUserClosedIsNotOpenedAgain) {
    ProgressWindow window(options());
    startTask(window, kTitle);
    const pid_t pid = window.dialogPid();
    ASSERT_GT(pid, 0);
    // The signal is sent only once the window is up, so it ends a dialog that was really shown.
    ASSERT_TRUE(XvfbDisplay::eventually([&] { return x_.hasWindowNamed(kTitle); }));
    kill(pid, SIGTERM);  // as when the window is closed
    int percent = 0;
    // The window notices the loss while it is being used, so the polling has to keep sending. The
    // value changes at each step, 1 to 99, then 0 and on, so there is something new to send each
    // time.
    ASSERT_TRUE(XvfbDisplay::eventually([&] {
        window.setProgress(++percent % 100);
        return window.dialogPid() == -1;
    }));
    // A new title normally opens a new dialog, as the test of the phases shows. After the user has
    // closed one, it must not.
    startTask(window, "Updating Java runtime...");
    window.setProgress(10);
    EXPECT_EQ(window.dialogPid(), -1);
    EXPECT_FALSE(processExists(pid));
}

TEST_F(ProgressWindowDialogTest, TheDialogEndsWithAProgramThatFails) {
    // The first pipe keeps the probe waiting until the test closes it; the second brings back the
    // process id of its dialog.
    int input[2];
    int output[2];
    // Without close-on-exec the probe would inherit the writing end of its own input and never see
    // it end. The copies made by adddup2 don't carry the flag, so they stay open in the probe.
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char program[] = VELMORA_PROGRESS_WINDOW_PROBE;
    char* argv[] = {program, nullptr};
    pid_t probe = -1;
    ASSERT_EQ(posix_spawn(&probe, program, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The probe's ends are closed here as well. If the test kept output[1], the read below would
    // hang should the probe die before printing.
    close(input[0]);
    close(output[1]);
    std::string printed;
    char c = 0;
    while (read(output[0], &c, 1) == 1 && c != '\n')
        printed += c;
    close(output[0]);
    // If nothing was printed, -1 takes its place, so the check below fails with a clear value
    // instead of stol throwing.
    const pid_t dialog = static_cast<pid_t>(std::stol(printed.empty() ? "-1" : printed));
    EXPECT_GT(dialog, 0);
    EXPECT_TRUE(XvfbDisplay::eventually([&] { return x_.hasWindowNamed(kTitle); }));

    close(input[1]);  // the probe fails and exits
    int status = 0;
    ASSERT_EQ(waitpid(probe, &status, 0), probe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    // There is no polling for the process: the dialog must already be gone when the probe has
    // ended.
    EXPECT_FALSE(processExists(dialog));
    EXPECT_TRUE(XvfbDisplay::eventually([&] { return !x_.hasWindowNamed(kTitle); }));
}

}  // namespace
