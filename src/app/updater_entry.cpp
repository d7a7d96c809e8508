#include "app/updater_entry.h"

#include <csignal>
#include <string>
#include <vector>

#include "app/app_exit.h"
#include "app/bootstrap_config.h"
#include "app/progress_window.h"
#include "app/run_setup.h"
#include "app/settings.h"
#include "credits/credits.h"
#include "filesystem/posix_filesystem.h"
#include "logging/log.h"
#include "net/user_agent.h"
#include "platform/platform.h"
#include "progress/zenity_dialog.h"
#include "quiver/manifests.h"
#include "report/sentry_log.h"
#include "sentry/sentry_client.h"

namespace {

// The run between the network start and the reporter's shutdown; the queue
// and the window end with it, before the reporter is stopped.
int updateWithQueue(std::vector<std::string>& arguments, const UpdaterOptions& options) {
    quiver::init();
    ostrum::net::NetQueue queue(utils::getUserAgent(), options.queue);
    ProgressWindow window;
    const int result = commonMain(queue, &window, arguments, options.steps);
    window.close();
    return result;
}

}  // namespace

int runUpdater(int argc, char** argv, const UpdaterOptions& options) {
    // A closed standard output (a pager that quit, a closed terminal) must
    // not end the process between two file operations of an update: writes
    // to it then fail with EPIPE instead. Children start with the default
    // action again (their spawn resets every signal).
    std::signal(SIGPIPE, SIG_IGN);
    // A file-size limit (RLIMIT_FSIZE) makes a write past it fail like a
    // full disk, instead of ending the process amid an update.
    std::signal(SIGXFSZ, SIG_IGN);
    // zenity keeps its dialog up when its input ends with a killed process.
    ostrum::progress::endDialogsOnTerminatingSignals();
    const BootstrapConfig& build = bootstrapBuildConfig();
    const std::string release = "launcher-bootstrap@" + build.version;
    sentry::SentryClient::createInstance(release, build.sentryHost, build.sentryProject,
                                         build.sentryKey);
    SENTRY_BREADCRUMB(Info, Startup)
        << "Running launcher bootstrap (version " << build.version << ")";
    util::registerLicenseTypes();

    const ostrum::filesystem::posix_filesystem fs;
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i)
        arguments.emplace_back(argv[i]);

    int result = 0;
    if (!openRunLog(fs, arguments, LogStart::Append)) {
        result = 1;
    } else if (!ostrum::net::initialize()) {
        // The message texts live in the Settings, which commonMain would
        // build; build them here from a copy of the arguments instead.
        std::vector<std::string> copy = arguments;
        const Settings settings(copy);
        ostrum::platform::showMessageBox(settings.networkInitMessage, settings.windowTitle);
        result = -1;
    } else {
        result = updateWithQueue(arguments, options);
    }
    shutdownReporting();
    return result;
}
