/*
 * Builds Settings from a command line on a fake or real platform and compares the resulting
 * fields, folders and messages with expected values. In most tests the fixture's fake machine is
 * adjusted first, ScopedBackend installs it, commandLine puts the program path in front of the
 * options, and the Settings constructor then does the work: it reads the options, creates folders,
 * changes the current directory and loads the texts. Problems with the work or application
 * directory come back as recorded error strings, which the check methods report. The argument
 * vector has to outlive the Settings built on it, because Settings refers to the caller's vector
 * and appends to it.
 */
#include "app/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/bootstrap_config.h"
#include "app/settings_fixture.h"
#include "filesystem/posix_filesystem.h"
#include "localization/localization.h"
#include "support/fault_filesystem.h"
#include "support/log_capture.h"

namespace velmora::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
namespace platform = ostrum::platform;

// Replaces every "{root}" of `text` by `root`.
std::string expand(std::string text, const std::string& root) {
    // The search restarts at the beginning after each replacement, so the loop ends only if `root`
    // does not itself contain "{root}". The 6 is the length of "{root}": with root "/tmp/x",
    // "{root}/w" becomes "/tmp/x/w".
    for (std::size_t at = text.find("{root}"); at != std::string::npos; at = text.find("{root}"))
        text.replace(at, 6, root);
    return text;
}

// One row of the option table. For the optional fields, `{}` and "" differ: `{}` means that no
// directory is stated, while "" is a stated, empty path.
struct OptionCase {
    const char* name;
    std::vector<std::string> options;  // "{root}" stands for the test's folder
    UpdateBehaviour behaviour;
    // Expected directories; absent: the default of the fake machine.
    std::optional<std::string> workDir;
    // When absent, the expected value follows the row's own work directory, so a row with workDir
    // "{root}/w" expects "{root}/w/launcher".
    std::optional<std::string> launcherDir;
    // When absent, the expected folder is VelmoraLauncher below the folder that the fixture puts
    // into TMPDIR.
    std::optional<std::string> tmpDir;
    // Has no default: when absent, Settings::lockDir must hold no value at all.
    std::optional<std::string> lockDir;
};

// The rows also fix the precedence of the update options. Skip wins over repair in either order,
// and a component directory forces Skip even when a repair follows it. An empty value is treated
// differently per option: an empty workDir falls back to the default, whereas an empty lockDir is
// kept as an empty path.
const OptionCase kOptionCases[] = {
    {"none", {}, UpdateBehaviour::Normal, {}, {}, {}, {}},
    {"skip then repair", {"--skipUpdate", "--repair"}, UpdateBehaviour::Skip, {}, {}, {}, {}},
    {"repair then skip", {"--repair", "--skipUpdate"}, UpdateBehaviour::Skip, {}, {}, {}, {}},
    {"repair", {"--repair"}, UpdateBehaviour::Force, {}, {}, {}, {}},
    // Prefix matches ignore case and accept longer words.
    {"upper-case repair", {"--REPAIR"}, UpdateBehaviour::Force, {}, {}, {}, {}},
    {"longer word", {"--repairEverything"}, UpdateBehaviour::Force, {}, {}, {}, {}},
    {"skip spelled oddly", {"--SkipUpdates"}, UpdateBehaviour::Skip, {}, {}, {}, {}},
    {"workDir with =", {"--WORKDIR={root}/w"}, UpdateBehaviour::Normal, "{root}/w", {}, {}, {}},
    {"workDir and next element",
     {"--workDir", "{root}/w"},
     UpdateBehaviour::Normal,
     "{root}/w",
     {},
     {},
     {}},
    {"workDir longer word",
     {"--workDirectory={root}/w"},
     UpdateBehaviour::Normal,
     "{root}/w",
     {},
     {},
     {}},
    // An empty value leaves the default in place.
    {"workDir empty", {"--workDir="}, UpdateBehaviour::Normal, {}, {}, {}, {}},
    // Only the first "=" separates the value.
    {"value with =", {"--workDir={root}/a=b"}, UpdateBehaviour::Normal, "{root}/a=b", {}, {}, {}},
    // The element used as a value is still visited as an option.
    {"value is an option",
     {"--workDir", "--repair"},
     UpdateBehaviour::Force,
     "--repair",
     {},
     {},
     {}},
    // Last on the command line: the appended version option is the value.
    {"workDir last", {"--workDir"}, UpdateBehaviour::Normal, "--nativeLauncherVersion", {}, {}, {}},
    {"component dir last",
     {"--launcherComponentDir"},
     UpdateBehaviour::Skip,
     {},
     "--nativeLauncherVersion",
     {},
     {}},
    // An empty component directory gets the default, and still skips updates.
    {"component dir empty", {"--launcherComponentDir="}, UpdateBehaviour::Skip, {}, {}, {}, {}},
    {"component dir then repair",
     {"--launcherComponentDir={root}/l", "--repair"},
     UpdateBehaviour::Skip,
     {},
     "{root}/l",
     {},
     {}},
    {"tmpDir", {"--tmpDir", "{root}/t"}, UpdateBehaviour::Normal, {}, {}, "{root}/t", {}},
    {"lockDir", {"--lockdir={root}/k"}, UpdateBehaviour::Normal, {}, {}, {}, "{root}/k"},
    {"lockDir empty value", {"--lockDir="}, UpdateBehaviour::Normal, {}, {}, {}, ""},
};

