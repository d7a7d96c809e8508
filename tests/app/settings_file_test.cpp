// settings::loadSettings and the locale it gives Settings: broken, hostile
// and unreadable settings files never stop the start, they fall back to the
// operating system's language with one error line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "app/settings.h"
#include "app/settings_fixture.h"
#include "filesystem/posix_filesystem.h"
#include "support/fault_filesystem.h"
#include "support/log_capture.h"

namespace velmora::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace platform = ostrum::platform;

class SettingsFileTest : public SettingsTest {
  protected:
    SettingsFileTest() {
        std::filesystem::create_directories(root / "work");
        fake.languages = {"cs-CZ"};  // a catalog with translations
    }
    std::string settingsFile() const { return root / "work/launcher_settings.json"; }
    ostrum::filesystem::path workDir() const { return path(root / "work"); }

    // The window title of Settings built on the work folder: tells which
    // locale was chosen.
    std::string titleWithSettingsFile() {
        platform::ScopedBackend scope(fake);
        std::vector<std::string> args = commandLine({"--workDir=" + root / "work"});
        return Settings(args).windowTitle;
    }

    ostrum::filesystem::posix_filesystem real;
};

constexpr char kCzechTitle[] = "Spouštěč Velmora";
constexpr char kSpanishTitle[] = "Lanzador de Velmora";

TEST_F(SettingsFileTest, LocaleFromTheSettingsFile) {
    writeFile(settingsFile(), R"({"locale": "es-ES", "other": [1, 2]})");
    EXPECT_EQ(titleWithSettingsFile(), kSpanishTitle);
}

TEST_F(SettingsFileTest, NoFileMeansTheOperatingSystemsLanguage) {
    LogCapture log;
    EXPECT_EQ(titleWithSettingsFile(), kCzechTitle);
    EXPECT_THAT(log.messages("Error"),
                ElementsAre("Failed to open configuration file: No such file or directory"));
}

