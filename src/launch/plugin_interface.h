// The C entry points of a launcher core library: what crosses the boundary
// between the bootstrap and a separately built launcher core.
//
// Every entry point has C linkage and the platform's C calling convention;
// text parameters are NUL-terminated UTF-8 strings that stay valid for the
// call's duration only. The bootstrap accepts interface version 1 and
// requires "GetABIVersion", "RunLauncher" and "SetBootstrapVersionInfo"; the
// others are optional. All calls come from the bootstrap's main thread.
//
// This header is shared with launcher cores: it holds declarations only.
#pragma once

namespace logging {
class LogHandle;
}

extern "C" {

// The interface version the library implements.
using GetABIVersionFunction = int (*)();
// Runs the launcher core until it ends and returns its exit code. `second`
// is always empty; `lockDirectory` is empty when there is none.
using RunLauncherFunction = int (*)(const char* gameDataDirectory, const char* second,
                                    const char* lockDirectory, int argc, char** argv);
using SetBootstrapVersionInfoFunction = void (*)(const char* version, const char* buildId,
                                                 const char* buildTime);
// The open-source credits as a JSON document.
using SetBootstrapLicenseInfoFunction = void (*)(const char* licenseJson);
// The bootstrap's shared log; valid until the process ends.
using SetLoggerFunction = void (*)(logging::LogHandle* handle);
// Its result is not used.
using SetLauncherTypeFunction = int (*)(const char* launcherType);
using SetUpdateManifestURLFunction = void (*)(const char* url);
}

namespace launch::entry_points {

inline constexpr const char* kGetABIVersion = "GetABIVersion";
inline constexpr const char* kRunLauncher = "RunLauncher";
inline constexpr const char* kSetBootstrapVersionInfo = "SetBootstrapVersionInfo";
inline constexpr const char* kSetBootstrapLicenseInfo = "SetBootstrapLicenseInfo";
inline constexpr const char* kSetLogger = "SetLogger";
inline constexpr const char* kSetLauncherType = "SetLauncherType";
inline constexpr const char* kSetUpdateManifestURL = "SetUpdateManifestURL";

// The one interface version the bootstrap accepts.
inline constexpr int kSupportedABIVersion = 1;

}  // namespace launch::entry_points
