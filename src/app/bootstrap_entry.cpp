#include "app/bootstrap_entry.h"

#include <csignal>
#include <cstdio>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "app/app_exit.h"
#include "app/bootstrap_config.h"
#include "app/installed_bootstrap.h"
#include "app/launcher_configuration.h"
#include "app/launcher_start.h"
#include "app/relaunch.h"
#include "app/run_setup.h"
#include "app/settings.h"
#include "app/update_tasks.h"
#include "credits/credits.h"
#include "fileio/file.h"
#include "filesystem/posix_filesystem.h"
#include "logging/log.h"
#include "net/user_agent.h"
#include "platform/platform.h"
#include "quiver/manifests.h"
#include "quiver/update_lock.h"
#include "report/sentry_log.h"
#include "sentry/sentry_client.h"

namespace {

namespace platform = ostrum::platform;
using ostrum::filesystem::path;

// Where the run goes after the update decision.
enum class Next { Exit, Relaunch };

struct Outcome {
    Next next = Next::Exit;
    int status = 0;
};

// Runs the updater of the running bundle and waits for it. True when it
// exited with status 0.
bool handOverToUpdater(int argc, char** argv, const Settings& settings,
                       const ostrum::filesystem::base_filesystem& fs) {
    SENTRY_BREADCRUMB(Info, Update) << "We need to update - starting the updater.";
    const path bundle = platform::getMainBundlePath();
    // The updater sits beside the bootstrap on Linux and Windows.
    const path program = platform::isOSX()
                             ? bundle / "Contents/Velmora Updater.app/Contents/MacOS/nativeUpdater"
                             : bundle / "velmora-updater";
    // The updater resolves the relative folders of the command line
    // ("--workDir=relwork") against its application directory, as this run
    // did against its own, so it gets this run's: the bundle's ("Contents"
    // in it on macOS) unless "--nativeStartupPath" named another. The
    // updater takes the first "--nativeStartupPath", so the user's own one,
    // passed on below with the other arguments, does not count there.
    const path startup = absoluteApplicationDir(settings, fs);
    std::vector<std::string> arguments = {
        "--nativePath",        bundle.toUnixyPath(), "--nativeStartupPath",
        startup.toUnixyPath(), "--nativeExecutable", settings.executablePath.toUnixyPath(),
    };
    for (int i = 1; i < argc && argv != nullptr && argv[i] != nullptr; ++i)
        arguments.emplace_back(argv[i]);

    std::optional<int> status;
    const bool started = ostrum::filesystem::File(program).launchApplication(
        arguments, bundle.toUnixyPath(), true, &status);
    if (!started || status != 0) {
        SENTRY_MESSAGE(Error) << "Updater failed for some reason... exiting with error.";
        return false;
    }
    SENTRY_BREADCRUMB(Info, Update) << "Updater succeeded and exited.";
    return true;
}

// Whether an update has installed the launcher core (and, for the jar
// launcher, the runtime): a version file is written last, after its folder.
bool launcherInstalled(const ostrum::filesystem::base_filesystem& fs, const Settings& settings) {
    std::error_code ec;
    return fs.exists(settings.launcherDir / ".version", ec) &&
           (!platform::shouldUseJar() || fs.exists(settings.javaDir / ".version", ec));
}

// The decision reads the version files under the update locks of the folders
// it decides for (the staging folder's are not needed), so that it never
// reads those of an update half done: after waiting for another launcher's
// update, which it says once on standard output, it decides from what that
// one installed. Not held when a lock file cannot be taken (logged); the
// decision then goes ahead without it. The caller releases it before the
// updater runs, which takes the locks itself.
quiver::UpdateLock lockForDecision(const ostrum::filesystem::base_filesystem& fs,
                                   const Settings& settings) {
    std::vector<path> folders = {settings.launcherDir};
    if (platform::shouldUseJar())
        folders.push_back(settings.javaDir);
    quiver::UpdateLock lock =
        quiver::lockForUpdate(fs, folders, path(), true, [](const std::string& text) {
            std::fputs((text + "\n").c_str(), stdout);
            std::fflush(stdout);
        });
    if (!lock.held())
        LOGGING_WARNING << "Deciding without the update lock: " << lock.message();
    return lock;
}

// The jar launcher with the installed runtime. A runtime that cannot be
// started is reinstalled by the next start, with the launcher.
int startJarLauncher(const Settings& settings, const LauncherConfiguration& config) {
    if (StartJar(settings))
        return 0;
    SENTRY_MESSAGE(Error) << "Start jar failed!";
    platform::showMessageBox(settings.startRuntimeMessage, settings.windowTitle);
    config.invalidateVersions();
    return 1;
}

// The new instance of a relaunch still finds something outdated: the update
// did not take, and another one would not either.
int failRepeatedUpdate(const Settings& settings) {
    SENTRY_MESSAGE(Error)
        << "Components are still outdated after the updater succeeded; not updating again.";
    platform::showMessageBox(platform::shouldUseJar() ? settings.updateLegacyLauncherMessage
                                                      : settings.updateNativeLauncherMessage,
                             settings.windowTitle);
    return 1;
}

// A core that crashed while loading, also after it was installed again, is
// not loaded a third time.
int failBrokenCore(const Settings& settings, const ostrum::filesystem::base_filesystem& fs) {
    std::error_code ec;
    path dir = fs.absolute_path(settings.launcherDir, ec);
    if (ec)
        dir = settings.launcherDir;
    const std::string text = "Couldn't load launcher core from " +
                             (dir / launcherLibraryName().value_or("")).toUnixyPath() +
                             ": it crashed while it was being loaded, also after it was installed "
                             "again.";
    SENTRY_MESSAGE(Error) << text;
    platform::showMessageBox(text, settings.windowTitle);
    return 1;
}

// A first start that could not reach the update server: the player is told
// that the launcher could not be downloaded and why, not that an update
// failed, since nothing was ever installed.
int failUnreachable(const Settings& settings, const std::string& why) {
    LOGGING_ERROR << "Nothing can be installed: " << why;
    const std::string& failed = platform::shouldUseJar() ? settings.downloadGameMessage
                                                         : settings.downloadNativeLauncherMessage;
    platform::showMessageBox(Settings::withLogPath(failed + "\n" + why), settings.windowTitle);
    return 1;
}

// From the network start to the end of the update decision's consequences;
// the queue and the configuration end with it.
Outcome decideAndAct(int argc, char** argv, const Settings& settings,
                     const ostrum::filesystem::base_filesystem& fs, const BootstrapOptions& options,
                     bool relaunched) {
    // Before the decision: a native core that crashed while loading counts as
    // not installed.
    const CoreLoadVerdict lastLoad =
        platform::shouldUseJar() ? CoreLoadVerdict::Clean : checkLastCoreLoad(settings);
    quiver::init();
    ostrum::net::NetQueue queue(utils::getUserAgent(), options.queue);
    LauncherConfigurationInputs inputs = LauncherConfigurationInputs::from(settings);
    if (!options.manifestUrl.empty())
        inputs.manifestUrl = options.manifestUrl;
    if (options.trustedKeys)
        inputs.trustedKeys = *options.trustedKeys;
    std::optional<quiver::UpdateLock> decisionLock = lockForDecision(fs, settings);
    LauncherConfiguration config(queue, std::move(inputs), fs);
    decisionLock.reset();
    if (config.needsUpdate()) {
        if (relaunched)
            return {Next::Exit, failRepeatedUpdate(settings)};
        if (!handOverToUpdater(argc, argv, settings, fs))
            return {Next::Exit, 1};
        return {Next::Relaunch, 0};
    }
    // Without a usable manifest (none fetched, or refused) a fresh install
    // has nothing to start: that is a failed update, not a broken core.
    if (!config.manifestRead() && settings.updateBehaviour != UpdateBehaviour::Skip &&
        !launcherInstalled(fs, settings)) {
        SENTRY_BREADCRUMB(Error, Update)
            << "No launcher core is installed, and no product manifest to install one from.";
        if (!config.unreachable().empty())
            return {Next::Exit, failUnreachable(settings, config.unreachable())};
        platform::showMessageBox(platform::shouldUseJar() ? settings.updateLegacyLauncherMessage
                                                          : settings.updateNativeLauncherMessage,
                                 settings.windowTitle);
        return {Next::Exit, 1};
    }
    if (platform::shouldUseJar())
        return {Next::Exit, startJarLauncher(settings, config)};
    if (lastLoad == CoreLoadVerdict::Broken)
        return {Next::Exit, failBrokenCore(settings, fs)};
    if (StartLibrary(settings, argc, argv))
        return {Next::Exit, 0};
    config.invalidateVersions();
    return {Next::Exit, 1};
}

// Whether the bootstrap can write what its updates change. On Linux they
// write the launcher folder (the bootstrap included), not the executable the
// user started, which may well be a package's in /usr/bin; a run that
// updates nothing needs neither. Elsewhere the bootstrap updates its own
// bundle. An error log line names what is not writable.
bool canWriteUpdates(const Settings& settings, const ostrum::filesystem::base_filesystem& fs) {
    std::error_code ec;
    if (platform::isLinux()) {
        if (settings.updateBehaviour == UpdateBehaviour::Skip ||
            fs.is_writable(settings.launcherDir, ec))
            return true;
        LOGGING_ERROR << "launcher folder is not writable: " << settings.launcherDir;
        return false;
    }
    if (fs.is_writable(settings.executablePath, ec))
        return true;
    LOGGING_ERROR << "main executable is not writable: " << settings.executablePath;
    return false;
}

int runWithLog(int argc, char** argv, std::vector<std::string>& arguments,
               const ostrum::filesystem::base_filesystem& fs, const BootstrapOptions& options,
               bool relaunched, bool handedOver) {
    const Settings settings = commonSetup(arguments);
    blacklistUserDirectories(settings);

    // Before any network access: the bootstrap that updates installed runs
    // instead of this one.
    if (!handedOver &&
        handOverToInstalledBootstrap(argc, argv, settings, relaunched) == HandOver::Done)
        return 0;
    if (!canWriteUpdates(settings, fs)) {
        platform::showMessageBox(settings.notWritableMessage, settings.windowTitle);
        return -1;
    }
    if (!ostrum::net::initialize()) {
        platform::showMessageBox(settings.networkInitMessage, settings.windowTitle);
        return -1;
    }

    const Outcome outcome = decideAndAct(argc, argv, settings, fs, options, relaunched);
    if (outcome.next == Next::Exit)
        return outcome.status;
    // The new instance takes over this process: the reporter's last posts go
    // out now, as they would at exit.
    shutdownReporting();
    // Returns only when the new instance could not be started (relaunch
    // logged why), or from a backend that replaces nothing (tests).
    return relaunch(argc, argv, settings) ? 1 : 0;
}

}  // namespace

