// Pruning a backend: removing from a publisher's output folder the release
// manifests and blobs that no product manifest refers to any more.
//
// The folder OUT has the layout that publish.h describes. Every regular file
// named "*.json" in OUT, outside OUT/v1/objects and OUT/v1/manifests, is one
// of its product manifests (the default one, each channel's, each
// platform's): it must read as a product manifest, or nothing is pruned,
// since what it refers to could not be told.
//
// A prune, all while it holds the output folder's exclusive lock (the lock a
// publication holds while it replaces a product manifest):
//   1. reads every product manifest, and keeps in each component's list the
//      first `keep` releases (publish puts the newest first) and every
//      release up to the first fully rolled-out one (progress 100 or more,
//      read as unsigned like the launcher reads it): a client picks the
//      first release whose rollout includes it, or else the last release
//      of the list, so dropping what lies beyond the first release that
//      includes everyone changes no client's choice, and dropping anything
//      before it would. A list without a fully rolled-out release is kept
//      whole;
//   2. reads the release manifest of every kept release from
//      OUT/v1/manifests (checked against the SHA-1 that the product manifest
//      gives) and marks it and every blob its files list, raw and LZMA;
//   3. replaces each product manifest that lost releases (written to a
//      temporary sibling and renamed over it), then removes the release
//      manifests and then the blobs that nothing marked. Release manifests
//      go first, so that a client still holding an older product manifest
//      fails at the release manifest, before it downloads anything.
//
// Only files with the exact names of the layout are removed:
// OUT/v1/manifests/<sha1>.json and OUT/v1/objects/<aa>/<sha1> and
// <sha1>.lzma, where <aa> is the first two digits of <sha1>, all lower-case
// hexadecimal, and only regular files; anything else (temporary files of a
// publication in progress, files of other tools, links) is left alone, and
// so are the folders. Nothing outside OUT is touched: no link is followed,
// and a link anywhere in OUT where product manifests are looked for stops
// the prune (what it serves could refer to anything).
//
// A file younger than the grace period (by its modification time) stays,
// referred to or not: a publication writes its blobs and release manifest
// before it lists them, and a client may still be fetching what it was told
// of a moment ago. An LZMA variant also stays while its raw blob is young,
// since a publication renews the raw blob and then may reuse the variant
// as it is.
//
// A product manifest that has a signature file beside it (its name +
// ".sig") is replaced only with a signing key: its old signature would no
// longer match, and every client that checks signatures would refuse the
// manifest. With the key, each such manifest is signed again right after it
// is replaced (ProductManifestSigner::prepareResigning), for the URL path
// its old signature names, with the next serial and a new expiry. Without
// one, or when an old signature is not a record, a prune that would change
// a signed manifest stops before it changes anything. A manifest without a
// signature stays without one.
//
// Threads: runs on the caller's thread; the filesystem is used from it only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "filesystem/base_filesystem.h"
#include "filesystem/path.h"
#include "quiver/publish_signature.h"
#include "signing/manifest_signature.h"

namespace quiver {

// Releases kept per component and product manifest when the caller does not
// say: the current one and two to roll back to.
inline constexpr std::size_t kDefaultKeptReleases = 3;

// A day: longer than any publication runs, and than a client that was just
// told of a release by a product manifest (or a cache's copy of one) takes to
// fetch it.
inline constexpr std::chrono::seconds kDefaultPruneGrace = std::chrono::hours(24);

struct PruneRequest {
    ostrum::filesystem::path output;          // OUT
    std::size_t keep = kDefaultKeptReleases;  // at least 1
    std::chrono::seconds grace = kDefaultPruneGrace;
    // Decide and report, but change nothing (the lock is still taken, so
    // that what is reported is what a prune would have done at that moment).
    bool dryRun = false;
    // While another process holds the lock: wait (after calling onWait
    // once), or fail at once.
    bool wait = true;
    std::function<void()> onWait;
    // Signs again the signed product manifests that the prune rewrites; no
    // key: such a prune is refused. The validity sets their new expiry.
    ManifestSigning signing;
};

// A release taken out of a product manifest.
struct DroppedRelease {
    ostrum::filesystem::path productManifest;  // relative to OUT
    std::string component;
    std::string version;
};

// A file of the layout, relative to OUT, with its size.
struct PrunedFile {
    ostrum::filesystem::path file;
    std::uint64_t size = 0;
};

// The new signature of a product manifest the prune rewrote.
struct ResignedManifest {
    ostrum::filesystem::path signatureFile;  // relative to OUT
    signing::SignatureRecord record;
};

struct PruneReport {
    enum class Status {
        done,
        // Nothing was changed: OUT holds something a prune cannot judge
        // (a product manifest or release manifest that cannot be read, a
        // link, a signed product manifest that would change while no key
        // is given, a signature that is not a record), or the request is
        // not valid.
        refused,
        // This machine is in the way: the lock is held (and the request may
        // not wait) or cannot be taken, or a file cannot be written or
        // removed. What was done before is listed.
        localFailure,
    };
    Status status = Status::done;
    std::string error;  // one line, set unless done

    // In the order of the product manifests' paths, then of each list.
    std::vector<DroppedRelease> dropped;
    // Written (or, for a dry run, to be written), in the order of the
    // product manifests' paths.
    std::vector<ResignedManifest> signatures;
    // Removed (or, for a dry run, to be removed), in path order.
    std::vector<PrunedFile> removed;
    // Referred to by nothing, but younger than the grace period: kept.
    std::vector<PrunedFile> young;
    std::uint64_t bytesFreed = 0;  // the sizes of `removed`
};

// Prunes `request.output` as described above.
PruneReport pruneBackend(const ostrum::filesystem::base_filesystem& fs,
                         const PruneRequest& request);

}  // namespace quiver
