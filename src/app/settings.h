// Settings: what one run of the bootstrap works with, made from the command
// line and the build configuration.
//
//     std::vector<std::string> args = ...;   // all arguments, program path first
//     Settings settings(args);               // args gains two elements
//     if (!settings.checkValidStartDirectory()) ... settings.startDirectoryError ...
//
// Construction resolves the directories (application, game data, launcher
// component, Java runtime, temporary, lock), changes the process's current
// directory to the application directory, creates the missing directories,
// picks the update behaviour from the options, detects the language and
// localizes every message text. It never fails: a directory problem is left
// as text in startDirectoryError or applicationDirectoryError for the run
// sequence to report, and a missing or broken settings file only means that
// the operating system's language is used.
//
// The default temporary directory is private to the user: a directory of
// theirs that nobody else may write to and that is not a link (see
// base_filesystem::make_private_directory). When neither the shared name nor the per-user name
// beside it can be had, or the system's temporary folder is not known,
// tmpDir is left empty and startDirectoryError says why, so that no update
// stages its files in a folder another user controls.
//
// Ownership and threads: a Settings keeps a reference to the caller's
// argument vector, which must outlive it. It is built once per run on the
// main thread and then only read; it is movable (so commonSetup can return
// it) but not copyable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "filesystem/base_filesystem.h"
#include "filesystem/path.h"

namespace Json {
class Value;
}

// Which components a run updates.
enum class UpdateBehaviour : std::int32_t {
    Skip = 0,    // none
    Normal = 1,  // those whose selected release differs from the installed one
    Force = 2,   // every component the manifest knows, even when current
};

class Settings {
  public:
    using Arguments = std::vector<std::string>;

    // Builds the settings from `arguments` (all process arguments, the
    // program path first) with the real filesystem. Appends
    // "--nativeLauncherVersion" and the build's version to `arguments`, and
    // keeps a reference to it.
    explicit Settings(Arguments& arguments);
    // The same with `fs` for every file access of the construction (the
    // private temporary directory excepted, which needs ownership and mode
    // checks that only the system calls give). `fs` is not kept.
    Settings(Arguments& arguments, const ostrum::filesystem::base_filesystem& fs);

    Settings(Settings&&) = default;
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;
    Settings& operator=(Settings&&) = delete;

    // The value of the option at `argument`, an iterator into the argument
    // vector: the text after the first "=" (possibly empty) when there is
    // one; else the next element, whatever it is; else (the last element)
    // nothing.
    std::optional<std::string> parseCommandLineArgument(Arguments::const_iterator argument) const;

    // The arguments for a Java launcher: from the first element that begins
    // with "--" to the end, without the elements equal to "--repair" or
    // "--skipUpdate" (compared exactly). Always ends with
    // "--nativeLauncherVersion" and the version.
    std::vector<std::string> getJavaArguments() const;

    // True when startDirectoryError is empty.
    bool checkValidStartDirectory() const;
    // True when applicationDirectoryError is empty.
    bool checkValidApplicationDirectory() const;

    // The product's folder in the user's application-data area.
    static ostrum::filesystem::path getAppDataFolder();
    // The same, only when the system names such an area: nothing when it
    // does not (on Linux: HOME and XDG_DATA_HOME unset, empty or relative),
    // where getAppDataFolder() would be "." and every start directory would
    // get a log and an installation of its own.
    static std::optional<ostrum::filesystem::path> dataFolder();
    // The run's log file, "launcher_log.txt" in dataFolder(); the bootstrap
    // and the updater both write there. Nothing without a data folder.
    static std::optional<ostrum::filesystem::path> logFilePath();
    // `text` followed by logFilePath() on a line of its own, so that a
    // message of a failure says where its details are; `text` alone without
    // a log.
    static std::string withLogPath(std::string text);
    // "Legacy Java launcher" for the jar launcher, else "Velmora launcher".
    static std::string getApplicationName();

