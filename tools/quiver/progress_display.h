// The progress display of a command: a TerminalProgress
// (progress/terminal_progress.h), or nothing under --quiet.
#pragma once

#include <memory>
#include <string>

#include "command_line.h"
#include "progress/terminal_progress.h"

namespace quiver_tool {

class ProgressDisplay {
  public:
    enum class Kind {
        // On standard output: a bar on a terminal, plain lines otherwise,
        // which scripts may read (sync).
        kBarOrLines,
        // On standard error, and only when that is a terminal: a script sees
        // nothing of it (publish).
        kTerminalOnly,
    };

    // Nothing is shown under --quiet, or for kTerminalOnly when standard
    // error is no terminal.
    ProgressDisplay(const Invocation& invocation, Kind kind);

    // As TerminalProgress's; without a display they do nothing. Any thread.
    void setTitle(const std::string& title);
    void setStatus(const std::string& status);
    void setFigures(const std::string& figures);
    void setProgress(double percentage);
    void finish();
    // Whether a line is redrawn in place on a terminal.
    bool interactive() const { return display_ && display_->interactive(); }

  private:
    std::unique_ptr<ostrum::progress::TerminalProgress> display_;
};

}  // namespace quiver_tool
