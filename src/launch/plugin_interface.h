// The C entry points of a launcher core library: what crosses the boundary
// between the bootstrap and a separately built launcher core.
//
// Every entry point has C linkage and the platform's C calling convention;
// text parameters are NUL-terminated UTF-8 strings that stay valid for the
// call's duration only. The bootstrap accepts interface version 1 and
// requires "GetABIVersion", "RunLauncher" and "SetBootstrapVersionInfo"; the
// others are optional. All calls come from the bootstrap's main thread.
//
// This header is shared with launcher cores and installed for them
// (pkg-config module velmora-launcher-plugin, include it as
// "launch/plugin_interface.h"). It holds declarations only and includes
// nothing, so that it compiles on its own as C99 and as C++11 or later.
#pragma once

// The one interface version the bootstrap accepts, for a core's
// GetABIVersion to return.
#define VELMORA_LAUNCHER_ABI_VERSION 1

#ifdef __cplusplus
namespace logging {
class LogHandle;
}
// The bootstrap's shared log. Only a core built with the bootstrap's logging
// library can write through it; to any other it is an opaque pointer.
typedef logging::LogHandle VelmoraLogHandle;
extern "C" {
#else
typedef struct VelmoraLogHandle VelmoraLogHandle;
#endif

// The interface version the library implements.
typedef int (*GetABIVersionFunction)(void);
// Runs the launcher core until it ends and returns its exit code. `second`
// is always empty; `lockDirectory` is empty when there is none.
typedef int (*RunLauncherFunction)(const char* gameDataDirectory, const char* second,
                                   const char* lockDirectory, int argc, char** argv);
typedef void (*SetBootstrapVersionInfoFunction)(const char* version, const char* buildId,
                                                const char* buildTime);
// The open-source credits as a JSON document.
typedef void (*SetBootstrapLicenseInfoFunction)(const char* licenseJson);
// The bootstrap's shared log; valid until the process ends.
typedef void (*SetLoggerFunction)(VelmoraLogHandle* handle);
// Its result is not used.
typedef int (*SetLauncherTypeFunction)(const char* launcherType);
typedef void (*SetUpdateManifestURLFunction)(const char* url);

#ifdef __cplusplus
}

// The names the bootstrap looks the entry points up by.
namespace launch {
namespace entry_points {

constexpr const char* kGetABIVersion = "GetABIVersion";
constexpr const char* kRunLauncher = "RunLauncher";
constexpr const char* kSetBootstrapVersionInfo = "SetBootstrapVersionInfo";
constexpr const char* kSetBootstrapLicenseInfo = "SetBootstrapLicenseInfo";
constexpr const char* kSetLogger = "SetLogger";
constexpr const char* kSetLauncherType = "SetLauncherType";
constexpr const char* kSetUpdateManifestURL = "SetUpdateManifestURL";

constexpr int kSupportedABIVersion = VELMORA_LAUNCHER_ABI_VERSION;

}  // namespace entry_points
}  // namespace launch
#endif
