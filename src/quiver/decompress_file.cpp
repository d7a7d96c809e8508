/*
 * Decodes an LZMA stream into a temporary file beside its destination, and renames that into place
 * only once the stream has ended properly, matched its digest if one was given, and both files
 * have closed without error. Both decompressFile forms end in decompressOpenFile: the shorter
 * splits each path into parent and last component, the longer opens the source beneath its root.
 * Once decoding has begun, the first error met is the one returned.
 */
#include <memory>
#include <string>

#include "filesystem/base_filesystem.h"
#include "filesystem/beneath.h"
#include "quiver/decompress_file_private.h"
#include "quiver/lzma_decoder.h"
#include "quiver/update.h"
#include "util/sha1.h"

namespace {

using ostrum::filesystem::base_filesystem;
using ostrum::filesystem::path;

// Read size of the staged stream.
constexpr std::size_t kReadBlock = 4096;

// Stands for a stream that is corrupt or cut short; failureOfOperation counts this code as an
// integrity failure.
std::error_code noData() {
    return std::make_error_code(std::errc::no_message_available);
}

// The path of a path's last component alone.
path lastComponent(const path& p) {
    path out;
    if (!p.components.empty())
        out.components.push_back(p.components.back());
    return out;
}

}  // namespace

namespace quiver {

std::error_code decompressOpenFile(const base_filesystem& fs,
                                   ostrum::filesystem::scoped_file& input, const path& targetRoot,
                                   const path& destination,
                                   std::optional<std::string_view> contentSha1,
                                   std::optional<std::uint64_t> maxSize) {
    std::error_code ec;
    std::string name;
    // Creating, renaming and removing the temporary file all go through this handle, so the
    // destination's path is resolved only once.
    const std::unique_ptr<ostrum::filesystem::base_directory_handle> folder =
        fs.open_parent_beneath(targetRoot, destination, name, ec);
    if (folder == nullptr)
        return ec;
    ostrum::filesystem::temp_file temp = folder->create_temp_file(name, ec);
    if (ec || temp.handle.stream == nullptr)
        return ec ? ec : std::make_error_code(std::errc::io_error);
    const std::string temporary = temp.path.filename();
    ostrum::filesystem::scoped_file out(fs, temp.handle);
    std::error_code result;
    SHA1 decoded;
    // Runs inside decoder.write and finish. Returning false stops the decoding, and the cause left
    // in `result` lets the loop tell a failed write from a bad stream.
    LZMADecoder decoder([&](std::string_view bytes) {
        decoded.update(bytes.data(), bytes.size());
        std::error_code writeError;
        if (bytes.empty() || fs.write_file(out.get(), bytes.data(), bytes.size(), writeError))
            return true;
        if (!result)
            result = writeError ? writeError : std::make_error_code(std::errc::io_error);
        return false;
    });
    if (maxSize)
        decoder.limitOutput(*maxSize);

    std::string buffer;
    while (true) {
        std::error_code readError;
        if (!fs.read_file(input.get(), buffer, kReadBlock, readError) || readError) {
            result = readError ? readError : std::make_error_code(std::errc::io_error);
            break;
        }
        // An empty block without an error is the end of the input.
        if (buffer.empty())
            break;
        if (!decoder.write(buffer)) {
            if (!result)
                result = decoder.passedLimit()
                             ? make_error_code(update_errc::decoded_content_too_large)
                             : noData();
            break;
        }
    }
    // Catches a stream whose blocks were all accepted but which stopped before its end.
    if (!result && !decoder.finish())
        result = noData();
    if (!result && contentSha1 && decoded.final() != *contentSha1)
        result = make_error_code(update_errc::decoded_content_mismatch);

    std::error_code closeError;
    input.close(closeError);
    if (!result && closeError)
        result = closeError;
    // Cleared so that an error from closing the input is not taken for one of the output.
    closeError.clear();
    // Must come before the rename: bytes still buffered are written by the close, so a full disk
    // may show only here.
    out.close(closeError);
    if (!result && closeError)
        result = closeError;
    if (!result) {
        folder->rename(temporary, *folder, name, ec);
        if (ec)
            result = ec;
    }
    // Also covers a failed rename. The removal has its own error code, so it cannot replace the
    // cause.
    if (result) {
        std::error_code ignored;
        folder->remove(temporary, ignored);
    }
    return result;
}

}  // namespace quiver

std::error_code decompressFile(const base_filesystem& fs, const path& source,
                               const path& destination, std::optional<std::string_view> contentSha1,
                               std::optional<std::uint64_t> maxSize) {
    // For a source a/b.lzma, the root is a and the path below it b.lzma.
    return decompressFile(fs, source.parent_path(), lastComponent(source),
                          destination.parent_path(), lastComponent(destination), contentSha1,
                          maxSize);
}

std::error_code decompressFile(const base_filesystem& fs, const path& sourceRoot,
                               const path& source, const path& targetRoot, const path& destination,
                               std::optional<std::string_view> contentSha1,
                               std::optional<std::uint64_t> maxSize) {
    std::error_code ec;
    std::string sourceName;
    const std::unique_ptr<ostrum::filesystem::base_directory_handle> sourceFolder =
        fs.open_parent_beneath(sourceRoot, source, sourceName, ec);
    // Without the fallback, a null folder with no error set would be returned as success.
    if (sourceFolder == nullptr)
        return ec ? ec : std::make_error_code(std::errc::io_error);
    ostrum::filesystem::scoped_file input(fs, sourceFolder->open_file(sourceName, "rb", ec));
    if (ec || !input.is_open())
        return ec ? ec : std::make_error_code(std::errc::io_error);
    return quiver::decompressOpenFile(fs, input, targetRoot, destination, contentSha1, maxSize);
}