// All rows share one temporary root and one installed fake, so folders made for an earlier row
// still exist for the later ones. Each row gets its own vector and its own Settings, which keeps
// the appended version option from piling up.
TEST_F(SettingsTest, OptionTable) {
    platform::ScopedBackend scope(fake);
    for (const OptionCase& c : kOptionCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        for (const std::string& option : c.options)
            args.push_back(expand(option, root.path()));
        args = commandLine(args);
        Settings settings(args);

        EXPECT_EQ(settings.updateBehaviour, c.behaviour);
        // Computed first because the default launcher directory is derived from it. In the row
        // "value is an option" this gives "--repair" and therefore "--repair/launcher": relative
        // values are expected back as they were given.
        const std::string workDir = c.workDir ? expand(*c.workDir, root.path()) : defaultWorkDir();
        EXPECT_EQ(settings.workDir, path(workDir));
        const std::string launcherDir =
            c.launcherDir ? expand(*c.launcherDir, root.path()) : workDir + "/launcher";
        EXPECT_EQ(settings.launcherDir, path(launcherDir));
        const std::string tmpDir =
            c.tmpDir ? expand(*c.tmpDir, root.path()) : root / "tmp/VelmoraLauncher";
        EXPECT_EQ(settings.tmpDir, path(tmpDir));
        if (c.lockDir) {
            // Stops the whole test, remaining rows included, because the next line would otherwise
            // dereference an empty optional.
            ASSERT_TRUE(settings.lockDir.has_value());
            EXPECT_EQ(*settings.lockDir, path(expand(*c.lockDir, root.path())));
        } else {
            EXPECT_FALSE(settings.lockDir.has_value());
        }
    }
}

// The constructor adds the option name and its value as two separate elements, so the vector grows
// from two to four. The option table relies on this too: a trailing "--workDir" picks up
// "--nativeLauncherVersion" as its value.
TEST_F(SettingsTest, AppendsTheVersionToTheCallersVector) {
    platform::ScopedBackend scope(fake);
    std::vector<std::string> args = commandLine({"--repair"});
    Settings settings(args);
    EXPECT_THAT(args, ElementsAre("/opt/velmora/velmora-launcher", "--repair",
                                  "--nativeLauncherVersion", BootstrapBuildConfig.version));
    // Equal addresses show that `arguments` is the caller's vector and not a copy, so the vector
    // must stay alive as long as the Settings object.
    EXPECT_EQ(&settings.arguments, &args);
}

// After construction the vector holds seven elements: the program path, the four given here, then
// the version option at index 5 and its value at index 6. The iterators have to be taken after
// that point, since appending can reallocate the vector and invalidate earlier ones.
TEST_F(SettingsTest, ParseCommandLineArgument) {
    platform::ScopedBackend scope(fake);
    std::vector<std::string> args = commandLine({"--a=x=y", "--b=", "--c", "next"});
    Settings settings(args);
    EXPECT_EQ(settings.parseCommandLineArgument(args.begin() + 1), "x=y");
    // An "=" with nothing behind it yields an empty string; the following element "--c" is not
    // used instead.
    EXPECT_EQ(settings.parseCommandLineArgument(args.begin() + 2), "");
    EXPECT_EQ(settings.parseCommandLineArgument(args.begin() + 3), "next");
    EXPECT_EQ(settings.parseCommandLineArgument(args.end() - 2), BootstrapBuildConfig.version);
    // The version value contains no "=" and has no element after it, so there is nothing to
    // return. This differs from the empty string that "--b=" gives.
    EXPECT_EQ(settings.parseCommandLineArgument(args.end() - 1), std::nullopt);
}

