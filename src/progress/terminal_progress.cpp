/*
 * Keeps a progress state and renders it either as one terminal line redrawn in place or as
 * separate plain lines. The setters clean their text, update the state under the mutex and pass
 * through changed(), which decides whether draw() runs now. draw() composes the line, emits it and
 * remembers the state as drawn, which later calls compare against. Updates held back by an
 * interval are not lost: a later draw or finish() shows them. Once a write does not succeed,
 * nothing more is written.
 */
#include "progress/terminal_progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "progress/display_text.h"
#include "progress/quiet_write.h"
#include "util/strings.h"

namespace ostrum::progress {

namespace {

constexpr std::size_t kDefaultColumns = 80;
constexpr std::size_t kMinBarWidth = 10;
constexpr std::size_t kMaxBarWidth = 30;
constexpr std::size_t kMarkerWidth = 3;

// An unset TERM still counts as interactive; only the exact value "dumb" rules a terminal out.
bool isInteractiveTerminal(int fd) {
    if (isatty(fd) != 1)
        return false;
    const char* term = std::getenv("TERM");
    return term == nullptr || std::strcmp(term, "dumb") != 0;
}

}  // namespace

TerminalProgress::TerminalProgress() : TerminalProgress(Options{}) {}

TerminalProgress::TerminalProgress(Options options) : options_(std::move(options)) {
    switch (options_.mode) {
        case Mode::kInteractive:
            interactive_ = true;
            break;
        case Mode::kPlain:
            interactive_ = false;
            break;
        case Mode::kAuto:
            interactive_ = isInteractiveTerminal(options_.fd);
            break;
    }
}

TerminalProgress::~TerminalProgress() {
    finish();
}

void TerminalProgress::setTitle(const std::string& title) {
    std::lock_guard lock(mutex_);
    // Compared after cleaning, since the state holds cleaned text; setting the same title again
    // then costs no write.
    std::string shown = displayText(title);
    if (shown == state_.title)
        return;
    state_.title = std::move(shown);
    changed(true);
}

void TerminalProgress::setStatus(const std::string& status) {
    std::lock_guard lock(mutex_);
    std::string shown = displayText(status);
    if (shown == state_.status)
        return;
    state_.status = std::move(shown);
    // The figures belong to the status they came with.
    state_.figures.clear();
    changed(true);
}

void TerminalProgress::setFigures(const std::string& figures) {
    std::lock_guard lock(mutex_);
    std::string shown = displayText(figures);
    if (shown == state_.figures)
        return;
    state_.figures = std::move(shown);
    if (!interactive_ && has_drawn_ && now() - last_draw_ < options_.plainFiguresInterval) {
        // Shown with the next line that something else asks for.
        State seen = state_;
        // With the old figures put back, equality means that only the figures differ, and the line
        // can wait. Any other difference goes on to be drawn.
        seen.figures = drawn_.figures;
        if (seen == drawn_)
            return;
    }
    changed(false);
}

void TerminalProgress::setProgress(double percentage) {
    if (std::isnan(percentage))
        return;
    // Handled before the lock is taken, because setIndeterminate() locks the same mutex itself.
    if (percentage < 0) {
        setIndeterminate(true);
        return;
    }
    std::lock_guard lock(mutex_);
    // Rounding down keeps 100 for real completion: 99.9 shows as 99. The limit comes before the
    // conversion, so even infinity becomes 100 and not an out-of-range integer.
    const int percent = static_cast<int>(std::floor(std::min(percentage, 100.0)));
    const bool mode_changed = state_.indeterminate;
    if (!mode_changed && percent == state_.percent) {
        return;
    }
    state_.indeterminate = false;
    state_.percent = percent;
    changed(mode_changed || percent == 100);
}

void TerminalProgress::setIndeterminate(bool indeterminate) {
    std::lock_guard lock(mutex_);
    if (indeterminate == state_.indeterminate) {
        // A task that cannot measure its progress still shows that it lives.
        if (indeterminate && interactive_)
            changed(false);
        return;
    }
    state_.indeterminate = indeterminate;
    changed(true);
}

void TerminalProgress::finish() {
    std::lock_guard lock(mutex_);
    // Writes a last state that the redraw interval held back. A second call finds it drawn and the
    // line closed, and adds nothing.
    if (!has_drawn_ || !(state_ == drawn_))
        draw();
    if (line_open_) {
        emit("\n");
        line_open_ = false;
    }
}

// Expects the caller to hold the mutex. No timer runs here, so a change that is not urgent and
// comes too early waits for another call. Plain mode leaves the filtering of repeats to draw().
void TerminalProgress::changed(bool urgent) {
    if (!interactive_) {
        draw();
        return;
    }
    const auto at = now();
    if (urgent || !has_drawn_ || at - last_draw_ >= options_.redrawInterval)
        draw();
}

void TerminalProgress::draw() {
    if (closed_)
        return;
    if (interactive_) {
        if (state_.title.empty() && state_.status.empty() && !has_drawn_)
            return;
        // Carriage return, the line, then erase whatever an older, longer
        // line left to the right.
        emit("\r" + interactiveLine(columns()) + "\x1b[K");
        line_open_ = true;
    } else {
        if (has_drawn_ && state_ == drawn_)
            return;
        if (state_.title.empty() && state_.status.empty())
            return;
        emit(plainLine() + "\n");
    }
    drawn_ = state_;
    has_drawn_ = true;
    last_draw_ = now();
}

std::string TerminalProgress::interactiveLine(std::size_t width) {
    // The last column stays free: writing into it makes some terminals wrap.
    const std::size_t usable = width > 1 ? width - 1 : 1;
    // An 80-column terminal has 79 usable columns and gets a bar of 26; at 20 columns, 19 / 3 = 6
    // is raised to 10.
    const std::size_t full = std::clamp<std::size_t>(usable / 3, kMinBarWidth, kMaxBarWidth);
    if (state_.indeterminate)
        ++marker_;
    // What gives way when the figures do not fit: the title, then the bar's
    // length, then the status.
    struct Layout {
        std::size_t bar;
        bool title;
        bool status;
    };
    const bool figures = !state_.figures.empty();
    // Tried in order until one fits. Without figures neither title nor status is dropped, only the
    // bar shrinks. When even the last layout is too wide, its line is cut at a character boundary
    // below.
    const Layout layouts[] = {
        {full, true, true},
        {full, !figures, true},
        {kMinBarWidth, !figures, true},
        {kMinBarWidth, !figures, !figures},
    };
    std::string line;
    for (const Layout& layout : layouts) {
        line = barText(layout.bar);
        const std::string text = texts(layout.title, layout.status);
        if (!text.empty())
            line += " " + text;
        if (util::utf8CharacterCount(line) <= usable)
            break;
    }
    return line.substr(0, util::utf8PrefixBytes(line, usable));
}

std::string TerminalProgress::barText(std::size_t bar_width) const {
    std::string bar(bar_width, ' ');
    if (state_.indeterminate) {
        // span counts the positions where the marker fits. A bar of 10 has 8 of them and a period
        // of 14: step 7 is the right end, step 8 folds back to 6, step 14 is 0 again. The bar must
        // be wider than the marker, or the period would be zero; kMinBarWidth ensures that.
        const std::size_t span = bar_width - kMarkerWidth + 1;
        std::size_t at = marker_ % (2 * span - 2);
        if (at >= span)
            at = 2 * span - 2 - at;  // back and forth
        bar.replace(at, kMarkerWidth, "<=>");
    } else {
        // Integer division rounds down, so the bar is full only at 100: 45 percent of 26 cells
        // fills 11.
        const auto filled = static_cast<std::size_t>(state_.percent) * bar_width / 100;
        bar.replace(0, filled, std::string(filled, '#'));
    }
    std::string line;
    if (state_.indeterminate) {
        line = " --%";
    } else {
        std::string number = std::to_string(state_.percent) + "%";
        // Padded to four characters, as wide as " --%", so the bar does not shift as the number
        // grows.
        line = std::string(4 - std::min<std::size_t>(number.size(), 4), ' ') + number;
    }
    return line + " [" + bar + "]";
}

std::string TerminalProgress::texts(bool withTitle, bool withStatus) const {
    std::string text = withTitle ? state_.title : std::string();
    // A null pointer marks a status left out by the layout; figures are included whenever there
    // are some. Empty parts bring no separator: title "A", no status and figures "B" give "A | B".
    for (const std::string* part : {withStatus ? &state_.status : nullptr, &state_.figures}) {
        if (part != nullptr && !part->empty())
            text += (text.empty() ? "" : " | ") + *part;
    }
    return text;
}

std::string TerminalProgress::plainLine() const {
    std::string line;
    if (state_.indeterminate) {
        line = "[ ...]";
    } else {
        std::string number = std::to_string(state_.percent) + "%";
        line = "[" + std::string(4 - std::min<std::size_t>(number.size(), 4), ' ') + number + "]";
    }
    return line + " " + texts(true, true);
}

std::size_t TerminalProgress::columns() const {
    if (options_.columns != 0)
        return options_.columns;
    // Asked again at each interactive draw, so a resized terminal is followed.
    winsize size{};
    if (ioctl(options_.fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return kDefaultColumns;
}

std::chrono::steady_clock::time_point TerminalProgress::now() const {
    return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

void TerminalProgress::emit(const std::string& text) {
    if (closed_)
        return;
    // Any outcome but kWritten, a busy descriptor included, ends the output for the rest of this
    // object's life.
    if (writeQuietly(options_.fd, text) != WriteOutcome::kWritten)
        closed_ = true;
}

}  // namespace ostrum::progress
