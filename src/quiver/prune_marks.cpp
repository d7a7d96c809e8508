// pruneBackend's marks: what the releases still listed need.
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "filesystem/file_contents.h"
#include "quiver/prune_private.h"
#include "quiver/release.h"
#include "util/sha1.h"

namespace quiver::prune_detail {

namespace {

// The last `count` segments of `url` (split at "/"), when it has more than
// that: ".../v1/objects/<aa>/<name>" gives "v1", "objects", "<aa>", "<name>"
// for 4, which is where a publication put the file the URL names.
std::vector<std::string_view> lastSegments(std::string_view url, std::size_t count) {
    std::vector<std::string_view> segments(count);
    for (std::size_t i = count; i-- > 0;) {
        const std::size_t slash = url.rfind('/');
        if (slash == std::string_view::npos)
            return {};
        segments[i] = url.substr(slash + 1);
        url = url.substr(0, slash);
    }
    return segments;
}

// Marks what the release manifest `manifest` lists: each content by its
// SHA-1, raw and as an LZMA variant, and every download whose URL names a
// blob of the layout. Contents hosted elsewhere are marked too: keeping a
// file that is not needed costs space, removing one that is breaks a
// release.
void markBlobs(const ReleaseManifest& manifest, KeptNames& kept) {
    for (const auto& [key, entry] : manifest.files) {
        for (const auto& [kind, download] : entry.downloads) {
            if (isSha1Digest(download.sha1)) {
                kept.blobs.insert(download.sha1);
                kept.blobs.insert(download.sha1 + ".lzma");
            }
            const std::vector<std::string_view> tail = lastSegments(download.url, 4);
            if (!tail.empty() && tail[0] == "v1" && tail[1] == "objects" &&
                isBlobName(tail[2], tail[3]))
                kept.blobs.emplace(tail[3]);
        }
    }
}

// Marks the release manifest of `release` (listed in `product` under
// `component`) and what it lists.
bool markRelease(const base_filesystem& fs, const path& output, const path& product,
                 const std::string& component, const Release& release, KeptNames& kept,
                 std::string& error) {
    const std::string which = "release '" + shown(release.version.name) + "' of '" +
                              shown(component) + "' in " + shown(output / product);
    const std::string& sha1 = release.manifest.sha1;
    if (!isSha1Digest(sha1)) {
        error = "the " + which + " gives no SHA-1 of its release manifest";
        return false;
    }
    const std::string name = sha1 + ".json";
    const bool seen = !kept.manifests.insert(name).second;
    if (const std::vector<std::string_view> tail = lastSegments(release.manifest.url, 3);
        !tail.empty() && tail[0] == "v1" && tail[1] == "manifests" && isManifestName(tail[2]))
        kept.manifests.emplace(tail[2]);
    if (seen)
        return true;
    const path file = output / manifestsFolder() / name;
    std::error_code ec;
    const std::optional<std::string> text = ostrum::filesystem::read_whole_file(fs, file, ec);
    if (!text) {
        error = "cannot read the release manifest of the " + which + ", " + shown(file) + ": " +
                ec.message() + "; prune cannot tell which blobs it needs";
        return false;
    }
    if (SHA1::from_string(*text) != sha1) {
        error = "the release manifest " + shown(file) + " of the " + which +
                " does not match its SHA-1";
        return false;
    }
    const std::optional<ReleaseManifest> manifest = readReleaseManifest(*text);
    if (!manifest) {
        error = shown(file) + ", the manifest of the " + which + ", is not a release manifest";
        return false;
    }
    markBlobs(*manifest, kept);
    return true;
}

}  // namespace

bool markKept(const base_filesystem& fs, const path& output,
              const std::vector<ProductFile>& products, KeptNames& kept, std::string& error) {
    for (const ProductFile& product : products) {
        for (const auto& [component, releases] : product.product) {
            for (const Release& release : releases) {
                if (!markRelease(fs, output, product.file, component, release, kept, error))
                    return false;
            }
        }
    }
    return true;
}

}  // namespace quiver::prune_detail
