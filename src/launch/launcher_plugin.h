// LauncherPlugin: a launcher core library, loaded, checked and driven through
// its C entry points (launch/plugin_interface.h).
//
// The constructor loads the library and resolves the entry points in a fixed
// order, each failure ending the load with a LoadStatus:
//   library not opened                               LoadErrorNotPresent
//   no "GetABIVersion"                               LoadErrorABIMismatch
//   "GetABIVersion" (called now) not 1 or throwing,
//   or no "RunLauncher", or no
//   "SetBootstrapVersionInfo"                        LoadErrorABIMismatch
// then keeps the optional "SetBootstrapLicenseInfo" and "SetLogger", calls
// "SetLauncherType" with "velmora" for LauncherType::Velmora (an exception
// out of it is LoadErrorABIMismatch too), keeps
// "SetUpdateManifestURL", and reports Loaded. A failed load releases the
// library at once and puts every forwarding member back to its default.
//
// Defaults, before and after a failed load: RunLauncher returns 1,
// GetABIVersion returns -1, the others do nothing. A Loaded plug-in forwards
// each call to the library (strings passed as C strings valid for the call)
// and, for an absent optional entry point, does nothing.
//
// Loading never throws. Only a regular file is opened (the platform's
// openLibrary refuses anything else), so a pipe planted under the core's name
// cannot block the start. The library is released when the object is
// destroyed. Main thread only; RunLauncher blocks for the core's whole run.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "filesystem/path.h"
#include "launch/plugin_library.h"
#include "logging/log.h"
#include "reflection/enum.h"

// The outcome of loading; printed by name ("INVALID" outside the table).
REFLECTED_ENUM(LoadStatus, int, NotLoaded = 0, LoadErrorNotPresent = 1, LoadErrorABIMismatch = 2,
               LoadErrorBadType = 3, Loaded = 4);

// Which launcher the bootstrap drives; for Velmora it announces itself to the
// core as "velmora".
enum class LauncherType : int { Velmora = 0 };

class LauncherPlugin {
  public:
    LauncherPlugin(const ostrum::filesystem::path& file, LauncherType type);
    LauncherPlugin(const LauncherPlugin&) = delete;
    LauncherPlugin& operator=(const LauncherPlugin&) = delete;

    LoadStatus status() const { return status_; }
    LauncherType GetLauncherType() const { return type_; }

    int RunLauncher(const std::string& gameDataDirectory, const std::string& second,
                    const std::string& lockDirectory, int argc, char** argv) const;
    void SetBootstrapVersionInfo(const std::string& version, const std::string& buildId,
                                 const std::string& buildTime) const;
    void SetBootstrapLicenseInfo(const std::string& licenseJson) const;
    void SetUpdateManifestURL(const std::string& url) const;
    void SetLogger(logging::LogHandle* handle) const;
    int GetABIVersion() const;

  private:
    void resetToDefaults();
    // Releases the library and puts the defaults back; the status becomes
    // `failure`.
    void fail(LoadStatus failure);

    LauncherType type_;
    std::function<int(const char*, const char*, const char*, int, char**)> run_;
    std::function<void(const char*, const char*, const char*)> version_info_;
    std::function<void(const char*)> license_info_;
    std::function<void(const char*)> update_manifest_url_;
    std::function<int()> abi_version_;
    std::function<void(logging::LogHandle*)> logger_;
    LoadStatus status_ = LoadStatus::NotLoaded;
    std::optional<PluginLibrary> library_;
};
