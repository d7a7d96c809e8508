/*
 * Picks the staging folder for an installation folder, from the --staging option or else from the
 * root's own name, and returns it only if quiver::isSeparateStagingFolder accepts it.
 */
#include "staging.h"

#include <system_error>

#include "output.h"
#include "quiver/update_solution.h"

namespace quiver_tool {

using ostrum::filesystem::path;

namespace {

// DIR's sibling named after it with ".staging" appended.
path defaultStaging(const ostrum::filesystem::base_filesystem& fs, const path& dir) {
    std::error_code ec;
    // Lexically normal first, so that "." and ".." name the folder they mean.
    path absolute = fs.absolute_path(dir, fs.getcwd(ec), ec).lexically_normal();
    // A path with no components left, such as "/", has no last name to extend, so the path is then
    // taken as it was given.
    if (ec || absolute.components.empty())
        absolute = dir;
    if (absolute.components.empty())
        return path::fromUnixyPath(".staging");
    // Changing only the last component keeps the result in the same parent folder: "/opt/game"
    // becomes "/opt/game.staging".
    absolute.components.back() += ".staging";
    return absolute;
}

}  // namespace

std::optional<path> stagingFolderFor(const ostrum::filesystem::base_filesystem& fs,
                                     const Invocation& invocation, const path& root,
                                     const std::string& dir) {
    const std::string* staging = invocation.option(kStagingOption.name);
    // An empty option value counts as none given.
    const path stagingRoot = staging == nullptr || staging->empty() ? defaultStaging(fs, root)
                                                                    : path::fromUnixyPath(*staging);
    std::error_code ec;
    if (!quiver::isSeparateStagingFolder(fs, root, stagingRoot, ec)) {
        // A refusal with `ec` set means the check itself failed; without it, the folders overlap.
        const std::string reason = ec ? ec.message() : "it overlaps the installation folder";
        reportError("the staging folder " + escaped(stagingRoot.toUnixyPath()) +
                    " cannot be used for " + escaped(dir) + ": " + reason);
        return std::nullopt;
    }
    return stagingRoot;
}

}  // namespace quiver_tool
