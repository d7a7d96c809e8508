/*
 * Decides which launcher components are outdated. The constructors do this work through run: it
 * reads the update preferences, downloads the manifest of the chosen channel, checks its signature
 * if keys are given, and lets decide compare the installed versions with it. The outcome is kept
 * in members that the const queries read afterwards. If run stops early, no component is decided
 * and manifestRead_ is not set. invalidateVersions stands apart: it removes version files that
 * decide reads.
 */
#include "app/launcher_configuration.h"

#include <future>
#include <iostream>
#include <memory>

#include "app/bootstrap_config.h"
#include "app/manifest_signature_check.h"
#include "app/update_decision.h"
#include "app/update_preferences.h"
#include "net/net_queue.h"
#include "net/net_request.h"
#include "platform/platform.h"
#include "quiver/release.h"
#include "report/sentry_log.h"
#include "util/strings.h"

namespace {

using ostrum::filesystem::base_filesystem;
using ostrum::filesystem::path;

constexpr char kVersionFileName[] = ".version";

// Removes `directory`'s ".version"; `word` names the component in messages.
bool invalidateVersionFile(const base_filesystem& fs, const path& directory, const char* word) {
    std::error_code ec;
    // If the path cannot be resolved, nothing is removed; the unresolved path is not tried
    // instead.
    const path absolute = fs.absolute_path(directory, ec);
    if (ec) {
        SENTRY_BREADCRUMB(Error, Update)
            << "Couldn't find absolute path to " << word << " component: " << ec.message();
        return false;
    }
    const bool removed = fs.remove(absolute / kVersionFileName, ec);
    if (ec) {
        SENTRY_BREADCRUMB(Error, Update)
            << "Couldn't remove " << word << " component .version: " << ec.message();
        return false;
    }
    // Without an error this is the file system's own answer, so a false result can come without a
    // breadcrumb.
    return removed;
}

}  // namespace

// The default channel gets the URL untouched. Other names are not checked here but go straight to
// quiver, which derives the URL.
std::string manifestUrlForChannel(const std::string& defaultUrl, const std::string& channel) {
    if (channel == preferences::kDefaultChannel)
        return defaultUrl;
    return quiver::getManifestUrlForChannel("launcher", defaultUrl, channel);
}

// Gathers what the decision needs, so that tests and overrides can change single values before
// construction. manifestTimeLimit is not set here and keeps its default.
LauncherConfigurationInputs LauncherConfigurationInputs::from(const Settings& settings) {
    LauncherConfigurationInputs in;
    in.workDir = settings.workDir;
    in.launcherDir = settings.launcherDir;
    in.javaDir = settings.javaDir;
    in.jreName = settings.jreName;
    in.updateBehaviour = settings.updateBehaviour;
    in.manifestUrl = BootstrapBuildConfig.manifestUrl;
    in.bootstrapVersion = BootstrapBuildConfig.version;
    in.trustedKeys = std::string(bootstrap::manifestTrustedKeys());
    return in;
}

// Uses the object's own file system, so this form has no lifetime rule for the caller to keep.
LauncherConfiguration::LauncherConfiguration(ostrum::net::NetQueue& queue, const Settings& settings)
    : inputs_(LauncherConfigurationInputs::from(settings)), fs_(&ownFs_) {
    run(queue);
}

// Only the address of fs is kept, and invalidateVersions uses it long after construction, so fs
// must outlive this object.
LauncherConfiguration::LauncherConfiguration(ostrum::net::NetQueue& queue,
                                             LauncherConfigurationInputs inputs,
                                             const base_filesystem& fs)
    : inputs_(std::move(inputs)), fs_(&fs) {
    run(queue);
}

