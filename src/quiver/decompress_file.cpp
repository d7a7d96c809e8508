#include <memory>
#include <string>

#include "quiver/decompress_file_private.h"
#include "quiver/lzma_decoder.h"
#include "quiver/update.h"
#include "util/sha1.h"

namespace {

using ostrum::filesystem::base_filesystem;
using ostrum::filesystem::path;

// Read size of the staged stream.
constexpr std::size_t kReadBlock = 4096;

std::error_code noData() {
    return std::make_error_code(std::errc::no_message_available);
}

}  // namespace

namespace quiver {

std::error_code decompressOpenFile(const base_filesystem& fs,
                                   ostrum::filesystem::base_content_reader& source,
                                   const path& destination,
                                   std::optional<std::string_view> contentSha1,
                                   std::optional<std::uint64_t> maxSize) {
    std::error_code ec;
    ostrum::filesystem::temp_file temp = fs.create_temp_file(destination, ec);
    if (ec || temp.handle.stream == nullptr)
        return ec ? ec : std::make_error_code(std::errc::io_error);
    ostrum::filesystem::scoped_file out(fs, temp.handle);
    std::error_code result;
    SHA1 decoded;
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

    std::string buffer(kReadBlock, '\0');
    while (true) {
        std::error_code readError;
        const std::size_t got = source.read(buffer.data(), buffer.size(), readError);
        if (readError) {
            result = readError;
            break;
        }
        if (got == 0)
            break;
        if (!decoder.write(buffer.data(), got)) {
            if (!result)
                result = decoder.passedLimit()
                             ? make_error_code(update_errc::decoded_content_too_large)
                             : noData();
            break;
        }
    }
    if (!result && !decoder.finish())
        result = noData();
    if (!result && contentSha1 && decoded.final() != *contentSha1)
        result = make_error_code(update_errc::decoded_content_mismatch);

    std::error_code closeError;
    out.close(closeError);
    if (!result && closeError)
        result = closeError;
    if (!result) {
        fs.rename(temp.path, destination, ec);
        if (ec)
            result = ec;
    }
    if (result) {
        std::error_code ignored;
        fs.remove(temp.path, ignored);
    }
    return result;
}

}  // namespace quiver

std::error_code decompressFile(const base_filesystem& fs, const path& source,
                               const path& destination, std::optional<std::string_view> contentSha1,
                               std::optional<std::uint64_t> maxSize) {
    std::error_code ec;
    std::unique_ptr<ostrum::filesystem::base_content_reader> input =
        fs.open_for_reading(source, ec);
    if (ec || !input)
        return ec ? ec : std::make_error_code(std::errc::io_error);
    return quiver::decompressOpenFile(fs, *input, destination, contentSha1, maxSize);
}
