// The publisher: turns a folder into what the content-distribution backend
// serves to quiverUpdate.
//
// Layout of the output folder OUT, served at the base URL BASE (both given by
// the caller; BASE has no trailing "/"):
//
//   OUT/v1/objects/<aa>/<sha1>        the raw content whose SHA-1 is <sha1>
//   OUT/v1/objects/<aa>/<sha1>.lzma   its LZMA-alone encoding, only when that
//                                     is smaller than the raw content
//   OUT/v1/manifests/<sha1>.json      a release manifest whose own SHA-1 is <sha1>
//   OUT/<product manifest path>       the product manifest (chosen by the caller)
//
// where <aa> is the first two hexadecimal digits of <sha1> (so no folder
// grows beyond 1/256 of the contents), and every URL is BASE + "/" + the
// path below OUT. Blobs are named by content, so publishing the same tree
// twice, or two releases sharing files, stores each content once; a raw
// blob that is already there is replaced by the copy just read, and an
// existing LZMA variant is reused only when it still decodes to exactly its
// content and is smaller (otherwise it is encoded again).
//
// Every file is written to a fresh temporary sibling and renamed into
// place, so a server never hands out a half-written blob or manifest, and a
// failed publication leaves no temporary file behind (blobs written before
// the failure stay: they are complete, and nothing refers to them yet). The
// product manifest is written last, after everything it points to.
//
// What cannot be published faithfully is refused with a message naming the
// path, before anything is written: a special file (device, pipe, socket), a
// name holding a control byte or bytes that are not UTF-8 (the manifests are
// JSON text), a path longer or deeper than a release manifest may hold, a
// link whose target holds a control byte or names no place (".", "./"), and
// an output folder that overlaps the source folder. A file that changes
// while it is read is published as the bytes that were read, which the
// recorded digest and size describe.
//
// Threads: publishRelease runs on the caller's thread and encodes LZMA
// variants on threads of its own, joined before it returns; the filesystem
// must allow concurrent calls. Publications into one output folder, from
// one process or several, may run at once: each holds the output folder's
// exclusive lock (filesystem/file_lock.h) while it reads and replaces the
// product manifest, so that every one's release stays listed. Blobs and
// release manifests need no lock: they are named by their content and
// renamed into place, and a folder that another publication has just
// created is used as it is.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "filesystem/base_filesystem.h"
#include "filesystem/path.h"
#include "quiver/manifests.h"
#include "quiver/publish_signature.h"
#include "quiver/update_entry.h"

namespace quiver {

// How far a publication is: the raw contents are stored file by file, then
// the LZMA variants of the distinct contents are encoded.
struct PublishProgress {
    enum class Step { kStoring, kEncoding };
    Step step = Step::kStoring;
    std::uint64_t done = 0;   // files stored, or contents encoded
    std::uint64_t total = 0;  // files of the tree, or distinct contents to encode
    std::uint64_t bytes = 0;  // bytes stored, or bytes of the contents encoded
    // Bytes of the contents to encode; 0 while storing, when it is not known.
    std::uint64_t totalBytes = 0;
};

struct PublishRequest {
    ostrum::filesystem::path source;  // the folder whose tree becomes the release
    ostrum::filesystem::path output;  // OUT; created when missing
    // BASE: "http://" or "https://", a host, optionally a path; a trailing
    // "/" is dropped.
    std::string baseUrl;
    std::string component;  // key of the product manifest, e.g. "launcher-core-v2"
    std::string version;    // ReleaseVersion::name
    // ReleaseVersion::released; carried, not interpreted.
    std::string released;
    // Relative to OUT, with "/" separators; below OUT.
    std::string productManifest;
    std::uint32_t group = 0;
    std::int32_t progress = 100;
    // LZMA level 0 to 9 for the compressed variants; negative: publish raw
    // contents only.
    int lzmaLevel = 9;
    // Threads that encode LZMA variants; 0: one per processor, at most 8.
    int threads = 0;
    // With a key, the product manifest is signed beside it, inside the
    // publication's lock (publish_signature.h). Without one, a product
    // manifest that is signed already is not published over.
    ManifestSigning signing;
    // Told after each file stored and each content encoded; empty: nothing.
    // Called on publishRelease's threads (the encoding ones too), one call at
    // a time, with figures that only grow within a step. It must not throw.
    std::function<void(const PublishProgress&)> reportProgress;
};

// What a publication produced.
struct PublishedRelease {
    // The release as it stands in the product manifest.
    Release release;
    ostrum::filesystem::path manifestFile;         // OUT/v1/manifests/<sha1>.json
    ostrum::filesystem::path productManifestFile;  // OUT/<productManifest>
    std::uint64_t files = 0;
    std::uint64_t directories = 0;  // without the root
    std::uint64_t links = 0;
    std::uint64_t contents = 0;      // distinct raw contents
    std::uint64_t lzmaVariants = 0;  // contents that got an LZMA variant
    std::uint64_t rawBytes = 0;      // sum of the distinct contents' sizes
    // The product manifest's signature, when the publication was signed.
    std::optional<signing::SignatureRecord> signature;

    // What quiverUpdate needs to install this release.
    UpdateEntry updateEntry() const {
        return {release.version.name, release.manifest.url, release.manifest.sha1, std::nullopt};
    }
};

// The URL of the blob or manifest at `relative` (below OUT): BASE + "/" +
// relative with "/" separators. `baseUrl` as PublishRequest::baseUrl.
std::string publishedUrl(const std::string& baseUrl, const ostrum::filesystem::path& relative);

// Whether `url` can be a PublishRequest::baseUrl: an http:// or https:// URL
// that net::isHttpUrl accepts, without query or fragment, since paths are
// appended to it.
bool isBaseUrl(std::string_view url);

// Whether `request`'s values can be published, before any folder is looked
// at: a base URL, component, version, release date and product manifest
// path as PublishRequest describes them, and an LZMA level of at most 9.
// False with `error` set to a one-line message otherwise.
bool checkPublishRequest(const PublishRequest& request, std::string& error);

// Publishes `request.source` as the release `request.version` of
// `request.component`: writes the blobs and the release manifest, then puts
// the release first in the component's list of the product manifest (which
// is created when missing, and must read as a product manifest when
// present). Its other components and releases are kept; an earlier release
// of the same version name is replaced, since quiverUpdate's callers tell
// releases apart by that name. With `request.signing.key`, the product
// manifest's signature is written after the manifest, with the serial after
// the one it replaces. On failure returns nothing with `error` set to a
// one-line message; the product manifest is then unchanged, unless only its
// signature could not be written (the message says so).
std::optional<PublishedRelease> publishRelease(const ostrum::filesystem::base_filesystem& fs,
                                               const PublishRequest& request, std::string& error);

}  // namespace quiver