void LauncherConfiguration::run(ostrum::net::NetQueue& queue) {
    readPreferences();

    // Depends on readPreferences having run, since that sets channel_.
    manifestUrl_ = manifestUrlForChannel(inputs_.manifestUrl, channel_);
    std::cout << manifestUrl_ << "\n" << std::flush;

    auto request = std::make_shared<ostrum::net::NetRequest>(manifestUrl_);
    std::string body;
    request->timeoutMs = inputs_.manifestTimeLimit.count();
    // The handler writes into the local body through a pointer, so this function must not return
    // before the request has completed. The last argument caps the size of the manifest.
    request->setHandler(
        std::make_shared<ostrum::net::SaveToString>(&body, 0, kMaxProductManifestBytes));
    // Taken before the request is queued, while no other thread can be using the promise yet.
    std::future<void> done = request->completion.get_future();
    queue.queue_action(request);
    // This wait has no limit of its own and relies on the queue fulfilling the promise. Result,
    // status, error and body are read only after it. Calling this on the thread that completes
    // requests would block forever.
    done.wait();
    if (request->result != ostrum::net::results::kSuccess) {
        // The details first, so that the report carries them.
        SENTRY_BREADCRUMB(Warning, Update)
            << "Manifest request ended with result " << request->result << ", HTTP status "
            << request->responseCode << ": " << util::escapeForLog(request->error);
        SENTRY_MESSAGE(Error) << "Could not get manifest from quiver backend.";
        // No status line at all: the network or the server's host is missing,
        // not the manifest.
        if (request->result == ostrum::net::results::kNoNetwork)
            unreachable_ = "No network connection is available.";
        else if (request->responseCode <= 0)
            unreachable_ = "The update server could not be reached: " + request->error;
        // A failed request with status 404 leaves unreachable_ unset, because the server did
        // answer; with status 0 the text names the server as unreachable.
        return;
    }
    // The signature is checked on the raw body before anything is parsed. A failed check returns
    // without calling decide, so manifestRead_ stays unset; with no keys the check is skipped.
    if (!inputs_.trustedKeys.empty()) {
        const ManifestSignatureCheck check{manifestUrl_, inputs_.trustedKeys, inputs_.workDir,
                                           inputs_.manifestTimeLimit};
        if (!checkManifestSignature(queue, *fs_, check, body))
            return;
    }
    decide(body);
}

// Tries two files in order and stops at the first that is read completely. The second read works
// on the same three members, so it builds on what the first one left there.
void LauncherConfiguration::readPreferences() {
    const path profiles = inputs_.workDir / "launcher_profiles.json";
    SENTRY_BREADCRUMB(Info, Update)
        << "Using update preferences at path: " << profiles.toUnixyPath();
    int result = readUpdatePreferences(*fs_, profiles, true, strategy_, clientId_, channel_);
    if (result == preferences::kRead)
        return;
    if (result == preferences::kFailed) {
        SENTRY_BREADCRUMB(Info, Update)
            << "Failed to read update preferences from " << profiles.toUnixyPath();
        // After a failed read the three members are reset, so that nothing half read carries over
        // to the second file. Other outcomes keep their values.
        strategy_ = preferences::kDefaultStrategy;
        clientId_ = preferences::kDefaultClientId;
        channel_ = std::string(preferences::kDefaultChannel);
    }
    const path settings = inputs_.workDir / "launcher_settings.json";
    SENTRY_BREADCRUMB(Info, Update)
        << "Using update preferences at path: " << settings.toUnixyPath();
    result = readUpdatePreferences(*fs_, settings, false, strategy_, clientId_, channel_);
    // Reported whenever neither file gave a channel, a missing settings file
    // included: the run then goes on with defaults the user never chose.
    if (result != preferences::kRead)
        SENTRY_MESSAGE_LOGGED_AS(Error, Warning) << "Failed to read update preferences.";
}

