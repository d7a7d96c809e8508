/*
 * Loads a file into one string, choosing the way to read by the type of the open handle: a regular
 * file is measured first and read in one call, a FIFO is gathered chunk by chunk. Both paths check
 * the cap before the result can grow past it.
 */
#include "quiver/file_text.h"

#include <cerrno>

namespace quiver {

using ostrum::filesystem::file_type;
using ostrum::filesystem::makeError;

namespace {

// Chunk of a pipe read: its contents arrive in pieces of unknown count.
constexpr std::size_t kPipeChunk = 64 * 1024;

}  // namespace

std::optional<std::string> readWholeFile(const ostrum::filesystem::base_filesystem& fs,
                                         const ostrum::filesystem::path& file, std::error_code& ec,
                                         const char* mode, std::size_t max) {
    ostrum::filesystem::scoped_file handle(fs, fs.open_file(file, mode, ec));
    if (ec)
        return std::nullopt;
    // The kind of the file that was opened, not of whatever the path names
    // by now.
    const ostrum::filesystem::file_status st = fs.status(handle.get(), ec);
    if (ec)
        return std::nullopt;

    std::string text;
    switch (st.type) {
        case file_type::regular: {
            const std::uint64_t size = fs.file_size(handle.get(), ec);
            if (ec)
                return std::nullopt;
            // Checked before the read, so an oversized file costs no memory; exactly max bytes
            // still pass.
            if (size > max) {
                ec = makeError(EFBIG);
                return std::nullopt;
            }
            if (!fs.read_file(handle.get(), text, static_cast<std::size_t>(size), ec) || ec)
                return std::nullopt;
            break;
        }
        case file_type::fifo: {
            std::string chunk;
            while (true) {
                if (!fs.read_file(handle.get(), chunk, kPipeChunk, ec) || ec)
                    return std::nullopt;
                if (chunk.empty())
                    break;
                // text never exceeds max, so the subtraction cannot wrap, as adding the sizes
                // could. With max 100 and 90 bytes held, a chunk of 10 fits and 11 fails.
                if (chunk.size() > max - text.size()) {
                    ec = makeError(EFBIG);
                    return std::nullopt;
                }
                text += chunk;
            }
            break;
        }
        case file_type::directory:
            ec = makeError(EISDIR);
            return std::nullopt;
        default:
            ec = makeError(EINVAL);
            return std::nullopt;
    }
    // The bytes are already in memory, so a failed close goes to its own variable and does not
    // turn the read into an error.
    std::error_code closeError;
    handle.close(closeError);
    ec.clear();
    return text;
}

}  // namespace quiver
