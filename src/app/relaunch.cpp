/*
 * Replaces the running process with the bootstrap and leaves two marks for the new instance in
 * environment variables. Each mark begins with the process id, which execv keeps, so the take
 * functions accept a mark only in the process that set it; a child that inherits the variables has
 * another id. Taking a mark also removes it, so it is seen once.
 */
#include "app/relaunch.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "app/installed_bootstrap.h"
#include "filesystem/posix_filesystem.h"
#include "logging/log.h"
#include "platform/platform.h"
#include "report/sentry_log.h"

// A repair option passed on would ask the new instance for the same repair again. The other
// arguments keep their order.
std::vector<std::string> relaunchArguments(const std::vector<std::string>& arguments) {
    std::vector<std::string> kept;
    kept.reserve(arguments.size());
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        // Element 0 is the program, never an option.
        if (i > 0 && settings::optionOf(arguments[i]) == settings::CommandLineOption::Repair)
            continue;
        kept.push_back(arguments[i]);
    }
    return kept;
}

std::error_code relaunch(int argc, char** argv, const Settings& settings) {
    SENTRY_BREADCRUMB(Info, Update) << "Bootstrap is relaunching because of an update.";
    std::vector<std::string> arguments;
    // A null argv or an early null element ends the copy. If nothing was copied, the executable's
    // path becomes element 0, so the list always names a program.
    for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i)
        arguments.emplace_back(argv[i]);
    if (arguments.empty())
        arguments.push_back(settings.executablePath.toUnixyPath());
    // The update may have installed a new bootstrap: that one runs now.
    const std::optional<ostrum::platform::InstalledProgram> copy = installedBootstrap(settings);
    const ostrum::filesystem::path program = copy ? copy->file() : settings.executablePath;
    if (copy)
        SENTRY_BREADCRUMB(Info, Update) << "Relaunching as " << program.toUnixyPath();
    const ostrum::filesystem::posix_filesystem fs;
    // Worked out before the change of directory below, so that it cannot affect the result.
    const ostrum::filesystem::path applicationDir = absoluteApplicationDir(settings, fs);
    // execv keeps the current directory, which Settings changed: the new
    // instance starts where this one did, so that it reads a relative
    // "--nativeStartupPath" or "--workDir" as this one did.
    if (!settings.startDirectory.empty()) {
        std::error_code ec;
        // A failure here is only a warning, and the relaunch goes on from the current directory.
        if (!fs.chdir(settings.startDirectory, ec)) {
            LOGGING_WARNING << "Could not go back to the start directory "
                            << settings.startDirectory.toUnixyPath() << ": " << ec.message();
        }
    }
    // The marks are set just before the replacement. Left behind after a failed one, they would
    // still match this process's id, and a later take call here would accept them.
    setRelaunchMark();
    setHandOverMark(applicationDir);
    const std::vector<std::string> kept = relaunchArguments(arguments);
    const std::error_code failure = copy ? ostrum::platform::replaceProcess(*copy, kept)
                                         : ostrum::platform::replaceProcess(program, kept);
    // Still here: this process goes on (or ends) as the one it was.
    clearRelaunchMark();
    clearHandOverMark();
    if (failure) {
        LOGGING_ERROR << "Could not relaunch " << program.toUnixyPath() << ": "
                      << failure.message();
    }
    return failure;
}

bool takeRelaunchMark() {
    const char* mark = std::getenv(kRelaunchMarkVariable);
    // The whole text must match: process 432 does not accept "4321".
    const bool relaunched = mark != nullptr && std::to_string(::getpid()) == mark;
    clearRelaunchMark();
    return relaunched;
}

void setRelaunchMark() {
    ::setenv(kRelaunchMarkVariable, std::to_string(::getpid()).c_str(), 1);
}

void clearRelaunchMark() {
    ::unsetenv(kRelaunchMarkVariable);
}

std::optional<HandOverMark> takeHandOverMark() {
    const char* mark = std::getenv(kHandOverMarkVariable);
    std::optional<HandOverMark> taken;
    // The colon closes the id, so process 432 looks for "432:" and does not match "4321:/opt/app".
    const std::string own = std::to_string(::getpid()) + ":";
    if (mark != nullptr && std::string_view(mark).starts_with(own)) {
        // Created before the directory is looked at: "4321:" gives a mark without a directory,
        // which differs from no mark at all.
        taken.emplace();
        const std::string_view dir = std::string_view(mark).substr(own.size());
        if (!dir.empty())
            taken->applicationDir = ostrum::filesystem::path::fromUnixyPath(std::string(dir));
    }
    // Cleared last, because `mark` and `dir` point into the environment's own text; the path was
    // built from a copy.
    clearHandOverMark();
    return taken;
}

void setHandOverMark(const ostrum::filesystem::path& applicationDir) {
    const std::string value = std::to_string(::getpid()) + ":" +
                              (applicationDir.empty() ? "" : applicationDir.toUnixyPath());
    ::setenv(kHandOverMarkVariable, value.c_str(), 1);
}

void clearHandOverMark() {
    ::unsetenv(kHandOverMarkVariable);
}
