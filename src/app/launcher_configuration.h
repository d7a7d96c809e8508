// LauncherConfiguration: what this run must update, decided once when the
// run starts.
//
// The constructor reads the user's update preferences (update_preferences.h)
// from the game data directory, downloads the launcher product manifest of
// the chosen channel through the net queue, and decides (update_decision.h)
// for each of four components whether to update it and to which release:
//
//   slot             manifest component                     version source
//   bootstrap        "launcher-bootstrap"                   compiled in; on Linux the
//                                                           launcher directory's
//                                                           "bootstrap.version" when readable
//   native launcher  "launcher-core-v2" ("launcher-core"    the launcher directory's ".version"
//                    with the original CEF)
//   jar launcher     "launcher-java"                        the same ".version"
//   Java runtime     the runtime's name ("jre-x64", ...)    the runtime directory's ".version"
//
// Only the native launcher is decided, unless the platform uses the jar
// launcher: then the jar launcher and the Java runtime are (a runtime whose
// directory does not exist yet counts as not installed). Missing or bad
// preference files give the defaults; a failed download, an invalid
// manifest, or (in a build with trusted manifest keys) a manifest whose
// signature is refused (manifest_signature_check.h) leaves every flag false,
// so the run starts what is installed.
// Nothing here throws for bad input.
//
// Threads: the constructor runs on the caller's thread and blocks on the
// manifest request, which the queue's worker performs. Afterwards the object
// is read-only (invalidateVersions touches only the files).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "app/settings.h"
#include "filesystem/base_filesystem.h"
#include "filesystem/path.h"
#include "filesystem/posix_filesystem.h"
#include "quiver/manifests.h"
#include "quiver/update_entry.h"

namespace ostrum::net {
class NetQueue;
}

// Names of the components in the product manifest.
namespace components {
inline constexpr char kBootstrap[] = "launcher-bootstrap";
inline constexpr char kNativeLauncher[] = "launcher-core-v2";
inline constexpr char kOriginalCefLauncher[] = "launcher-core";
inline constexpr char kJarLauncher[] = "launcher-java";
}  // namespace components

// The bound on the product manifest kept in memory. A manifest lists a
// handful of components with a few releases each, a few hundred bytes per
// release; 4 MiB holds thousands of releases and still stops an endless or
// hostile body long before it hurts: parsing a body of the bound made of tiny
// values peaks at about 210 MiB (16 MiB would be 835 MiB).
inline constexpr std::size_t kMaxProductManifestBytes = std::size_t{4} << 20;

// How long the product manifest's download may take in all. The run waits
// for it before anything else happens, and the manifest is a few kilobytes
// (seconds even on a slow line), so two minutes are ample; a server that
// trickles its body just fast enough to escape the net queue's low-speed
// limit then cannot keep the launcher from starting for hours.
inline constexpr std::chrono::milliseconds kProductManifestTimeLimit = std::chrono::minutes(2);

// What the configuration needs of the run's settings and build.
struct LauncherConfigurationInputs {
    ostrum::filesystem::path workDir;      // holds the preference files
    ostrum::filesystem::path launcherDir;  // the launcher component
    ostrum::filesystem::path javaDir;      // the Java runtime
    std::string jreName;                   // the runtime's component name
    UpdateBehaviour updateBehaviour = UpdateBehaviour::Normal;
    std::string manifestUrl;       // the build's product manifest URL
    std::string bootstrapVersion;  // the bootstrap's compiled-in version
    std::chrono::milliseconds manifestTimeLimit = kProductManifestTimeLimit;
    // The public keys a product manifest must be signed with, in the build
    // setting's form (manifest_signature_check.h); empty: manifests are used
    // unsigned and no signature is fetched.
    std::string trustedKeys;

    // The run's directories and update behaviour, with the build's manifest
    // URL, version and trusted manifest keys.
    static LauncherConfigurationInputs from(const Settings& settings);
};

class LauncherConfiguration {
  public:
    // One component: the release to install (once one was selected) and
    // whether this run must install it.
    struct Slot {
        std::optional<UpdateEntry> entry;
        bool update = false;
    };

    // Decides everything for the run's `settings` with the real filesystem;
    // see the top of this file. The queue is used only during construction;
    // nothing of `settings` is kept.
    LauncherConfiguration(ostrum::net::NetQueue& queue, const Settings& settings);
    // The same from explicit inputs, with `fs` for every file access; `fs`
    // must outlive the object.
    LauncherConfiguration(ostrum::net::NetQueue& queue, LauncherConfigurationInputs inputs,
                          const ostrum::filesystem::base_filesystem& fs);
    LauncherConfiguration(const LauncherConfiguration&) = delete;
    LauncherConfiguration& operator=(const LauncherConfiguration&) = delete;

    bool shouldUpdateBootstrap() const { return bootstrap_.update; }
    // The jar launcher's flag when the platform uses the jar, else the
    // native launcher's.
    bool shouldUpdateLauncher() const;
    bool shouldUpdateJavaRuntime() const { return javaRuntime_.update; }
    // Whether any component must be updated.
    bool needsUpdate() const;

    const std::optional<UpdateEntry>& bootstrapEntry() const { return bootstrap_.entry; }
    const std::optional<UpdateEntry>& nativeLauncherEntry() const { return nativeLauncher_.entry; }
    const std::optional<UpdateEntry>& jarLauncherEntry() const { return jarLauncher_.entry; }
    const std::optional<UpdateEntry>& javaRuntimeEntry() const { return javaRuntime_.entry; }

    // The preferences the decisions used and the product manifest URL asked
    // for.
    quiver::SelectionStrategy strategy() const { return strategy_; }
    std::uint32_t clientId() const { return clientId_; }
    const std::string& channel() const { return channel_; }
    const std::string& manifestUrl() const { return manifestUrl_; }
    // Whether a product manifest was fetched, passed its signature check
    // (with trusted keys) and read; when not, nothing was decided.
    bool manifestRead() const { return manifestRead_; }
    // Why the product manifest request got no answer from the server at all,
    // for the player: "No network connection is available." or "The update
    // server could not be reached: <error>"; empty when the server answered
    // (or the request succeeded).
    const std::string& unreachable() const { return unreachable_; }

    // Removes the ".version" file of the launcher directory, then that of the
    // Java runtime directory, so that the next run reinstalls both; returns
    // the second result. A missing file counts as removed.
    bool invalidateVersions() const;

  private:
    void run(ostrum::net::NetQueue& queue);
    void readPreferences();
    void decide(const std::string& manifestText);

    ostrum::filesystem::posix_filesystem ownFs_;
    LauncherConfigurationInputs inputs_;
    const ostrum::filesystem::base_filesystem* fs_;
    Slot bootstrap_;
    Slot nativeLauncher_;
    Slot jarLauncher_;
    Slot javaRuntime_;
    quiver::SelectionStrategy strategy_ = quiver::SelectionStrategy::StableVersions;
    std::uint32_t clientId_ = 0;
    std::string channel_ = "release";
    std::string manifestUrl_;
    bool manifestRead_ = false;
    std::string unreachable_;
};

// The product manifest URL of `channel`: `defaultUrl` for "release", else
// quiver::getManifestUrlForChannel("launcher", defaultUrl, channel).
std::string manifestUrlForChannel(const std::string& defaultUrl, const std::string& channel);
