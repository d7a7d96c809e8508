// pruneBackend's product manifests: finding and reading them, trimming their
// release lists, and writing back the ones that changed.
#include <json/writer.h>

#include <algorithm>
#include <limits>

#include "filesystem/file_contents.h"
#include "quiver/prune_private.h"
#include "quiver/release.h"
#include "reflection/json.h"
#include "signing/signature_file.h"

namespace quiver::prune_detail {

using ostrum::filesystem::file_type;

namespace {

constexpr std::string_view kProductSuffix = ".json";

// The "*.json" files of OUT outside the blob and release-manifest folders,
// in path order.
bool findProductFiles(const base_filesystem& fs, const path& output, std::vector<path>& found,
                      std::string& error) {
    // The empty path stands for OUT itself. Folders are taken from the back of this stack, so
    // files are not found in path order; the sort at the end restores it.
    std::vector<path> pending{path()};
    OpenFolder opened;
    while (!pending.empty()) {
        const path folder = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        // A subfolder that vanished after it was queued opens as an empty folder, not as an error.
        if (!openFolder(fs, output, folder, opened, ec)) {
            error = "cannot list " + shown(output / folder) + ": " + ec.message();
            return false;
        }
        for (const FolderEntry& entry : opened.entries) {
            const path file = child(folder, entry.name);
            switch (entry.identity.type) {
                // This applies to a link of any name, not just "*.json": a link to a folder could
                // hide product manifests.
                case file_type::symlink:
                    error = shown(output / file) +
                            " is a link: prune follows no links, so it cannot tell what the "
                            "backend serves there";
                    return false;
                case file_type::directory:
                    // The release manifests in here also end in ".json" and would fail to read as
                    // product manifests. The comparison uses the whole path relative to OUT, so a
                    // folder such as "x/v1/objects" is still searched.
                    if (file == objectsFolder() || file == manifestsFolder())
                        break;
                    // Entries of this folder would have one component more than it has, so a
                    // folder already at the limit is not entered.
                    if (file.components.size() >= kMaxPathComponents) {
                        error = "the folders of " + shown(output) + " are nested too deep";
                        return false;
                    }
                    pending.push_back(file);
                    break;
                case file_type::regular:
                    if (entry.name.ends_with(kProductSuffix))
                        found.push_back(file);
                    break;
                default:
                    break;
            }
        }
    }
    std::sort(found.begin(), found.end());
    return true;
}

std::string jsonText(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value) + "\n";
}

}  // namespace

bool checkLayoutFolders(const base_filesystem& fs, const path& output, std::string& error) {
    // "v1" is checked as well, because identify judges only the last component: a link at "v1"
    // would otherwise go unnoticed while the two folders below it look real.
    for (const path& folder : {path::fromUnixyPath("v1"), objectsFolder(), manifestsFolder()}) {
        std::error_code ec;
        const ostrum::filesystem::file_identity identity = fs.identify(output / folder, ec);
        if (ec == std::errc::no_such_file_or_directory)
            continue;
        if (ec || identity.type != file_type::directory) {
            error = shown(output / folder) + " is not a folder" +
                    (ec ? ": " + ec.message() : std::string(" (prune follows no links)"));
            return false;
        }
    }
    return true;
}

bool readProductFiles(const base_filesystem& fs, const path& output,
                      std::vector<ProductFile>& products, std::string& error) {
    std::vector<path> files;
    if (!findProductFiles(fs, output, files, error))
        return false;
    for (path& file : files) {
        std::error_code ec;
        const std::optional<std::string> text =
            ostrum::filesystem::read_whole_file(fs, output / file, ec);
        if (!text) {
            error = "cannot read " + shown(output / file) + ": " + ec.message();
            return false;
        }
        // One unreadable file ends the whole prune: what it lists cannot be marked, so the sweep
        // could remove files it still needs.
        std::optional<ProductManifest> product = readProductManifest(*text);
        if (!product) {
            error = shown(output / file) +
                    " is not a product manifest, so prune cannot tell what it refers to (a "
                    "file of OUT named *.json outside v1/objects and v1/manifests must be one)";
            return false;
        }
        products.push_back({std::move(file), std::move(*product), false});
    }
    return true;
}

