// quiverUpdate: brings one installation folder to the state that one or more
// release manifests describe, through a staging folder.
#pragma once

#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "filesystem/base_filesystem.h"
#include "filesystem/path.h"
#include "quiver/update_entry.h"

namespace ostrum::net {
class NetQueue;
}

// Percentage 0..100, or a negative value while progress cannot be measured.
using QuiverProgressFunction = std::function<void(double)>;
// One line describing the current step.
using QuiverStatusFunction = std::function<void(std::string)>;

// Fetches and merges the entries' manifests, inspects `target`, plans,
// downloads into `staging`, applies the plan and removes `staging`. Returns
// true only when the folder now matches the manifests and what was applied
// is durable. Runs on the caller's thread; `progress` may be called from the
// net queue's thread, `status` only from the caller's. Empty callbacks are
// allowed.
bool quiverUpdate(ostrum::net::NetQueue& queue, const std::vector<UpdateEntry>& entries,
                  const ostrum::filesystem::path& target, const ostrum::filesystem::path& staging,
                  QuiverProgressFunction progress, QuiverStatusFunction status);

// Decodes the LZMA-alone file `source` into `destination` (created or
// truncated). Returns the first failure; empty on success.
std::error_code decompressFile(ostrum::filesystem::base_filesystem& fs,
                               const ostrum::filesystem::path& source,
                               const ostrum::filesystem::path& destination);
