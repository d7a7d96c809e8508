// The desktop dialog on a private X server, with the real zenity.
#include "progress/zenity_dialog.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "progress/xvfb_display.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace ostrum::progress {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using velmora::testing::processArguments;
using velmora::testing::processExists;
using velmora::testing::XvfbDisplay;

// What the driver wrote to a dialog, line by line.
class Transcript {
  public:
    std::function<void(std::string_view)> sink() {
        // The lambda keeps this object's address, so the transcript must outlive the dialog it is
        // given to. Each line is copied into a string, as a view need not stay valid after the
        // call.
        return [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        };
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

class ZenityDialogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!ZenityDialog::findProgram())
            GTEST_SKIP() << "zenity is not installed";
        ASSERT_FALSE(x_.display().empty()) << "Xvfb did not start";
        environment_.set("DISPLAY", x_.display());
        // GTK prefers Wayland where it finds it; with the variable left set, the dialog could open
        // on the desktop of whoever runs the tests instead of on the private server.
        environment_.unset("WAYLAND_DISPLAY");
        // At its default action, SIGPIPE would end this test binary when a
        // write finds the dialog gone.
        struct sigaction by_default {};
        by_default.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &by_default, &previous_pipe_action_);
    }
    void TearDown() override { sigaction(SIGPIPE, &previous_pipe_action_, nullptr); }

    std::unique_ptr<ZenityDialog> start(const std::string& title, bool pulsate = false) {
        ZenityDialog::Options options;
        options.title = title;
        options.text = "Fetching manifests";
        options.pulsate = pulsate;
        options.transcript = transcript_.sink();
        std::error_code ec;
        std::unique_ptr<ZenityDialog> dialog = ZenityDialog::start(std::move(options), ec);
        EXPECT_FALSE(ec) << ec.message();
        return dialog;
    }

    XvfbDisplay x_;
    velmora::testing::ScopedEnvironment environment_;
    Transcript transcript_;
    // Zeroed because TearDown() also runs after a skip, before SetUp() has stored anything here;
    // on Linux that stands for the default action.
    struct sigaction previous_pipe_action_ {};
};

TEST_F(ZenityDialogTest, OpensReceivesProgressAndStatusAndIsGoneAfterClose) {
    std::unique_ptr<ZenityDialog> dialog = start("Updating Velmora launcher...");
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(XvfbDisplay::eventually([&] {
        return x_.hasWindowNamed("Updating Velmora launcher...");
    })) << x_.windowTree();
    const pid_t pid = dialog->pid();
    const std::vector<std::string> arguments = processArguments(pid);
    EXPECT_THAT(arguments, Contains("--progress"));
    EXPECT_THAT(arguments, Contains("--title=Updating Velmora launcher..."));
    EXPECT_THAT(arguments, Contains("--percentage=0"));
    EXPECT_THAT(arguments, Not(Contains("--pulsate")));

    dialog->setPercentage(10);
    dialog->setPercentage(10.7);  // the same whole percent
    dialog->setPercentage(55.2);
    dialog->setText("Downloading C:\\new\\files");
    dialog->setText("Downloading C:\\new\\files");
    // Sent raw, the line feed would end the text line and make 100 a line of its own, which the
    // dialog would read as a percentage.
    dialog->setText("evil\n100");
    dialog->setPercentage(100);
    dialog->setPercentage(250);
    // 10.7 and the repeated text are dropped as unchanged, and 250 is cut to 100, which was sent
    // already. The line feed in the last text becomes a backslash and an n, and that backslash,
    // like those in the path, is doubled on its way to the dialog.
    EXPECT_THAT(transcript_.lines(),
                ElementsAre("# Fetching manifests", "10", "55", "# Downloading C:\\\\new\\\\files",
                            "# evil\\\\n100", "100"));
    // It is still there, reading: the pipe is whole and the process lives.
    EXPECT_TRUE(dialog->alive());
    EXPECT_TRUE(processExists(pid));
    EXPECT_TRUE(x_.hasWindowNamed("Updating Velmora launcher..."));

    dialog->close();
    EXPECT_FALSE(dialog->alive());
    // processExists() counts a zombie as existing, so this holds only when close() has also waited
    // for the child.
    EXPECT_FALSE(processExists(pid)) << "the dialog was not reaped";
    EXPECT_TRUE(XvfbDisplay::eventually(
        [&] { return !x_.hasWindowNamed("Updating Velmora launcher..."); }));
    dialog->close();
}

