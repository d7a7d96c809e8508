/*
 * Gathers the run's Settings, the build configuration and the process-wide proxy values into one
 * StartParameters and hands it to the overloads that do the launch. The native start adds the
 * serialized credits to it; the jar start first checks the Java program. checkLastCoreLoad has to
 * come before the update decision, since the removed ".version" file is how it influences that
 * decision.
 */
#include "app/launcher_start.h"

#include "app/bootstrap_config.h"
#include "credits/credits.h"
#include "filesystem/posix_filesystem.h"
#include "net/proxy_information.h"
#include "platform/installed_program.h"
#include "platform/platform.h"
#include "report/sentry_log.h"

StartParameters startParameters(const Settings& settings) {
    const BootstrapConfig& build = bootstrapBuildConfig();
    StartParameters parameters;
    parameters.workDir = settings.workDir;
    parameters.launcherDir = settings.launcherDir;
    parameters.lockDir = settings.lockDir;
    parameters.javaDir = settings.javaDir;
    parameters.jarName = settings.jarName;
    parameters.javaMainClass = settings.javaMainClass;
    parameters.javaArguments = settings.getJavaArguments();
    parameters.windowTitle = settings.windowTitle;
    parameters.version = build.version;
    parameters.buildId = build.buildId;
    parameters.buildTime = build.buildTime;
    // The build's own URL: the launcher core picks its channel itself.
    parameters.manifestUrl = build.manifestUrl;
    parameters.proxyHost = ostrum::net::ProxyInformation::instance.proxyHost;
    parameters.proxyPort = ostrum::net::ProxyInformation::instance.proxyPort;
    return parameters;
}

bool StartLibrary(const Settings& settings, int argc, char** argv) {
    StartParameters parameters = startParameters(settings);
    // startParameters leaves this field at its default, so the jar start passes no credits from
    // here.
    parameters.credits = util::getSerializedCredits();
    const ostrum::filesystem::posix_filesystem fs;
    return StartLibrary(fs, parameters, argc, argv);
}

CoreLoadVerdict checkLastCoreLoad(const Settings& settings) {
    const ostrum::filesystem::posix_filesystem fs;
    const CoreLoadVerdict verdict = judgeLastCoreLoad(
        fs, settings.launcherDir, settings.updateBehaviour == UpdateBehaviour::Force);
    if (verdict == CoreLoadVerdict::Reinstall) {
        std::error_code ec;
        fs.remove(settings.launcherDir / ".version", ec);
        // A failed removal is only logged and the verdict stays Reinstall, so a caller can get
        // that answer while the old ".version" is still in place.
        if (ec) {
            SENTRY_BREADCRUMB(Error, Startup)
                << "Couldn't remove launcher component .version: " << ec.message();
        }
    }
    return verdict;
}

bool StartJar(const Settings& settings) {
    // What the update installed, and nobody else could have planted or
    // changed; the check is POSIX's.
    if (!ostrum::platform::isWindows()) {
        const ostrum::filesystem::path java =
            settings.javaDir / ostrum::platform::getJavaExecutablePath();
        std::string problem;
        // The opened program is a temporary that ends with this condition. Only its success counts
        // here, and `problem` carries the reason into the log line.
        if (!ostrum::platform::InstalledProgram::open(java, problem)) {
            SENTRY_BREADCRUMB(Error, Startup)
                << "The Java runtime is not run: " << java.toUnixyPath() << " is " << problem
                << ".";
            return false;
        }
    }
    return StartJar(startParameters(settings));
}
