/*
 * Answers platform questions by forwarding them to one current Backend, reached through an atomic
 * pointer that setBackend exchanges and backend() reads at each call. Where command-line arguments
 * are passed in, an option or an inherited directory is consulted before the backend's own answer.
 * The revocation question depends on its argument alone and never reaches a backend.
 */
#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

#include "platform/linux_backend.h"

namespace ostrum::platform {
namespace {

// Null stands for defaultBackend(). The pointer does not own its target, so a replacement must
// outlive every call that may still use it.
std::atomic<Backend*> current_backend{nullptr};

// Set and read on the main thread only.
std::optional<filesystem::path>& inheritedApplicationDir() {
    static std::optional<filesystem::path> dir;
    return dir;
}

// The element after the first one equal to `option`, when there is one.
std::optional<std::string> valueOf(const Arguments& args, const std::string& option) {
    // The following element is taken as it stands, even when it looks like an option itself:
    // "--nativeExecutable", "--x" yields "--x".
    auto it = std::find(args.begin(), args.end(), option);
    if (it == args.end() || std::next(it) == args.end())
        return std::nullopt;
    return *std::next(it);
}

}  // namespace

Backend& defaultBackend() {
    // Built on the first call; the language makes that initialization safe when several threads
    // arrive at once.
    static LinuxBackend linux_backend;
    return linux_backend;
}

Backend& backend() {
    // The acquire load pairs with the exchange in setBackend, so a thread that sees a new pointer
    // also sees the object as it was before being installed.
    Backend* current = current_backend.load(std::memory_order_acquire);
    return current != nullptr ? *current : defaultBackend();
}

// The result is never null, even when the default was in use, so a caller can pass it back later
// to restore the earlier backend.
Backend* setBackend(Backend* replacement) {
    Backend* previous = current_backend.exchange(replacement, std::memory_order_acq_rel);
    return previous != nullptr ? previous : &defaultBackend();
}

filesystem::path getAppDataFolder(const std::string& name) {
    std::optional<filesystem::path> base = backend().appDataBase();
    if (!base)
        return filesystem::path::fromUnixyPath(".");
    return *base / name;
}

filesystem::path getApplicationExecutableName(const Arguments& args) {
    if (std::optional<std::string> given = valueOf(args, "--nativeExecutable")) {
        backend().writeSystemLog("Found executable path: " + *given);
        return filesystem::path::fromUnixyPath(*given);
    }
    return backend().executablePath();
}

filesystem::path getApplicationDir(const Arguments& args) {
    // Tested before the inherited directory, so an empty list gives the empty path even when one
    // is set.
    if (args.empty())
        return {};
    if (inheritedApplicationDir())
        return *inheritedApplicationDir();
    if (std::optional<std::string> given = valueOf(args, "--nativeStartupPath")) {
        return filesystem::path::fromUnixyPath(*given);
    }
    return backend().applicationDir();
}

void setInheritedApplicationDir(std::optional<filesystem::path> dir) {
    inheritedApplicationDir() = std::move(dir);
}

filesystem::path getMainBundlePath() {
    return backend().mainBundlePath();
}

bool is64Compatible() {
    return backend().is64Compatible();
}
std::string getOSFriendlyName() {
    return backend().osFriendlyName();
}
std::string getOSVersion() {
    return backend().osVersion();
}
std::string getOSArchitecture() {
    return backend().osArchitecture();
}
filesystem::path getJavaExecutablePath() {
    return backend().javaExecutablePath();
}
std::vector<std::string> getOSLanguages() {
    return backend().preferredLanguages();
}

void showMessageBox(const std::string& message, const std::string& title) {
    backend().showMessageBox(message, title);
}

bool isWindows() {
    return backend().operatingSystem() == OperatingSystem::Windows;
}
bool isOSX() {
    return backend().operatingSystem() == OperatingSystem::OSX;
}
bool isLinux() {
    return backend().operatingSystem() == OperatingSystem::Linux;
}

bool shouldUseJar() {
    return backend().shouldUseJar();
}
bool shouldUseOriginalCEF() {
    return backend().shouldUseOriginalCEF();
}
bool hasNetworkAccess() {
    return backend().hasNetworkAccess();
}

bool skipsRevocationCheck(TlsLibrary library) {
    return library == TlsLibrary::Schannel;
}

std::string getUserAgent(const std::string& product, const std::string& version) {
    // Taken once, so that all three parts describe the same backend. Product "App" and version
    // "1.2" give "App/1.2(Linux X; 6.1.0; x86_64)" for a system that reports those values.
    Backend& b = backend();
    return product + "/" + version + "(" + b.osFriendlyName() + "; " + b.osVersion() + "; " +
           b.osArchitecture() + ")";
}

ProcessResult startProcess(const ProcessOptions& options) {
    return backend().startProcess(options);
}

std::unique_ptr<SharedLibrary> openLibrary(const filesystem::path& file, std::string& error) {
    return backend().openLibrary(file, error);
}

std::error_code replaceProcess(const filesystem::path& program,
                               const std::vector<std::string>& arguments) {
    return backend().replaceProcess(program, arguments);
}

std::error_code replaceProcess(const InstalledProgram& program,
                               const std::vector<std::string>& arguments) {
    return backend().replaceProcessWith(program, arguments);
}

}  // namespace ostrum::platform
