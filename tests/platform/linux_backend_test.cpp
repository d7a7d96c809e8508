// The Linux backend against the real machine: folders and languages from the
// environment (changed for each case and restored), the distribution name from
// an os-release file, the kernel version, the executable lookup, and message
// boxes shown through a stand-in dialog program.
#include "platform/linux_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace {

namespace platform = ostrum::platform;
using ostrum::filesystem::path;
using velmora::testing::readFile;
using velmora::testing::ScopedEnvironment;
using velmora::testing::TempDir;
using velmora::testing::writeFile;

using Maybe = std::optional<std::string>;

std::string kernelRelease() {
    utsname names{};
    EXPECT_EQ(uname(&names), 0);
    return names.release;
}

TEST(LinuxBackendTest, AnswersForThisMachine) {
    EXPECT_TRUE(platform::isLinux());
    EXPECT_FALSE(platform::isOSX());
    EXPECT_FALSE(platform::isWindows());
    EXPECT_TRUE(platform::is64Compatible());
    EXPECT_EQ(platform::shouldUseJar(), VELMORA_JAR_LAUNCHER != 0);
    EXPECT_FALSE(platform::shouldUseOriginalCEF());
    EXPECT_EQ(platform::getJavaExecutablePath().toAbstractPath(), "bin/java");
    EXPECT_THAT(platform::getOSFriendlyName(), testing::StartsWith("Linux "));

    std::string version = platform::getOSVersion();
    EXPECT_THAT(version, testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
    // A kernel release such as "6.1.0-13-amd64" begins with its version.
    EXPECT_THAT(kernelRelease(), testing::StartsWith(version));

    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    EXPECT_EQ(platform::getOSArchitecture(), names.machine);
    EXPECT_THAT(platform::getUserAgent("VelmoraLauncherBootstrap", "933"),
                testing::MatchesRegex(R"(VelmoraLauncherBootstrap/933\(Linux .+; )" + version +
                                      "; " + names.machine + R"(\))"));
}

TEST(LinuxBackendTest, KernelReleaseVersions) {
    const std::pair<const char*, const char*> cases[] = {
        {"6.1.0-13-amd64", "6.1.0"},
        {"6.18.44-fc-v3296", "6.18.44"},
        {"5.10.0", "5.10.0"},
        {"5.10", "5.10.0"},           // no patch number
        {"4.19-rc1", "4.19.0"},       // a suffix right after the minor number
        {"6.1.0.7-custom", "6.1.0"},  // a fourth number is dropped
        {"6", "6.0.0"},
        {"", "0.0.0"},
        {"custom", "0.0.0"},
    };
    for (const auto& [release, version] : cases) {
        EXPECT_EQ(platform::versionFromKernelRelease(release), version) << release;
    }
}

TEST(LinuxBackendTest, FriendlyNameFromOsRelease) {
    const std::string fallback = "Linux " + kernelRelease();
    const std::pair<Maybe, std::string> cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n",
         "Linux Debian GNU/Linux 12 (bookworm)"},
        {"# comment\nNAME=Arch\nPRETTY_NAME='Arch Linux'", "Linux Arch Linux"},    // single quotes
        {"PRETTY_NAME=Gentoo\n", "Linux Gentoo"},                                  // unquoted
        {"PRETTY_NAME=\"Say \\\"hi\\\" for \\$5\"\n", "Linux Say \"hi\" for $5"},  // escapes
        {"PRETTY_NAME=\"Old\"\nPRETTY_NAME=\"New\"\n", "Linux New"},  // the last assignment
        {"  PRETTY_NAME=\"Indented\"\r\n", "Linux Indented"},
        {"XPRETTY_NAME=\"not this\"\n", fallback},
        {"PRETTY_NAME=\n", fallback},  // empty
        {"PRETTY_NAME=\"\"\n", fallback},
        {"", fallback},
        {std::nullopt, fallback},  // no file at all
    };
    TempDir dir;
    for (const auto& [content, expected] : cases) {
        SCOPED_TRACE(content.value_or("(no file)"));
        std::string file = dir / "os-release";
        std::filesystem::remove(file);
        if (content)
            writeFile(file, *content);
        platform::LinuxBackend backend(platform::LinuxBackend::Options{file});
        EXPECT_EQ(backend.osFriendlyName(), expected);
    }

    // What is not a small regular file is not read: a FIFO nobody writes to
    // (waiting on it would hang the start), a folder, a huge file.
    std::filesystem::remove(dir / "os-release");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    std::filesystem::create_directory(dir / "folder");
    writeFile(dir / "huge", "PRETTY_NAME=Huge\n" + std::string(1 << 20, '#'));
    for (const char* name : {"fifo", "folder", "huge"}) {
        SCOPED_TRACE(name);
        platform::LinuxBackend backend(platform::LinuxBackend::Options{dir / name});
        ::alarm(20);
        EXPECT_EQ(backend.osFriendlyName(), fallback);
        ::alarm(0);
    }
}

