/*
 * Runs an update as one straight sequence in which a step starts only after the one before it
 * succeeded. The public quiverUpdate wraps runUpdate, which sets the failure reason ahead of a
 * step or hands it to the step to fill in, so an early return needs no cleanup of its own; the
 * wrapper then settles what the caller sees. One ProgressReporter serves the whole run, and the
 * download tally built on it supplies the byte count of the closing record. The error category
 * behind update_errc is defined here too.
 */
#include "quiver/update.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "filesystem/posix_filesystem.h"
#include "quiver/apply_plan_private.h"
#include "quiver/release.h"
#include "quiver/update_commit_private.h"
#include "quiver/update_inspection_private.h"
#include "quiver/update_progress_private.h"
#include "quiver/update_retrieval_private.h"
#include "quiver/update_solution.h"
#include "quiver/update_staging_folder_private.h"
#include "quiver/update_staging_private.h"
#include "report/sentry_log.h"

namespace quiver {
namespace {

class UpdateCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "quiver update"; }
    std::string message(int value) const override {
        // No default label: a number outside the enumeration, such as 0 or 5, falls out of the
        // switch to the generic text below.
        switch (static_cast<update_errc>(value)) {
            case update_errc::decoded_content_mismatch:
                return "the decoded file does not have the SHA-1 of its content";
            case update_errc::unhandled_operation:
                return "the operation is of no type this update knows";
            case update_errc::staged_file_not_verified:
                return "the staged file is not the one that was downloaded and checked";
            case update_errc::decoded_content_too_large:
                return "the decoded file is larger than its content's size";
        }
        return "unknown update error";
    }
};

}  // namespace

// Error categories compare by address, so every error code must refer to this one instance; it is
// built on first use, which the language makes thread-safe.
const std::error_category& update_category() {
    static const UpdateCategory category;
    return category;
}

// Found by argument-dependent lookup: with the is_error_code_enum specialization in the header, an
// update_errc converts to std::error_code implicitly.
std::error_code make_error_code(update_errc e) {
    return {static_cast<int>(e), update_category()};
}

}  // namespace quiver

using ostrum::filesystem::path;

bool quiverUpdate(ostrum::net::NetQueue& queue, const std::vector<UpdateEntry>& entries,
                  const path& target, const path& staging, QuiverProgressFunction progress,
                  QuiverStatusFunction status) {
    // The temporary options live until the call returns. Their failure pointer is null, so callers
    // of this overload learn only true or false.
    return quiverUpdate(queue, entries, target, staging, std::move(progress), std::move(status),
                        QuiverUpdateOptions{});
}

namespace {

// The steps of quiverUpdate, in order; on failure `failure` says why.
bool runUpdate(ostrum::net::NetQueue& queue, const std::vector<UpdateEntry>& entries,
               const path& target, const path& staging, QuiverProgressFunction progress,
               const QuiverStatusFunction& statusLine, const QuiverUpdateOptions& options,
               quiver::update_failure& failure) {
    using quiver::update_failure;
    const ostrum::filesystem::posix_filesystem platform;
    const ostrum::filesystem::base_filesystem& fs =
        options.filesystem ? *options.filesystem : platform;
    const auto reporter = std::make_shared<quiver::ProgressReporter>(
        std::move(progress), options.progressReport, static_cast<int>(entries.size()));
    // The figures held back belong to the step before the new status.
    const QuiverStatusFunction status = [&reporter, &statusLine](std::string text) {
        reporter->flush();
        // Called without a check: the wrapper has already replaced an empty callback, which would
        // throw std::bad_function_call here.
        statusLine(std::move(text));
    };

    failure = update_failure::local;
    if (!quiver::prepareStagingFolder(fs, target, staging))
        return false;
    std::optional<quiver::release> wanted = quiver::retrieveTarget(
        queue, entries, *reporter, status, options.manifestTimeLimit, failure);
    if (!wanted)
        return false;

    status("Inspecting current version and preparing for update...");
    reporter->inspecting(0, std::nullopt);
    // Set again because retrieval was handed the same variable and may have changed it.
    failure = update_failure::local;
    std::optional<quiver::release> current =
        quiver::inspectInstallation(fs, target, options.sha1Cache, *reporter);
    if (!current)
        return false;
    const quiver::update_solution plan = quiver::computeUpdateSolution(staging, *current, *wanted);
    // The plan holds all that the steps below need: both releases go before
    // the downloads, which then reuse their memory.
    wanted.reset();
    current.reset();
#if defined(__GLIBC__)
    // What reading the manifest and planning freed lies between blocks that
    // stay, where the allocator would keep it: handed back to the system.
    ::malloc_trim(0);
#endif
    if (!plan.ok) {
        // The release holds the installation folder itself as a file or link.
        SENTRY_BREADCRUMB(Error, Update) << "No update plan could be made for " << target;
        failure = update_failure::integrity;
        return false;
    }

    quiver::StagedFiles staged;
    // Staging and applying receive the variable themselves; if it is still none when one of them
    // fails, the wrapper reports other.
    failure = update_failure::none;
    const auto tally = std::make_shared<quiver::DownloadTally>(reporter);
    if (!quiver::stageDownloads(queue, fs, plan.downloads, tally, status, staged, failure))
        return false;
    {
        // What was downloaded goes to disk while it is moved into place.
        std::optional<quiver::EarlyFlush> early;
        // Emplaced only when something was downloaded. The enclosing block destroys it before the
        // commit starts, and also when applying fails.
        if (!plan.downloads.empty())
            early.emplace(fs, staging);
        const auto applied = [&reporter](std::size_t done, std::size_t total) {
            reporter->applied(done, total);
        };
        if (!quiver::applyPlan(fs, {target, staging, staged}, plan.operations, applied, status,
                               failure))
            return false;
    }
    // From here a failure returns false although every operation of the plan has been applied.
    failure = update_failure::local;
    if (!quiver::commitUpdate(fs, target, staging, options.committed, *reporter, status))
        return false;
    // The planned count is also the applied count, since applyPlan succeeded: 12 operations are
    // reported as 12, an empty plan as 0.
    reporter->done(static_cast<std::int64_t>(plan.operations.size()), tally->bytesDownloaded());
    return true;
}

}  // namespace

bool quiverUpdate(ostrum::net::NetQueue& queue, const std::vector<UpdateEntry>& entries,
                  const path& target, const path& staging, QuiverProgressFunction progress,
                  QuiverStatusFunction status, const QuiverUpdateOptions& options) {
    status = quiver::orNothing(std::move(status));
    quiver::update_failure failure = quiver::update_failure::none;
    const bool updated =
        runUpdate(queue, entries, target, staging, std::move(progress), status, options, failure);
    if (options.failure != nullptr) {
        // A step that failed without saying why (an update of no entries).
        if (!updated && failure == quiver::update_failure::none)
            failure = quiver::update_failure::other;
        *options.failure = updated ? quiver::update_failure::none : failure;
    }
    return updated;
}
