// ostrum::filesystem::File: a small convenience object for one path.
//
// It answers questions about the path, creates and removes it, and can hold
// an open file stream on it. Every query goes through a posix_filesystem and
// a private error code that is never reported: a failure simply yields
// false, or shows in the stream's state. Nothing throws. The only message is
// move's report of a move across devices (an error log line and an error
// breadcrumb of category "file").
//
// A File belongs to one thread at a time; distinct objects are independent.
#pragma once

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "filesystem/path.h"
#include "filesystem/posix_filesystem.h"

namespace ostrum::filesystem {

class File {
  public:
    explicit File(const path& p);
    // Copies the path only; the copy's stream is closed.
    File(const File& other);
    // `folder`'s path joined with `name`.
    File(const File& folder, const path& name);
    File& operator=(const File&) = delete;

    const path& getPath() const { return path_; }
    // The stream openFile opened (closed until then).
    std::fstream& getStream() { return stream_; }

    // Exists, links followed.
    bool exist() const;
    // The path itself (not a link's target) is a regular file / a directory.
    bool isFile() const;
    bool isDirectory() const;
    // True if the path already is a directory; otherwise creates it (mode
    // 0775 before the umask) / it and every missing parent.
    bool mkDir() const;
    bool mkDirs() const;
    // Removes the path with everything below it; a missing path counts as
    // removed.
    bool remove() const;

    // False for a directory, opening nothing. Otherwise opens the stream on
    // the path with `mode` (std::ios open-mode bits) and returns true: whether
    // the open succeeded shows only in the stream's state.
    bool openFile(unsigned mode);
    // Write to and flush the stream; nothing happens when the path is a
    // directory.
    void write(const char* data, unsigned long size);
    void flush();
    // Closes the stream; a failure sets its failbit.
    void close();

    // Copies the whole content of the file to `target` (created or emptied).
    // True when everything was read and written. False, leaving `target`
    // untouched, when the file cannot be opened or read (a directory) or when
    // `target` names the same file.
    bool copy(const path& target) const;
    // Renames the path to `target`; never falls back to copying. A move
    // across devices logs "Cannot move <path> because it is on a different
    // device than <target>" and returns false; any other failure returns false
    // silently.
    bool move(const path& target) const;
    // The path with links resolved (it must exist); otherwise the path
    // unchanged.
    path getAbsolutePath() const;

    // Runs the file as a program (never through a shell or a PATH search)
    // with `arguments` after its name, in `workingDirectory` (empty: the
    // current one), through the platform backend's startProcess. Logs
    // "Launch directory <dir>" (when one is given) and "Launch file: <path>".
    // With `wait`, blocks until the child has exited and stores its exit
    // status (128 + signal for a signal) in `exitStatus` when that is not
    // null; without it `exitStatus` is left empty. True when the child was
    // started (and, with `wait`, waited for); a failure logs two error lines,
    // what failed and the system's reason, and returns false.
    bool launchApplication(const std::vector<std::string>& arguments,
                           const std::string& workingDirectory, bool wait,
                           std::optional<int>* exitStatus = nullptr) const;

  private:
    posix_filesystem fs_;
    path path_;
    std::fstream stream_;
};

}  // namespace ostrum::filesystem