TEST_F(ZenityDialogTest, APulsatingDialogGetsNoValues) {
    std::unique_ptr<ZenityDialog> dialog = start("Inspecting", true);
    ASSERT_TRUE(dialog);
    // The arguments are readable once the new program has taken over.
    ASSERT_TRUE(XvfbDisplay::eventually([&] { return x_.hasWindowNamed("Inspecting"); }));
    EXPECT_THAT(processArguments(dialog->pid()), Contains("--pulsate"));
    EXPECT_THAT(processArguments(dialog->pid()), Not(Contains("--percentage=0")));
    dialog->setPercentage(40);
    dialog->setText("Hashing files");
    EXPECT_THAT(transcript_.lines(), ElementsAre("# Fetching manifests", "# Hashing files"));
}

TEST_F(ZenityDialogTest, ADialogTheUserClosedEndsQuietly) {
    std::unique_ptr<ZenityDialog> dialog = start("Updating Velmora launcher...");
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(
        XvfbDisplay::eventually([&] { return x_.hasWindowNamed("Updating Velmora launcher..."); }));
    // The dialog ends as when its window is closed.
    kill(dialog->pid(), SIGTERM);
    int percent = 0;
    EXPECT_TRUE(XvfbDisplay::eventually([&] {
        // An unchanged percent sends no line, so each poll uses a new value to make a real write,
        // which is how the loss of the reader can be noticed. The remainder keeps the value below
        // 100.
        dialog->setPercentage(++percent % 100);
        return !dialog->alive();
    }));
    // Writing on after that neither raises SIGPIPE nor writes anything.
    const std::size_t written = transcript_.lines().size();
    dialog->setText("still updating");
    dialog->setPercentage(99);
    EXPECT_EQ(transcript_.lines().size(), written);
    dialog->close();
    EXPECT_FALSE(processExists(dialog->pid()));
}

TEST(ZenityDialogStartTest, AProgramThatCannotStartGivesNoDialog) {
    ZenityDialog::Options options;
    options.title = "Updating";
    options.program = "/nonexistent/zenity";
    std::error_code ec;
    EXPECT_EQ(ZenityDialog::start(options, ec), nullptr);
    EXPECT_TRUE(ec);
}

// A stand-in program in place of zenity: a script that becomes `command`.
std::string standIn(const velmora::testing::TempDir& dir, const std::string& command) {
    const std::string program = dir / "dialog";
    // exec replaces the shell instead of starting a child, so the pid of the dialog is that of the
    // command itself. The script does not pass on its arguments, so the dialog options it is
    // started with never reach the command.
    velmora::testing::writeFile(program, "#!/bin/sh\nexec " + command + "\n");
    chmod(program.c_str(), 0755);
    return program;
}

// The open descriptors of process `pid` and what they name.
std::map<int, std::string> descriptors(pid_t pid) {
    std::map<int, std::string> open;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        std::error_code ignored;
        open[std::stoi(entry.path().filename().string())] =
            std::filesystem::read_symlink(entry.path(), ignored).string();
    }
    return open;
}

