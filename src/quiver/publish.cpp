#include "quiver/publish.h"

#include <json/writer.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "filesystem/file_contents.h"
#include "filesystem/file_lock.h"
#include "net/http_url.h"
#include "quiver/lzma_decoder.h"
#include "quiver/lzma_encoder.h"
#include "quiver/release.h"
#include "quiver/update_solution.h"
#include "reflection/json.h"
#include "util/sha1.h"
#include "util/strings.h"

namespace quiver {

using ostrum::filesystem::base_filesystem;
using ostrum::filesystem::file_handle;
using ostrum::filesystem::file_identity;
using ostrum::filesystem::file_type;
using ostrum::filesystem::path;
using ostrum::filesystem::scoped_file;

namespace {

// Copy and encoding buffers: large enough that a read or write costs little
// next to the bytes it moves, small enough to be harmless on any machine.
constexpr std::size_t kBufferSize = std::size_t{1} << 20;

// Encoders running at once by default. Each needs up to about 190 MiB (a
// 16 MiB dictionary for contents of that size or more, lzma_encoder.h), so
// eight stay within 1.5 GiB, and the disk rarely keeps up with more.
constexpr std::size_t kDefaultMaxThreads = 8;

using util::holdsControlByte;
using util::isUtf8;

// `text` for a message: control bytes as \xHH.
std::string shown(std::string_view text) {
    return util::escapeControlBytes(text, {.namedEscapes = false});
}

std::string shown(const path& p) {
    return shown(p.toUnixyPath());
}

const char* kindName(file_type type) {
    switch (type) {
        case file_type::block:
            return "a block device";
        case file_type::character:
            return "a character device";
        case file_type::fifo:
            return "a named pipe";
        case file_type::socket:
            return "a socket";
        default:
            return "of a kind that cannot be published";
    }
}

// A path of the source tree, relative to its root, checked to fit a
// release manifest key.
bool checkName(const path& relative, std::string& error) {
    const std::string key = relative.toUnixyPath();
    for (const std::string& component : relative.components) {
        if (holdsControlByte(component)) {
            error = "the name '" + shown(key) + "' holds a control character";
            return false;
        }
        if (!isUtf8(component)) {
            error = "the name '" + shown(key) + "' is not UTF-8 text";
            return false;
        }
    }
    if (key.size() > kMaxPathBytes) {
        error = "the path '" + shown(key) + "' is longer than " + std::to_string(kMaxPathBytes) +
                " bytes";
        return false;
    }
    if (relative.components.size() > kMaxPathComponents) {
        error = "the path '" + shown(key) + "' is deeper than " +
                std::to_string(kMaxPathComponents) + " components";
        return false;
    }
    return true;
}

// What the walk of the source folder found, by path relative to its root.
struct SourceTree {
    std::vector<path> files;
    std::vector<path> directories;
    std::vector<std::pair<path, std::string>> links;  // path, target as "/" text
};

bool walkSource(const base_filesystem& fs, const path& root, SourceTree& tree, std::string& error) {
    std::error_code ec;
    const ostrum::filesystem::file_status rootStatus = fs.status(root, ec);
    if (ec || rootStatus.type != file_type::directory) {
        error = "the source " + shown(root) + " is not a folder" +
                (ec ? ": " + ec.message() : std::string());
        return false;
    }
    const std::size_t rootDepth = root.components.size();
    for (ostrum::filesystem::recursive_directory_iterator it(fs, root, ec); !ec && !it.at_end();
         ++it) {
        const path& full = it->path();
        path relative = full;
        relative.root.clear();
        relative.components.erase(
            relative.components.begin(),
            relative.components.begin() + static_cast<std::ptrdiff_t>(rootDepth));
        if (!checkName(relative, error))
            return false;
        file_type type = it->type();
        if (type == file_type::unknown) {
            type = it.identify(ec).type;
            if (ec)
                break;
        }
        switch (type) {
            case file_type::regular:
                tree.files.push_back(std::move(relative));
                break;
            case file_type::directory:
                tree.directories.push_back(std::move(relative));
                break;
            case file_type::symlink: {
                const path target = fs.read_symlink(full, ec);
                if (ec)
                    break;
                const std::string text = target.toUnixyPath();
                // The manifest holds the target as a path: "." and "./" come
                // back as no path at all, which no link can hold.
                if (target.components.empty() && !target.has_root()) {
                    error =
                        "the link '" + shown(relative) + "' points to no place a release can name";
                    return false;
                }
                if (holdsControlByte(text) || !isUtf8(text)) {
                    error = "the target of the link '" + shown(relative) +
                            "' holds a control character or bytes that are not UTF-8";
                    return false;
                }
                tree.links.emplace_back(std::move(relative), text);
                break;
            }
            default:
                error = shown(full) + " is " + kindName(type) + ", which cannot be published";
                return false;
        }
        if (ec)
            break;
    }
    if (ec) {
        error = "cannot walk the source " + shown(root) + ": " + ec.message();
        return false;
    }
    return true;
}

// The folder of the blobs of the content `sha1`.
path objectFolder(const path& output, const std::string& sha1) {
    return output / "v1" / "objects" / sha1.substr(0, 2);
}

path relativeTo(const path& output, const path& full) {
    path relative = full;
    relative.root.clear();
    relative.components.erase(
        relative.components.begin(),
        relative.components.begin() + static_cast<std::ptrdiff_t>(output.components.size()));
    return relative;
}

// Renames the temporary file into place, or removes it when that fails.
bool placeTemp(const base_filesystem& fs, const path& temp, const path& target,
               std::error_code& ec) {
    if (fs.rename(temp, target, ec))
        return true;
    std::error_code ignored;
    fs.remove(temp, ignored);
    return false;
}

// A content read once from the source: its digest and size.
struct StoredContent {
    std::string sha1;
    std::uint64_t size = 0;
    bool executable = false;
};

// Copies the regular file `source` into a temporary blob below OUT/v1/objects
// while hashing it, then renames it to its content name.
bool storeRaw(const base_filesystem& fs, const path& output, const path& source,
              StoredContent& stored, std::vector<char>& buffer, std::string& error) {
    std::error_code ec;
    std::unique_ptr<ostrum::filesystem::base_content_reader> reader =
        fs.open_for_reading(source, ec);
    file_identity identity;
    if (!ec)
        identity = reader->identify(ec);
    if (ec) {
        error = "cannot read " + shown(source) + ": " + ec.message();
        return false;
    }
    if (identity.type != file_type::regular) {
        error = shown(source) + " is no longer a regular file";
        return false;
    }
    stored.executable = identity.perms == 1;
    const path incoming = output / "v1" / "objects" / "incoming";
    ostrum::filesystem::temp_file temp = fs.create_temp_file(incoming, ec);
    if (ec) {
        error = "cannot create a blob in " + shown(incoming.parent_path()) + ": " + ec.message();
        return false;
    }
    scoped_file file(fs, temp.handle);
    SHA1 sha1;
    std::uint64_t size = 0;
    while (true) {
        const std::size_t n = reader->read(buffer.data(), buffer.size(), ec);
        if (ec || n == 0)
            break;
        sha1.update(buffer.data(), n);
        size += n;
        if (!fs.write_file(file.get(), buffer.data(), n, ec))
            break;
    }
    const bool failedRead = static_cast<bool>(ec);
    if (!ec)
        file.close(ec);
    if (ec) {
        std::error_code ignored;
        file.close(ignored);
        fs.remove(temp.path, ignored);
        error = (failedRead ? "cannot copy " + shown(source) : "cannot write a blob") + ": " +
                ec.message();
        return false;
    }
    stored.sha1 = sha1.final();
    stored.size = size;
    const path folder = objectFolder(output, stored.sha1);
    if (!fs.recursive_mkdir(folder, ec) || !placeTemp(fs, temp.path, folder / stored.sha1, ec)) {
        std::error_code ignored;
        fs.remove(temp.path, ignored);
        error = "cannot store the blob " + stored.sha1 + ": " + ec.message();
        return false;
    }
    return true;
}

// The digest and size of an existing LZMA variant of the content `raw`, or
// nothing when it is no regular file that decodes to exactly that content
// (a variant left by an interrupted or foreign process is never trusted).
std::optional<std::pair<std::string, std::uint64_t>> reusableVariant(const base_filesystem& fs,
                                                                     const path& blob,
                                                                     const StoredContent& raw,
                                                                     std::vector<char>& buffer) {
    std::error_code ec;
    auto reader = fs.open_for_reading(blob, ec);
    if (ec || reader->identify(ec).type != file_type::regular || ec)
        return std::nullopt;
    SHA1 sha1;
    SHA1 decodedSha1;
    std::uint64_t size = 0;
    std::uint64_t decodedSize = 0;
    std::ostringstream diagnostics;  // a rejected variant is simply encoded again
    LZMADecoder decoder(
        [&](std::string_view piece) {
            decodedSize += piece.size();
            decodedSha1.update(piece.data(), piece.size());
            return decodedSize <= raw.size;
        },
        diagnostics);
    while (true) {
        const std::size_t n = reader->read(buffer.data(), buffer.size(), ec);
        if (ec || size + n >= raw.size)
            return std::nullopt;
        if (n == 0)
            break;
        sha1.update(buffer.data(), n);
        size += n;
        if (!decoder.write(buffer.data(), n))
            return std::nullopt;
    }
    if (!decoder.finish() || decodedSize != raw.size || decodedSha1.final() != raw.sha1)
        return std::nullopt;
    return std::make_pair(sha1.final(), size);
}

// The LZMA variant of the stored content `raw`, when it is smaller: reused
// when it is there already, else encoded from the raw blob. Nothing when
// the encoding is not smaller; false (with `error`) when encoding fails.
bool storeLzma(const base_filesystem& fs, const path& output, const StoredContent& raw, int level,
               std::optional<std::pair<std::string, std::uint64_t>>& variant,
               std::vector<char>& buffer, std::string& error) {
    variant.reset();
    const path folder = objectFolder(output, raw.sha1);
    const path target = folder / (raw.sha1 + ".lzma");
    if (auto existing = reusableVariant(fs, target, raw, buffer)) {
        variant = std::move(existing);
        return true;
    }
    // The smallest stream, for an empty input, is a header and a few bytes
    // of end marker: never smaller than a content of that size.
    if (raw.size <= kLzmaAloneHeaderSize)
        return true;

    std::error_code ec;
    auto reader = fs.open_for_reading(folder / raw.sha1, ec);
    if (ec) {
        error = "cannot read the blob " + raw.sha1 + ": " + ec.message();
        return false;
    }
    ostrum::filesystem::temp_file temp = fs.create_temp_file(target, ec);
    if (ec) {
        error = "cannot create a blob in " + shown(folder) + ": " + ec.message();
        return false;
    }
    scoped_file file(fs, temp.handle);
    // Left by an exception (allocation fails), the temporary file goes too.
    struct Discard {
        const base_filesystem& fs;
        const path& file;
        bool keep = false;
        ~Discard() {
            if (keep)
                return;
            std::error_code ignored;
            fs.remove(file, ignored);
        }
    } discard{fs, temp.path};
    SHA1 sha1;
    std::uint64_t size = 0;
    bool notSmaller = false;
    std::error_code ioError;
    const LzmaSource source = [&](char* data, std::size_t capacity) -> std::optional<std::size_t> {
        const std::size_t n = reader->read(data, capacity, ioError);
        if (ioError)
            return std::nullopt;
        return n;
    };
    const LzmaSink sink = [&](std::string_view piece) {
        size += piece.size();
        if (size >= raw.size) {
            // Not worth a download of its own; stop early.
            notSmaller = true;
            return false;
        }
        sha1.update(piece.data(), piece.size());
        return fs.write_file(file.get(), piece.data(), piece.size(), ioError);
    };
    LzmaEncodeSettings settings;
    settings.level = level;
    const bool encoded = encodeLzmaAlone(source, raw.size, sink, settings);
    if (encoded && !ioError)
        file.close(ioError);
    if (!encoded || ioError) {
        std::error_code ignored;
        file.close(ignored);
        fs.remove(temp.path, ignored);
        if (notSmaller && !ioError)
            return true;
        error = "cannot encode the blob " + raw.sha1 +
                (ioError ? ": " + ioError.message() : std::string());
        return false;
    }
    if (!placeTemp(fs, temp.path, target, ec)) {
        error = "cannot store the blob " + target.filename() + ": " + ec.message();
        return false;
    }
    discard.keep = true;
    variant.emplace(sha1.final(), size);
    return true;
}

using Variant = std::optional<std::pair<std::string, std::uint64_t>>;

std::size_t encodingThreads(int requested) {
    if (requested > 0)
        return static_cast<std::size_t>(requested);
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kDefaultMaxThreads);
}

// storeLzma for every content of `contents` on up to `threads` threads;
// `variants` gets one entry per content, in order. On failure `error` holds
// the failure of the first content (in order) that failed.
bool storeLzmaVariants(const base_filesystem& fs, const path& output,
                       const std::vector<StoredContent>& contents, int level, std::size_t threads,
                       const PublishRequest& request, std::vector<Variant>& variants,
                       std::string& error) {
    variants.assign(contents.size(), std::nullopt);
    std::vector<std::string> errors(contents.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    // The figures of the step, counted and reported under one lock so that
    // they reach the display in order.
    std::mutex progressMutex;
    PublishProgress progress{PublishProgress::Step::kEncoding, 0, contents.size(), 0, 0};
    for (const StoredContent& content : contents)
        progress.totalBytes += content.size;
    auto encoded = [&](const StoredContent& content) {
        if (!request.reportProgress)
            return;
        std::lock_guard lock(progressMutex);
        ++progress.done;
        progress.bytes += content.size;
        request.reportProgress(progress);
    };
    auto work = [&] {
        std::vector<char> buffer;
        // A failure stops the others from starting new contents: the
        // publication fails anyway.
        for (std::size_t i; !failed && (i = next++) < contents.size();) {
            try {
                buffer.resize(kBufferSize);
                if (!storeLzma(fs, output, contents[i], level, variants[i], buffer, errors[i]))
                    failed = true;
                else
                    encoded(contents[i]);
            } catch (...) {
                // Allocation is what throws here (an encoder's dictionary
                // alone is up to 190 MiB); it must not reach the thread's
                // top. The message is set after the threads are joined.
                failed = true;
                variants[i].reset();
            }
        }
    };
    threads = std::min(threads, contents.size());
    std::vector<std::thread> pool;
    try {
        for (std::size_t t = 1; t < threads; ++t)
            pool.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads than asked for: the ones running, and this one, do
        // the work.
    }
    work();
    for (std::thread& thread : pool)
        thread.join();
    if (!failed)
        return true;
    error = "out of memory while encoding the LZMA variants";
    for (const std::string& message : errors) {
        if (!message.empty()) {
            error = message;
            break;
        }
    }
    return false;
}

bool checkRequest(const PublishRequest& request, std::string& error) {
    const std::string& url = request.baseUrl;
    if (!isBaseUrl(url)) {
        error = "the base URL '" + shown(url) +
                "' is not an http:// or https:// URL without spaces, control characters, query "
                "or fragment";
        return false;
    }
    if (request.component.empty() || holdsControlByte(request.component) ||
        !isUtf8(request.component)) {
        error = "the component name must be UTF-8 text without control characters";
        return false;
    }
    if (request.version.empty() || holdsControlByte(request.version) || !isUtf8(request.version)) {
        error = "the version name must be UTF-8 text without control characters";
        return false;
    }
    if (holdsControlByte(request.released) || !isUtf8(request.released)) {
        error = "the release date must be UTF-8 text without control characters";
        return false;
    }
    const path product = path::fromUnixyPath(request.productManifest);
    bool below = !product.has_root() && !product.components.empty() &&
                 !holdsControlByte(request.productManifest);
    for (const std::string& component : product.components)
        below = below && component != "..";
    if (!below) {
        error = "the product manifest path '" + shown(request.productManifest) +
                "' does not name a file below the output folder";
        return false;
    }
    if (request.lzmaLevel > 9) {
        error = "the LZMA level must be 0 to 9";
        return false;
    }
    return true;
}

std::string jsonText(const Json::Value& value, const char* indentation) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = indentation;
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value) + "\n";
}

