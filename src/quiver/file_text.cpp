#include "quiver/file_text.h"

namespace quiver {

std::optional<std::string> readWholeFile(const ostrum::filesystem::base_filesystem& fs,
                                         const ostrum::filesystem::path& file, std::error_code& ec,
                                         const char* mode) {
    const std::uint64_t size = fs.file_size(file, ec);
    if (ec)
        return std::nullopt;
    ostrum::filesystem::file_handle handle = fs.open_file(file, mode, ec);
    if (ec)
        return std::nullopt;
    std::string text;
    const bool read = fs.read_file(handle, text, static_cast<std::size_t>(size), ec);
    std::error_code closeError;
    fs.close_file(handle, closeError);
    if (!read || ec)
        return std::nullopt;
    ec.clear();
    return text;
}

}  // namespace quiver
