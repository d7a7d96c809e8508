#include <cstdio>
#include <string>
#include <system_error>

#include "commands.h"
#include "fetch.h"
#include "filesystem/posix_filesystem.h"
#include "net/net_queue.h"
#include "progress/terminal_progress.h"
#include "quiver/release.h"
#include "quiver/update.h"
#include "quiver/update_solution.h"

namespace quiver_tool {

using ostrum::filesystem::path;

namespace {

constexpr Option kStagingOption{"--staging", "DIR",
                                "stage downloads below DIR (default: DIR's sibling DIR.staging)"};
constexpr Option kOptions[] = {kStagingOption, kCaBundleOption, kLogOption};

// DIR's sibling named after it with ".staging" appended.
path defaultStaging(const ostrum::filesystem::base_filesystem& fs, const path& dir) {
    std::error_code ec;
    // Lexically normal first, so that "." and ".." name the folder they mean.
    path absolute = fs.absolute_path(dir, fs.getcwd(ec), ec).lexically_normal();
    if (ec || absolute.components.empty())
        absolute = dir;
    if (absolute.components.empty())
        return path::fromUnixyPath(".staging");
    absolute.components.back() += ".staging";
    return absolute;
}

int usageError(const std::string& message);

int run(const Invocation& invocation) {
    const std::string& url = invocation.operands[0];
    const std::string& sha1 = invocation.operands[1];
    const std::string& dir = invocation.operands[2];
    if (!isUrl(url))
        return usageError("'" + escaped(url) + "' is not an http:// or https:// URL");
    if (!quiver::isSha1Digest(sha1))
        return usageError("'" + escaped(sha1) + "' is not 40 lower-case hexadecimal digits");
    ostrum::filesystem::posix_filesystem fs;
    const path root = path::fromUnixyPath(dir);
    const std::string* staging = invocation.option(kStagingOption.name);
    const path stagingRoot = staging == nullptr || staging->empty() ? defaultStaging(fs, root)
                                                                    : path::fromUnixyPath(*staging);
    std::error_code ec;
    if (!quiver::isSeparateStagingFolder(fs, root, stagingRoot, ec)) {
        const std::string reason = ec ? ec.message() : "it overlaps the installation folder";
        reportError("the staging folder " + escaped(stagingRoot.toUnixyPath()) +
                    " cannot be used for " + escaped(dir) + ": " + reason);
        return kExitFailure;
    }
    if (!ostrum::net::initialize()) {
        reportError("the transfer library cannot be initialised");
        return kExitFailure;
    }
    ostrum::net::NetQueueSettings settings;
    if (const std::string* caBundle = invocation.option(kCaBundleOption.name))
        settings.caBundle = *caBundle;
    ostrum::net::NetQueue queue("VelmoraQuiver/1.0", settings);
    // What the engine itself prints goes out before the first progress line.
    std::fflush(stdout);
    ostrum::progress::TerminalProgress display;
    const UpdateEntry entry{"", url, sha1, std::nullopt};
    const bool updated = quiverUpdate(
        queue, {entry}, root, stagingRoot,
        [&display](double percent) { display.setProgress(percent); },
        [&display](std::string text) { display.setStatus(text); });
    // No callback may run once the display is gone.
    queue.shutdown();
    display.finish();
    std::fflush(stdout);
    if (!updated) {
        reportError("cannot bring " + escaped(dir) + " to the release manifest " + escaped(url));
        return kExitFailure;
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        reportError("cannot write the results");
        return kExitFailure;
    }
    return kExitOk;
}

int usageError(const std::string& message) {
    reportError(message);
    const std::string usage = usageLine(kSyncCommand) + "\n";
    std::fwrite(usage.data(), 1, usage.size(), stderr);
    return kExitUsage;
}

}  // namespace

const Command kSyncCommand{
    .name = "sync",
    .operands = "URL SHA1 DIR",
    .minOperands = 3,
    .maxOperands = 3,
    .options = kOptions,
    .summary =
        "bring DIR to the release manifest at URL, whose SHA-1 is SHA1: download, stage and "
        "apply what differs; progress is a bar on a terminal, else one line \"[ 42%] STATUS\" "
        "(\"[ ...]\" while not measurable) per change",
    .records = {},
    .recordOrder = "",
    .run = run,
};

}  // namespace quiver_tool