// The product manifest at `file`: empty when there is none yet, nothing when
// it is there but cannot be read as one.
std::optional<ProductManifest> readExistingProduct(const base_filesystem& fs, const path& file,
                                                   std::string& error) {
    std::error_code ec;
    const file_identity identity = fs.identify(file, ec);
    if (ec == std::errc::no_such_file_or_directory)
        return ProductManifest{};
    if (ec || identity.type != file_type::regular) {
        error = "the product manifest " + shown(file) + " is not a readable file" +
                (ec ? ": " + ec.message() : std::string());
        return std::nullopt;
    }
    const std::optional<std::string> text = ostrum::filesystem::read_whole_file(fs, file, ec);
    if (!text) {
        error = "cannot read the product manifest " + shown(file) + ": " + ec.message();
        return std::nullopt;
    }
    std::optional<ProductManifest> product = readProductManifest(*text);
    if (!product)
        error = "the product manifest " + shown(file) + " cannot be read as one";
    return product;
}

// The source and output folders of a publication, made absolute (so that
// relativeTo can cut OUT off), with the tree that the source holds.
struct PublishFolders {
    path source;
    path output;
    SourceTree tree;
};

// Checks the request's folders, walks the source, and creates the output
// folders. The product manifest is looked at here too, so that one that
// cannot be updated fails the publication before any blob is written.
bool prepareFolders(const base_filesystem& fs, const PublishRequest& request,
                    PublishFolders& folders, PublishedRelease& published, std::string& error) {
    std::error_code ec;
    if (!isSeparateStagingFolder(fs, request.source, request.output, ec)) {
        error = "the output folder " + shown(request.output) + " overlaps the source " +
                shown(request.source) + (ec ? ": " + ec.message() : std::string());
        return false;
    }
    folders.source = fs.absolute_path(request.source, ec);
    if (ec) {
        error = "the source " + shown(request.source) + " cannot be found: " + ec.message();
        return false;
    }
    if (!walkSource(fs, folders.source, folders.tree, error))
        return false;

    folders.output = request.output;
    if (!fs.recursive_mkdir(folders.output, ec) ||
        (folders.output = fs.absolute_path(folders.output, ec), ec)) {
        error = "cannot create the output folder " + shown(request.output) + ": " + ec.message();
        return false;
    }
    published.productManifestFile = folders.output / path::fromUnixyPath(request.productManifest);
    if (!readExistingProduct(fs, published.productManifestFile, error))
        return false;
    for (const path& folder :
         {folders.output / "v1" / "objects", folders.output / "v1" / "manifests",
          published.productManifestFile.parent_path()}) {
        if (!fs.recursive_mkdir(folder, ec)) {
            error = "cannot create " + shown(folder) + ": " + ec.message();
            return false;
        }
    }
    return true;
}

