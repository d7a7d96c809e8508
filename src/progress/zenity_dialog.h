// ZenityDialog: a desktop progress dialog run by the "zenity" program.
//
// The dialog is a child process started with an argument vector (never a
// shell) whose standard input is the read end of a pipe; every other
// descriptor of ours stays out of it. It is fed one line per change: "NN"
// (a whole percentage) moves the bar, "# text" replaces the text under it.
// A dialog started with `pulsate` has a moving bar without a value for its
// whole life; zenity cannot switch modes, so a display that changes mode
// starts a new dialog (ProgressWindow does).
//
// The write end is non-blocking: a dialog that stops reading costs lost
// lines, never a stalled caller (the net queue's thread reports progress).
// When the user closes the dialog, the next write finds the pipe closed:
// alive() turns false and nothing is written any more; no SIGPIPE reaches the
// process. close() (and the destructor) closes the pipe and terminates the
// child (zenity keeps its dialog open after the end of its input), kills it
// when it has not ended after closeGrace, and reaps it: no dialog outlives
// its owner and no zombie is left.
//
// Threads: every member may be called from any thread; one mutex.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace ostrum::progress {

class ZenityDialog {
  public:
    struct Options {
        // The window's title.
        std::string title;
        // Initial text under the title, and the initial percentage.
        std::string text;
        int percentage = 0;
        // A bar without a value.
        bool pulsate = false;
        // The program; empty: "zenity" from the absolute entries of PATH.
        std::string program;
        // Sees every line written to the dialog, without its line end, after
        // it was written; called with the dialog's mutex held. A test seam.
        std::function<void(std::string_view)> transcript;
        // How long close() waits for the terminated dialog before it kills it.
        std::chrono::milliseconds closeGrace{300};
    };

    // True when DISPLAY or WAYLAND_DISPLAY is set and not empty.
    static bool displayAvailable();
    // The first absolute PATH entry holding an executable regular file "zenity".
    static std::optional<std::string> findProgram();

    // Starts the dialog. Fails (null, `ec` set) when no program is found,
    // the pipe or the child cannot be made; it does not look at the display
    // (callers check displayAvailable()).
    static std::unique_ptr<ZenityDialog> start(Options options, std::error_code& ec);

    ~ZenityDialog();
    ZenityDialog(const ZenityDialog&) = delete;
    ZenityDialog& operator=(const ZenityDialog&) = delete;

    // Whole percent, cut to 0..100; the same value twice is sent once. A
    // pulsating dialog has no value: nothing is sent.
    void setPercentage(double percentage);
    // Shown through displayText(); the same text twice is sent once.
    void setText(const std::string& text);

    // False once the dialog is known to have gone: its pipe broke, it ended,
    // or close() ran.
    bool alive();
    bool pulsating() const { return options_.pulsate; }
    const std::string& title() const { return options_.title; }
    pid_t pid() const { return pid_; }

    // Ends the dialog (see above). Safe to call more than once.
    void close();

  private:
    ZenityDialog(Options options, pid_t pid, int fd);
    void sendLine(const std::string& line);
    bool reapIfEnded();

    Options options_;
    std::mutex mutex_;
    pid_t pid_;
    int fd_;
    bool reaped_ = false;
    int percent_sent_;
    std::string text_sent_;
};

// Makes SIGTERM, SIGINT, SIGHUP and SIGQUIT, each where it still has its
// default action, end every dialog of this process that is still open before
// the signal ends the process as it would have: zenity keeps its dialog up
// after its input ends, so without this a killed updater would leave it on
// the screen. A signal that is ignored (SIGHUP under nohup) stays ignored.
// Call once, early, from the main thread.
void endDialogsOnTerminatingSignals();

// The text of a "# text" line for `text`: zenity expands backslash escapes
// in it, so backslashes are doubled to show as they are.
std::string dialogTextLine(std::string_view text);

}  // namespace ostrum::progress
