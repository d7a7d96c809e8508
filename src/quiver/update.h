// quiverUpdate: brings one installation folder to the state that one or more
// release manifests describe, through a staging folder.
//
// The steps, each in a file of its own: make the staging folder ready
// (update_staging_folder), fetch and merge the manifests
// (update_retrieval), inspect the folder (update_inspection), plan
// (update_solution), stage every needed content in the staging folder
// (update_staging), apply the plan's operations in order (apply_plan), then
// commit (update_commit): flush the folder's filesystem, tell the caller
// through QuiverUpdateOptions::committed, and remove the staging folder. The
// engine itself writes nothing to standard output. A failure before applying
// leaves the folder as it was; a failure while applying leaves the
// operations before the failing one applied. Either way the staging folder
// stays, and a staged content that still has the digest it was checked
// against is not downloaded again by the next run.
//
// What is staged is moved into the installation, so no other user may
// change it: the staging folder is one the update makes private (mode 0700)
// or finds private, and is refused otherwise before anything is fetched.
// Downloads create their staged files new (never through anything in the
// way) and remove one that fails its check at once. A staged file is
// installed only while its name still names the very file that was written
// and checked (or, left by an earlier run, read and checked, and this
// user's alone); a file torn by an interruption cannot have its digest, so
// the check on reuse keeps it from being taken as complete.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "filesystem/base_filesystem.h"
#include "filesystem/path.h"
#include "quiver/update_entry.h"
#include "quiver/update_failure.h"
#include "quiver/update_progress.h"

namespace ostrum::net {
class NetQueue;
}

// Percentage 0..100, or a negative value while progress cannot be measured.
using QuiverProgressFunction = std::function<void(double)>;
// One line describing the current step.
using QuiverStatusFunction = std::function<void(std::string)>;

namespace quiver {

// The callback given, or one that does nothing when it is empty.
inline QuiverProgressFunction orNothing(QuiverProgressFunction progress) {
    if (progress)
        return progress;
    return [](double) {};
}
inline QuiverStatusFunction orNothing(QuiverStatusFunction status) {
    if (status)
        return status;
    return [](std::string) {};
}

}  // namespace quiver

// How long the fetch of one manifest may take in all, retries included. A
// manifest of 10 MB (tens of thousands of files) on a line of 256 kbit/s
// takes about five and a half minutes; ten minutes leave room for that and
// for a slow server, while a server that trickles its body just fast enough
// to escape the net queue's low-speed limit (30 bytes/s) can no longer keep
// an update waiting for hours.
inline constexpr std::chrono::milliseconds kManifestTimeLimit = std::chrono::minutes(10);

// The seams of quiverUpdate; the defaults are those of production.
struct QuiverUpdateOptions {
    // Every file-system access of the update goes through it (folder
    // inspection included); null: an instance of the platform filesystem.
    // Not owned; it must outlive the call.
    const ostrum::filesystem::base_filesystem* filesystem = nullptr;
    // Bound on each manifest's fetch, retries included.
    std::chrono::milliseconds manifestTimeLimit = kManifestTimeLimit;
    // A SHA-1 cache file for the inspection (loaded first, written back
    // after it): a file whose modification time is the one cached is not
    // read again. It must lie outside the target, whose extra files the
    // update deletes. None: a cache in memory for this inspection only.
    std::optional<ostrum::filesystem::path> sha1Cache;
    // Called once, on the caller's thread, when the folder holds the release
    // durably and only the staging folder's removal is left: the moment a
    // caller announces success (the programs print "OK" on standard output
    // here). Empty: nothing.
    std::function<void()> committed;
    // Not null: set to why the call returned false (update_failure.h), or to
    // none when it returned true. Not owned; caller's thread.
    quiver::update_failure* failure = nullptr;
    // Receives where the update is, as figures (quiver/update_progress.h),
    // on the threads the steps run on (the net queue's, the hashing pool's,
    // the caller's), one call at a time and in order; the last record of a
    // success is that of UpdatePhase::done, with its summary. Empty: none.
    quiver::QuiverProgressReport progressReport;
};

// Fetches and merges the entries' manifests, inspects `target`, plans,
// downloads into `staging`, applies the plan and removes `staging`. Returns
// true only when the folder now matches the manifests and what was applied
// is durable. Refuses, before fetching anything, a staging folder that is
// the target, lies inside it or contains it, or that is not private to the
// effective user (see above), and fails, before touching the
// folder, when any entry's manifest could not be fetched or read. Runs on the
// caller's thread; `progress` may be called from the net queue's thread,
// `status` only from the caller's. Empty callbacks are allowed.
bool quiverUpdate(ostrum::net::NetQueue& queue, const std::vector<UpdateEntry>& entries,
                  const ostrum::filesystem::path& target, const ostrum::filesystem::path& staging,
                  QuiverProgressFunction progress, QuiverStatusFunction status);
bool quiverUpdate(ostrum::net::NetQueue& queue, const std::vector<UpdateEntry>& entries,
                  const ostrum::filesystem::path& target, const ostrum::filesystem::path& staging,
                  QuiverProgressFunction progress, QuiverStatusFunction status,
                  const QuiverUpdateOptions& options);

// Decodes the LZMA-alone file `source` (opened without following a link in
// its last component) into `destination`, through a new
// temporary sibling of `destination` that is renamed into place only when
// the whole stream decoded (and, when `contentSha1` is given, the decoded
// bytes have that digest), so that `destination` never holds a partial or
// wrong file. Returns the first failure; empty on success. A digest that
// differs gives quiver::update_errc::decoded_content_mismatch. With
// `maxSize`, decoding stops as soon as the output passes it, with
// quiver::update_errc::decoded_content_too_large. `source` and
// `destination` are taken as named up to their last components, which are
// resolved as below.
std::error_code decompressFile(const ostrum::filesystem::base_filesystem& fs,
                               const ostrum::filesystem::path& source,
                               const ostrum::filesystem::path& destination,
                               std::optional<std::string_view> contentSha1 = std::nullopt,
                               std::optional<std::uint64_t> maxSize = std::nullopt);
// The same beneath two roots: `source` is a relative path below
// `sourceRoot` and `destination` one below `targetRoot`, each resolved
// without following a link on the way or in its last place
// (base_filesystem::open_beneath), so that neither can lead outside its root.
std::error_code decompressFile(const ostrum::filesystem::base_filesystem& fs,
                               const ostrum::filesystem::path& sourceRoot,
                               const ostrum::filesystem::path& source,
                               const ostrum::filesystem::path& targetRoot,
                               const ostrum::filesystem::path& destination,
                               std::optional<std::string_view> contentSha1 = std::nullopt,
                               std::optional<std::uint64_t> maxSize = std::nullopt);

namespace quiver {

// Failures of the update's own checks, in quiver::update_category().
enum class update_errc {
    // The bytes an LZMA file decoded to do not have the content's SHA-1.
    decoded_content_mismatch = 1,
    // A plan's operation of a type the update does not know.
    unhandled_operation = 2,
    // A staged file is not, or no longer, the file that was downloaded and
    // checked (its name has come to name another file).
    staged_file_not_verified = 3,
    // An LZMA file decodes to more bytes than the content's size.
    decoded_content_too_large = 4,
};

const std::error_category& update_category();
std::error_code make_error_code(update_errc e);

}  // namespace quiver

template <>
struct std::is_error_code_enum<quiver::update_errc> : std::true_type {};