// Content SHA-1 -> its downloads by kind ("raw", "lzma").
using Downloads = std::map<std::string, std::map<std::string, Downloadable>>;

// Stores the blobs of every file of the tree: the raw contents first, one
// file after the other (the disk is the limit), then the LZMA variants of
// the distinct contents on a few threads, since encoding is the slow part by
// far. `contentOf` gets each file's content SHA-1 and executable flag, in
// the tree's order.
bool storeContents(const base_filesystem& fs, const PublishRequest& request,
                   const PublishFolders& folders, Downloads& downloads,
                   std::vector<std::pair<std::string, bool>>& contentOf,
                   PublishedRelease& published, std::string& error) {
    const path& output = folders.output;
    std::vector<char> buffer(kBufferSize);
    contentOf.reserve(folders.tree.files.size());
    std::vector<StoredContent> contents;
    PublishProgress progress{PublishProgress::Step::kStoring, 0, folders.tree.files.size(), 0, 0};
    for (const path& file : folders.tree.files) {
        StoredContent content;
        if (!storeRaw(fs, output, folders.source / file, content, buffer, error))
            return false;
        ++progress.done;
        progress.bytes += content.size;
        if (request.reportProgress)
            request.reportProgress(progress);
        auto [found, isNew] = downloads.try_emplace(content.sha1);
        if (isNew) {
            const path blob = relativeTo(output, objectFolder(output, content.sha1) / content.sha1);
            found->second["raw"] = {content.sha1, content.size,
                                    publishedUrl(request.baseUrl, blob)};
            ++published.contents;
            published.rawBytes += content.size;
            contents.push_back(content);
        }
        contentOf.emplace_back(content.sha1, content.executable);
    }
    if (request.lzmaLevel < 0)
        return true;
    std::vector<Variant> variants;
    if (!storeLzmaVariants(fs, output, contents, request.lzmaLevel,
                           encodingThreads(request.threads), request, variants, error))
        return false;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        if (!variants[i])
            continue;
        const std::string& sha1 = contents[i].sha1;
        const path lzma = relativeTo(output, objectFolder(output, sha1) / (sha1 + ".lzma"));
        downloads[sha1]["lzma"] = {variants[i]->first, variants[i]->second,
                                   publishedUrl(request.baseUrl, lzma)};
        ++published.lzmaVariants;
    }
    return true;
}

