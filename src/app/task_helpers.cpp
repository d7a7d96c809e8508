// The window callbacks and the version-file writer of the update tasks, kept
// apart from the tasks so that they link without the update engine's run.
#include "app/update_tasks.h"
#include "filesystem/file_contents.h"
#include "report/sentry_log.h"

namespace {

using ostrum::filesystem::base_filesystem;
using ostrum::filesystem::path;
using ostrum::filesystem::replace_step;

}  // namespace

// The callback holds a reference, so the window must outlive it. Only values below zero switch to
// the indeterminate bar, and they leave the stored position alone; 0 is a real position and
// switches back.
QuiverProgressFunction windowProgressCallback(Window& window) {
    return [&window](double value) {
        if (value < 0) {
            window.setIndeterminate(true);
            return;
        }
        window.setIndeterminate(false);
        window.setProgress(value);
    };
}

// Shares the lifetime rule above: the text is passed on as it comes, but the window is only
// referred to.
QuiverStatusFunction windowStatusCallback(Window& window) {
    return [&window](std::string text) { window.setStatus(text); };
}

quiver::QuiverProgressReport windowReportCallback(Window& window) {
    return [&window](const quiver::UpdateProgress& progress) {
        // The last report carries the summary rather than figures, so the bar is set to full here
        // whatever value the progress callback gave last.
        if (progress.phase == quiver::UpdatePhase::done) {
            window.setIndeterminate(false);
            window.setProgress(100);
            window.setStatus(quiver::summaryText(progress.summary));
            return;
        }
        window.setFigures(quiver::progressDetail(progress));
    };
}

bool writeComponentVersionFile(const base_filesystem& fs, const path& file,
                               const std::string& version) {
    const std::string shown = file.toUnixyPath();
    std::error_code ec;
    // Filled by replace_contents and looked at only after it returned false; on success the
    // function has already left.
    replace_step failed{};
    if (ostrum::filesystem::replace_contents(fs, file, version, ec, &failed))
        return true;
    // The step only chooses the wording of the log line. The caller learns of each failure through
    // the same false.
    switch (failed) {
        case replace_step::create:
            SENTRY_BREADCRUMB(Error, Update)
                << "Error opening: " << shown << ", Error message: " << ec.message();
            break;
        case replace_step::write:
            SENTRY_BREADCRUMB(Error, Update) << "Error writing component version to: " << shown
                                             << ", Error message: " << ec.message();
            break;
        // Closing flushes the bytes: a failure there means they may not be there.
        case replace_step::close:
            SENTRY_BREADCRUMB(Error, Update)
                << "Error closing: " << shown << ", Error message: " << ec.message();
            break;
        case replace_step::rename:
            SENTRY_BREADCRUMB(Error, Update)
                << "Error replacing: " << shown << ", Error message: " << ec.message();
            break;
    }
    return false;
}
