// Reading a whole small file (a manifest, a cache file) through the
// filesystem interface. Internal to the quiver library.
#pragma once

#include <optional>
#include <string>
#include <system_error>

#include "filesystem/base_filesystem.h"

namespace quiver {

// Asks the file's size, opens it with `mode` and reads that many bytes. On
// success clears `ec` and returns the bytes; on any filesystem error returns
// nothing with the error in `ec`. The file is closed in every case.
std::optional<std::string> readWholeFile(const ostrum::filesystem::base_filesystem& fs,
                                         const ostrum::filesystem::path& file, std::error_code& ec,
                                         const char* mode = "rb");

}  // namespace quiver
