// A machine for building Settings in a test: a fake Linux platform whose
// application directory, application-data area and temporary folder all lie
// in a fresh temporary directory, with the process's current directory put
// back afterwards (Settings changes into the application directory).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "filesystem/path.h"
#include "platform/backend.h"
#include "support/fake_platform.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace velmora::testing {

class SettingsTest : public ::testing::Test {
  protected:
    SettingsTest() : cwd_(std::filesystem::current_path()) {
        std::filesystem::create_directories(root / "app");
        std::filesystem::create_directories(root / "tmp");
        fake.os = ostrum::platform::OperatingSystem::Linux;
        fake.friendlyName = "Linux Test";
        fake.appData = path(root / "data");
        fake.appDir = path(root / "app");
        fake.bundle = fake.appDir;
        fake.executable = path(root / "app/velmora-launcher");
        fake.languages = {"en-US"};
        env.set("TMPDIR", root / "tmp");
    }
    ~SettingsTest() override { std::filesystem::current_path(cwd_); }

    static ostrum::filesystem::path path(const std::string& text) {
        return ostrum::filesystem::path::fromUnixyPath(text);
    }
    // The program path followed by `options`.
    static std::vector<std::string> commandLine(std::vector<std::string> options) {
        options.insert(options.begin(), "/opt/velmora/velmora-launcher");
        return options;
    }
    // The current directory when the test began.
    const std::filesystem::path& cwd() const { return cwd_; }
    // The default work directory of the fake machine.
    std::string defaultWorkDir() const { return root / "data/velmora"; }

    TempDir root;
    ScopedEnvironment env;
    FakePlatform fake;
    // Install the fake after setting its fields: ScopedBackend scope(fake);

  private:
    std::filesystem::path cwd_;
};

}  // namespace velmora::testing
