// The update decision for one component: which release of the product
// manifest to install and whether this run must install it.
//
// Inputs are the component's releases in the product manifest, the version
// installed now (from its version file, or compiled in for the bootstrap)
// and the user's choices (strategy and client id from the preferences, the
// update behaviour from the command line). Every message is a breadcrumb of
// category "update" with a log line of the same severity; nothing here fails
// the run.
//
// Threads: any thread; the functions touch only their arguments and the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "app/settings.h"
#include "filesystem/base_filesystem.h"
#include "filesystem/path.h"
#include "quiver/manifests.h"
#include "quiver/release.h"
#include "quiver/update_entry.h"

// A component version file holds the installed version's name and nothing
// else; only this many bytes of it are read, so a longer release name could
// never count as current: determineUpdateFor treats such a release as none.
inline constexpr std::size_t kMaxComponentVersionBytes = 128;

// Replaces `version` by the first kMaxComponentVersionBytes bytes of `file`
// when the file can be opened and read (an empty file gives an empty
// version); leaves it unchanged otherwise, with an info breadcrumb. Only a
// regular file is read: a directory, device, pipe or a symbolic link as the
// last component counts as unreadable, so a hostile entry cannot block the
// run or make it read elsewhere.
void readComponentVersionFile(const ostrum::filesystem::base_filesystem& fs,
                              const ostrum::filesystem::path& file, std::string& version);

// Decides for the component `name` of `product`. When a release is selected
// (quiver::selectSuitableRelease with `strategy` and `clientId`; one whose
// version name is longer than kMaxComponentVersionBytes counts as no release,
// with a warning that says why), `entry` is
// filled from it (version name, manifest URL and SHA-1, `versionFile`),
// overwriting an entry already there. `shouldUpdate` is then set by
// `behaviour`: Force (any value above Normal) always, Normal when the
// release's version name differs from `currentVersion` byte for byte, Skip
// never. Without an entry (component or release missing, none given before)
// `shouldUpdate` is false and an error breadcrumb says so.
void determineUpdateFor(const quiver::product& product, quiver::SelectionStrategy strategy,
                        UpdateBehaviour behaviour, std::uint32_t clientId, const std::string& name,
                        const std::string& currentVersion, bool& shouldUpdate,
                        std::optional<UpdateEntry>& entry,
                        std::optional<ostrum::filesystem::path> versionFile);