// The release manifest of the tree whose files' contents were stored.
ReleaseManifest describeTree(const SourceTree& tree, const Downloads& downloads,
                             const std::vector<std::pair<std::string, bool>>& contentOf,
                             PublishedRelease& published) {
    ReleaseManifest manifest;
    for (std::size_t i = 0; i < tree.files.size(); ++i) {
        SourceEntry& entry = manifest.files[tree.files[i].toUnixyPath()];
        entry.type = SourceType::File;
        entry.executable = contentOf[i].second;
        entry.downloads = downloads.at(contentOf[i].first);
    }
    for (const path& folder : tree.directories)
        manifest.files[folder.toUnixyPath()].type = SourceType::Directory;
    for (const auto& [link, target] : tree.links) {
        SourceEntry& entry = manifest.files[link.toUnixyPath()];
        entry.type = SourceType::Link;
        entry.target = target;
    }
    published.files = tree.files.size();
    published.directories = tree.directories.size();
    published.links = tree.links.size();
    return manifest;
}

// Writes the release manifest below OUT/v1/manifests under its own SHA-1 and
// fills in the release that the product manifest will list.
bool writeReleaseManifest(const base_filesystem& fs, const PublishRequest& request,
                          const PublishFolders& folders, const ReleaseManifest& manifest,
                          PublishedRelease& published, std::string& error) {
    const std::string manifestText = jsonText(reflection::json::serialize(manifest), "");
    // What we serve must install: the engine reads it as any client would.
    if (!release::fromQuiverManifestContents(manifestText).valid) {
        error = "the release manifest of " + shown(folders.source) + " would not be valid";
        return false;
    }
    const std::string manifestSha1 = SHA1::from_string(manifestText);
    published.manifestFile = folders.output / "v1" / "manifests" / (manifestSha1 + ".json");
    std::error_code ec;
    if (!ostrum::filesystem::replace_contents(fs, published.manifestFile, manifestText, ec)) {
        error = "cannot write " + shown(published.manifestFile) + ": " + ec.message();
        return false;
    }
    Release& release = published.release;
    release.availability = Availability{request.group, request.progress};
    release.manifest = Downloadable{
        manifestSha1, manifestText.size(),
        publishedUrl(request.baseUrl, relativeTo(folders.output, published.manifestFile))};
    release.version = ReleaseVersion{request.version, request.released};
    return true;
}

