// TerminalProgress: the progress of a long task shown on a terminal, or as
// plain lines when the output is not one.
//
// Interactive (a terminal that is not "dumb"): one line that is redrawn in
// place: the percentage, a bar, the title, the status and the figures
// (bytes, files, rate). An indeterminate task shows "--%" and a
// marker that moves along the bar with each redraw. When the line is too
// wide for the terminal with figures, the title gives way, then the bar's
// length (down to 10), then the status. Redraws of a
// changed percentage or figures alone are throttled to one per
// redrawInterval; a new title, status or mode and reaching 100% are drawn at
// once. finish() draws the last state and ends the line.
//
// Plain (a file, a pipe, a log): one line per change that a reader sees,
// that is per new title, status or mode and per whole-percent step, such as
// "[ 42%] Updating Velmora launcher... | Downloading files | 3 of 7 files";
// changed figures alone get a line at most every plainFiguresInterval. A
// display with no title and no status prints nothing.
//
// Texts are shown through displayText(): control bytes from outside input
// cannot reach the terminal. A write that fails (the reader went away) ends
// the output for good; it never raises SIGPIPE.
//
// Threads: every member may be called from any thread; calls are serialised
// by one mutex, held while the line is written.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

namespace ostrum::progress {

class TerminalProgress {
  public:
    enum class Mode { kAuto, kInteractive, kPlain };
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct Options {
        // Where the display goes; not owned, never closed.
        int fd = 1;
        // kAuto: interactive when `fd` is a terminal and TERM is not "dumb".
        Mode mode = Mode::kAuto;
        // Least time between two redraws that only move the percentage.
        std::chrono::milliseconds redrawInterval{100};
        // Least time between two plain lines that only change the figures.
        std::chrono::milliseconds plainFiguresInterval{1000};
        // Columns of the interactive line; 0 asks the terminal (80 when it
        // does not say).
        std::size_t columns = 0;
        // The time source of the throttle; empty: the steady clock.
        Clock clock;
    };

    TerminalProgress();
    explicit TerminalProgress(Options options);
    // finish().
    ~TerminalProgress();
    TerminalProgress(const TerminalProgress&) = delete;
    TerminalProgress& operator=(const TerminalProgress&) = delete;

    void setTitle(const std::string& title);
    void setStatus(const std::string& status);
    // The figures after the status; empty: none. A new status clears them.
    void setFigures(const std::string& figures);
    // A percentage, cut to 0..100, which also ends the indeterminate mode. A
    // negative value starts it (the engine's "cannot be measured"); NaN is
    // ignored.
    void setProgress(double percentage);
    void setIndeterminate(bool indeterminate);
    // Draws the last state and, on a terminal, ends the line, so that later
    // output starts on a line of its own; a later change draws on the next
    // line. Calling it again does nothing.
    void finish();

    bool interactive() const { return interactive_; }

  private:
    struct State {
        std::string title;
        std::string status;
        std::string figures;
        bool indeterminate = false;
        int percent = 0;  // whole percent, 0..100
        friend bool operator==(const State&, const State&) = default;
    };

    void changed(bool urgent);
    // The title (when asked for), status (when asked for) and figures
    // joined by " | ", those that are set.
    std::string texts(bool withTitle, bool withStatus) const;
    // The percentage and a bar `bar_width` long.
    std::string barText(std::size_t bar_width) const;
    void draw();
    std::string interactiveLine(std::size_t columns);
    std::string plainLine() const;
    std::size_t columns() const;
    std::chrono::steady_clock::time_point now() const;
    void emit(const std::string& text);

    Options options_;
    bool interactive_ = false;

    std::mutex mutex_;
    State state_;
    State drawn_;
    bool has_drawn_ = false;
    bool line_open_ = false;  // an interactive line awaits its end
    bool closed_ = false;     // the output failed; write nothing more
    std::size_t marker_ = 0;  // position of the indeterminate marker
    std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace ostrum::progress
