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
    "--staging", "DIR", "stage downloads below DIR (default: DIR's sibling DIR.staging)"};

// The staging folder for the installation folder `root` (the operand
// `dir`): the --staging option's value, else root's sibling named after it
// with ".staging" appended. Nothing, with the reason on standard error, when
// that folder is the installation folder, lies inside it or contains it.
std::optional<ostrum::filesystem::path> stagingFolderFor(
    const ostrum::filesystem::base_filesystem& fs, const Invocation& invocation,
    const ostrum::filesystem::path& root, const std::string& dir);

}  // namespace quiver_tool
