#include "app/installed_bootstrap.h"

#include <string>
#include <system_error>
#include <vector>

#include "app/app_exit.h"
#include "app/relaunch.h"
#include "app/update_decision.h"
#include "filesystem/posix_filesystem.h"
#include "logging/log.h"
#include "platform/platform.h"
#include "report/sentry_log.h"

namespace {

namespace platform = ostrum::platform;
using ostrum::filesystem::path;

// The launcher folder, absolute where it can be told (for the log lines).
path launcherFolder(const Settings& settings, const ostrum::filesystem::base_filesystem& fs) {
    std::error_code ec;
    const path absolute = fs.absolute_path(settings.launcherDir, ec);
    return ec ? settings.launcherDir : absolute;
}

// One program of the release, checked; nothing after an info breadcrumb.
std::optional<platform::InstalledProgram> checkedProgram(const path& file) {
    std::string problem;
    std::optional<platform::InstalledProgram> program =
        platform::InstalledProgram::open(file, problem);
    if (!program) {
        SENTRY_BREADCRUMB(Info, Startup)
            << "The installed bootstrap is not run: " << file.toUnixyPath() << " is " << problem
            << ".";
    }
    return program;
}

}  // namespace

std::optional<platform::InstalledProgram> installedBootstrap(const Settings& settings,
                                                             std::string* version) {
    if (!platform::isLinux())
        return std::nullopt;
    const ostrum::filesystem::posix_filesystem fs;
    const path folder = launcherFolder(settings, fs);
    const path versionFile = folder / kBootstrapVersionFileName;
    std::error_code ec;
    const ostrum::filesystem::file_type type = fs.symlink_status(versionFile, ec).type;
    if (type == ostrum::filesystem::file_type::not_found)
        return std::nullopt;
    if (type != ostrum::filesystem::file_type::regular) {
        SENTRY_BREADCRUMB(Info, Startup)
            << "The installed bootstrap is not run: " << versionFile.toUnixyPath()
            << " is no regular file.";
        return std::nullopt;
    }
    std::optional<platform::InstalledProgram> bootstrap =
        checkedProgram(folder / kBootstrapProgramName);
    // The copy hands over to the updater beside it; without one that may run
    // it could not update anything.
    if (!bootstrap || !checkedProgram(folder / kUpdaterProgramName))
        return std::nullopt;
    if (version != nullptr) {
        *version = "unknown";
        readComponentVersionFile(fs, versionFile, *version);
    }
    return bootstrap;
}

path absoluteApplicationDir(const Settings& settings,
                            const ostrum::filesystem::base_filesystem& fs) {
    if (settings.applicationDir.has_root() || !settings.checkValidApplicationDirectory())
        return settings.applicationDir;
    std::error_code ec;
    const path current = fs.getcwd(ec);
    return ec || current.empty() ? settings.applicationDir : current;
}

HandOver handOverToInstalledBootstrap(int argc, char** argv, const Settings& settings,
                                      bool relaunched) {
    std::string version;
    const std::optional<platform::InstalledProgram> copy = installedBootstrap(settings, &version);
    if (!copy || copy->isRunningProgram())
        return HandOver::None;
    const std::string shown = copy->file().toUnixyPath();
    if (settings.updateBehaviour == UpdateBehaviour::Force) {
        SENTRY_BREADCRUMB(Info, Startup)
            << "A repair is run by this bootstrap, not by the installed one " << shown << ".";
        return HandOver::None;
    }
    SENTRY_BREADCRUMB(Info, Startup)
        << "Handing over to the installed bootstrap " << shown << " (version " << version << ").";
    // The copy writes the same log and reports anew; what this process has
    // queued goes out first. The reporter keeps running, should the
    // replacement fail.
    flushReporting();

    const ostrum::filesystem::posix_filesystem fs;
    const path applicationDir = absoluteApplicationDir(settings, fs);
    std::error_code ec;
    // The copy starts where this process did, so that it reads a relative
    // option as this one did.
    if (!settings.startDirectory.empty())
        fs.chdir(settings.startDirectory, ec);
    std::vector<std::string> arguments;
    for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i)
        arguments.emplace_back(argv[i]);
    setHandOverMark(applicationDir);
    if (relaunched)
        setRelaunchMark();
    const std::error_code failure = platform::replaceProcess(*copy, arguments);
    // Still here: this process goes on as the one it was.
    clearHandOverMark();
    clearRelaunchMark();
    if (settings.checkValidApplicationDirectory())
        fs.chdir(settings.applicationDir, ec);
    if (!failure)
        return HandOver::Done;
    LOGGING_ERROR << "Could not hand over to the installed bootstrap " << shown << ": "
                  << failure.message() << "; this bootstrap goes on by itself.";
    return HandOver::Failed;
}
