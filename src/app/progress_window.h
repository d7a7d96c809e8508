// ProgressWindow: the updater's Window. It shows the update on the terminal
// (TerminalProgress) and, when a desktop is there, in a zenity dialog.
//
// The dialog is used only when a display is set and zenity can be started;
// otherwise, and after a failed start, the terminal alone shows the update.
// A user who closes the dialog is not shown another one; the update goes on.
// The dialog's title is the headline (setTitle); it appears once show() was
// called and a headline is set, and a new headline starts a new dialog. An
// indeterminate phase at the start of a headline gets a pulsating dialog,
// replaced by one with a bar when values arrive; a later indeterminate phase
// under the same headline keeps the bar, so a headline costs at most two
// dialogs.
//
// close() ends the display: the terminal line is finished and the dialog is
// ended and reaped (bounded, see ZenityDialog::close). The destructor calls
// it, so a failed update leaves no dialog behind either.
//
// Threads: every operation may be called from any thread (the engine reports
// progress from the net queue's thread); one mutex serialises them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/window.h"
#include "progress/terminal_progress.h"
#include "progress/zenity_dialog.h"

class ProgressWindow : public Window {
  public:
    struct Options {
        ostrum::progress::TerminalProgress::Options terminal;
        // Try the desktop dialog at all.
        bool useDialog = true;
        // The dialog program; empty: "zenity" on PATH.
        std::string dialogProgram;
        // Sees every line written to a dialog (ZenityDialog::Options). A test
        // seam.
        std::function<void(std::string_view)> dialogTranscript;
    };

    ProgressWindow();
    explicit ProgressWindow(Options options);
    ~ProgressWindow() override;
    ProgressWindow(const ProgressWindow&) = delete;
    ProgressWindow& operator=(const ProgressWindow&) = delete;

    void setProgress(double percentage) override;
    void setTitle(const std::string& title) override;
    void setStatus(const std::string& status) override;
    // On the terminal after the status; in the dialog's text after it too,
    // " | " between them.
    void setFigures(const std::string& figures) override;
    void show() override;
    void setIndeterminate(bool indeterminate) override;

    // Ends the terminal line and the dialog. Safe to call more than once.
    void close();

    // The process id of the dialog now shown, or -1.
    pid_t dialogPid();

  private:
    void syncDialog();
    std::string dialogText() const;

    Options options_;
    ostrum::progress::TerminalProgress terminal_;

    std::mutex mutex_;
    bool shown_ = false;
    bool closed_ = false;
    bool dialog_disabled_ = false;
    std::string title_;
    std::string status_;
    std::string figures_;
    bool indeterminate_ = false;
    double percentage_ = 0;
    // A value was shown under the current headline.
    bool had_value_ = false;
    std::unique_ptr<ostrum::progress::ZenityDialog> dialog_;
};