// Covers which arguments are handed on to Java. Plain words in front of the first option are
// dropped, as "plain" and "words" are in the first block, where the appended version option is the
// first one. Exact "--repair" and "--skipUpdate" elements are removed wherever they stand.
TEST_F(SettingsTest, JavaArguments) {
    platform::ScopedBackend scope(fake);
    const std::string v = BootstrapBuildConfig.version;
    {
        std::vector<std::string> args = commandLine({"plain", "words"});
        EXPECT_THAT(Settings(args).getJavaArguments(), ElementsAre("--nativeLauncherVersion", v));
    }
    {
        // "word" comes before the first option and disappears, while "plain" follows one and
        // stays. Both "--repair" elements and the exact "--skipUpdate" are filtered out, but
        // "--skipUpdate=1" is a different string and passes through.
        std::vector<std::string> args = commandLine({"word", "--repair", "plain", "--skipUpdate",
                                                     "--REPAIR", "--skipUpdate=1", "--repair"});
        Settings settings(args);
        // The filter compares exactly, so an upper-case repair reaches Java
        // while it still forces updates here.
        EXPECT_EQ(settings.updateBehaviour, UpdateBehaviour::Skip);
        EXPECT_THAT(settings.getJavaArguments(), ElementsAre("plain", "--REPAIR", "--skipUpdate=1",
                                                             "--nativeLauncherVersion", v));
    }
    {
        // Without a skip option the differently cased repair takes effect here and is still passed
        // on, so the two comparisons can be seen to disagree on one element.
        std::vector<std::string> args = commandLine({"--Repair"});
        Settings settings(args);
        EXPECT_EQ(settings.updateBehaviour, UpdateBehaviour::Force);
        EXPECT_THAT(settings.getJavaArguments(),
                    ElementsAre("--Repair", "--nativeLauncherVersion", v));
    }
}

TEST_F(SettingsTest, FixedFieldsAndPlatformAnswers) {
    // Has to be set before the Settings are built, because the runtime's name and folder are
    // derived from it: false gives "jre-x86" in both jreName and javaDir.
    fake.is64 = false;
    platform::ScopedBackend scope(fake);
    std::vector<std::string> args = commandLine({});
    Settings settings(args);
    EXPECT_EQ(settings.executablePath, fake.executable);
    EXPECT_EQ(settings.applicationDir, fake.appDir);
    EXPECT_EQ(settings.jarName, "launcher.jar");
    EXPECT_EQ(settings.javaMainClass, BootstrapBuildConfig.javaMainClass);
    EXPECT_FALSE(settings.is64Bit);
    EXPECT_EQ(settings.jreName, "jre-x86");
    EXPECT_EQ(settings.javaDir, path(defaultWorkDir() + "/runtime/jre-x86"));
    // The constructor has moved the process into the application directory by now. startDirectory
    // must therefore have been taken before that move, which is why it is compared with the
    // directory the fixture recorded at its own construction.
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(root / "app"));
    EXPECT_EQ(settings.startDirectory, path(cwd().string()));
    EXPECT_TRUE(settings.checkValidApplicationDirectory());
    EXPECT_TRUE(settings.checkValidStartDirectory());
}

// The two options take the place of the executable and application directory that the fake would
// answer with. The folder has to exist because Settings changes into it; the executable is not
// created, and its path is still taken over as given.
TEST_F(SettingsTest, ExecutableAndApplicationDirFromTheUpdatersOptions) {
    std::filesystem::create_directories(root / "bundle/Contents");
    platform::ScopedBackend scope(fake);
    std::vector<std::string> args =
        commandLine({"--nativeExecutable", root / "bundle/Contents/MacOS/launcher",
                     "--nativeStartupPath", root / "bundle/Contents"});
    Settings settings(args);
    EXPECT_EQ(settings.executablePath, path(root / "bundle/Contents/MacOS/launcher"));
    EXPECT_EQ(settings.applicationDir, path(root / "bundle/Contents"));
    EXPECT_TRUE(settings.checkValidApplicationDirectory());
}

