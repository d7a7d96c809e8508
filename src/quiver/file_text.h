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
// million files is about 200 MB of JSON, which its parse multiplies several
// times over; anything larger is no file of ours.
inline constexpr std::size_t kMaxWholeFile = 256 * 1024 * 1024;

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