int runBootstrap(int argc, char** argv, const BootstrapOptions& options) {
    // A closed standard output (`velmora-launcher | head`, a terminal gone)
    // must not end the run between an update and the core's start: writes to
    // it fail with EPIPE instead. The updater and other children start with
    // the default action again (their spawn resets every signal).
    std::signal(SIGPIPE, SIG_IGN);
    // A file-size limit (RLIMIT_FSIZE) makes a write past it fail like a
    // full disk, instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    const bool relaunched = takeRelaunchMark();
    // An instance that another one replaced itself with resolves its folders
    // from that one's application directory, and never hands over again.
    const std::optional<HandOverMark> handedOver = takeHandOverMark();
    if (handedOver && !handedOver->applicationDir.empty())
        platform::setInheritedApplicationDir(handedOver->applicationDir);
    const BootstrapConfig& build = bootstrapBuildConfig();
    sentry::SentryClient::createInstance("launcher-bootstrap@" + build.version, build.sentryHost,
                                         build.sentryProject, build.sentryKey);
    SENTRY_BREADCRUMB(Info, Startup)
        << "Running launcher bootstrap (version " << build.version << ")";
    util::registerLicenseTypes();

    const ostrum::filesystem::posix_filesystem fs;
    std::vector<std::string> arguments;
    for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i)
        arguments.emplace_back(argv[i]);
    // A start's log goes on in the copy it handed over to; a relaunch keeps
    // the file of the instance before it, as every start keeps its
    // predecessors'.
    const LogStart log = handedOver && !relaunched ? LogStart::Append : LogStart::KeepEarlier;
    if (!openRunLog(fs, arguments, log)) {
        shutdownReporting();
        return 1;
    }

    const int status =
        runWithLog(argc, argv, arguments, fs, options, relaunched, handedOver.has_value());
    shutdownReporting();
    return status;
}
