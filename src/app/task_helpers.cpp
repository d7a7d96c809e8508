// The window callbacks and the version-file writer of the update tasks, kept
// apart from the tasks so that they link without the update engine's run.
#include "app/update_tasks.h"
#include "report/sentry_log.h"

namespace {

using ostrum::filesystem::base_filesystem;
using ostrum::filesystem::path;

}  // namespace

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

QuiverStatusFunction windowStatusCallback(Window& window) {
    return [&window](std::string text) { window.setStatus(text); };
}

bool writeComponentVersionFile(const base_filesystem& fs, const path& file,
                               const std::string& version) {
    const std::string shown = file.toUnixyPath();
    std::error_code ec;
    ostrum::filesystem::temp_file temp = fs.create_temp_file(file, ec);
    if (temp.handle.stream == nullptr) {
        SENTRY_BREADCRUMB(Error, Update)
            << "Error opening: " << shown << ", Error message: " << ec.message();
        return false;
    }
    ostrum::filesystem::scoped_file handle(fs, temp.handle);
    const auto discard = [&] {
        std::error_code ignored;
        handle.close(ignored);
        fs.remove(temp.path, ignored);
    };
    if (!fs.write_file(handle.get(), version.data(), version.size(), ec)) {
        SENTRY_BREADCRUMB(Error, Update) << "Error writing component version to: " << shown
                                         << ", Error message: " << ec.message();
        discard();
        return false;
    }
    // Closing flushes the bytes: a failure here means they may not be there.
    if (!handle.close(ec)) {
        SENTRY_BREADCRUMB(Error, Update)
            << "Error closing: " << shown << ", Error message: " << ec.message();
        discard();
        return false;
    }
    if (!fs.rename(temp.path, file, ec)) {
        SENTRY_BREADCRUMB(Error, Update)
            << "Error replacing: " << shown << ", Error message: " << ec.message();
        discard();
        return false;
    }
    return true;
}
