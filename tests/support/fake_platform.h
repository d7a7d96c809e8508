// FakePlatform: a platform backend for what a test cannot have for real.
//
// It claims the identity of another operating system (macOS(), windows()),
// answers the folder, language and network questions from its fields, records
// message boxes nobody clicks, system log lines, child-process starts,
// library openings and process replacements (by name, or of a checked
// program, recorded under the name it was opened by), and answers each start
// and replacement with a chosen result instead of running anything. Libraries
// are opened for real (as the Linux backend does) unless onOpenLibrary says
// otherwise, so a test can load a real plug-in under another system's
// identity.
//
// Set the fields before installing the fake (ScopedBackend) and leave them
// alone while the code under test runs; only `network` may change at any time.
// The recording operations may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/backend.h"

namespace velmora::testing {

class FakePlatform : public ostrum::platform::Backend {
  public:
    struct MessageBox {
        std::string message;
        std::string title;
        friend bool operator==(const MessageBox&, const MessageBox&) = default;
    };

    // A macOS machine with the bootstrap in "/Applications/Velmora Launcher.app".
    static FakePlatform macOS();
    // A Windows 10 machine with the bootstrap in "C:\Program Files\Velmora".
    static FakePlatform windows();

    FakePlatform() = default;
    // A copy gives the same answers and has recorded nothing.
    FakePlatform(const FakePlatform& other);
    FakePlatform& operator=(const FakePlatform&) = delete;

    // What the fake answers.
    ostrum::platform::OperatingSystem os = ostrum::platform::OperatingSystem::Other;
    bool is64 = true;
    std::string friendlyName;
    std::string version;
    std::string architecture = "x86_64";
    bool useJar = false;
    bool useOriginalCEF = false;
    std::optional<ostrum::filesystem::path> appData;
    ostrum::filesystem::path executable;
    ostrum::filesystem::path bundle;
    ostrum::filesystem::path appDir;
    ostrum::filesystem::path javaExecutable;
    std::vector<std::string> languages;
    std::atomic<bool> network{true};
    // Answers every child-process start; by default a started child that
    // exited with 0 (no exit status when the caller does not wait).
    std::function<ostrum::platform::ProcessResult(const ostrum::platform::ProcessOptions&)>
        onStartProcess;
    // Answers every library opening; by default the real Linux loading.
    std::function<std::unique_ptr<ostrum::platform::SharedLibrary>(const ostrum::filesystem::path&,
                                                                   std::string&)>
        onOpenLibrary;
    // Answers every process replacement; by default no error, as if the new
    // instance had taken over (the caller goes on, which a test can watch).
    std::function<std::error_code(const ostrum::filesystem::path&, const std::vector<std::string>&)>
        onReplaceProcess;

    struct Replacement {
        ostrum::filesystem::path program;
        std::vector<std::string> arguments;
    };

    // What the code under test did, in call order.
    std::vector<MessageBox> messageBoxes() const;
    std::vector<std::string> systemLog() const;
    std::vector<ostrum::platform::ProcessOptions> processes() const;
    std::vector<ostrum::filesystem::path> openedLibraries() const;
    std::vector<Replacement> replacements() const;

    ostrum::platform::OperatingSystem operatingSystem() override { return os; }
    bool is64Compatible() override { return is64; }
    std::string osFriendlyName() override { return friendlyName; }
    std::string osVersion() override { return version; }
    std::string osArchitecture() override { return architecture; }
    bool shouldUseJar() override { return useJar; }
    bool shouldUseOriginalCEF() override { return useOriginalCEF; }
    std::optional<ostrum::filesystem::path> appDataBase() override { return appData; }
    ostrum::filesystem::path executablePath() override { return executable; }
    ostrum::filesystem::path mainBundlePath() override { return bundle; }
    ostrum::filesystem::path applicationDir() override { return appDir; }
    ostrum::filesystem::path javaExecutablePath() override { return javaExecutable; }
    std::vector<std::string> preferredLanguages() override { return languages; }
    void showMessageBox(const std::string& message, const std::string& title) override;
    void writeSystemLog(std::string_view line) override;
    bool hasNetworkAccess() override { return network.load(); }
    ostrum::platform::ProcessResult startProcess(
        const ostrum::platform::ProcessOptions& options) override;
    std::unique_ptr<ostrum::platform::SharedLibrary> openLibrary(
        const ostrum::filesystem::path& file, std::string& error) override;
    std::error_code replaceProcess(const ostrum::filesystem::path& program,
                                   const std::vector<std::string>& arguments) override;
    std::error_code replaceProcessWith(const ostrum::platform::InstalledProgram& program,
                                       const std::vector<std::string>& arguments) override;

  private:
    mutable std::mutex mutex_;
    std::vector<MessageBox> message_boxes_;
    std::vector<std::string> system_log_;
    std::vector<ostrum::platform::ProcessOptions> processes_;
    std::vector<ostrum::filesystem::path> opened_libraries_;
    std::vector<Replacement> replacements_;
};

}  // namespace velmora::testing
