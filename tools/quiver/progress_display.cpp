/*
 * Decides once, in the constructor, whether a command shows progress; afterwards each call is
 * forwarded to the display or dropped. An empty display_ means that nothing is shown, so callers
 * need not test the verbosity or the terminal themselves.
 */
#include "progress_display.h"

#include <unistd.h>

namespace quiver_tool {

ProgressDisplay::ProgressDisplay(const Invocation& invocation, Kind kind) {
    if (invocation.verbosity == Verbosity::kQuiet)
        return;
    if (kind == Kind::kBarOrLines) {
        display_ = std::make_unique<ostrum::progress::TerminalProgress>();
        return;
    }
    ostrum::progress::TerminalProgress::Options options;
    options.fd = STDERR_FILENO;
    // isatty returns 1 only for a terminal, so a redirected standard error ends here with display_
    // still empty.
    if (::isatty(options.fd) != 1)
        return;
    display_ = std::make_unique<ostrum::progress::TerminalProgress>(options);
    // A terminal that cannot redraw a line ("dumb") would get plain lines.
    if (!display_->interactive())
        display_.reset();
}

void ProgressDisplay::setTitle(const std::string& title) {
    if (display_)
        display_->setTitle(title);
}

void ProgressDisplay::setStatus(const std::string& status) {
    if (display_)
        display_->setStatus(status);
}

void ProgressDisplay::setFigures(const std::string& figures) {
    if (display_)
        display_->setFigures(figures);
}

void ProgressDisplay::setProgress(double percentage) {
    if (display_)
        display_->setProgress(percentage);
}

void ProgressDisplay::finish() {
    if (display_)
        display_->finish();
}

}  // namespace quiver_tool
