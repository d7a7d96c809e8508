#include "launch/launcher_plugin.h"

#include "launch/plugin_interface.h"

namespace {

// dlsym hands out data pointers; an entry point is reached through a
// function pointer of its declared type.
template <class Function>
Function entryPoint(const PluginLibrary& library, const char* name) {
    return reinterpret_cast<Function>(library.getSymbol(name));
}

}  // namespace

LauncherPlugin::LauncherPlugin(const ostrum::filesystem::path& file, LauncherType type)
    : type_(type) {
    namespace names = launch::entry_points;
    resetToDefaults();
    library_.emplace(file);
    if (!library_->loaded()) {
        fail(LoadStatus::LoadErrorNotPresent);
        return;
    }

    auto abi = entryPoint<GetABIVersionFunction>(*library_, names::kGetABIVersion);
    if (abi == nullptr) {
        fail(LoadStatus::LoadErrorABIMismatch);
        return;
    }
    abi_version_ = abi;
    // An exception out of a C entry point breaks the interface: the core is
    // refused like one of another interface version.
    int version = 0;
    try {
        version = abi();
    } catch (...) {
        fail(LoadStatus::LoadErrorABIMismatch);
        return;
    }
    auto run = entryPoint<RunLauncherFunction>(*library_, names::kRunLauncher);
    if (version != names::kSupportedABIVersion || run == nullptr) {
        fail(LoadStatus::LoadErrorABIMismatch);
        return;
    }
    run_ = run;
    auto version_info =
        entryPoint<SetBootstrapVersionInfoFunction>(*library_, names::kSetBootstrapVersionInfo);
    if (version_info == nullptr) {
        fail(LoadStatus::LoadErrorABIMismatch);
        return;
    }
    version_info_ = version_info;

    if (auto license =
            entryPoint<SetBootstrapLicenseInfoFunction>(*library_, names::kSetBootstrapLicenseInfo))
        license_info_ = license;
    if (auto logger = entryPoint<SetLoggerFunction>(*library_, names::kSetLogger))
        logger_ = logger;
    if (type_ == LauncherType::Velmora) {
        if (auto set_type =
                entryPoint<SetLauncherTypeFunction>(*library_, names::kSetLauncherType)) {
            try {
                set_type("velmora");
            } catch (...) {
                fail(LoadStatus::LoadErrorABIMismatch);
                return;
            }
        }
    }
    if (auto url =
            entryPoint<SetUpdateManifestURLFunction>(*library_, names::kSetUpdateManifestURL))
        update_manifest_url_ = url;
    status_ = LoadStatus::Loaded;
}

void LauncherPlugin::resetToDefaults() {
    run_ = [](const char*, const char*, const char*, int, char**) { return 1; };
    version_info_ = [](const char*, const char*, const char*) {};
    license_info_ = [](const char*) {};
    // Set during loading in any case; a default from the start keeps a call
    // on a plug-in that failed to load harmless.
    update_manifest_url_ = [](const char*) {};
    abi_version_ = [] { return -1; };
    logger_ = [](logging::LogHandle*) {};
}

void LauncherPlugin::fail(LoadStatus failure) {
    // The callables may point into the library: drop them before it goes.
    resetToDefaults();
    library_.reset();
    status_ = failure;
}

int LauncherPlugin::RunLauncher(const std::string& gameDataDirectory, const std::string& second,
                                const std::string& lockDirectory, int argc, char** argv) const {
    return run_(gameDataDirectory.c_str(), second.c_str(), lockDirectory.c_str(), argc, argv);
}

void LauncherPlugin::SetBootstrapVersionInfo(const std::string& version, const std::string& buildId,
                                             const std::string& buildTime) const {
    version_info_(version.c_str(), buildId.c_str(), buildTime.c_str());
}

void LauncherPlugin::SetBootstrapLicenseInfo(const std::string& licenseJson) const {
    license_info_(licenseJson.c_str());
}

void LauncherPlugin::SetUpdateManifestURL(const std::string& url) const {
    update_manifest_url_(url.c_str());
}

void LauncherPlugin::SetLogger(logging::LogHandle* handle) const {
    logger_(handle);
}

int LauncherPlugin::GetABIVersion() const {
    return abi_version_();
}