// Settings files that are read but give no usable locale.
TEST_F(SettingsFileTest, UnusableLocaleFallsBackToTheOperatingSystem) {
    const struct {
        const char* name;
        std::string content;
        bool parses;
    } cases[] = {
        {"not JSON", "locale = es-ES", false},
        {"empty", "", false},
        {"truncated", R"({"locale": "es-ES")", false},
        // Strict mode: nothing may follow the document, keys are unique, no comments.
        {"trailing text", R"({"locale": "es-ES"} x)", false},
        {"duplicate key", R"({"locale": "es-ES", "locale": "es-ES"})", false},
        {"comment", "// hello\n{\"locale\": \"es-ES\"}", false},
        {"nested too deep", std::string(100000, '[') + std::string(100000, ']'), false},
        {"not an object", R"(["es-ES"])", true},
        {"number", R"({"locale": 5})", true},
        {"null", R"({"locale": null})", true},
        {"object", R"({"locale": {"name": "es-ES"}})", true},
        {"array", R"({"locale": ["es-ES"]})", true},
        {"bool", R"({"locale": true})", true},
        {"missing", R"({"language": "es-ES"})", true},
        {"empty string", R"({"locale": ""})", true},
        // A string that cannot name a catalog is not passed on.
        {"path", R"({"locale": "../es-ES"})", true},
        {"control bytes", R"({"locale": "es-ES\n[Error: forged line"})", true},
        {"long", R"({"locale": ")" + std::string(5000, 'e') + R"("})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(settingsFile(), c.content);
        LogCapture log;
        Json::Value value;
        EXPECT_EQ(settings::loadSettings(real, workDir(), value), c.parses);
        if (!c.parses) {
            ASSERT_EQ(log.messages("Error").size(), 1u);
            EXPECT_THAT(log.messages("Error")[0], StartsWith("Failed to parse configuration file"));
        }
        EXPECT_EQ(titleWithSettingsFile(), kCzechTitle);
        for (const std::string& line : log.lines())
            EXPECT_EQ(line.find('\n'), std::string::npos);
    }
}

TEST_F(SettingsFileTest, HugeFileIsRefusedBeforeReading) {
    {
        writeFile(settingsFile(), R"({"locale": "es-ES"})");
        std::filesystem::resize_file(settingsFile(), settings::kMaxSettingsFileBytes + 1);
    }
    FaultFilesystem fs(real);
    LogCapture log;
    Json::Value value;
    EXPECT_FALSE(settings::loadSettings(fs, workDir(), value));
    EXPECT_EQ(fs.calls(FsOp::read_file), 0u);
    EXPECT_THAT(log.messages("Error"),
                ElementsAre(StartsWith("Failed to read configuration file: ")));
    EXPECT_EQ(titleWithSettingsFile(), kCzechTitle);

    // At the cap the file is read; the reader takes the first zero byte after
    // the object as the end of the document.
    std::filesystem::resize_file(settingsFile(), settings::kMaxSettingsFileBytes);
    log.clear();
    EXPECT_TRUE(settings::loadSettings(fs, workDir(), value));
    EXPECT_EQ(fs.calls(FsOp::open_file), 2u);
    EXPECT_EQ(fs.calls(FsOp::read_file), 2u);  // the file and its end
    EXPECT_EQ(value["locale"].asString(), "es-ES");
    EXPECT_TRUE(log.messages("Error").empty());
}

TEST_F(SettingsFileTest, WhatIsNotARegularFileIsNotRead) {
    std::filesystem::create_directory(settingsFile());
    FaultFilesystem fs(real);
    LogCapture log;
    Json::Value value;
    EXPECT_FALSE(settings::loadSettings(fs, workDir(), value));
    EXPECT_EQ(fs.calls(FsOp::read_file), 0u);
    EXPECT_THAT(log.messages("Error"),
                ElementsAre("Failed to determine configuration file size: not a regular file"));
    EXPECT_EQ(titleWithSettingsFile(), kCzechTitle);

    // A pipe would block the start if it were read.
    std::filesystem::remove(settingsFile());
    ASSERT_EQ(::mkfifo(settingsFile().c_str(), 0600), 0);
    EXPECT_FALSE(settings::loadSettings(real, workDir(), value));
    EXPECT_EQ(titleWithSettingsFile(), kCzechTitle);
}

TEST_F(SettingsFileTest, EachFailingStepLogsItsLine) {
    writeFile(settingsFile(), R"({"locale": "es-ES"})");
    const struct {
        FsOp op;
        int errnum;
        std::string line;
    } cases[] = {
        {FsOp::identify_open_file, EACCES,
         "Failed to determine configuration file size: Permission denied"},
        {FsOp::open_file, EACCES, "Failed to open configuration file: Permission denied"},
        {FsOp::read_file, EIO, "Failed to read configuration file: Input/output error"},
        // The content was read, but a failed close still counts as a failure.
        {FsOp::close_file, EIO, "Failed to close configuration file: Input/output error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        FaultFilesystem fs(real);
        fs.inject(Fault::on(c.op).error(c.errnum));
        LogCapture log;
        Json::Value value;
        EXPECT_FALSE(settings::loadSettings(fs, workDir(), value));
        EXPECT_THAT(log.messages("Error"), ElementsAre(c.line));
        EXPECT_EQ(fs.openFiles(), 0u);

        // Settings built on the same failing filesystem fall back.
        platform::ScopedBackend scope(fake);
        std::vector<std::string> args = commandLine({"--workDir=" + root / "work"});
        EXPECT_EQ(Settings(args, fs).windowTitle, kCzechTitle);
    }
}

TEST_F(SettingsFileTest, UnreadableFileForAnUnprivilegedUser) {
    writeFile(settingsFile(), R"({"locale": "es-ES"})");
    openToEveryone(root.path());
    ::chmod(settingsFile().c_str(), 0);
    const std::string dir = root / "work";
    const std::string file = settingsFile();
    const int status = runUnprivileged([&] {
        struct stat info {};
        if (::stat(file.c_str(), &info) != 0)
            return 3;  // the file must be visible, only its content unreadable
        ostrum::filesystem::posix_filesystem fs;
        Json::Value value;
        return settings::loadSettings(fs, path(dir), value) ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace velmora::testing
