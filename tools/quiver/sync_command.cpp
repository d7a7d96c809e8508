#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "commands.h"
#include "fetch.h"
#include "filesystem/posix_filesystem.h"
#include "net/net_queue.h"
#include "progress_display.h"
#include "quiver/release.h"
#include "quiver/update.h"
#include "quiver/update_lock.h"
#include "quiver/update_progress.h"
#include "quiver/update_solution.h"
#include "staging.h"

namespace quiver_tool {

using ostrum::filesystem::path;

namespace {

constexpr Option kCacheOption{"--cache", "FILE",
                              "inspect DIR with the SHA-1 cache FILE (outside DIR), and write it "
                              "back"};
constexpr Option kNoWaitOption{"--no-wait", "",
                               "while another update of DIR or of its staging folder runs, fail "
                               "at once with status 5 instead of waiting for it"};
constexpr Option kOptions[] = {kStagingOption, kCacheOption, kCaBundleOption, kNoWaitOption,
                               kLogOption};

int usageError(const std::string& message);

// How a failed update ends the command: its exit status, and what the error
// message adds to say what may help.
struct Ending {
    int status;
    const char* reason;
};

Ending endingOf(quiver::update_failure failure) {
    switch (failure) {
        case quiver::update_failure::network:
            return {kExitNetworkFailure, " (a transfer failed; retrying later may help)"};
        case quiver::update_failure::integrity:
            return {kExitIntegrityFailure, " (the server sent wrong data)"};
        case quiver::update_failure::local:
            return {kExitLocalFailure,
                    " (a local failure: the disk, permissions or a folder in the way)"};
        case quiver::update_failure::none:
        case quiver::update_failure::other:
            break;
    }
    return {kExitFailure, ""};
}

int run(const Invocation& invocation) {
    const std::string& url = invocation.operands[0];
    const std::string& sha1 = invocation.operands[1];
    const std::string& dir = invocation.operands[2];
    if (!isFetchableUrl(url))
        return usageError(fetchableUrlError(url));
    if (!quiver::isSha1Digest(sha1))
        return usageError("'" + escaped(sha1) + "' is not 40 lower-case hexadecimal digits");
    ostrum::filesystem::posix_filesystem fs;
    const path root = path::fromUnixyPath(dir);
    const std::optional<path> stagingRoot = stagingFolderFor(fs, invocation, root, dir);
    if (!stagingRoot)
        return kExitFailure;
    QuiverUpdateOptions options;
    quiver::update_failure failure = quiver::update_failure::none;
    options.failure = &failure;
    if (const std::string* cache = invocation.option(kCacheOption.name)) {
        // Inside DIR the cache would be a file that the release does not
        // hold, left there by an update that reports success.
        const path cacheFile = path::fromUnixyPath(*cache);
        std::error_code ec;
        if (!quiver::isSeparateStagingFolder(fs, root, cacheFile, ec)) {
            reportError("the SHA-1 cache " + escaped(*cache) + " cannot be used for " +
                        escaped(dir) + ": " +
                        (ec ? ec.message() : "it lies inside the installation folder"));
            return kExitFailure;
        }
        options.sha1Cache = cacheFile;
    }
    const std::string* caBundle = invocation.option(kCaBundleOption.name);
    std::string error;
    const std::unique_ptr<ostrum::net::NetQueue> queue =
        makeNetQueue(caBundle ? *caBundle : "", error);
    if (!queue) {
        reportError(error);
        return kExitFailure;
    }
    // What the engine itself prints goes out before the first progress line.
    std::fflush(stdout);
    ProgressDisplay display(invocation, ProgressDisplay::Kind::kBarOrLines);
    // Held until the update has ended. After waiting for another update,
    // the inspection finds what that one installed.
    const quiver::UpdateLock lock = quiver::lockForUpdate(
        fs, root, *stagingRoot, invocation.option(kNoWaitOption.name) == nullptr,
        [&display](const std::string& text) { display.setStatus(text); });
    if (!lock.held()) {
        display.finish();
        reportError(lock.message());
        return kExitLocalFailure;
    }
    const UpdateEntry entry{"", url, sha1, std::nullopt};
    // "OK" once the update is committed, and the engine's diagnostics, get
    // lines of their own, not the end of the bar's; later changes draw the
    // bar again below them.
    options.committed = [&display] {
        display.finish();
        std::fputs("OK\n", stdout);
        std::fflush(stdout);
    };
    // The figures beside the status; the summary goes on a line of its own
    // once the display has ended.
    std::optional<quiver::UpdateSummary> summary;
    options.progressReport = [&display, &summary](const quiver::UpdateProgress& progress) {
        if (progress.phase == quiver::UpdatePhase::done) {
            summary = progress.summary;
            display.setProgress(100);
            return;
        }
        display.setFigures(quiver::progressDetail(progress));
    };
    if (display.interactive())
        setBeforeDiagnostic([&display] { display.finish(); });
    const bool updated = quiverUpdate(
        *queue, {entry}, root, *stagingRoot,
        [&display](double percent) { display.setProgress(percent); },
        [&display](std::string text) { display.setStatus(text); }, options);
    // No callback may run once the display is gone.
    queue->shutdown();
    setBeforeDiagnostic({});
    display.finish();
    std::fflush(stdout);
    if (!updated) {
        const Ending ending = endingOf(failure);
        reportError("cannot bring " + escaped(dir) + " to the release manifest " + escaped(url) +
                    ending.reason);
        return ending.status;
    }
    if (summary && invocation.verbosity != Verbosity::kQuiet)
        std::printf("%s\n", quiver::summaryText(*summary).c_str());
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
        "apply what differs; progress is a bar on a terminal, else one line \"[ 42%] STATUS | "
        "FIGURES\" (\"[ ...]\" while not measurable) per change, then one summary line "
        "\"Updated N files (SIZE downloaded) in T s\" or \"Already up to date\"",
    .records = {},
    .recordOrder = "",
    .run = run,
};

}  // namespace quiver_tool
