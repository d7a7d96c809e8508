/*
 * Passes each change to the terminal and, through syncDialog, to the zenity dialog. The setters
 * take the mutex, do nothing once the window is closed, store the new state and let syncDialog
 * bring the dialog in line with it. syncDialog and dialogText take no lock themselves: the caller
 * must hold the mutex, which cannot be locked twice by one thread.
 */
#include "app/progress_window.h"

#include <algorithm>
#include <cmath>
#include <utility>

using ostrum::progress::ZenityDialog;

ProgressWindow::ProgressWindow() : ProgressWindow(Options{}) {}

ProgressWindow::ProgressWindow(Options options)
    : options_(std::move(options)), terminal_(options_.terminal) {
    dialog_disabled_ = !options_.useDialog || !ZenityDialog::displayAvailable();
}

ProgressWindow::~ProgressWindow() {
    close();
}

void ProgressWindow::setProgress(double percentage) {
    // NaN would pass the test for negative values below and reach the conversion to int in
    // syncDialog, which is undefined for it.
    if (std::isnan(percentage))
        return;
    std::lock_guard lock(mutex_);
    if (closed_)
        return;
    // -5 is stored as 0, but 130 stays 130; the limit of 100 is applied only to a new dialog's
    // starting value.
    percentage_ = percentage < 0 ? 0 : percentage;
    // Only setIndeterminate switches the mode; a value that arrives while
    // there is none to show is kept for when there is.
    if (!indeterminate_)
        terminal_.setProgress(percentage_);
    syncDialog();
}

void ProgressWindow::setTitle(const std::string& title) {
    std::lock_guard lock(mutex_);
    if (closed_)
        return;
    // Compared before the title is stored: repeating the same headline must not bring back the
    // pulsating dialog.
    if (title != title_)
        had_value_ = false;
    title_ = title;
    terminal_.setTitle(title);
    syncDialog();
}

void ProgressWindow::setStatus(const std::string& status) {
    std::lock_guard lock(mutex_);
    if (closed_)
        return;
    // Figures belong to one status, so a different one drops them from the dialog's text, while
    // setting the same status again keeps them.
    if (status != status_)
        figures_.clear();
    status_ = status;
    terminal_.setStatus(status);
    syncDialog();
}

void ProgressWindow::setFigures(const std::string& figures) {
    std::lock_guard lock(mutex_);
    if (closed_)
        return;
    figures_ = figures;
    terminal_.setFigures(figures);
    syncDialog();
}

std::string ProgressWindow::dialogText() const {
    if (figures_.empty())
        return status_;
    return status_.empty() ? figures_ : status_ + " | " + figures_;
}

void ProgressWindow::show() {
    std::lock_guard lock(mutex_);
    if (closed_)
        return;
    shown_ = true;
    syncDialog();
}

void ProgressWindow::setIndeterminate(bool indeterminate) {
    std::lock_guard lock(mutex_);
    if (closed_)
        return;
    indeterminate_ = indeterminate;
    // The switch itself counts, even when no new value has arrived since.
    if (!indeterminate)
        had_value_ = true;
    if (indeterminate)
        terminal_.setIndeterminate(true);
    else
        terminal_.setProgress(percentage_);
    syncDialog();
}

void ProgressWindow::close() {
    std::unique_ptr<ZenityDialog> dialog;
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return;
        closed_ = true;
        // Moved out under the lock, so dialogPid reports -1 from here on and only the first caller
        // ends the dialog.
        dialog = std::move(dialog_);
        terminal_.finish();
    }
    // Ending the dialog may take its grace time; nobody waits for the lock.
    if (dialog)
        dialog->close();
}

pid_t ProgressWindow::dialogPid() {
    std::lock_guard lock(mutex_);
    return dialog_ && dialog_->alive() ? dialog_->pid() : -1;
}

void ProgressWindow::syncDialog() {
    if (dialog_disabled_ || !shown_ || title_.empty())
        return;
    if (dialog_ && !dialog_->alive()) {
        // The user closed it: the terminal goes on alone.
        dialog_.reset();
        dialog_disabled_ = true;
        return;
    }
    const bool pulsate = indeterminate_ && !had_value_;
    // Value and text are changed in the running dialog; another title or mode needs the
    // replacement started below.
    if (dialog_ && dialog_->title() == title_ && dialog_->pulsating() == pulsate) {
        dialog_->setPercentage(percentage_);
        dialog_->setText(dialogText());
        return;
    }
    if (dialog_) {
        dialog_->close();
        dialog_.reset();
    }
    ZenityDialog::Options dialog_options;
    dialog_options.title = title_;
    dialog_options.text = dialogText();
    // 42.9 starts the bar at 42, and 130 starts it at 100.
    dialog_options.percentage = static_cast<int>(std::floor(std::min(percentage_, 100.0)));
    dialog_options.pulsate = pulsate;
    dialog_options.program = options_.dialogProgram;
    dialog_options.transcript = options_.dialogTranscript;
    std::error_code ec;
    dialog_ = ZenityDialog::start(std::move(dialog_options), ec);
    if (!dialog_)
        dialog_disabled_ = true;
}
