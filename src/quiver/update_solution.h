// The update plan: the ordered file operations that turn the current tree
// (inspected from the installation folder) into the target tree (built from
// the release manifests), and the downloads those operations need.
//
// Contents are staged in a staging folder under their content SHA-1; each
// content is downloaded once, however many files carry it. The operations
// come in this order, which the executor relies on:
//   1. DeleteFile of every file that goes away or changes content;
//   2. DeleteFile of every link that goes away or changes target;
//   3. Rmdir of every directory that goes away, deepest first;
//   4. Mkdir of every new directory, parents first;
//   5. CopyFile or Decompress of every new or changed file;
//   6. Mklink of every new or changed link;
//   7. SetPermissions of every file whose content stays but whose executable
//      flag changes.
// So anything in the way of a new path (a file, a link, a directory) is
// removed before the new path is made, and nothing is written through an
// installed link that the target does not keep. Within each group paths
// follow path::compare, except for the depth orders of 3 and 4.
//
// The plan is pure data: computing it touches no disk and logs nothing. It
// is a pure function of its arguments, safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "filesystem/base_filesystem.h"
#include "filesystem/path.h"
#include "quiver/release.h"

namespace quiver {

struct update_operation {
    using path = ostrum::filesystem::path;

    enum class Type : std::int32_t {
        CopyFile = 0,
        DeleteFile = 1,
        Mklink = 2,
        Mkdir = 3,
        Rmdir = 4,
        SetPermissions = 5,
        Decompress = 6,
    };

    // Size of every operation that does not carry a content size.
    static constexpr std::uint64_t kDefaultSize = 4096;

    Type type = Type::CopyFile;
    // CopyFile, Decompress: the staged content (staging root / content SHA-1);
    // Mklink: the link's own path below the installation root; else empty.
    path source;
    // The path acted upon, below the installation root; for Mklink the link's
    // target exactly as the target release holds it.
    path destination;
    // CopyFile, Decompress: the content SHA-1; else empty.
    std::string sha1;
    // CopyFile, Decompress, SetPermissions: whether the result is executable.
    permissions perms = permissions::none;
    // The content size for CopyFile and Decompress, the current file's size for
    // DeleteFile of a file, kDefaultSize otherwise.
    std::uint64_t size = kDefaultSize;

    static update_operation CopyFile(path source, path destination, permissions perms,
                                     std::string sha1, std::uint64_t size);
    static update_operation Decompress(path source, path destination, permissions perms,
                                       std::string sha1, std::uint64_t size);

    friend bool operator==(const update_operation&, const update_operation&) = default;
};

// One download into the staging folder.
struct download_operation {
    using path = ostrum::filesystem::path;

    CompressionType compression = CompressionType::Raw;
    std::string contentSha1;   // of the raw content: the staged file's name
    std::string downloadSha1;  // of the bytes to download
    std::string url;
    std::uint64_t size = 0;  // bytes to download
    path stagingFile;        // staging root / contentSha1
    // Bytes of the raw content (the file's size): what decoding the download
    // may yield at the most.
    std::uint64_t contentSize = 0;

    download_operation() = default;
    // The download of `file`'s content from `source` into `stagingFile`.
    download_operation(const file_entry& file, const source_entry& source, path stagingFile);

    friend bool operator==(const download_operation&, const download_operation&) = default;
};

// Whether this client can fetch and decode a download of `compression`:
// raw and LZMA-alone.
bool isFetchable(CompressionType compression);

// The source of a content that this client downloads, from `sources`
// (smallest download first): the smallest download whose compression it
// can fetch and decode. When there is none, the smallest download all the
// same, which no request can be made for (make_download_operation), so that
// the content is reported as unusable; null when `sources` holds no
// download at all. A backend may so add a new compression beside the
// current ones without breaking this client.
const source_entry* chooseDownloadSource(const release::source_set& sources);

struct update_solution {
    bool ok = false;
    std::vector<update_operation> operations;   // in execution order
    std::vector<download_operation> downloads;  // in scheduling order
};

// The plan from `current` to `target` with contents staged below
// `stagingRoot`. Either release not valid, or holding the root itself (the
// empty path) as a file or a link: ok = false and nothing planned, since the
// plan would delete or replace the installation folder.
update_solution computeUpdateSolution(const ostrum::filesystem::path& stagingRoot,
                                      const release& current, const release& target);

// Whether `staging` may hold the downloads of an update of the installation
// folder `installRoot`: it must be neither that folder, nor inside it (the
// plan deletes whatever the target does not hold, staged downloads
// included), nor contain it (clearing the staging folder would remove the
// installation). Both are compared with links resolved and relative paths
// taken below the current directory; neither needs to exist. False with `ec`
// clear when they overlap, false with `ec` set when either cannot be
// resolved.
bool isSeparateStagingFolder(const ostrum::filesystem::base_filesystem& fs,
                             const ostrum::filesystem::path& installRoot,
                             const ostrum::filesystem::path& staging, std::error_code& ec);

}  // namespace quiver
