// The in-memory model of an installation tree, quiver::release, and its
// constructors: from a release manifest (the target of an update) and from a
// folder on disk (the current state), plus the thin product wrappers over the
// product manifests.
//
// All paths of a release are relative to the installation root; the root
// itself is the empty path, printed ".". A release built from a manifest
// only holds paths that stay below the root: a path with a root, a ".."
// component or no component at all, a path below a link of the same release,
// or a download SHA-1 that is not 40 lower-case hexadecimal digits makes the
// release not valid, since applying it would write outside the installation
// root or the staging folder. So does a file whose path is also a folder of
// the release (the folder of another entry), which no tree can hold.
//
// Every problem found while building a release is written to the log, one
// error line each (an ignored download without a URL is a warning), and ends
// in `valid` = false; building never throws for bad input and goes on past
// the first problem, so that every problem of a manifest is written. A
// release that is not valid must not be used for an update. Outside text in
// those lines (keys, download names, paths found on disk) has its control
// bytes escaped.
//
// Threads: manifest construction runs on the caller's thread. Folder
// inspection walks the tree on the caller's thread and hashes on a pool of 8
// threads named "sha1_worker", smallest files first; the release is written
// only by the caller's thread. A release is a plain value.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "filesystem/base_filesystem.h"
#include "filesystem/path.h"
#include "quiver/manifests.h"

namespace quiver {

// Whether a file must carry the executable permission; one byte.
enum class permissions : std::uint8_t { none = 0, executable = 1 };

// One regular file.
struct file_entry {
    std::string sha1;  // of the content, 40 lower-case hex digits (empty: unknown)
    permissions perms = permissions::none;
    std::uint64_t size = 0;

    friend bool operator==(const file_entry&, const file_entry&) = default;
};

// One way to obtain a content.
struct source_entry {
    // The only kind this system creates.
    static constexpr std::int32_t kDownload = 2;

    std::int32_t kind = kDownload;
    CompressionType compression = CompressionType::Raw;
    std::string sha1;  // of the bytes to download
    std::string url;
    std::uint64_t size = 0;  // bytes to download

    friend bool operator==(const source_entry&, const source_entry&) = default;
};

// Sources of one content: by size ascending, then by kind ascending. Two
// sources with equal size and kind are the same element, so a set keeps the
// first of them.
struct source_entry_sorting {
    bool operator()(const source_entry& a, const source_entry& b) const {
        if (a.size != b.size)
            return a.size < b.size;
        return a.kind < b.kind;
    }
};

// Bounds on the keys of a release manifest, which are hostile until checked.
//
// A key (and a link target) may hold at most kMaxPathBytes bytes: PATH_MAX,
// 4096 with its terminating NUL, is the longest path the system accepts, so
// a longer one could never be created. A key may hold at most
// kMaxPathComponents components: every component stands for a directory
// level, and no installation tree comes anywhere near 128 levels (the
// length limit alone would allow 2048), while each ancestor of a key is
// stored as a path of its own, so one key of depth d stores d(d+1)/2
// components. The bound keeps one key's ancestors at 8,256 components.
//
// Keys that share no ancestor still add up: the directories of a release may
// hold at most as many components as the manifest's keys hold bytes, plus
// kDirectoryComponentAllowance. A component of a key takes at least two bytes
// of key text ("a/"), so the directories cost at most a small multiple of
// what the files themselves cost, whatever the shape of the keys; real trees
// share their folders and stay far below.
inline constexpr std::size_t kMaxPathBytes = 4095;
inline constexpr std::size_t kMaxPathComponents = 128;
inline constexpr std::size_t kDirectoryComponentAllowance = 65536;

// Whether `text` is exactly 40 lower-case hexadecimal digits.
bool isSha1Digest(std::string_view text);

struct release {
    using path = ostrum::filesystem::path;
    using fast_path_compare = ostrum::filesystem::fast_path_compare;
    using source_set = std::set<source_entry, source_entry_sorting>;
    using path_set = std::set<path, fast_path_compare>;

