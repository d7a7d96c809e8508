// ostrum::platform: the questions whose answers differ by operating system.
//
// Where the user's application data lives, where the program and its
// application directory are, which system, version and machine this is,
// which languages the user prefers, whether the network is up; message boxes,
// the user agent and child processes. Every answer comes from the current
// Backend (backend.h), which tests may replace.
//
// None of these functions reports an error: each returns its stated fallback.
// Strings are UTF-8, paths are ostrum::filesystem::path values.
//
// Threads: call from the main thread, except hasNetworkAccess(), which any
// thread may call. showMessageBox() blocks its caller until the message has
// been dismissed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "filesystem/path.h"
#include "platform/backend.h"
#include "platform/installed_program.h"

namespace ostrum::platform {

// The process arguments as UTF-8 strings, the program path first.
using Arguments = std::vector<std::string>;

// The folder `name` inside the user's application-data area; "." (the empty
// path, without `name`) when the system names no such area.
filesystem::path getAppDataFolder(const std::string& name);

// The path that follows the first element equal to "--nativeExecutable"
// (written to the system log as "Found executable path: ..."); without such
// an element, or when nothing follows it, the real path of the running
// executable, or the empty path when that cannot be found.
filesystem::path getApplicationExecutableName(const Arguments& args);

// The inherited application directory when one is set (below); else the
// path that follows the first element equal to "--nativeStartupPath";
// without one, the system's application directory. An empty argument list
// gives the empty path.
filesystem::path getApplicationDir(const Arguments& args);

// The application directory of the program that this process replaced
// itself from (a bootstrap handing over to another copy of itself), which
// getApplicationDir answers from then on, so that both resolve relative
// folders alike although their executables lie in different folders.
// Nothing (the default): none. Main thread, at start.
void setInheritedApplicationDir(std::optional<filesystem::path> dir);

// The folder that holds the running program as one unit (the bundle on
// macOS, the executable's folder elsewhere).
filesystem::path getMainBundlePath();

bool is64Compatible();
std::string getOSFriendlyName();
std::string getOSVersion();
std::string getOSArchitecture();

// Relative to the Java runtime's folder.
filesystem::path getJavaExecutablePath();

// Most preferred first, each as language code, "-", region code.
std::vector<std::string> getOSLanguages();

// Shows `message` under `title` and returns when it has been dismissed.
void showMessageBox(const std::string& message, const std::string& title);

bool isWindows();
bool isOSX();
bool isLinux();

bool shouldUseJar();
bool shouldUseOriginalCEF();

// True when some interface that is not the loopback is up and running and has
// an IPv4 or IPv6 address. Any thread.
bool hasNetworkAccess();

// The TLS libraries that transfers may run over, as far as the program treats
// them apart.
enum class TlsLibrary { Schannel, Other };

// Whether transfers over `library` go without the certificate revocation
// check. Windows' own TLS library (Schannel) checks revocation online and
// fails a transfer whose revocation server it cannot reach (behind a proxy or
// a captive portal, or while the list is offline), so there the check is left
// out; every other library keeps its default. Any thread.
bool skipsRevocationCheck(TlsLibrary library);

// product + "/" + version + "(" + getOSFriendlyName() + "; " + getOSVersion()
// + "; " + getOSArchitecture() + ")", with no blank before the parenthesis.
std::string getUserAgent(const std::string& product, const std::string& version);

// Starts a child process through the current backend (see ProcessOptions).
ProcessResult startProcess(const ProcessOptions& options);

// Opens a shared library through the current backend (see
// Backend::openLibrary).
std::unique_ptr<SharedLibrary> openLibrary(const filesystem::path& file, std::string& error);

// Replaces the running program through the current backend (see
// Backend::replaceProcess); returns only on failure.
std::error_code replaceProcess(const filesystem::path& program,
                               const std::vector<std::string>& arguments);
// The same with a checked program's descriptor (Backend::replaceProcessWith).
std::error_code replaceProcess(const InstalledProgram& program,
                               const std::vector<std::string>& arguments);

}  // namespace ostrum::platform
