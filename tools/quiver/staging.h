// The staging folder of the commands that plan or apply an update.
#pragma once

#include <optional>
#include <string>

#include "command_line.h"
#include "filesystem/base_filesystem.h"
#include "filesystem/path.h"

namespace quiver_tool {

// "--staging DIR": where the update's contents are staged.
inline constexpr Option kStagingOption{
    "--staging", "DIR",
    "stage downloads in DIR/QuiverStaging (default: DIR's sibling DIR.staging)"};

// The staging folder for the installation folder `root` (the operand
// `dir`): the folder "QuiverStaging" inside the --staging option's value, else
// root's sibling named after it with ".staging" appended. A folder of our own
// name, never the given folder itself: a successful update removes its staging
// folder with everything in it, and "--staging /tmp" must not empty /tmp. The
// update makes it private to the user, or refuses one that another user can
// change. Nothing, with the reason on standard error, when that folder is the
// installation folder, lies inside it or contains it.
std::optional<ostrum::filesystem::path> stagingFolderFor(
    const ostrum::filesystem::base_filesystem& fs, const Invocation& invocation,
    const ostrum::filesystem::path& root, const std::string& dir);

}  // namespace quiver_tool