// With `keep` 3, a full rollout at index 0 gives max(3, 1) = 3 releases, and one at index 4 gives
// max(3, 5) = 5. A list of two releases, the first fully rolled out, gives min(2, 3) = 2.
std::size_t releasesToKeep(const std::vector<Release>& releases, std::size_t keep) {
    for (std::size_t i = 0; i < releases.size(); ++i) {
        // Read as the launcher reads it: a negative progress is a large
        // unsigned one, so that release is rolled out to everyone too.
        if (static_cast<std::uint32_t>(releases[i].availability.progress) >= 100)
            return std::min(releases.size(), std::max(keep, i + 1));
    }
    return releases.size();
}

// Works on the manifests in memory only. markKept must run after it, so that the dropped releases
// are no longer there to be marked.
void trimProducts(std::vector<ProductFile>& products, std::size_t keep,
                  std::vector<DroppedRelease>& dropped) {
    for (ProductFile& product : products) {
        for (auto& [component, releases] : product.product) {
            const std::size_t kept = releasesToKeep(releases, keep);
            // The versions are copied out before the resize below destroys the releases that hold
            // them.
            for (std::size_t i = kept; i < releases.size(); ++i)
                dropped.push_back({product.file, component, releases[i].version.name});
            // A manifest that loses nothing keeps `changed` false, so its file is neither
            // rewritten nor signed again.
            if (kept < releases.size()) {
                releases.resize(kept);
                product.changed = true;
            }
        }
    }
}

// Runs before any manifest is replaced, so a missing key or a bad signature stops the prune while
// the folder is still untouched.
bool prepareSigners(const base_filesystem& fs, const path& output,
                    const std::vector<ProductFile>& products, const ManifestSigning& signing,
                    std::vector<std::optional<ProductManifestSigner>>& signers,
                    std::string& error) {
    // signers[i] belongs to products[i]; pruneProducts pairs them by index, so unchanged and
    // unsigned products keep an empty slot.
    signers.assign(products.size(), std::nullopt);
    for (std::size_t i = 0; i < products.size(); ++i) {
        if (!products[i].changed)
            continue;
        const path signature = signing::signatureFileOf(output / products[i].file);
        std::error_code ec;
        // Only the error code matters here. Anything but "not found", even another failure, counts
        // as signed, so that a manifest is not taken for unsigned by mistake.
        fs.identify(signature, ec);
        if (ec == std::errc::no_such_file_or_directory)
            continue;
        if (signing.key == nullptr) {
            error = shown(output / products[i].file) + " is signed (" + shown(signature) +
                    "): dropping releases from it would make its signature fail unless it is "
                    "signed again (--sign-key); nothing was pruned";
            return false;
        }
        // The signer is built in its slot and stays there, since pruneProducts calls resign on it
        // once the manifest is replaced.
        ProductManifestSigner& signer = signers[i].emplace(signing);
        if (!signer.prepareResigning(fs, output / products[i].file, error)) {
            error = shown(error) + "; nothing was pruned";
            return false;
        }
    }
    return true;
}

// A dry run builds this text too, so it reports the same failure. The caller both writes and signs
// the returned string, which keeps the signature matched to the file's bytes.
std::optional<std::string> productText(const path& output, const ProductFile& product,
                                       std::string& error) {
    std::string text = jsonText(reflection::json::serialize(product.product));
    // The same reader loads the manifests at the start of a prune, so text that passes here will
    // not make the next prune refuse the folder.
    if (!readProductManifest(text)) {
        error = "the pruned product manifest " + shown(output / product.file) +
                " would not be readable";
        return std::nullopt;
    }
    return text;
}

// Not called in a dry run. On failure the caller stops before the sweep, because this manifest and
// the ones after it still list their old releases.
bool replaceProductFile(const base_filesystem& fs, const path& output, const ProductFile& product,
                        const std::string& text, std::string& error) {
    const path target = output / product.file;
    std::error_code ec;
    if (ostrum::filesystem::replace_contents(fs, target, text, ec))
        return true;
    error = "cannot write " + shown(target) + ": " + ec.message();
    return false;
}

}  // namespace quiver::prune_detail
