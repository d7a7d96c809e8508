#include <cstdio>
#include <string>
#include <system_error>

#include "commands.h"
#include "filesystem/posix_filesystem.h"
#include "quiver/release.h"
#include "tool_support.h"

namespace quiver_tool {

using ostrum::filesystem::path;

int inspectCommand(const Arguments& args) {
    std::string cacheFile;
    std::string logFile;
    std::vector<std::string> operands;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if ((args[i] == "--cache" || args[i] == "--log") && i + 1 < args.size()) {
            (args[i] == "--cache" ? cacheFile : logFile) = args[i + 1];
            ++i;
        } else {
            operands.push_back(args[i]);
        }
    }
    if (operands.size() != 1) {
        std::fputs("usage: quiver inspect [--cache FILE] [--log FILE] DIR\n", stderr);
        return kExitUsage;
    }
    setUpLog(logFile);

    ostrum::filesystem::posix_filesystem fs;
    const path root = path::fromUnixyPath(operands[0]);
    std::error_code ec;
    const quiver::release current = cacheFile.empty()
                                        ? quiver::release::fromInspectedFolder(fs, root, ec)
                                        : quiver::release::fromInspectedFolderWithPersistentCache(
                                              fs, root, path::fromUnixyPath(cacheFile), ec);
    if (!current.valid) {
        std::fprintf(stderr, "quiver: %s cannot be inspected\n", operands[0].c_str());
        return kExitFailure;
    }
    printRelease(stdout, current);
    return finishOutput() ? kExitOk : kExitFailure;
}

}  // namespace quiver_tool
