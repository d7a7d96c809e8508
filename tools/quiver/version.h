// The version of this build of the `quiver` tool.
#pragma once

#include <string>
#include <string_view>

namespace quiver_tool {

// `program` + " " + the build's version (VELMORA_VERSION, decimal text) +
// " (build " + the build id, the commit's 40 hexadecimal digits + ")", and a
// line end.
std::string versionLine(std::string_view program);

}  // namespace quiver_tool