// On Linux and OSX the components lie below the work directory, but on Windows they lie below the
// application directory, and the launcher folder is called "game" there.
TEST_F(SettingsTest, ComponentDirectoriesPerOperatingSystem) {
    struct Case {
        platform::OperatingSystem os;
        std::string launcherDir;
        std::string javaDir;
    };
    const std::string work = defaultWorkDir();
    const std::string app = root / "app";
    const Case cases[] = {
        {platform::OperatingSystem::Linux, work + "/launcher", work + "/runtime/jre-x64"},
        {platform::OperatingSystem::OSX, work + "/launcher", work + "/runtime/jre-x64"},
        {platform::OperatingSystem::Windows, app + "/game", app + "/runtime/jre-x64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.os));
        // A copy per round keeps the changed system out of the shared fake. It is declared before
        // the scope so that it is destroyed after it.
        FakePlatform machine(fake);
        machine.os = c.os;
        platform::ScopedBackend scope(machine);
        std::vector<std::string> args = commandLine({});
        Settings settings(args);
        EXPECT_EQ(settings.launcherDir, path(c.launcherDir));
        EXPECT_EQ(settings.javaDir, path(c.javaDir));
        // The constructor is expected to create the launcher folder as well as name it. For the
        // runtime folder only the path is compared.
        EXPECT_TRUE(std::filesystem::is_directory(c.launcherDir));
    }
}

TEST_F(SettingsTest, UnreachableApplicationDirectoryIsRecorded) {
    // This folder is not created, so changing into it fails. The work directory lies below "data"
    // instead, which is why the rest of the settings can still be checked.
    fake.appDir = path(root / "missing-app");
    platform::ScopedBackend scope(fake);
    std::vector<std::string> args = commandLine({});
    Settings settings(args);
    EXPECT_FALSE(settings.checkValidApplicationDirectory());
    EXPECT_EQ(settings.applicationDirectoryError,
              "Cannot access application directory \"" + root / "missing-app" +
                  "\". Error message: No such file or directory");
    // The rest of the settings is still usable.
    EXPECT_TRUE(settings.checkValidStartDirectory());
    EXPECT_EQ(settings.workDir, path(defaultWorkDir()));
}

TEST_F(SettingsTest, FirstRunCreatesTheWorkDirectoryAndAcceptsIt) {
    platform::ScopedBackend scope(fake);
    // Guards the meaning of the checks below: the fixture creates just "app" and "tmp", so a work
    // directory found afterwards was made by the constructor.
    ASSERT_FALSE(std::filesystem::exists(defaultWorkDir()));
    std::vector<std::string> args = commandLine({});
    Settings settings(args);
    EXPECT_TRUE(std::filesystem::is_directory(defaultWorkDir()));
    EXPECT_TRUE(std::filesystem::is_directory(defaultWorkDir() + "/launcher"));
    EXPECT_TRUE(std::filesystem::is_directory(root / "tmp/VelmoraLauncher"));
    EXPECT_TRUE(settings.checkValidStartDirectory()) << settings.startDirectoryError;
}

TEST_F(SettingsTest, WorkDirectoryThatCannotBeOneIsRecorded) {
    writeFile(root / "file", "not a directory");
    platform::ScopedBackend scope(fake);
    // The first path exists but is a regular file, the second would need that file to be a
    // directory. Both must end in the same message, with "Not a directory" as the reason.
    for (const std::string& given : {root / "file", root / "file/below"}) {
        SCOPED_TRACE(given);
        std::vector<std::string> args = commandLine({"--workDir=" + given});
        Settings settings(args);
        EXPECT_FALSE(settings.checkValidStartDirectory());
        EXPECT_EQ(settings.startDirectoryError,
                  "Cannot start Velmora in \"" + given +
                      "\": the specified path is not a valid directory. Error message: \"Not a "
                      "directory\"");
    }
}

TEST_F(SettingsTest, WorkDirectoryThatCannotBeMadeIsRecordedWithTheSystemsReason) {
    platform::ScopedBackend scope(fake);
    ostrum::filesystem::posix_filesystem real;
    FaultFilesystem fs(real);
    // Fails directory creation below "data" and leaves other places to the real filesystem.
    // Injecting the error works even when the tests run as root, whom permission bits would not
    // stop.
    fs.inject(Fault::on(FsOp::mkdir).below(root / "data").error(EACCES));
    std::vector<std::string> args = commandLine({});
    Settings settings(args, fs);
    EXPECT_EQ(settings.startDirectoryError,
              "Cannot start Velmora in \"" + defaultWorkDir() +
                  "\": the specified path is not a valid directory. Error message: \"Permission "
                  "denied\"");
    EXPECT_FALSE(std::filesystem::exists(defaultWorkDir()));
}

// Both folders would lie below a regular file, so neither can be created. Unlike a bad work
// directory this leaves the start directory valid, and the requested paths stay in the fields.
TEST_F(SettingsTest, FailedCreationOfOtherFoldersIsIgnored) {
    writeFile(root / "blocker", "");
    platform::ScopedBackend scope(fake);
    std::vector<std::string> args =
        commandLine({"--launcherComponentDir=" + root / "blocker/launcher",
                     "--tmpDir=" + root / "blocker/tmp"});
    Settings settings(args);
    EXPECT_TRUE(settings.checkValidStartDirectory());
    EXPECT_EQ(settings.launcherDir, path(root / "blocker/launcher"));
    EXPECT_EQ(settings.tmpDir, path(root / "blocker/tmp"));
}

// These queries need an installed backend but no Settings object. The second scope is nested in
// the first, so the later answers come from the jar machine, whose missing data area makes the
// folder ".".
TEST_F(SettingsTest, StaticQueries) {
    platform::ScopedBackend scope(fake);
    EXPECT_EQ(Settings::getAppDataFolder(), path(defaultWorkDir()));
    EXPECT_EQ(Settings::getApplicationName(), "Velmora launcher");
    FakePlatform jar(fake);
    jar.useJar = true;
    jar.appData.reset();
    platform::ScopedBackend jarScope(jar);
    EXPECT_EQ(Settings::getApplicationName(), "Legacy Java launcher");
    EXPECT_EQ(Settings::getAppDataFolder(), path("."));
}

// The log and the default game data need a folder of the user's; "." would
// be whatever directory the program was started from.
TEST_F(SettingsTest, TheDataFolderAndTheLogFileExistOnlyWhereTheSystemNamesADataArea) {
    const struct {
        const char* label;
        std::optional<ostrum::filesystem::path> area;
        std::optional<std::string> folder;
    } cases[] = {
        {"an absolute area", path(root / "data"), root / "data/velmora"},
        {"none", std::nullopt, std::nullopt},
        {"a relative one", path("data"), std::nullopt},
    };
    // A relative area counts as no area, so "data" yields neither a folder nor a log file. That is
    // stricter than getAppDataFolder, which answers "." when there is none.
    for (const auto& c : cases) {
        FakePlatform machine(fake);
        machine.appData = c.area;
        platform::ScopedBackend scope(machine);
        if (c.folder) {
            EXPECT_EQ(Settings::dataFolder(), path(*c.folder)) << c.label;
            EXPECT_EQ(Settings::logFilePath(), path(*c.folder + "/launcher_log.txt")) << c.label;
        } else {
            EXPECT_EQ(Settings::dataFolder(), std::nullopt) << c.label;
            EXPECT_EQ(Settings::logFilePath(), std::nullopt) << c.label;
        }
    }
}

// Each message field with the English key it shows.
std::map<std::string, std::string Settings::*> messageFields() {
    // Pointers to members let a single loop compare each field. updateGameLauncherMessage has the
    // same text as updateLegacyLauncherMessage, and a map holds one entry per key, so it is
    // compared separately in expectTextsOf.
    return {
        {"Unable to update the <game> Native Launcher.", &Settings::updateNativeLauncherMessage},
        {"Unable to update the <game> Game Launcher.", &Settings::updateLegacyLauncherMessage},
        {"Unable to update the <game> Runtime Environment.", &Settings::updateRuntimeMessage},
        {"Unable to start the <game> Runtime Environment. This is most likely caused by a "
         "corruption. Please try to reinstall <game>.",
         &Settings::startRuntimeMessage},
        {"Unable to start <game>, if you are running from a dmg, please drag to Applications and "
         "try again.",
         &Settings::notWritableMessage},
        {"Unable to initialize the network library.", &Settings::networkInitMessage},
        {"<game> Launcher", &Settings::windowTitle},
        {"Unable to download <game>. Please try again later.", &Settings::downloadGameMessage},
        {"Unable to download the <game> Native Launcher.",
         &Settings::downloadNativeLauncherMessage},
        {"Unable to download the <game> Runtime Environment.", &Settings::downloadRuntimeMessage},
        {"Unable to relaunch the Velmora bootstrap.", &Settings::relaunchMessage},
    };
}

// The texts of a failed update, followed by the log file's path.
bool namesTheLog(std::string Settings::*field) {
    return field == &Settings::updateNativeLauncherMessage ||
           field == &Settings::updateLegacyLauncherMessage ||
           field == &Settings::updateRuntimeMessage;
}

// Compares the message fields with texts looked up afresh for `locale`. The log path comes from
// the installed backend, so the caller's scope must still be active and its machine must have a
// data area. The expected texts come from the same localization code as the fields, which is why
// the callers also compare the window title with a literal.
void expectTextsOf(const Settings& settings, const std::string& locale) {
    const localization::Localization texts(locale);
    const std::optional<ostrum::filesystem::path> log = Settings::logFilePath();
    ASSERT_TRUE(log);
    for (const auto& [key, field] : messageFields()) {
        SCOPED_TRACE(key);
        const std::string after = namesTheLog(field) ? "\n" + log->toUnixyPath() : "";
        EXPECT_EQ(settings.*field, texts.localize(key) + after);
    }
    EXPECT_EQ(settings.updateGameLauncherMessage, settings.updateLegacyLauncherMessage);
}

TEST_F(SettingsTest, TextsFollowTheOperatingSystemsFirstLanguage) {
    // The second language is there to show that it has no influence on the choice.
    fake.languages = {"es-ES", "de-DE"};
    platform::ScopedBackend scope(fake);
    std::vector<std::string> args = commandLine({});
    Settings settings(args);
    EXPECT_EQ(settings.windowTitle, "Lanzador de Velmora");
    expectTextsOf(settings, "es-ES");
}

TEST_F(SettingsTest, NoLanguageMeansEnglish) {
    fake.languages = {};
    platform::ScopedBackend scope(fake);
    // Must exist before the Settings are built, since the messages of interest are written during
    // construction.
    LogCapture log;
    std::vector<std::string> args = commandLine({});
    Settings settings(args);
    EXPECT_EQ(settings.windowTitle, "Velmora Launcher");
    EXPECT_EQ(settings.networkInitMessage, "Unable to initialize the network library.");
    expectTextsOf(settings, "en-US");
    // Just these two texts are excluded instead of demanding an empty log, because the work folder
    // has no settings file here and that alone logs an error line.
    EXPECT_THAT(log.messages("Error"),
                ::testing::Not(::testing::Contains(HasSubstr("No translation"))));
    EXPECT_THAT(log.messages("Error"), ::testing::Not(::testing::Contains(HasSubstr("No locale"))));
}

}  // namespace
}  // namespace velmora::testing

