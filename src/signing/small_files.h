// The small files of signed manifests (signature records, the record of
// accepted serials, secret keys), read and written through the filesystem
// interface, and the one-line form of what their readers report.
//
// Threads: both functions may run on any thread; they keep no state.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "filesystem/base_filesystem.h"
#include "filesystem/path.h"

namespace signing {

// The content of `file` when it is a regular file of at most `max` bytes:
// the filesystem's read_whole_file without following a link in the last
// component (ELOOP) and without waiting for a pipe or device (EINVAL, as for
// anything that is not a regular file); a directory gives EISDIR and a
// longer file EFBIG, and nothing more than max + 1 bytes is ever read. A
// missing file gives ENOENT. On failure returns nothing with `ec` set; on
// success clears it.
std::optional<std::string> readSmallFile(const ostrum::filesystem::base_filesystem& fs,
                                         const ostrum::filesystem::path& file, std::size_t max,
                                         std::error_code& ec);

// A reader's multi-line message (the JSON reader's) on one line: each run of
// white space that holds a line end becomes one space, and white space at
// either end is dropped.
std::string oneLine(std::string_view text);

// Reads `text` as one JSON document in jsoncpp's strict mode (a repeated
// member is an error, so that no two readers can pick different values),
// into `root`. False with the reader's message, on one line, in `error`.
bool parseStrictJson(std::string_view text, Json::Value& root, std::string& error);

}  // namespace signing
