#include "publish_options.h"

#include "quiver/manifests.h"

namespace quiver_tool {

namespace {

// The build's default manifest URL names this file below the served folder.
constexpr const char* kDefaultProductManifest =
    "v1/products/launcher/6c61756e636865722d64656d6f2d70726f647563/linux.json";

}  // namespace

std::string productManifestOf(const Invocation& invocation) {
    const std::string* product = invocation.option(kProductOption.name);
    std::string manifest = product ? *product : kDefaultProductManifest;
    // The launcher derives a channel's manifest from the default one's place
    // (quiver::getManifestUrlForChannel, with its product name "launcher");
    // "release" is the default channel itself.
    if (const std::string* channel = invocation.option(kChannelOption.name);
        channel && *channel != "release")
        manifest = quiver::getManifestUrlForChannel("launcher", manifest, *channel);
    return manifest;
}

}  // namespace quiver_tool
