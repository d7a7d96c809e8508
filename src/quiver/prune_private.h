// The steps of pruneBackend (prune.h), each in its own file. Internal to the
// quiver library.
//
// Paths given to and returned by the steps are relative to OUT unless they
// say otherwise; `output` is OUT as the caller named it. Each step fills
// `error` with one line when it fails.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "filesystem/base_filesystem.h"
#include "filesystem/beneath.h"
#include "filesystem/path.h"
#include "quiver/manifests.h"
#include "quiver/prune.h"
#include "quiver/publish_signature.h"

namespace quiver::prune_detail {

using ostrum::filesystem::base_filesystem;
using ostrum::filesystem::path;

// The folders of the layout, relative to OUT.
path objectsFolder();
path manifestsFolder();

// Whether `name` is a name of the layout: a release manifest
// ("<sha1>.json") or a blob of the folder `folder` of OUT/v1/objects
// ("<sha1>" or "<sha1>.lzma", the SHA-1 starting with `folder`), SHA-1s in
// lower-case hexadecimal; and whether `folder` is one of those folders (two
// such digits).
bool isManifestName(std::string_view name);
bool isBlobName(std::string_view folder, std::string_view name);
bool isObjectFolderName(std::string_view name);

// `text` for a message or log line: control bytes escaped
// (util::escapeForLog).
std::string shown(std::string_view text);
std::string shown(const path& p);

// `folder` with the one component `name` appended as it stands.
path child(const path& folder, const std::string& name);

// One entry of a folder: its name and what it is (a link itself, never
// followed).
struct FolderEntry {
    std::string name;
    ostrum::filesystem::file_identity identity;
};

// The folder OUT / `folder`, opened beneath OUT without following a link
// (filesystem/beneath.h), with its entries in name order. A missing folder
// has no entries and no handle.
struct OpenFolder {
    std::unique_ptr<ostrum::filesystem::base_directory_handle> handle;
    std::vector<FolderEntry> entries;
};
bool openFolder(const base_filesystem& fs, const path& output, const path& folder,
                OpenFolder& opened, std::error_code& ec);

// --- prune_products.cpp ---

// One product manifest of OUT, as read, and whether pruning changed it.
struct ProductFile {
    path file;  // relative to OUT
    ProductManifest product;
    bool changed = false;
};

// Checks that the layout's folders, where they exist, are real folders and
// not links, since files are read and removed by name below them.
bool checkLayoutFolders(const base_filesystem& fs, const path& output, std::string& error);

// Every product manifest of OUT (prune.h says which files those are), read,
// in path order. Fails at a link, at a "*.json" file that does not read as a
// product manifest, and at a folder that cannot be listed.
bool readProductFiles(const base_filesystem& fs, const path& output,
                      std::vector<ProductFile>& products, std::string& error);

// How many releases at the head of `releases` a prune keeps (prune.h):
// at least `keep`, and all up to the first fully rolled-out one; all of them
// when none is.
std::size_t releasesToKeep(const std::vector<Release>& releases, std::size_t keep);

// Drops from each product what releasesToKeep leaves out, marks the products
// that changed, and lists what was dropped.
void trimProducts(std::vector<ProductFile>& products, std::size_t keep,
                  std::vector<DroppedRelease>& dropped);

// For each of `products`, a signer prepared for signing it again when it
// changed and has a signature file beside it; none otherwise. Fails when
// such a product is there but `signing` has no key, or its signature
// cannot be read as a record.
bool prepareSigners(const base_filesystem& fs, const path& output,
                    const std::vector<ProductFile>& products, const ManifestSigning& signing,
                    std::vector<std::optional<ProductManifestSigner>>& signers, std::string& error);

// The text the file of `product` gets: its (trimmed) content. Nothing when
// that would not read back as a product manifest.
std::optional<std::string> productText(const path& output, const ProductFile& product,
                                       std::string& error);

// Replaces the file of `product` with `text`, through a temporary sibling
// renamed over it.
bool replaceProductFile(const base_filesystem& fs, const path& output, const ProductFile& product,
                        const std::string& text, std::string& error);

// --- prune_marks.cpp ---

// The names of the layout that kept releases refer to.
struct KeptNames {
    std::set<std::string> manifests;  // "<sha1>.json"
    std::set<std::string> blobs;      // "<sha1>" and "<sha1>.lzma"
};

// Marks the release manifest of every release still listed in `products`,
// and every blob that manifest lists. Fails when a release's manifest SHA-1
// is not one, or its manifest is not in OUT/v1/manifests, does not match
// that SHA-1, or does not read as a release manifest.
bool markKept(const base_filesystem& fs, const path& output,
              const std::vector<ProductFile>& products, KeptNames& kept, std::string& error);

// --- prune_sweep.cpp ---

// What the sweep compares modification times with.
struct SweepClock {
    ostrum::filesystem::file_time now;
    std::chrono::seconds grace;
};

// Removes (unless `dryRun`) the release manifests, then the blobs, that
// `kept` does not name and that are older than the grace period, and lists
// them in `report` (removed, young, bytesFreed). Goes on past a file that
// cannot be removed; then false, with the first such failure in `error`.
bool sweep(const base_filesystem& fs, const path& output, const KeptNames& kept,
           const SweepClock& clock, bool dryRun, PruneReport& report, std::string& error);

}  // namespace quiver::prune_detail
