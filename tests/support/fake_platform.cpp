/*
 * Stands in for the operating system in tests: two factories fill in a machine's identity, and the
 * overrides record what the code under test asked for. A request is first stored under the mutex,
 * then answered by the matching handler if one is set, or else by a default. The getters hand out
 * copies of the records under that same mutex, so a test can read them while other threads still
 * add to them.
 */
#include "support/fake_platform.h"

#include "platform/installed_program.h"
#include "platform/linux_backend.h"

namespace velmora::testing {

using ostrum::filesystem::path;
using ostrum::platform::OperatingSystem;
using ostrum::platform::ProcessOptions;
using ostrum::platform::ProcessResult;

// Written by hand because neither the mutex nor the atomic can be copied. A new answer field must
// be added to this list too, or copies silently fall back to its default. The source is read
// without a lock, so nobody may be changing its fields meanwhile.
FakePlatform::FakePlatform(const FakePlatform& other)
    : os(other.os),
      is64(other.is64),
      friendlyName(other.friendlyName),
      version(other.version),
      architecture(other.architecture),
      useJar(other.useJar),
      useOriginalCEF(other.useOriginalCEF),
      appData(other.appData),
      executable(other.executable),
      bundle(other.bundle),
      appDir(other.appDir),
      javaExecutable(other.javaExecutable),
      languages(other.languages),
      network(other.network.load()),
      onStartProcess(other.onStartProcess),
      onOpenLibrary(other.onOpenLibrary),
      onReplaceProcess(other.onReplaceProcess) {}

FakePlatform FakePlatform::macOS() {
    FakePlatform fake;
    fake.os = OperatingSystem::OSX;
    fake.friendlyName = "OSX Version 10.15.7 (Build 19H2)";
    fake.version = "10.15.7";
    fake.appData = path::fromUnixyPath("/Users/tester/Library/Application Support");
    fake.bundle = path::fromUnixyPath("/Applications/Velmora Launcher.app");
    fake.executable = fake.bundle / "Contents/MacOS/launcher";
    fake.appDir = fake.bundle / "Contents";
    // Relative, unlike the paths above: it is not joined to the bundle or to appDir here.
    fake.javaExecutable = path::fromAbstractPath("jre.bundle/Contents/Home/bin/java");
    fake.languages = {"en-US"};
    return fake;
}

FakePlatform FakePlatform::windows() {
    FakePlatform fake;
    fake.os = OperatingSystem::Windows;
    fake.friendlyName = "Windows 10 Pro (Build 19045)";
    fake.version = "10.0.19045";
    fake.appData = path::fromWindowsPath("C:\\Users\\tester\\AppData\\Roaming");
    fake.bundle = path::fromWindowsPath("C:\\Program Files\\Velmora");
    fake.executable = fake.bundle / path::fromAbstractPath("launcher.exe");
    // The folder of the executable itself, whereas on macOS appDir is the "Contents" folder inside
    // the bundle.
    fake.appDir = fake.bundle;
    fake.javaExecutable = path::fromAbstractPath("bin/java.exe");
    fake.languages = {"en-US"};
    return fake;
}

std::vector<FakePlatform::MessageBox> FakePlatform::messageBoxes() const {
    std::lock_guard lock(mutex_);
    return message_boxes_;
}

std::vector<std::string> FakePlatform::systemLog() const {
    std::lock_guard lock(mutex_);
    return system_log_;
}

std::vector<ProcessOptions> FakePlatform::processes() const {
    std::lock_guard lock(mutex_);
    return processes_;
}

std::vector<path> FakePlatform::openedLibraries() const {
    std::lock_guard lock(mutex_);
    return opened_libraries_;
}

std::vector<FakePlatform::Replacement> FakePlatform::replacements() const {
    std::lock_guard lock(mutex_);
    return replacements_;
}

void FakePlatform::showMessageBox(const std::string& message, const std::string& title) {
    std::lock_guard lock(mutex_);
    message_boxes_.push_back({message, title});
}

void FakePlatform::writeSystemLog(std::string_view line) {
    std::lock_guard lock(mutex_);
    system_log_.emplace_back(line);
}

// The lock ends with the inner block, before the handler runs. A handler may therefore call
// processes() or start another process without deadlocking on the non-recursive mutex, and it
// finds its own start already recorded.
ProcessResult FakePlatform::startProcess(const ProcessOptions& options) {
    {
        std::lock_guard lock(mutex_);
        processes_.push_back(options);
    }
    if (onStartProcess)
        return onStartProcess(options);
    ProcessResult result;
    // Without wait the result keeps its default exit status, since nobody waited for the child to
    // end.
    if (options.wait)
        result.exitStatus = 0;
    return result;
}

std::unique_ptr<ostrum::platform::SharedLibrary> FakePlatform::openLibrary(const path& file,
                                                                           std::string& error) {
    {
        std::lock_guard lock(mutex_);
        opened_libraries_.push_back(file);
    }
    if (onOpenLibrary)
        return onOpenLibrary(file, error);
    // This backend lives only for the call, while the library it returns goes on to the caller.
    ostrum::platform::LinuxBackend real;
    return real.openLibrary(file, error);
}

std::error_code FakePlatform::replaceProcess(const path& program,
                                             const std::vector<std::string>& arguments) {
    {
        std::lock_guard lock(mutex_);
        replacements_.push_back({program, arguments});
    }
    if (onReplaceProcess)
        return onReplaceProcess(program, arguments);
    // An empty error_code means success, so the caller continues past a call that would normally
    // not return.
    return {};
}

std::error_code FakePlatform::replaceProcessWith(const ostrum::platform::InstalledProgram& program,
                                                 const std::vector<std::string>& arguments) {
    // Forwarding puts both kinds of replacement in one list and through one handler, so recording
    // here as well would count the call twice.
    return replaceProcess(program.file(), arguments);
}

}  // namespace velmora::testing
