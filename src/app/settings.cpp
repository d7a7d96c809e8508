/*
 * Turns the argument vector into the directories, update mode and message texts of one run. The
 * constructor fixes the order: options come first, so that directory resolution fills in defaults
 * only where they named nothing, and the texts come last because the locale is read from the
 * settings file in the resolved workDir. Directory problems are collected as text in two error
 * members instead of stopping the construction. The static folder functions need no instance, so
 * the log path is available before a Settings exists. loadSettings reduces its failures to a log
 * line and false, after which the locale comes from the operating system.
 */
#include "app/settings.h"

#include <json/json.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string_view>
#include <utility>

#include "app/bootstrap_config.h"
#include "filesystem/file_contents.h"
#include "filesystem/posix_filesystem.h"
#include "localization/localization.h"
#include "logging/log.h"
#include "platform/platform.h"
#include "util/strings.h"

using ostrum::filesystem::base_filesystem;
using ostrum::filesystem::path;
using ostrum::filesystem::read_step;

namespace {

constexpr std::string_view kVersionOption = "--nativeLauncherVersion";
constexpr char kSettingsFileName[] = "launcher_settings.json";
constexpr char kDefaultLocale[] = "en-US";

// Both sides are lowered, so the option names may keep their mixed case: "--WORKDIR=/x" begins
// with "--workDir".
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return util::toLower(text).starts_with(util::toLower(prefix));
}

bool isWindows() {
    return ostrum::platform::isWindows();
}

