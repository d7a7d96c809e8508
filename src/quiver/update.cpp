#include "quiver/update.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <optional>
#include <utility>

#include "filesystem/posix_filesystem.h"
#include "quiver/apply_plan_private.h"
#include "quiver/release.h"
#include "quiver/update_commit_private.h"
#include "quiver/update_inspection_private.h"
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

const std::error_category& update_category() {
    static const UpdateCategory category;
    return category;
}

std::error_code make_error_code(update_errc e) {
    return {static_cast<int>(e), update_category()};
}

}  // namespace quiver

using ostrum::filesystem::path;

bool quiverUpdate(ostrum::net::NetQueue& queue, const std::vector<UpdateEntry>& entries,
                  const path& target, const path& staging, QuiverProgressFunction progress,
                  QuiverStatusFunction status) {
    return quiverUpdate(queue, entries, target, staging, std::move(progress), std::move(status),
                        QuiverUpdateOptions{});
}

bool quiverUpdate(ostrum::net::NetQueue& queue, const std::vector<UpdateEntry>& entries,
                  const path& target, const path& staging, QuiverProgressFunction progress,
                  QuiverStatusFunction status, const QuiverUpdateOptions& options) {
    progress = quiver::orNothing(std::move(progress));
    status = quiver::orNothing(std::move(status));
    const ostrum::filesystem::posix_filesystem platform;
    const ostrum::filesystem::base_filesystem& fs =
        options.filesystem ? *options.filesystem : platform;

    if (!quiver::prepareStagingFolder(fs, target, staging))
        return false;
    std::optional<quiver::release> wanted =
        quiver::retrieveTarget(queue, entries, progress, status, options.manifestTimeLimit);
    if (!wanted)
        return false;

    status("Inspecting current version and preparing for update...");
    progress(-1);
    std::optional<quiver::release> current =
        quiver::inspectInstallation(fs, target, options.sha1Cache);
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
        SENTRY_BREADCRUMB(Error, Update) << "No update plan could be made for " << target;
        return false;
    }

    quiver::StagedFiles staged;
    if (!quiver::stageDownloads(queue, fs, plan.downloads, progress, status, staged))
        return false;
    {
        // What was downloaded goes to disk while it is moved into place.
        std::optional<quiver::EarlyFlush> early;
        if (!plan.downloads.empty())
            early.emplace(fs, staging);
        if (!quiver::applyPlan(fs, {target, staging, staged}, plan.operations, progress, status))
            return false;
    }
    return quiver::commitUpdate(fs, target, staging, options.committed, progress, status);
}