// Signs the product manifest just written as `productText`, when the
// publication has a key; inside addToProductManifest's lock.
bool signProductManifestStep(const base_filesystem& fs, const PublishRequest& request,
                             const path& output, const ProductManifestSigner& signer,
                             const std::string& productText, PublishedRelease& published,
                             std::string& error) {
    if (request.signing.key == nullptr)
        return true;
    const std::string url =
        publishedUrl(request.baseUrl, relativeTo(output, published.productManifestFile));
    published.signature = signer.write(fs, productText, url, error);
    if (!published.signature) {
        error = "the product manifest " + shown(published.productManifestFile) +
                " was written, but not signed: " + error;
        return false;
    }
    return true;
}

// Puts the release first in its component's list of the product manifest,
// replacing one of the same version name. The one step that changes what
// other publications into OUT change too: it holds the exclusive lock of the
// output folder while it reads the product manifest as it stands and
// replaces it, so that a release another publication adds at the same time
// is never lost. Whatever must change together with the product manifest
// belongs inside this lock: its signature does.
bool addToProductManifest(const base_filesystem& fs, const PublishRequest& request,
                          const path& output, PublishedRelease& published, std::string& error) {
    std::error_code ec;
    const ostrum::filesystem::file_lock lock = ostrum::filesystem::file_lock::lock_directory(
        output, ostrum::filesystem::lock_wait::block, {}, ec);
    if (!lock.held()) {
        error = "cannot lock the output folder " + shown(output) + ": " + ec.message();
        return false;
    }
    ProductManifestSigner signer(request.signing);
    if (!signer.prepare(fs, published.productManifestFile, error))
        return false;
    std::optional<ProductManifest> product =
        readExistingProduct(fs, published.productManifestFile, error);
    if (!product)
        return false;
    std::vector<Release>& releases = (*product)[request.component];
    std::erase_if(releases, [&](const Release& r) { return r.version.name == request.version; });
    releases.insert(releases.begin(), published.release);
    const std::string productText = jsonText(reflection::json::serialize(*product), "  ");
    if (!readProductManifest(productText)) {
        error = "the product manifest would not be readable";
        return false;
    }
    if (!ostrum::filesystem::replace_contents(fs, published.productManifestFile, productText, ec)) {
        error = "cannot write " + shown(published.productManifestFile) + ": " + ec.message();
        return false;
    }
    return signProductManifestStep(fs, request, output, signer, productText, published, error);
}

}  // namespace

