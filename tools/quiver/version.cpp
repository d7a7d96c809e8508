#include "version.h"

// Both come from the build settings (cmake/BootstrapBuildSettings.cmake),
// defined for this file alone, so that a new commit recompiles nothing else.
#ifndef VELMORA_VERSION
#error "VELMORA_VERSION is not defined"
#endif
#ifndef VELMORA_BUILD_ID
#error "VELMORA_BUILD_ID is not defined"
#endif

namespace quiver_tool {

std::string versionLine(std::string_view program) {
    return std::string(program) + " " VELMORA_VERSION " (build " VELMORA_BUILD_ID ")\n";
}

}  // namespace quiver_tool
