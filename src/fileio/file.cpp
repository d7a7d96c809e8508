/*
 * Wraps one path and an optional stream in calls that answer with plain success or failure.
 * Queries and changes go to the member posix_filesystem with a local error code that is dropped
 * after the call, while copy reads and writes through its own streams and leaves stream_ alone.
 * launchApplication hands the path to the platform's process starter and is the one call here that
 * can block on another program.
 */
#include "fileio/file.h"

#include <cerrno>
#include <sstream>
#include <system_error>

#include "platform/platform.h"
#include "report/sentry_log.h"

namespace ostrum::filesystem {

namespace {

// A path as paths are printed: Unixy, quoted when it holds a space.
std::string printed(const path& p) {
    std::ostringstream out;
    out << p;
    return out.str();
}

}  // namespace

File::File(const path& p) : path_(p) {}

File::File(const File& other) : path_(other.path_) {}

File::File(const File& folder, const path& name) : path_(folder.path_ / name) {}

bool File::exist() const {
    std::error_code ec;
    return fs_.exists(path_, ec) && !ec;
}

bool File::isFile() const {
    std::error_code ec;
    return fs_.symlink_status(path_, ec).type == file_type::regular;
}

bool File::isDirectory() const {
    std::error_code ec;
    return fs_.symlink_status(path_, ec).type == file_type::directory;
}

bool File::mkDir() const {
    // The check does not follow links, so a link to a directory misses this shortcut and goes on
    // to fs_.mkdir.
    if (isDirectory())
        return true;
    std::error_code ec;
    return fs_.mkdir(path_, ec);
}

bool File::mkDirs() const {
    if (isDirectory())
        return true;
    std::error_code ec;
    return fs_.recursive_mkdir(path_, ec);
}

bool File::remove() const {
    std::error_code ec;
    return fs_.recursive_remove(path_, ec);
}

bool File::openFile(unsigned mode) {
    if (isDirectory())
        return false;
    // The stream must be closed at this point: opening an fstream that is already open only sets
    // its failbit and keeps the old file.
    stream_.open(path_.toUnixyPath(), static_cast<std::ios_base::openmode>(mode));
    return true;
}

void File::write(const char* data, unsigned long size) {
    // Asks about the path as it is now, not about the open stream: if a directory has since taken
    // the path's place, the data is dropped silently.
    if (isDirectory())
        return;
    stream_.write(data, static_cast<std::streamsize>(size));
}

void File::flush() {
    if (isDirectory())
        return;
    stream_.flush();
}

void File::close() {
    stream_.close();
}

bool File::copy(const path& target) const {
    // Opening the target first would empty the source when both name the
    // same file.
    std::error_code ec;
    const path source = fs_.weakly_canonical(path_, ec);
    // weakly_canonical answers an error with an empty path, so two unresolvable paths would
    // compare equal without the test for empty.
    if (!source.empty() && source == fs_.weakly_canonical(target, ec))
        return false;

    std::ifstream in(path_.toUnixyPath(), std::ios::in | std::ios::binary);
    if (!in.is_open())
        return false;
    // A directory opens for reading but fails on the first read: read before
    // the target is opened (and emptied), so that such a source touches
    // nothing.
    in.peek();
    if (in.bad())
        return false;
    // Opening empties the target. A read or write failure after this returns false and leaves a
    // partial file behind; base_filesystem::copy_file is the variant that replaces the target
    // whole.
    std::ofstream out(target.toUnixyPath(), std::ios::out | std::ios::trunc | std::ios::binary);
    char buffer[64 * 1024];
    // read succeeds only when it fills the buffer. A file of 150000 bytes passes twice with 65536
    // bytes, and the remaining 18928 are written after the loop.
    while (out && in.read(buffer, sizeof buffer))
        out.write(buffer, in.gcount());
    // The normal end of the file sets eofbit and failbit but not badbit, so only a real read error
    // stops here.
    if (in.bad())
        return false;
    // The last, partial block.
    out.write(buffer, in.gcount());
    // Flushed before the state is tested, because the destructor would swallow an error in writing
    // the last buffered bytes.
    out.flush();
    return !out.bad() && !out.fail();
}

bool File::move(const path& target) const {
    std::error_code ec;
    if (fs_.rename(path_, target, ec) && !ec)
        return true;
    if (ec == std::errc::cross_device_link) {
        SENTRY_BREADCRUMB(Error, File)
            << "Cannot move " << printed(path_) << " because it is on a different device than "
            << printed(target);
    }
    return false;
}

path File::getAbsolutePath() const {
    std::error_code ec;
    path resolved = fs_.absolute_path(path_, ec);
    if (ec || resolved.empty())
        return path_;
    return resolved;
}

bool File::launchApplication(const std::vector<std::string>& arguments,
                             const std::string& workingDirectory, bool wait,
                             std::optional<int>* exitStatus) const {
    // Cleared before anything can fail, so a failed launch never leaves the status of an earlier
    // run.
    if (exitStatus != nullptr)
        exitStatus->reset();
    platform::ProcessOptions options;
    if (!workingDirectory.empty()) {
        LOGGING_INFO << "Launch directory " << workingDirectory;
        options.workingDirectory = path::fromUnixyPath(workingDirectory);
    }
    options.program = path_;
    options.arguments = arguments;
    options.wait = wait;
    LOGGING_INFO << "Launch file: " << printed(path_);
    platform::ProcessResult result = platform::startProcess(options);
    if (!result.started()) {
        LOGGING_ERROR << "Could not launch " << printed(path_);
        LOGGING_ERROR << result.error.message();
        return false;
    }
    if (exitStatus != nullptr)
        *exitStatus = result.exitStatus;
    return true;
}

}  // namespace ostrum::filesystem