// A locale name as catalogs are named ("de-DE", "bar", "kab-KAB"). Anything
// else in the settings file cannot name a catalog, and would otherwise reach
// the log as it stands.
bool isPlausibleLocale(const std::string& locale) {
    // The empty string needs its own test, because all_of is true for an empty range.
    if (locale.empty() || locale.size() > 32)
        return false;
    // Neither '/' nor '.' passes, so "../x" is refused; bytes above 0x7F, as in UTF-8 text, lie
    // outside all the ranges as well.
    return std::all_of(locale.begin(), locale.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

// Makes `dir` a directory private to the effective user (see
// base_filesystem::make_private_directory); the reason when it cannot be.
std::error_code makePrivateDirectory(const base_filesystem& fs, const path& dir) {
    std::error_code ec;
    if (fs.make_private_directory(dir, ec))
        return {};
    // A false result can come with ec still clear. Returned as it is, that would read as success
    // to setUpTemporaryDirectory(), so it becomes io_error.
    return ec ? ec : std::make_error_code(std::errc::io_error);
}

// Why a directory could not be made private, for the log and the user.
std::string privateDirectoryProblem(const std::error_code& ec) {
    if (ec == std::errc::file_exists)
        return "the name is taken by a link, a file, or a folder of another user or that others "
               "may write to";
    return ec.message();
}

}  // namespace

Settings::Settings(Arguments& args) : Settings(args, ostrum::filesystem::posix_filesystem()) {}

Settings::Settings(Arguments& args, const base_filesystem& fs) : arguments(args) {
    executablePath = ostrum::platform::getApplicationExecutableName(arguments);
    jarName = "launcher.jar";
    updateBehaviour = UpdateBehaviour::Normal;
    lockDir.reset();

    // Every later reader of the vector, the Java launcher included, sees the
    // version the bootstrap runs at.
    arguments.emplace_back(kVersionOption);
    // Both elements are added before applyOptions() takes iterators into the vector, since growing
    // it can reallocate and invalidate them.
    arguments.push_back(bootstrapBuildConfig().version);

    applyOptions();
    resolveDirectories(fs);
    javaMainClass = bootstrapBuildConfig().javaMainClass;
    localizeTexts(fs);
}

// Visits every element, the program path included. An element used as the value of the option
// before it is still visited itself afterwards. When a directory option is repeated, the last one
// wins: "--workDir=/a --workDir=/b" gives /b.
void Settings::applyOptions() {
    using Option = settings::CommandLineOption;
    for (auto it = arguments.cbegin(); it != arguments.cend(); ++it) {
        const std::optional<Option> option = settings::optionOf(*it);
        if (option == Option::WorkDir) {
            if (std::optional<std::string> value = parseCommandLineArgument(it))
                workDir = path::fromUnixyPath(*value);
        } else if (option == Option::TmpDir) {
            if (std::optional<std::string> value = parseCommandLineArgument(it))
                tmpDir = path::fromUnixyPath(*value);
        } else if (option == Option::LockDir) {
            if (std::optional<std::string> value = parseCommandLineArgument(it))
                lockDir = path::fromUnixyPath(*value);
        } else if (option == Option::SkipUpdate) {
            // Set without a condition, so the order does not matter: "--repair --skipUpdate" goes
            // from Force to Skip, and "--skipUpdate --repair" stays at Skip.
            updateBehaviour = UpdateBehaviour::Skip;
        } else if (option == Option::Repair) {
            // Skip is final: a repair never overrides a request to update nothing.
            if (updateBehaviour != UpdateBehaviour::Skip)
                updateBehaviour = UpdateBehaviour::Force;
        } else if (option == Option::LauncherComponentDir) {
            if (std::optional<std::string> value = parseCommandLineArgument(it)) {
                launcherDir = path::fromUnixyPath(*value);
                // Naming a component folder by hand also turns updates off, even after an earlier
                // "--repair"; a later one cannot turn them on again.
                updateBehaviour = UpdateBehaviour::Skip;
            }
        }
    }
}

// The first name that matches by prefix wins. No name in the table is a prefix of another, so
// their order does not affect the result; a new name that begins with an existing one, such as
// "--workDirectory", would have to stand before it or be taken as WorkDir.
std::optional<settings::CommandLineOption> settings::optionOf(std::string_view argument) {
    static constexpr std::pair<std::string_view, CommandLineOption> kOptions[] = {
        {"--workDir", CommandLineOption::WorkDir},
        {"--tmpDir", CommandLineOption::TmpDir},
        {"--lockDir", CommandLineOption::LockDir},
        {"--skipUpdate", CommandLineOption::SkipUpdate},
        {"--repair", CommandLineOption::Repair},
        {"--launcherComponentDir", CommandLineOption::LauncherComponentDir},
    };
    for (const auto& [name, option] : kOptions) {
        if (startsWithIgnoringCase(argument, name))
            return option;
    }
    return std::nullopt;
}

std::optional<std::string> Settings::parseCommandLineArgument(
    Arguments::const_iterator argument) const {
    // The iterator must point at an element of this object's own vector: it is dereferenced here
    // and compared with that vector's end below.
    const std::string& text = *argument;
    // Only the first "=" separates, so "--workDir=/a=b" yields "/a=b".
    if (std::size_t equals = text.find('='); equals != std::string::npos)
        return text.substr(equals + 1);
    if (std::next(argument) != arguments.cend())
        return *std::next(argument);
    return std::nullopt;
}

void Settings::resolveDirectories(const base_filesystem& fs) {
    applicationDir = ostrum::platform::getApplicationDir(arguments);
    std::error_code ec;
    // Has to be read before the chdir below, after which the original directory can no longer be
    // asked for.
    startDirectory = fs.getcwd(ec);
    if (ec)
        startDirectory = {};
    ec.clear();
    // From here on a relative path is resolved against applicationDir, so "--workDir=data" means
    // the data folder inside it. If the change fails, only the text is recorded and the
    // construction goes on in the old directory.
    if (!fs.chdir(applicationDir, ec)) {
        applicationDirectoryError = "Cannot access application directory \"" +
                                    applicationDir.toUnixyPath() +
                                    "\". Error message: " + ec.message();
    }

    is64Bit = ostrum::platform::is64Compatible();
    jreName = is64Bit ? "jre-x64" : "jre-x86";

    if (workDir.empty())
        workDir = getAppDataFolder();

    // A work directory that does not exist yet is made here, so that a first
    // run can start; only one that cannot be made a directory is an error.
    ec.clear();
    // ec was cleared just before, so that a failed chdir does not lend its reason to the message
    // about the work directory.
    const bool workDirIsDirectory = fs.recursive_mkdir(workDir, ec);
    if (!workDirIsDirectory) {
        startDirectoryError = "Cannot start Velmora in \"" + workDir.toUnixyPath() +
                              "\": the specified path is not a valid directory.";
        if (ec)
            startDirectoryError += " Error message: \"" + ec.message() + "\"";
    }

    // With workDir /d on Linux and a 64-bit machine this gives /d/launcher and /d/runtime/jre-x64;
    // with applicationDir /a on Windows, /a/game and /a/runtime/jre-x64. "--launcherComponentDir"
    // replaces only launcherDir and leaves javaDir where it is.
    const path& componentBase = isWindows() ? applicationDir : workDir;
    if (launcherDir.empty())
        launcherDir = isWindows() ? applicationDir / "game" : workDir / "launcher";
    javaDir = componentBase / "runtime" / jreName;

    setUpTemporaryDirectory(fs);
    for (const path* dir : {&tmpDir, &workDir, &launcherDir}) {
        // tmpDir is empty here when setUpTemporaryDirectory() refused; its error text is already
        // set.
        if (dir->empty())
            continue;
        std::error_code ignored;
        // A best effort: a failure at this point sets no error text. javaDir is not among the
        // folders made here.
        if (!fs.exists(*dir, ignored))
            fs.recursive_mkdir(*dir, ignored);
    }
}

// Tries two names and then gives up. With the system folder /tmp and user id 1000 these are
// /tmp/VelmoraLauncher and /tmp/VelmoraLauncher-1000.
void Settings::setUpTemporaryDirectory(const base_filesystem& fs) {
    if (!tmpDir.empty())
        return;  // the user's own choice, used as it stands
    // The system's temporary folder is shared by every local user, who can
    // all predict the name: whoever creates it first owns it. So the default
    // is used only when it is a private directory of ours, and otherwise a
    // per-user name beside it, made and checked the same way.

    // No folder that only we can write to: better not to start than to stage
    // updates where another user can swap the files.
    const auto refuse = [this](const std::string& reason) {
        LOGGING_ERROR << reason;
        // Appended rather than assigned, because resolveDirectories() may already have stored a
        // work directory problem; a space joins the two. The text also makes
        // checkValidStartDirectory() return false.
        startDirectoryError += (startDirectoryError.empty() ? "" : " ") + reason;
        tmpDir = {};
    };

    std::error_code ec;
    const path base = fs.temp_directory_path(ec);
    if (ec || base.empty()) {
        // The bare name would be a folder in the current directory, which is
        // the application directory.
        refuse(
            "Cannot set up a private temporary directory: the system's temporary folder is not "
            "known. Error message: \"" +
            (ec ? ec.message() : std::string("empty path")) + "\"");
        return;
    }
    std::error_code ignored;
    if (!fs.exists(base, ignored))
        fs.recursive_mkdir(base, ignored);

    const path shared = base / kTemporaryDirectoryName;
    const std::error_code sharedError = makePrivateDirectory(fs, shared);
    if (!sharedError) {
        tmpDir = shared;
        return;
    }
    // The effective user id is used because make_private_directory judges privacy for the
    // effective user, so name and check agree.
    const path perUser =
        base / (std::string(kTemporaryDirectoryName) + "-" + std::to_string(::geteuid()));
    LOGGING_WARNING << "Temporary directory " << shared.toUnixyPath()
                    << " is not a private directory of this user ("
                    << privateDirectoryProblem(sharedError) << "); using " << perUser.toUnixyPath();
    const std::error_code perUserError = makePrivateDirectory(fs, perUser);
    if (!perUserError) {
        tmpDir = perUser;
        return;
    }

    // Gives the reason of the second attempt only; that of the first is in the warning logged
    // above.
    refuse("Cannot set up a private temporary directory: \"" + shared.toUnixyPath() + "\" and \"" +
           perUser.toUnixyPath() + "\" are taken or cannot be made. Error message: \"" +
           privateDirectoryProblem(perUserError) + "\"");
}

// The locale is chosen in three stages: the settings file's when plausible, else the first
// language the system reports, else "en-US".
void Settings::localizeTexts(const base_filesystem& fs) {
    std::string locale;
    Json::Value settingsFile;
    // The order of the tests matters. A file holding just "[]" parses, and looking up a name in a
    // JSON array is an error in jsoncpp, so isObject() comes first. A missing "locale" yields a
    // null value, which is not a string.
    if (settings::loadSettings(fs, workDir, settingsFile) && settingsFile.isObject() &&
        settingsFile["locale"].isString()) {
        locale = settingsFile["locale"].asString();
        if (!isPlausibleLocale(locale)) {
            LOGGING_WARNING << "Ignoring the locale of " << kSettingsFileName << ": \""
                            << util::escapeForLog(locale) << "\"";
            // An empty locale sends the choice on to the system's languages below.
            locale.clear();
        }
    }
    if (locale.empty()) {
        std::vector<std::string> languages = ostrum::platform::getOSLanguages();
        locale = languages.empty() ? kDefaultLocale : languages.front();
    }

    const localization::Localization texts(locale);
    updateNativeLauncherMessage = texts.localize("Unable to update the <game> Native Launcher.");
    updateLegacyLauncherMessage = texts.localize("Unable to update the <game> Game Launcher.");
    updateRuntimeMessage = texts.localize("Unable to update the <game> Runtime Environment.");
    startRuntimeMessage = texts.localize(
        "Unable to start the <game> Runtime Environment. This is most likely caused by a "
        "corruption. Please try to reinstall <game>.");
    notWritableMessage = texts.localize(
        "Unable to start <game>, if you are running from a dmg, please drag to Applications and "
        "try again.");
    networkInitMessage = texts.localize("Unable to initialize the network library.");
    windowTitle = texts.localize("<game> Launcher");
    downloadGameMessage = texts.localize("Unable to download <game>. Please try again later.");
    downloadNativeLauncherMessage =
        texts.localize("Unable to download the <game> Native Launcher.");
    updateGameLauncherMessage = texts.localize("Unable to update the <game> Game Launcher.");
    downloadRuntimeMessage = texts.localize("Unable to download the <game> Runtime Environment.");
    relaunchMessage = texts.localize("Unable to relaunch the Velmora bootstrap.");
    // The path is added after the lookup, since the English text is what localize() is given. Each
    // message is moved into withLogPath() and assigned back, and comes back unchanged when there
    // is no log path.
    for (std::string* text : {&updateNativeLauncherMessage, &updateLegacyLauncherMessage,
                              &updateRuntimeMessage, &updateGameLauncherMessage})
        *text = withLogPath(std::move(*text));
}

std::string Settings::withLogPath(std::string text) {
    if (const std::optional<path> log = logFilePath())
        text += "\n" + log->toUnixyPath();
    return text;
}

// The search always finds an element, because the constructor appended "--nativeLauncherVersion".
// For example, {"velmora", "x", "--workDir", "/d", "--repair"} plus the two appended elements
// becomes "--workDir", "/d", "--nativeLauncherVersion" and the version.
std::vector<std::string> Settings::getJavaArguments() const {
    auto first = std::find_if(arguments.begin(), arguments.end(),
                              [](const std::string& a) { return a.starts_with("--"); });
    std::vector<std::string> result;
    for (auto it = first; it != arguments.end(); ++it) {
        if (*it != "--repair" && *it != "--skipUpdate")
            result.push_back(*it);
    }
    return result;
}

bool Settings::checkValidStartDirectory() const {
    return startDirectoryError.empty();
}

bool Settings::checkValidApplicationDirectory() const {
    return applicationDirectoryError.empty();
}

path Settings::getAppDataFolder() {
    return ostrum::platform::getAppDataFolder(bootstrapBuildConfig().gameId);
}

std::optional<path> Settings::dataFolder() {
    const path folder = getAppDataFolder();
    // A path without a root would mean another folder after each change of directory, and the
    // constructor makes such a change.
    if (!folder.has_root())
        return std::nullopt;
    return folder;
}

std::optional<path> Settings::logFilePath() {
    const std::optional<path> folder = dataFolder();
    if (!folder)
        return std::nullopt;
    return *folder / "launcher_log.txt";
}

std::string Settings::getApplicationName() {
    return ostrum::platform::shouldUseJar() ? "Legacy Java launcher" : "Velmora launcher";
}

namespace settings {

bool loadSettings(const base_filesystem& fs, const path& directory, Json::Value& value) {
    const path file = directory / kSettingsFileName;

    std::error_code ec;
    ostrum::filesystem::read_report report;
    // Not a pipe: one nobody writes to would block the start.
    std::optional<std::string> content = ostrum::filesystem::read_whole_file(
        fs, file, ec, {.max = kMaxSettingsFileBytes, .pipes = false}, &report);
    // Each failure case returns, so past the switch the content is present and may be
    // dereferenced.
    switch (report.failed) {
        case read_step::none:
            break;
        case read_step::open:
            LOGGING_ERROR << "Failed to open configuration file: " << ec.message();
            return false;
        case read_step::status:
            LOGGING_ERROR << "Failed to determine configuration file size: " << ec.message();
            return false;
        // The wrong file kind and the excess size are refusals under the options passed above, so
        // these two lines state the reason themselves instead of printing ec.
        case read_step::kind:
            LOGGING_ERROR << "Failed to determine configuration file size: not a regular file";
            return false;
        case read_step::size:
            LOGGING_ERROR << "Failed to read configuration file: " << report.size
                          << " bytes, more than the limit of " << kMaxSettingsFileBytes;
            return false;
        case read_step::read:
            LOGGING_ERROR << "Failed to read configuration file: " << ec.message();
            return false;
    }
    // A failed close counts as a failed load, even though the content has been read by then.
    if (report.close_error) {
        LOGGING_ERROR << "Failed to close configuration file: " << report.close_error.message();
        return false;
    }

    Json::CharReaderBuilder builder;
    // Strict mode also refuses comments, duplicate keys and text after the document, and wants an
    // object or array at the top. An empty file therefore fails to parse.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    // The text is moved, not copied, into the stream; content must not be used after this.
    std::istringstream stream(std::move(*content));
    std::string errors;
    // jsoncpp returns false for ordinary syntax errors but throws for some others, such as nesting
    // beyond its stack limit. Its two exception types derive from std::exception, so their
    // handlers must stand before the general one, which also catches a failed allocation.
    try {
        if (!Json::parseFromStream(builder, stream, &value, &errors)) {
            // The parser's message can span several lines and quote pieces of the file, so it is
            // escaped before it is logged.
            LOGGING_ERROR << "Failed to parse configuration file: " << util::escapeForLog(errors);
            return false;
        }
    } catch (const Json::RuntimeError& e) {
        LOGGING_ERROR << "Failed to parse configuration file (RuntimeError): "
                      << util::escapeForLog(e.what());
        return false;
    } catch (const Json::LogicError& e) {
        LOGGING_ERROR << "Failed to parse configuration file (LogicError): "
                      << util::escapeForLog(e.what());
        return false;
    } catch (const std::exception& e) {
        LOGGING_ERROR << "Failed to parse configuration file: " << util::escapeForLog(e.what());
        return false;
    }
    return true;
}

}  // namespace settings
