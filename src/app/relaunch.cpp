#include "app/relaunch.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>

#include "filesystem/posix_filesystem.h"
#include "logging/log.h"
#include "platform/platform.h"
#include "report/sentry_log.h"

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
    for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i)
        arguments.emplace_back(argv[i]);
    if (arguments.empty())
        arguments.push_back(settings.executablePath.toUnixyPath());
    // execv keeps the current directory, which Settings changed: the new
    // instance starts where this one did, so that it reads a relative
    // "--nativeStartupPath" or "--workDir" as this one did.
    if (!settings.startDirectory.empty()) {
        std::error_code ec;
        if (!ostrum::filesystem::posix_filesystem().chdir(settings.startDirectory, ec)) {
            LOGGING_WARNING << "Could not go back to the start directory "
                            << settings.startDirectory.toUnixyPath() << ": " << ec.message();
        }
    }
    setRelaunchMark();
    const std::error_code failure =
        ostrum::platform::replaceProcess(settings.executablePath, relaunchArguments(arguments));
    // Still here: this process goes on (or ends) as the one it was.
    clearRelaunchMark();
    if (failure) {
        LOGGING_ERROR << "Could not relaunch " << settings.executablePath.toUnixyPath() << ": "
                      << failure.message();
    }
    return failure;
}

bool takeRelaunchMark() {
    const char* mark = std::getenv(kRelaunchMarkVariable);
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
