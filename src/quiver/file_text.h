// Reading a whole small file (a manifest, a cache file) through the
// filesystem interface. Internal to the quiver library.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <system_error>

#include "filesystem/base_filesystem.h"

namespace quiver {

// Bound on what readWholeFile takes into memory. A release manifest of a
// million files is about 350-400 MB of JSON, so 1 GiB leaves headroom over
// the largest release we serve while a runaway pipe or a sparse file of many
// gigabytes still cannot exhaust memory.
inline constexpr std::size_t kMaxWholeFile = std::size_t{1} << 30;

// Opens the file with `mode` (never blocking on the open) and reads it whole,
// after what it turns out to be: a regular file at its size, a pipe or FIFO
// to its end. On success clears `ec` and returns the bytes. Returns nothing
// with the error in `ec` on any filesystem error, for a directory (EISDIR),
// for a device or anything else that is not a file of contents (EINVAL), and
// for more than `max` bytes (EFBIG). The file is closed in every case.
std::optional<std::string> readWholeFile(const ostrum::filesystem::base_filesystem& fs,
                                         const ostrum::filesystem::path& file, std::error_code& ec,
                                         const char* mode = "rb", std::size_t max = kMaxWholeFile);

}  // namespace quiver