TEST(ZenityDialogChildTest, GetsThePipeAsInputAndNothingElseOfOurs) {
    velmora::testing::TempDir dir;
    const std::string received = dir / "received";
    // A descriptor that is not close-on-exec, as a library might leave one.
    const int stray = open("/dev/null", O_RDONLY);
    // A number below 3 would be one of the standard streams, which the child replaces anyway, so
    // the check for inherited descriptors would prove nothing.
    ASSERT_GE(stray, 3);
    ZenityDialog::Options options;
    options.title = "Updating";
    options.text = "Fetching manifests";
    // The shell redirects the output before it becomes cat, which is why descriptor 1 names this
    // file further down.
    options.program = standIn(dir, "cat > '" + received + "'");
    std::vector<std::string> written;
    options.transcript = [&](std::string_view line) { written.emplace_back(line); };
    std::error_code ec;
    std::unique_ptr<ZenityDialog> dialog = ZenityDialog::start(options, ec);
    close(stray);
    ASSERT_TRUE(dialog) << ec.message();
    // The exe link in /proc gives the resolved path, so /bin/cat has to be resolved too where /bin
    // is itself a link.
    const std::string cat = std::filesystem::canonical("/bin/cat").string();
    // The kernel names the new program before it closes the close-on-exec
    // descriptors, so the count is read until it settles; a descriptor that
    // was inherited stays for good and still fails the test.
    std::map<int, std::string> open;
    EXPECT_TRUE(XvfbDisplay::eventually([&] {
        std::error_code ignored;
        if (std::filesystem::read_symlink("/proc/" + std::to_string(dialog->pid()) + "/exe",
                                          ignored) != cat)
            return false;
        open = descriptors(dialog->pid());
        return open.size() == 3u;
    }));
    ASSERT_EQ(open.size(), 3u) << "the child holds descriptors of ours";
    EXPECT_THAT(open.at(0), ::testing::StartsWith("pipe:"));
    EXPECT_EQ(open.at(1), received);
    EXPECT_EQ(open.at(2), "/dev/null");

    dialog->setPercentage(33);
    dialog->setText("Downloading");
    // The dialog reads to the end of its input before it is told to go.
    std::vector<std::string> expected = written;
    ASSERT_TRUE(XvfbDisplay::eventually([&] {
        std::string all;
        for (const std::string& line : expected)
            all += line + "\n";
        return velmora::testing::readFile(received) == all;
    })) << velmora::testing::readFile(received);
    EXPECT_THAT(expected, ElementsAre("# Fetching manifests", "33", "# Downloading"));
    dialog->close();
    EXPECT_FALSE(processExists(dialog->pid()));
}

TEST(ZenityDialogChildTest, ADialogThatStopsReadingNeverStallsTheCaller) {
    velmora::testing::TempDir dir;
    ZenityDialog::Options options;
    options.title = "Updating";
    options.program = standIn(dir, "sleep 60");
    std::size_t written = 0;
    options.transcript = [&](std::string_view) { ++written; };
    std::error_code ec;
    std::unique_ptr<ZenityDialog> dialog = ZenityDialog::start(options, ec);
    ASSERT_TRUE(dialog) << ec.message();
    // Far more than a pipe holds; a blocking write would hang here.
    const std::string filler(900, 'x');
    // The leading number makes every text different; a repeated one would be dropped as unchanged
    // and never reach the pipe. In all this offers over 1.8 MB, against the 64 KiB that a Linux
    // pipe holds by default.
    for (int i = 0; i < 2000; ++i)
        dialog->setText(std::to_string(i) + filler);
    EXPECT_GT(written, 10u);
    EXPECT_LT(written, 2000u) << "a full pipe must drop lines";
    // A full pipe means a slow dialog, not a dead one, so dropped lines must not mark it as ended.
    EXPECT_TRUE(dialog->alive());
    // sleep does not look at its input, so the end of the pipe alone would not stop it; close()
    // has to end the process.
    dialog->close();
    EXPECT_FALSE(dialog->alive());
    EXPECT_FALSE(processExists(dialog->pid()));
}