struct AppDataCase {
    Maybe xdgDataHome;
    Maybe home;
    std::string expected;
};

TEST(LinuxBackendTest, AppDataFolderFromTheEnvironment) {
    const AppDataCase cases[] = {
        {"/data/xdg", "/home/u", "/data/xdg/velmora"},
        {"/data/xdg/", std::nullopt, "/data/xdg/velmora"},
        {"relative/xdg", "/home/u", "/home/u/.local/share/velmora"},  // must be absolute
        {"", "/home/u", "/home/u/.local/share/velmora"},
        {std::nullopt, "/home/u", "/home/u/.local/share/velmora"},
        {std::nullopt, "/", "/.local/share/velmora"},
        {std::nullopt, std::nullopt, "."},
        {std::nullopt, "", "."},
        {"relative/xdg", "relative/home", "."},
    };
    for (const AppDataCase& c : cases) {
        SCOPED_TRACE("XDG_DATA_HOME=" + c.xdgDataHome.value_or("(unset)") +
                     " HOME=" + c.home.value_or("(unset)"));
        ScopedEnvironment env;
        env.assign("XDG_DATA_HOME", c.xdgDataHome);
        env.assign("HOME", c.home);
        EXPECT_EQ(platform::getAppDataFolder("velmora").toUnixyPath(), c.expected);
    }
}

struct LanguageCase {
    Maybe language;
    Maybe lcAll;
    Maybe lcMessages;
    Maybe lang;
    std::vector<std::string> expected;
};

TEST(LinuxBackendTest, LanguagesFromTheEnvironment) {
    const Maybe none;
    const LanguageCase cases[] = {
        {none, none, none, none, {}},
        {none, none, none, "de_DE.UTF-8", {"de-DE"}},
        {"fr_FR:en_GB", none, none, "de_DE.UTF-8", {"fr-FR", "en-GB", "de-DE"}},
        {none, "es_ES.UTF-8", "it_IT", "de_DE", {"es-ES", "it-IT", "de-DE"}},
        {none, none, "sr_RS@latin", "pt_BR.ISO-8859-1", {"sr-RS", "pt-BR"}},
        // "C" and "POSIX", with or without a codeset, name no language.
        {"C", "C.UTF-8", "POSIX", "pt_BR.UTF-8", {"pt-BR"}},
        {none, "C", none, none, {}},
        // Empty entries and variables are skipped, repeats dropped.
        {"de_DE::de_DE.UTF-8:", "", none, "de_DE.UTF-8", {"de-DE"}},
        // A name without a region stays the bare language.
        {"bar:en_US", none, none, none, {"bar", "en-US"}},
    };
    for (const LanguageCase& c : cases) {
        SCOPED_TRACE("LANGUAGE=" + c.language.value_or("(unset)") +
                     " LC_ALL=" + c.lcAll.value_or("(unset)") + " LC_MESSAGES=" +
                     c.lcMessages.value_or("(unset)") + " LANG=" + c.lang.value_or("(unset)"));
        ScopedEnvironment env;
        env.assign("LANGUAGE", c.language);
        env.assign("LC_ALL", c.lcAll);
        env.assign("LC_MESSAGES", c.lcMessages);
        env.assign("LANG", c.lang);
        EXPECT_EQ(platform::getOSLanguages(), c.expected);
    }
}

TEST(LinuxBackendTest, ExecutableLookupResolvesLinks) {
    // The probe is started through a symbolic link in another folder: the
    // lookup names the real file, and its folder is the application directory.
    TempDir dir;
    std::string link = dir / "launcher-link";
    std::string out = dir / "located";
    ASSERT_EQ(symlink(VELMORA_PLATFORM_PROBE, link.c_str()), 0);
    std::string probe = std::filesystem::canonical(VELMORA_PLATFORM_PROBE).string();
    std::string probe_dir = std::filesystem::path(probe).parent_path().string();

    platform::ProcessOptions run;
    run.program = path::fromUnixyPath(link);
    run.arguments = {"locate", out};
    platform::ProcessResult result = platform::startProcess(run);
    ASSERT_TRUE(result.started()) << result.error.message();
    ASSERT_EQ(result.exitStatus, 0);
    EXPECT_EQ(readFile(out), probe + "\n" + probe_dir + "\n" + probe_dir + "\n");

    // The options name another executable and directory, as for the updater.
    run.arguments = {"locate",
                     out,
                     "--nativeExecutable",
                     "/opt/velmora/velmora-launcher",
                     "--nativeStartupPath",
                     "/opt/velmora"};
    result = platform::startProcess(run);
    ASSERT_EQ(result.exitStatus, 0);
    EXPECT_EQ(readFile(out), "/opt/velmora/velmora-launcher\n/opt/velmora\n" + probe_dir + "\n");
}