    // Content SHA-1 -> how it can be obtained, smallest download first. Only
    // manifest-built releases fill it.
    std::map<std::string, source_set> sources;
    // False when anything in the input was inconsistent or unreadable.
    bool valid = false;
    // Every directory; "." (the empty path) included when the release is valid.
    path_set directories;
    // Every regular file.
    std::map<path, file_entry, fast_path_compare> files;
    // Every symbolic link and its target as written in the link.
    std::map<path, path, fast_path_compare> links;

    // From a parsed release manifest; see the top of this file for what makes
    // it not valid.
    static release fromQuiverManifest(const ReleaseManifest& manifest);
    // Reads `text` with readReleaseManifest; an unreadable text gives an empty
    // release that is not valid.
    static release fromQuiverManifestContents(std::string_view text);
    // Reads the file at `file` (its size, then that many bytes) and continues as
    // fromQuiverManifestContents, with `ec` cleared. A filesystem error stays in
    // `ec` and gives an empty release that is not valid.
    static release fromQuiverManifestFile(const ostrum::filesystem::base_filesystem& fs,
                                          const path& file, std::error_code& ec);

    // Inspects the tree at `root` with a memory-only SHA-1 cache that lives for
    // this call. `root` is a folder or a link leading to one; either way it is
    // the directory ".", never a link. Directories, regular files (hashed,
    // with their owner-execute bit and the size of the hashed content) and
    // symbolic links (not followed) are recorded. A pipe, a socket or a
    // device is never opened: it is recorded as a file with an empty SHA-1
    // and size 0, which no release content matches, so an update replaces
    // or removes it (with a warning line in the log). A walk that fails, a
    // file whose content cannot be read, a file replaced while it is
    // inspected or one that keeps changing while it is hashed makes the
    // release not valid, with the path and the error in an error line of
    // the log; `ec` then always holds an error (the last filesystem error).
    // A hashing task that throws makes this throw. `progress`, when set, is
    // told the files hashed so far from the hashing threads (in any order,
    // without a total), and once the walk has ended, from the caller's
    // thread, with the number of files to hash in all.
    using InspectionProgress = std::function<void(std::int64_t, std::optional<std::int64_t>)>;
    static release fromInspectedFolder(const ostrum::filesystem::base_filesystem& fs,
                                       const path& root, std::error_code& ec,
                                       const InspectionProgress& progress = {});
    // The same with a cache loaded from `cacheFile` at the start and written
    // back at the end. A cache file that is there but is no regular file
    // fails the inspection (not valid, the error in `ec`).
    static release fromInspectedFolderWithPersistentCache(
        const ostrum::filesystem::base_filesystem& fs, const path& root, const path& cacheFile,
        std::error_code& ec, const InspectionProgress& progress = {});
};

// A single-platform product manifest.
struct product {
    ProductManifest components;

    // Empty text gives nothing at once, without a report; otherwise
    // readProductManifest, and a failed reading gives nothing.
    static std::optional<product> fromQuiverManifestContents(std::string_view text);
    static product fromQuiverManifest(const ProductManifest& manifest);
    // File handling as release::fromQuiverManifestFile; an error gives nothing.
    static std::optional<product> fromQuiverManifestFile(
        const ostrum::filesystem::base_filesystem& fs, const ostrum::filesystem::path& file,
        std::error_code& ec);
};

// An all-platforms product manifest: one product per platform.
struct product_all_platforms {
    std::map<std::string, product> platforms;

    static std::optional<product_all_platforms> fromQuiverManifestContents(std::string_view text);
    static product_all_platforms fromQuiverManifest(const AllPlatformsProductManifest& manifest);
    static std::optional<product_all_platforms> fromQuiverManifestFile(
        const ostrum::filesystem::base_filesystem& fs, const ostrum::filesystem::path& file,
        std::error_code& ec);
};

}  // namespace quiver
