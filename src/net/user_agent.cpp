/*
 * Hands a fixed product name and the compile-time version to the platform layer, which makes the
 * text.
 */
#include "net/user_agent.h"

#include "platform/platform.h"

#ifndef VELMORA_VERSION
#error "VELMORA_VERSION must name the bootstrap's version (set by the build)"
#endif

namespace utils {

std::string getUserAgent() {
    return ostrum::platform::getUserAgent("VelmoraLauncherBootstrap", VELMORA_VERSION);
}

}  // namespace utils