TEST(ZenityDialogStartTest, LooksOnlyInAbsolutePathEntries) {
    velmora::testing::TempDir dir;
    velmora::testing::writeFile(dir / "zenity", "#!/bin/sh\n");
    chmod((dir / "zenity").c_str(), 0755);
    velmora::testing::ScopedEnvironment environment;
    // The dot entry would also lead to the program, since the directory is made current below. The
    // result must still be the absolute path from the last entry.
    environment.set("PATH", ".:relative:" + dir.path());
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    EXPECT_EQ(ZenityDialog::findProgram(), dir / "zenity");
    // The current directory still holds an executable zenity, so only the skipping of relative
    // entries can give no result.
    environment.set("PATH", ".:relative");
    EXPECT_EQ(ZenityDialog::findProgram(), std::nullopt);
    // The current directory is shared by the whole process, so it is moved out of the temporary
    // directory for the tests that follow.
    ASSERT_EQ(chdir("/"), 0);
}

TEST(ZenityDialogStartTest, ADisplayIsANonEmptyDisplayOrWaylandDisplay) {
    velmora::testing::ScopedEnvironment environment;
    struct Case {
        std::optional<std::string> display;
        std::optional<std::string> wayland;
        bool available;
    };
    // No value means an unset variable. The second row shows that a variable set to empty text
    // counts as no display; the last two show that one of the variables is enough.
    const Case cases[] = {
        {std::nullopt, std::nullopt, false},
        {"", "", false},
        {":3", std::nullopt, true},
        {std::nullopt, "wayland-0", true},
    };
    for (const Case& c : cases) {
        environment.assign("DISPLAY", c.display);
        environment.assign("WAYLAND_DISPLAY", c.wayland);
        EXPECT_EQ(ZenityDialog::displayAvailable(), c.available)
            << c.display.value_or("(unset)") << " " << c.wayland.value_or("(unset)");
    }
}

// True while `pid` runs; an exited child nobody has reaped yet counts as gone.
bool running(pid_t pid) {
    const std::string stat = velmora::testing::readFile("/proc/" + std::to_string(pid) + "/stat");
    // The text looks like "123 (sleep) S 1 ...". A program name may itself hold blanks or
    // parentheses, so the search is for the last closing one; the state letter stands two
    // characters after it. Empty text gives false.
    const std::size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// A process killed by a terminating signal takes its dialog with it; the
// stand-in, like zenity, would stay after the end of its input.
TEST(ZenityDialogSignalTest, ATerminatingSignalEndsTheOpenDialogFirst) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signal));
        velmora::testing::TempDir dir;
        const std::string pidFile = dir / "pid";
        const std::string program = standIn(dir, "sleep 60");
        // The block runs in a forked child whose memory this process never sees, so the pid comes
        // back through a file. Exit code 3 means that no dialog started and 4 that the signal did
        // not end the process; either fails the test, as does death by another signal.
        EXPECT_EXIT(
            {
                ostrum::progress::endDialogsOnTerminatingSignals();
                ZenityDialog::Options options;
                options.title = "Updating";
                options.program = program;
                std::error_code ec;
                std::unique_ptr<ZenityDialog> dialog = ZenityDialog::start(options, ec);
                if (!dialog)
                    _exit(3);
                velmora::testing::writeFile(pidFile, std::to_string(dialog->pid()));
                raise(signal);
                _exit(4);
            },
            ::testing::KilledBySignal(signal), "");
        const pid_t pid = static_cast<pid_t>(std::stoi(velmora::testing::readFile(pidFile)));
        // The dialog was a child of the process that died, so it cannot be waited for here; its
        // end is polled instead, and a zombie counts as ended.
        EXPECT_TRUE(XvfbDisplay::eventually([&] { return !running(pid); }))
            << "the dialog outlived the process";
        if (running(pid))
            kill(pid, SIGKILL);
    }
}

TEST(ZenityDialogSignalTest, AnIgnoredSignalStaysIgnored) {
    // If a handler took the place of SIG_IGN, which nohup sets for example, an ignored hangup
    // could end the process after all. Exit code 7 shows that raise() returned.
    EXPECT_EXIT(
        {
            std::signal(SIGHUP, SIG_IGN);
            ostrum::progress::endDialogsOnTerminatingSignals();
            raise(SIGHUP);
            _exit(7);
        },
        ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace ostrum::progress