bool isBaseUrl(std::string_view url) {
    return ostrum::net::isHttpUrl(url) && url.find_first_of("?#") == std::string_view::npos;
}

bool checkPublishRequest(const PublishRequest& request, std::string& error) {
    return checkRequest(request, error);
}

std::string publishedUrl(const std::string& baseUrl, const path& relative) {
    std::string base = baseUrl;
    while (base.ends_with('/'))
        base.pop_back();
    return base + "/" + relative.toUnixyPath();
}

std::optional<PublishedRelease> publishRelease(const base_filesystem& fs,
                                               const PublishRequest& request, std::string& error) {
    init();
    if (!checkRequest(request, error))
        return std::nullopt;
    PublishedRelease published;
    PublishFolders folders;
    if (!prepareFolders(fs, request, folders, published, error))
        return std::nullopt;
    Downloads downloads;
    std::vector<std::pair<std::string, bool>> contentOf;
    if (!storeContents(fs, request, folders, downloads, contentOf, published, error))
        return std::nullopt;
    const ReleaseManifest manifest = describeTree(folders.tree, downloads, contentOf, published);
    // Everything the product manifest will point to is in place before it
    // is written.
    if (!writeReleaseManifest(fs, request, folders, manifest, published, error) ||
        !addToProductManifest(fs, request, folders.output, published, error))
        return std::nullopt;
    return published;
}

}  // namespace quiver
