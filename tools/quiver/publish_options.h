// The options that name a backend's output folder and product manifest,
// shared by the commands that write there (publish, sign).
#pragma once

#include <string>

#include "command_line.h"

namespace quiver_tool {

inline constexpr Option kBaseUrlOption{"--base-url", "URL",
                                       "the http:// or https:// URL at which OUT is served", true};
inline constexpr Option kOutOption{"--out", "OUT", "the folder the backend serves", true};
inline constexpr Option kProductOption{
    "--product-manifest", "PATH",
    "the product manifest, relative to OUT (default: v1/products/launcher/"
    "6c61756e636865722d64656d6f2d70726f647563/linux.json)"};
inline constexpr Option kChannelOption{
    "--channel", "NAME", "the product manifest of update channel NAME, beside the default one"};

// The product manifest, relative to OUT, that --product-manifest and
// --channel name: the build's default one unless --product-manifest names
// another, and for a channel other than "release" the channel's manifest
// beside it (quiver::getManifestUrlForChannel, with the product name
// "launcher", as the launcher derives it).
std::string productManifestOf(const Invocation& invocation);

}  // namespace quiver_tool
