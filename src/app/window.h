// Window: the progress display that the update tasks drive. Implementations
// must accept calls from any thread: the update engine reports progress from
// the net queue's thread.
#pragma once

#include <string>

class Window {
  public:
    virtual ~Window();

    // Progress bar value, a percentage 0..100.
    virtual void setProgress(double percentage) = 0;
    // Headline text.
    virtual void setTitle(const std::string& title) = 0;
    // Detail text under the headline.
    virtual void setStatus(const std::string& status) = 0;
    // The figures of the current status (bytes, files, rate, time left);
    // empty: none. A new status clears them. Displays without room for them
    // may ignore them.
    virtual void setFigures(const std::string& figures);
    // Brings the display up.
    virtual void show() = 0;
    // A bar without a value (true) or with one (false).
    virtual void setIndeterminate(bool indeterminate) = 0;
};
