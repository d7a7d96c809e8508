// LinuxBackend: the platform backend of the Linux build.
//
//   application data   $XDG_DATA_HOME when set and absolute, else
//                      $HOME/.local/share when HOME is absolute, else none
//   executable         the real path of /proc/self/exe; its folder is the
//                      bundle and the application directory
//   friendly name      "Linux " + PRETTY_NAME of /etc/os-release, else
//                      "Linux " + the kernel release (uname's name and release)
//   version, machine   the kernel release's major.minor.patch; uname's machine
//   languages          LANGUAGE (a colon list), then LC_ALL, LC_MESSAGES and
//                      LANG; "de_DE.UTF-8" becomes "de-DE", a name without a
//                      region stays the bare language ("bar"), "C" and
//                      "POSIX" are skipped, repeats are dropped
//   message box        always written to standard error; also a zenity dialog
//                      when DISPLAY or WAYLAND_DISPLAY is set and zenity is
//                      found on PATH (absolute entries only)
//   system log         standard error
//   network            getifaddrs: an interface that is up and running, not the
//                      loopback, with an IPv4 or IPv6 address
//   child processes    posix_spawn with an argument vector, never a shell
//   plug-in libraries  dlopen(RTLD_NOW | RTLD_LOCAL) and dlsym
//   replacing itself   execv of the program with the given arguments, or
//                      fexecve of a checked program's descriptor
//   jar launcher       only in a build configured with VELMORA_JAR_LAUNCHER=ON
//
// The environment is read at each call, never cached. Like the rest of the
// program, it is not modified while other threads run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/backend.h"

namespace ostrum::platform {

class LinuxBackend : public Backend {
  public:
    struct Options {
        // The file that names the distribution; tests point it elsewhere.
        std::string osReleasePath = "/etc/os-release";
    };

    LinuxBackend() = default;
    explicit LinuxBackend(Options options) : options_(std::move(options)) {}

    OperatingSystem operatingSystem() override { return OperatingSystem::Linux; }
    bool is64Compatible() override { return true; }
    std::string osFriendlyName() override;
    std::string osVersion() override;
    std::string osArchitecture() override;

    bool shouldUseJar() override;
    bool shouldUseOriginalCEF() override { return false; }

    std::optional<filesystem::path> appDataBase() override;
    filesystem::path executablePath() override;
    filesystem::path mainBundlePath() override;
    filesystem::path applicationDir() override;
    filesystem::path javaExecutablePath() override;

    std::vector<std::string> preferredLanguages() override;

    void showMessageBox(const std::string& message, const std::string& title) override;
    void writeSystemLog(std::string_view line) override;

    bool hasNetworkAccess() override;

    // posix_spawn with posix_spawn_file_actions_addchdir_np for the working
    // directory (glibc 2.29 and later): unlike fork and exec it is safe in a
    // process with many threads and reports a failed exec (missing program,
    // missing directory) as the call's own error. The child starts with no
    // blocked signals and every signal at its default disposition, and
    // inherits the environment. A child that is not waited for is reaped by a
    // detached thread when it ends.
    ProcessResult startProcess(const ProcessOptions& options) override;

    // RTLD_NOW finds a library with unresolved references at once, not at
    // the first call; RTLD_LOCAL keeps its symbols from resolving those of
    // libraries opened later. A path without a slash is prefixed with "./"
    // so that dlopen never searches LD_LIBRARY_PATH or the system folders.
    std::unique_ptr<SharedLibrary> openLibrary(const filesystem::path& file,
                                               std::string& error) override;

    // Flushes the C streams, then execv. Every descriptor the program opens
    // is close-on-exec, so the new instance inherits only the standard ones.
    std::error_code replaceProcess(const filesystem::path& program,
                                   const std::vector<std::string>& arguments) override;
    // fexecve on the program's O_PATH descriptor (glibc runs it through
    // execveat with AT_EMPTY_PATH). The descriptor is close-on-exec, so the
    // new program does not keep it; a script therefore cannot run this way
    // (its interpreter would open it by the descriptor's name): ENOENT.
    std::error_code replaceProcessWith(const InstalledProgram& program,
                                       const std::vector<std::string>& arguments) override;

  private:
    Options options_;
};

// The value of the last PRETTY_NAME assignment in os-release text, with its
// shell quoting removed; nothing when there is none or it is empty.
std::optional<std::string> prettyNameFromOsRelease(std::string_view text);

// "major.minor.patch" from the leading numbers of a kernel release such as
// "6.1.0-13-amd64"; missing numbers are 0.
std::string versionFromKernelRelease(std::string_view release);

// The language name of one locale name: "de_DE.UTF-8" gives "de-DE",
// "sr_RS@latin" gives "sr-RS", "bar" gives "bar"; nothing for an empty name or
// the "C" and "POSIX" locales (with any codeset).
std::optional<std::string> languageFromLocale(std::string_view locale);

}  // namespace ostrum::platform