TEST(LinuxBackendTest, ExecutableLookupWritesWhatItFound) {
    testing::internal::CaptureStderr();
    path found = platform::getApplicationExecutableName({"prog"});
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(found.empty());
    EXPECT_TRUE(found.has_root());
    EXPECT_THAT(log, testing::StartsWith("Claimed it found a path: "));
    EXPECT_THAT(log, testing::EndsWith("(" + found.toUnixyPath() + ") 4096\n"));
}

// A stand-in for the dialog program: records its arguments, NUL-separated.
class MessageBoxTest : public testing::Test {
  protected:
    void SetUp() override {
        record_ = dir_ / "dialog-arguments";
        std::string bin = dir_ / "bin";
        std::filesystem::create_directory(bin);
        zenity_ = bin + "/zenity";
        writeFile(zenity_, "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + record_ + "'\n");
        chmod(zenity_.c_str(), 0755);
        // Only the stand-in is on the path: a real zenity installed on the
        // machine must not answer for it.
        env_.set("PATH", bin);
        env_.unset("DISPLAY");
        env_.unset("WAYLAND_DISPLAY");
    }

    // The dialog's arguments, or nothing when it did not run.
    std::optional<std::vector<std::string>> dialogArguments() {
        if (!std::filesystem::exists(record_))
            return std::nullopt;
        std::string text = readFile(record_);
        std::vector<std::string> args;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\0', start)) != std::string::npos;
             start = end + 1) {
            args.push_back(text.substr(start, end - start));
        }
        return args;
    }

    TempDir dir_;
    ScopedEnvironment env_;
    std::string record_;
    std::string zenity_;
};

TEST_F(MessageBoxTest, WritesToStandardErrorAndShowsADialogWhenADisplayIsSet) {
    struct Case {
        Maybe display;
        Maybe wayland;
        bool zenityInstalled;
        bool dialog;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, true, false},  // no display: standard error only
        {":0", std::nullopt, true, true},
        {std::nullopt, "wayland-0", true, true},
        {"", "", true, false},  // set but empty is no display
        {":0", std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("DISPLAY=" + c.display.value_or("(unset)") +
                     " WAYLAND_DISPLAY=" + c.wayland.value_or("(unset)") +
                     (c.zenityInstalled ? " with zenity" : " without zenity"));
        std::filesystem::remove(record_);
        if (!c.zenityInstalled)
            std::filesystem::remove(zenity_);
        env_.assign("DISPLAY", c.display);
        env_.assign("WAYLAND_DISPLAY", c.wayland);

        testing::internal::CaptureStderr();
        platform::showMessageBox("Unable to update the Velmora Native Launcher.",
                                 "Velmora Launcher");
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Velmora Launcher: Unable to update the Velmora Native Launcher.\n");
        if (c.dialog) {
            EXPECT_THAT(dialogArguments(),
                        testing::Optional(testing::ElementsAre(
                            "--warning", "--no-markup", "--title=Velmora Launcher",
                            "--text=Unable to update the Velmora Native Launcher.")));
        } else {
            EXPECT_EQ(dialogArguments(), std::nullopt);
        }
    }
}

TEST_F(MessageBoxTest, TextsReachTheDialogUnchanged) {
    // Shell syntax, markup and option-like texts arrive as they are; nothing
    // is run by them.
    env_.set("DISPLAY", ":0");
    const std::string title = "--help Velmora";
    const std::string message = "Couldn't load launcher core from '/tmp/a b/<lib>.so' & $(touch " +
                                (dir_ / "pwned") + ")\n`touch " + (dir_ / "pwned") +
                                "`; \"quoted\"";
    testing::internal::CaptureStderr();
    platform::showMessageBox(message, title);
    testing::internal::GetCapturedStderr();
    EXPECT_THAT(dialogArguments(),
                testing::Optional(testing::ElementsAre("--warning", "--no-markup",
                                                       "--title=" + title, "--text=" + message)));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "pwned"));
}

}  // namespace
