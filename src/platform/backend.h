// ostrum::platform::Backend: the one object through which every operating-system
// service of the program is reached.
//
// The free functions of platform.h are written against the current backend:
// the OS identity, the folders, the languages, message boxes, the network
// check and child processes all come from it. The process starts with the
// backend of the system it was built for (LinuxBackend here); tests install a
// replacement for their duration with ScopedBackend, for instance one that
// claims another operating system or records message boxes nobody clicks.
//
// Opening a plug-in library and replacing the running program with a new
// instance of it are backend operations too, so that tests can replace them.
//
// Threads: the current backend pointer may be read from any thread.
// hasNetworkAccess() is called from the net queue's worker thread while the
// main thread may use the other operations, so implementations keep it free
// of shared mutable state; every other operation is called from the main
// thread. Replace the backend only while no other thread uses it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "filesystem/path.h"

namespace ostrum::platform {

class InstalledProgram;

enum class OperatingSystem { Windows, OSX, Linux, Other };

// What to start as a child process.
struct ProcessOptions {
    // The program file. It is run directly, never through a shell, and never
    // searched for on PATH. A relative path is taken relative to the caller's
    // current directory, also when workingDirectory names another one.
    filesystem::path program;
    // The arguments after the program name; the child's argv[0] is the
    // program's text. Passed to the child unchanged, one element each.
    std::vector<std::string> arguments;
    // The child's current directory; the empty path keeps the caller's.
    filesystem::path workingDirectory;
    // Block until the child has exited and report its exit status.
    bool wait = true;
};

// The outcome of starting a child process.
struct ProcessResult {
    // Set when the child could not be started (a missing program or working
    // directory, a file that is not executable, no resources) or could not be
    // waited for.
    std::error_code error;
    // When the caller waited and the child ended: its exit status (0-255), or
    // 128 + the signal number when a signal ended it. Absent when the caller
    // did not wait or the child could not be started.
    std::optional<int> exitStatus;

    bool started() const { return !error; }
};

// A shared library that a backend opened. Destroying it releases the
// library: addresses taken from symbol() are invalid from then on.
class SharedLibrary {
  public:
    virtual ~SharedLibrary() = default;
    // The address of the exported symbol `name`, or null when the library
    // exports none of that name.
    virtual void* symbol(const std::string& name) = 0;
};

class Backend {
  public:
    virtual ~Backend() = default;

    // Identity of the operating system.
    virtual OperatingSystem operatingSystem() = 0;
    virtual bool is64Compatible() = 0;
    // A human-readable name of the system and its version.
    virtual std::string osFriendlyName() = 0;
    // "major.minor.patch".
    virtual std::string osVersion() = 0;
    // The machine name, such as "x86_64".
    virtual std::string osArchitecture() = 0;

    // Per-build choices: the jar launcher instead of the native library, and
    // the original library variant instead of the current one.
    virtual bool shouldUseJar() = 0;
    virtual bool shouldUseOriginalCEF() = 0;

    // The user's application-data area (without the product's folder), or
    // nothing when the system names none.
    virtual std::optional<filesystem::path> appDataBase() = 0;
    // The real path of the running executable; the empty path when it cannot
    // be found.
    virtual filesystem::path executablePath() = 0;
    // The folder that holds the running program as one unit: the application
    // bundle on macOS, the executable's folder elsewhere.
    virtual filesystem::path mainBundlePath() = 0;
    // The application directory when no option names one.
    virtual filesystem::path applicationDir() = 0;
    // The Java executable, relative to the Java runtime's folder.
    virtual filesystem::path javaExecutablePath() = 0;

    // The user's preferred languages, most preferred first, each as language
    // code, "-", region code.
    virtual std::vector<std::string> preferredLanguages() = 0;

    // Shows a modal message and returns when it has been dismissed.
    virtual void showMessageBox(const std::string& message, const std::string& title) = 0;
    // Writes one line to the system's diagnostic log.
    virtual void writeSystemLog(std::string_view line) = 0;

    // True when some interface that is not the loopback is up and running
    // and has an IPv4 or IPv6 address. Called from any thread.
    virtual bool hasNetworkAccess() = 0;

    // Starts a child process; see ProcessOptions and ProcessResult. A child
    // that is not waited for is reaped when it ends, so none stays behind as
    // a zombie.
    virtual ProcessResult startProcess(const ProcessOptions& options) = 0;

    // Opens the shared library `file` and resolves all its references now.
    // A relative path is taken relative to the current directory; the
    // library is never searched for on the system's library path. Only a
    // regular file is opened (a link to one is followed): a pipe or device
    // under the name is refused without blocking. Null when it cannot be
    // opened, with the system's reason in `error`.
    virtual std::unique_ptr<SharedLibrary> openLibrary(const filesystem::path& file,
                                                       std::string& error) = 0;

    // Replaces the running program with a new instance of `program`, started
    // with `arguments` (the new argv, its element 0 included) and the current
    // environment. The caller flushes what it has buffered first. Returns
    // only when the replacement failed, with the reason.
    virtual std::error_code replaceProcess(const filesystem::path& program,
                                           const std::vector<std::string>& arguments) = 0;
    // The same with the checked program behind `program`'s descriptor
    // (installed_program.h), so that the file run is the file checked.
    virtual std::error_code replaceProcessWith(const InstalledProgram& program,
                                               const std::vector<std::string>& arguments) = 0;
};

// The backend the free functions use now. Never null.
Backend& backend();

// The backend of the system the program was built for, which the process
// starts with. Lives until the process ends.
Backend& defaultBackend();

// Makes `replacement` the current backend (nullptr: the default one) and
// returns the one it replaces. The caller keeps ownership and keeps the
// replacement alive while it is installed.
Backend* setBackend(Backend* replacement);

// Installs a backend for the lifetime of this object and then puts back the
// one it replaced. Scopes nest; destroy them in reverse order.
class ScopedBackend {
  public:
    explicit ScopedBackend(Backend& replacement) : previous_(setBackend(&replacement)) {}
    ~ScopedBackend() { setBackend(previous_); }
    ScopedBackend(const ScopedBackend&) = delete;
    ScopedBackend& operator=(const ScopedBackend&) = delete;

  private:
    Backend* previous_;
};

}  // namespace ostrum::platform
