/*
 * Runs the manifest retrieval with its progress callback wired to the reporter, and hands the
 * merged release on only when it is valid and no manifest counts as unusable.
 */
#include "quiver/manifest_retrieval.h"
#include "quiver/update_progress_private.h"
#include "quiver/update_retrieval_private.h"
#include "report/sentry_log.h"

namespace quiver {

std::optional<release> retrieveTarget(ostrum::net::NetQueue& queue,
                                      const std::vector<UpdateEntry>& entries,
                                      ProgressReporter& progress,
                                      const QuiverStatusFunction& status,
                                      std::chrono::milliseconds manifestTimeLimit,
                                      update_failure& failure) {
    // The callback holds `progress` by reference, so the reporter must outlive the transfers this
    // call starts.
    ManifestRetrieval manifests =
        getAllManifestsCounted(queue, entries, {}, status, manifestTimeLimit,
                               [&progress](int index, std::int64_t now, std::int64_t total) {
                                   progress.manifest(index, now, total);
                               });
    // Set ahead of both checks, so the caller gets it on every return.
    failure = manifests.failure;
    if (!manifests.target.valid) {
        SENTRY_BREADCRUMB(Error, Update) << "Specified file is not a valid manifest or there was "
                                            "an error while reading the file.";
        return std::nullopt;
    }
    // A valid merge is not enough: with three entries and one unusable, the result is still
    // nothing.
    if (manifests.unusable > 0) {
        SENTRY_BREADCRUMB(Error, Update)
            << "The manifests of " << manifests.unusable << " of " << entries.size()
            << " components could not be fetched, read or merged.";
        SENTRY_MESSAGE(Error) << "Some manifests are missing, update will not proceed.";
        return std::nullopt;
    }
    return std::move(manifests.target);
}

}  // namespace quiver
