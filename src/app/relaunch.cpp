#include "app/relaunch.h"

#include <algorithm>
#include <iterator>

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
    const std::error_code failure =
        ostrum::platform::replaceProcess(settings.executablePath, relaunchArguments(arguments));
    if (failure) {
        LOGGING_ERROR << "Could not relaunch " << settings.executablePath.toUnixyPath() << ": "
                      << failure.message();
    }
    return failure;
}
