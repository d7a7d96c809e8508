// The user's update preferences: release channel, update strategy and the
// client id that places the user in an experiment group, read from the
// launcher's own JSON settings files in the game data directory.
//
// The files belong to the launcher core and are hostile input: a file that
// is not a regular file, larger than kMaxPreferencesFileBytes, not strict
// JSON, or of unexpected types never crashes the read; it yields the
// defaults or the fallbacks described below.
//
// Threads: any thread; the functions touch only their arguments and the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "filesystem/base_filesystem.h"
#include "filesystem/path.h"
#include "quiver/manifests.h"

// Outcomes of readUpdatePreferences.
namespace preferences {
inline constexpr int kFailed = 0;    // the file could not be read or has no usable channel
inline constexpr int kRead = 1;      // read, and a channel was found
inline constexpr int kNotFound = 2;  // the file does not exist

// The largest settings file read into memory. The launcher's settings and
// profiles files hold a few kilobytes, a large profiles list a few hundred;
// 4 MiB is far above that while a runaway or sparse file of gigabytes is
// refused before anything is allocated. The bound is on bytes; parsing a
// file of the bound made of tiny values peaks at about 210 MiB, which is why
// it is not higher. The same bound as the settings reader's, so both
// readers of "launcher_settings.json" agree.
inline constexpr std::uint64_t kMaxPreferencesFileBytes = std::uint64_t{4} << 20;

// The defaults: what a run without preferences uses.
inline constexpr quiver::SelectionStrategy kDefaultStrategy =
    quiver::SelectionStrategy::StableVersions;
inline constexpr std::uint32_t kDefaultClientId = 0;
inline constexpr std::string_view kDefaultChannel = "release";
}  // namespace preferences

// The client id of a profiles file's "clientToken": the exclusive-or of the
// values of its consecutive two-character pieces, each read as a hexadecimal
// number; a final odd character is ignored, so a one-character token gives 0.
// A piece contributes the value of its leading hexadecimal digits (either
// case): "1z" gives 1, a piece that starts with anything else gives 0.
std::uint32_t clientIdFromToken(std::string_view token);

// Reads `file` into `strategy`, `clientId` and `channel`. `isProfiles` is
// true for "launcher_profiles.json" (client id from "clientToken", channel
// in "settings"."channel") and false for "launcher_settings.json" (client id
// from "deviceId", truncated to 32 bits, channel at the top level).
//
// Returns preferences::kNotFound when the file does not exist (nothing is
// logged and nothing set), kFailed when its existence, size, opening,
// reading or parsing fails (nothing set), and otherwise sets the client id
// and the strategy ("stable_versions", "snapshots", anything else the
// fallback: ControlledExperiment when a client id was found, else
// StableVersions) and returns kRead when a string channel was found, which
// it stores, or kFailed when not. A "deviceId" that is not an unsigned
// integer counts as missing; any member of an unexpected type is treated as
// absent.
int readUpdatePreferences(const ostrum::filesystem::base_filesystem& fs,
                          const ostrum::filesystem::path& file, bool isProfiles,
                          quiver::SelectionStrategy& strategy, std::uint32_t& clientId,
                          std::string& channel);
