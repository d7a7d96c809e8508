// Decoding a staged LZMA-alone file into the installation, from a file
// already open (and checked) rather than a name.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include "filesystem/base_filesystem.h"
#include "filesystem/path.h"

namespace quiver {

// decompressFile (update.h) beneath `targetRoot`, reading the stream from
// `source`, open for reading, from where it stands to its end; `source` is
// closed after.
std::error_code decompressOpenFile(const ostrum::filesystem::base_filesystem& fs,
                                   ostrum::filesystem::scoped_file& source,
                                   const ostrum::filesystem::path& targetRoot,
                                   const ostrum::filesystem::path& destination,
                                   std::optional<std::string_view> contentSha1,
                                   std::optional<std::uint64_t> maxSize);

}  // namespace quiver
