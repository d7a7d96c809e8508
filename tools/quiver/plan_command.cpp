#include <cstdio>
#include <string>
#include <system_error>

#include "commands.h"
#include "filesystem/posix_filesystem.h"
#include "quiver/release.h"
#include "quiver/update_solution.h"
#include "tool_support.h"

namespace quiver_tool {

using ostrum::filesystem::path;

namespace {

// DIR's sibling named after it with ".staging" appended.
path defaultStaging(const ostrum::filesystem::base_filesystem& fs, const path& dir) {
    std::error_code ec;
    path absolute = fs.absolute_path(dir, ec);
    if (ec || absolute.components.empty())
        absolute = dir;
    if (absolute.components.empty())
        return path::fromUnixyPath(".staging");
    absolute.components.back() += ".staging";
    return absolute;
}

}  // namespace

int planCommand(const Arguments& args) {
    std::string staging;
    std::string logFile;
    std::vector<std::string> operands;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if ((args[i] == "--staging" || args[i] == "--log") && i + 1 < args.size()) {
            (args[i] == "--staging" ? staging : logFile) = args[i + 1];
            ++i;
        } else {
            operands.push_back(args[i]);
        }
    }
    if (operands.size() != 2) {
        std::fputs("usage: quiver plan [--staging DIR] [--log FILE] MANIFEST DIR\n", stderr);
        return kExitUsage;
    }
    setUpLog(logFile);

    ostrum::filesystem::posix_filesystem fs;
    std::error_code ec;
    const quiver::release target =
        quiver::release::fromQuiverManifestFile(fs, path::fromUnixyPath(operands[0]), ec);
    if (ec) {
        std::fprintf(stderr, "quiver: %s: %s\n", operands[0].c_str(), ec.message().c_str());
        return kExitFailure;
    }
    if (!target.valid) {
        std::fprintf(stderr, "quiver: %s is not a valid release manifest\n", operands[0].c_str());
        return kExitFailure;
    }
    const path root = path::fromUnixyPath(operands[1]);
    const path stagingRoot =
        staging.empty() ? defaultStaging(fs, root) : path::fromUnixyPath(staging);
    if (!quiver::isSeparateStagingFolder(fs, root, stagingRoot, ec)) {
        const std::string reason = ec ? ec.message() : "it overlaps the installation folder";
        std::fprintf(stderr, "quiver: the staging folder %s cannot be used for %s: %s\n",
                     stagingRoot.toUnixyPath().c_str(), operands[1].c_str(), reason.c_str());
        return kExitFailure;
    }
    const quiver::release current = quiver::release::fromInspectedFolder(fs, root, ec);
    if (!current.valid) {
        std::fprintf(stderr, "quiver: %s cannot be inspected\n", operands[1].c_str());
        return kExitFailure;
    }
    printSolution(stdout, quiver::computeUpdateSolution(stagingRoot, current, target));
    return finishOutput() ? kExitOk : kExitFailure;
}

}  // namespace quiver_tool
