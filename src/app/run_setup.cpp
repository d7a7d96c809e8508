/*
 * Brings a run to the point where it has an open log, a finished Settings and a start-up report.
 * openRunLog needs only the raw arguments and the static log path, so it works before any Settings
 * object exists. commonSetup then builds that object and hands it to printRuntimeInfo, which ends
 * with the proxy report. blacklistUserDirectories also works from a finished Settings, but its
 * caller has to invoke it separately.
 */
#include "app/run_setup.h"

#include <algorithm>
#include <clocale>
#include <optional>

#include "app/bootstrap_config.h"
#include "localization/localization.h"
#include "logging/log.h"
#include "net/proxy_information.h"
#include "platform/platform.h"
#include "report/sentry_log.h"

namespace {

// The message box's title in the user's language; there are no Settings yet.
std::string windowTitle() {
    // An empty list has no front(), so the title then falls back to "en-US".
    const std::vector<std::string> languages = ostrum::platform::getOSLanguages();
    return localization::Localization(languages.empty() ? "en-US" : languages.front())
        .localize("<game> Launcher");
}

}  // namespace

bool openRunLog(const ostrum::filesystem::base_filesystem& fs,
                const std::vector<std::string>& arguments, LogStart start) {
    const std::optional<ostrum::filesystem::path> log = Settings::logFilePath();
    if (!log) {
        // Logged too, for the launcher core or a log opened later; the user
        // learns it from the message.
        LOGGING_ERROR << kNoDataFolderMessage;
        ostrum::platform::showMessageBox(kNoDataFolderMessage, windowTitle());
        return false;
    }
    // The match is exact: "--launcherui=1" would still open the file. As the test follows the
    // data-folder check, a run with this argument fails too when there is no such folder.
    if (std::find(arguments.begin(), arguments.end(), "--launcherui") != arguments.end())
        return true;
    if (start == LogStart::Append)
        logging::open(fs, *log, true);
    else
        logging::openKeepingEarlier(fs, *log, kKeptLogFiles);
    return true;
}

Settings commonSetup(std::vector<std::string>& arguments) {
    // A C program starts in the "C" locale until this call, so it comes before the Settings are
    // built and reported.
    std::setlocale(LC_ALL, "");
    Settings settings(arguments);
    printRuntimeInfo(settings);
    return settings;
}

void printRuntimeInfo(const Settings& settings) {
    SENTRY_BREADCRUMB(Info, Config)
        << "Native Launcher Version: " << bootstrapBuildConfig().version;
    SENTRY_BREADCRUMB(Info, Config)
        << "Operating System: " << ostrum::platform::getOSFriendlyName();
    SENTRY_BREADCRUMB(Info, Config)
        << "Application Data directory: " << Settings::getAppDataFolder();
    SENTRY_BREADCRUMB(Info, Config) << "Executable Path: " << settings.executablePath;
    SENTRY_BREADCRUMB(Info, Config) << "App Directory dir: " << settings.applicationDir;
    SENTRY_BREADCRUMB(Info, Config) << "Game data directory: " << settings.workDir;
    SENTRY_BREADCRUMB(Info, Config) << "Launcher dir: " << settings.launcherDir;
    SENTRY_BREADCRUMB(Info, Config) << "Java dir: " << settings.javaDir;
    SENTRY_BREADCRUMB(Info, Config) << "TmpDir dir: " << settings.tmpDir;
    SENTRY_BREADCRUMB(Info, Config) << "x64: " << (settings.is64Bit ? "true" : "false");
    printProxyInformation();
}

void printProxyInformation() {
    // Only the fact that a part is set goes into the breadcrumbs, not the URL or list itself.
    const ostrum::net::ProxyConfig& proxy = ostrum::net::ProxyInformation::instance;
    if (!proxy.autoConfigUrl.empty())
        SENTRY_BREADCRUMB(Info, Config) << "Auto configured proxy is used";
    if (!proxy.manualProxy.empty())
        SENTRY_BREADCRUMB(Info, Config) << "Specified proxy is used";
    if (!proxy.bypassList.empty())
        SENTRY_BREADCRUMB(Info, Config) << "A Proxy bypass list is used ";
}

void blacklistUserDirectories(const Settings& settings) {
    for (const ostrum::filesystem::path* dir :
         {&settings.applicationDir, &settings.workDir, &settings.launcherDir, &settings.javaDir,
          &settings.tmpDir}) {
        // For a launcher directory /home/u/velmora/launcher this registers /home/u/velmora.
        const ostrum::filesystem::path parent = dir->parent_path();
        sentry::safeBlacklist(parent.toUnixyPath());
        sentry::safeBlacklist(parent.toAbstractPath());
    }
}
