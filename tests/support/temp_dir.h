// Test fixtures shared by every subsystem's tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace velmora::testing {

// A fresh directory under the system's temporary folder, removed with all its
// content when the object is destroyed. Not copyable.
class TempDir {
  public:
    TempDir();
    // A fresh directory under `parent` instead (a folder on another file
    // system, such as "/dev/shm").
    explicit TempDir(const std::string& parent);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Absolute path of the directory, without a trailing slash.
    const std::string& path() const { return path_; }
    // path() + "/" + name.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Writes `content` to `file` (created or truncated); aborts the test binary if
// that fails, since every caller relies on the file being there.
void writeFile(const std::string& file, const std::string& content);
// writeFile, after creating the missing folders above `file`.
void writeFileCreatingFolders(const std::string& file, const std::string& content);
// The whole content of `file`, or the empty string when it cannot be read.
std::string readFile(const std::string& file);
// The names in the folder `dir`, sorted, without "." and ".."; empty when it
// cannot be read.
std::vector<std::string> entriesOf(const std::string& dir);
// Everything below `dir` by relative path: a file's content, "dir" for a
// folder and "-> " + target for a link (never followed); to see that nothing
// there changed.
std::map<std::string, std::string> contentsOf(const std::string& dir);
// `size` bytes that hardly compress, the same for the same seed and
// different for each seed.
std::string noise(std::size_t size, std::uint32_t seed);

// Runs `body` in a forked child that has dropped root privileges to the
// unprivileged user "nobody" (uid and gid 65534), so that permission checks
// apply even when the tests run as root. Returns the child's exit status:
// body's result, or 125 when privileges could not be dropped. Test assertions
// inside `body` are not seen by the parent; return a code instead.
int runUnprivileged(const std::function<int()>& body);

// Makes `dir` and everything in it reachable by "nobody" (world-readable and
// searchable), for tests that use runUnprivileged on files inside a TempDir.
void openToEveryone(const std::string& dir);

}  // namespace velmora::testing