namespace velmora::testing {
namespace {

// The real backend of this machine, steered through the environment only.
TEST_F(SettingsTest, OnThisMachinesBackend) {
    // No ScopedBackend is installed in this test, so the variables must be set before the Settings
    // are built. The fixture has already pointed TMPDIR into the temporary root.
    env.set("XDG_DATA_HOME", root / "xdg");
    env.set("LANGUAGE", "es_ES");
    std::vector<std::string> args = {"velmora-launcher"};
    Settings settings(args);
    EXPECT_EQ(settings.workDir, path(root / "xdg/velmora"));
    EXPECT_TRUE(std::filesystem::is_directory(root / "xdg/velmora/launcher"));
    EXPECT_EQ(settings.tmpDir, path(root / "tmp/VelmoraLauncher"));
    // Resolves the link to the running test program, whose folder is then expected as the
    // application directory and as the current directory.
    const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe");
    EXPECT_EQ(settings.executablePath, path(self.string()));
    EXPECT_EQ(settings.applicationDir, path(self.parent_path().string()));
    EXPECT_EQ(std::filesystem::current_path(), self.parent_path());
    // Ties this test to a 64-bit machine, as the answer comes from the real platform.
    EXPECT_TRUE(settings.is64Bit);
    EXPECT_EQ(settings.windowTitle, "Lanzador de Velmora");
    EXPECT_TRUE(settings.checkValidStartDirectory()) << settings.startDirectoryError;
    EXPECT_TRUE(settings.checkValidApplicationDirectory()) << settings.applicationDirectoryError;
}

TEST_F(SettingsTest, WithoutALogFileTheUpdateTextStandsAlone) {
    FakePlatform machine(fake);
    // Without a data area there is no log file path, so the message must end after its text, with
    // no line break and path appended.
    machine.appData.reset();
    platform::ScopedBackend scope(machine);
    std::vector<std::string> args = commandLine({});
    Settings settings(args);
    EXPECT_EQ(settings.updateNativeLauncherMessage,
              "Unable to update the Velmora Native Launcher.");
}

}  // namespace
}  // namespace velmora::testing