    // The directory of the installed application; the current directory
    // once constructed.
    ostrum::filesystem::path applicationDir;
    // The process's current directory before the construction changed it
    // (empty when it could not be read): where a relaunch starts again, so
    // that the new instance reads a relative option as this one did.
    ostrum::filesystem::path startDirectory;
    // Game data directory: --workDir, else getAppDataFolder().
    ostrum::filesystem::path workDir;
    // The running executable.
    ostrum::filesystem::path executablePath;
    std::string jarName;
    std::string javaMainClass;
    // Launcher component directory: --launcherComponentDir, else "launcher"
    // in workDir ("game" in applicationDir on Windows).
    ostrum::filesystem::path launcherDir;
    // Java runtime directory: "runtime"/jreName in workDir (in
    // applicationDir on Windows).
    ostrum::filesystem::path javaDir;
    // "jre-x64" or "jre-x86"; also the runtime's component name.
    std::string jreName;
    // Temporary directory: --tmpDir as given, else the private default.
    ostrum::filesystem::path tmpDir;
    std::optional<ostrum::filesystem::path> lockDir;
    bool is64Bit = false;
    UpdateBehaviour updateBehaviour = UpdateBehaviour::Normal;

    // Localized message texts, "<game>" replaced by the product name. Those
    // that say an update failed end with the log file's path on a line of its
    // own (when there is a log file), so that the player, or whoever helps
    // him, finds the cause.
    std::string updateNativeLauncherMessage;
    std::string updateLegacyLauncherMessage;
    std::string updateRuntimeMessage;
    std::string startRuntimeMessage;
    std::string notWritableMessage;
    std::string networkInitMessage;
    std::string windowTitle;
    // Localized as well, not shown by the bootstrap.
    std::string downloadGameMessage;
    std::string downloadNativeLauncherMessage;
    std::string updateGameLauncherMessage;
    std::string downloadRuntimeMessage;
    std::string relaunchMessage;

    // Empty, or why the work directory (or the temporary directory) cannot
    // be used.
    std::string startDirectoryError;
    // Empty, or why the process could not change into applicationDir.
    std::string applicationDirectoryError;

    // The caller's argument vector, extended by the constructor.
    Arguments& arguments;

  private:
    void applyOptions();
    void resolveDirectories(const ostrum::filesystem::base_filesystem& fs);
    void setUpTemporaryDirectory(const ostrum::filesystem::base_filesystem& fs);
    void localizeTexts(const ostrum::filesystem::base_filesystem& fs);
};

// What the programs say, and then stop, when dataFolder() is nothing.
inline constexpr char kNoDataFolderMessage[] =
    "Cannot start Velmora: there is no folder for its data. Set HOME (or XDG_DATA_HOME) to an "
    "absolute path.";

// The name of the default temporary directory inside the system's one.
inline constexpr char kTemporaryDirectoryName[] = "VelmoraLauncher";

namespace settings {

// The options of the command-line walk, in the order each element is tested
// against them.
enum class CommandLineOption { WorkDir, TmpDir, LockDir, SkipUpdate, Repair, LauncherComponentDir };

// The option the walk takes `argument` as: the first of the order above whose
// name the argument begins with, compared case-insensitively ("--REPAIRNOW"
// is Repair, "--workDir=/x" is WorkDir); nothing for any other argument.
std::optional<CommandLineOption> optionOf(std::string_view argument);

// The largest "launcher_settings.json" read. The file holds a handful of
// preferences; the cap keeps a hostile or broken file from making us
// allocate its whole size.
inline constexpr std::uint64_t kMaxSettingsFileBytes = 4 * 1024 * 1024;

// Reads `directory`'s "launcher_settings.json" into `value`. True when the
// file was read and parsed as strict JSON; otherwise false after one error
// log line naming the failed step ("Failed to open configuration file: ..."
// and so on), with `value` unspecified. Never throws.
bool loadSettings(const ostrum::filesystem::base_filesystem& fs,
                  const ostrum::filesystem::path& directory, Json::Value& value);

}  // namespace settings