void LauncherConfiguration::decide(const std::string& manifestText) {
    const std::optional<quiver::product> product =
        quiver::product::fromQuiverManifestContents(manifestText);
    if (!product) {
        SENTRY_MESSAGE(Error) << "Launcher manifest was not valid while checking for updates.";
        return;
    }
    // Means only that the manifest was parsed, not that anything is outdated. The Linux branch of
    // commonMain uses it to tell "nothing to do" from "could not find out".
    manifestRead_ = true;

    std::error_code ec;
    path launcherDir = fs_->absolute_path(inputs_.launcherDir, ec);
    if (ec) {
        // The directory is made when the run starts; should it be missing
        // all the same, its own path still names where the update writes.
        SENTRY_BREADCRUMB(Warning, Update)
            << "Couldn't find absolute path to launcher component: " << ec.message();
        launcherDir = inputs_.launcherDir;
    }

    // The running build's version is the starting value. Only Linux looks for a version file of
    // the installed copy; elsewhere bootstrapFile stays empty.
    std::string bootstrapVersion = inputs_.bootstrapVersion;
    std::optional<path> bootstrapFile;
    if (ostrum::platform::isLinux()) {
        bootstrapFile = launcherDir / "bootstrap.version";
        readComponentVersionFile(*fs_, *bootstrapFile, bootstrapVersion);
    }
    determineUpdateFor(*product, strategy_, inputs_.updateBehaviour, clientId_,
                       components::kBootstrap, bootstrapVersion, bootstrap_.update,
                       bootstrap_.entry, bootstrapFile);

    std::string launcherVersion = "unknown";
    const path launcherFile = launcherDir / kVersionFileName;
    readComponentVersionFile(*fs_, launcherFile, launcherVersion);
    // Only one kind of launcher core is decided per run, and the other's members keep their
    // initial state. A build without the jar also returns before the Java runtime is considered.
    if (!ostrum::platform::shouldUseJar()) {
        const char* name = ostrum::platform::shouldUseOriginalCEF()
                               ? components::kOriginalCefLauncher
                               : components::kNativeLauncher;
        determineUpdateFor(*product, strategy_, inputs_.updateBehaviour, clientId_, name,
                           launcherVersion, nativeLauncher_.update, nativeLauncher_.entry,
                           launcherFile);
        return;
    }
    determineUpdateFor(*product, strategy_, inputs_.updateBehaviour, clientId_,
                       components::kJarLauncher, launcherVersion, jarLauncher_.update,
                       jarLauncher_.entry, launcherFile);

    path javaDir = fs_->absolute_path(inputs_.javaDir, ec);
    if (ec == std::errc::no_such_file_or_directory) {
        // Nothing makes the runtime's directory before its first update: a
        // missing one is a runtime not installed yet, which its own path
        // names.
        javaDir = inputs_.javaDir;
    } else if (ec) {
        // Any other path error rules out a runtime update for this run, while the bootstrap and
        // launcher decisions made above still stand.
        javaRuntime_.update = false;
        return;
    }
    std::string javaVersion = "unknown";
    const path javaFile = javaDir / kVersionFileName;
    readComponentVersionFile(*fs_, javaFile, javaVersion);
    // The component's name comes from the inputs here, not from a constant as for the others, so
    // jreName has to match the name in the manifest.
    determineUpdateFor(*product, strategy_, inputs_.updateBehaviour, clientId_, inputs_.jreName,
                       javaVersion, javaRuntime_.update, javaRuntime_.entry, javaFile);
}

// Uses the same platform test as decide, so it reads the member that was actually decided.
bool LauncherConfiguration::shouldUpdateLauncher() const {
    return ostrum::platform::shouldUseJar() ? jarLauncher_.update : nativeLauncher_.update;
}

// The runtime flag needs no platform test, because decide sets it only in a jar build.
bool LauncherConfiguration::needsUpdate() const {
    return bootstrap_.update || javaRuntime_.update || shouldUpdateLauncher();
}

// Tries the runtime's file even if removing the launcher's failed. The flags decided earlier do
// not change; only a later decision that reads the files is affected.
bool LauncherConfiguration::invalidateVersions() const {
    invalidateVersionFile(*fs_, inputs_.launcherDir, "launcher");
    return invalidateVersionFile(*fs_, inputs_.javaDir, "jre");
}
