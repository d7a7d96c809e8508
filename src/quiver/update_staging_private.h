// The downloads of an update: every content the plan needs, staged in the
// staging folder under its SHA-1, with the progress of all of them as one
// figure.
#pragma once

#include <vector>

#include "filesystem/base_filesystem.h"
#include "quiver/update.h"
#include "quiver/update_solution.h"

namespace ostrum::net {
class NetQueue;
}

namespace quiver {

// Stages every download of `downloads` (the plan's, in its order): a staged
// file already complete from an interrupted earlier run is used as it is,
// any other is fetched again on `queue`, all of them at once as the queue
// allows. Reports status "Downloading update files..." and progress 5 to 85
// over the bytes of all downloads. Every request is awaited, also after one
// has failed. False, with the reasons recorded (a download that cannot be
// made fails before anything is queued), when any download failed; the
// installation is untouched either way. Caller's thread; `progress` runs on
// the net queue's.
bool stageDownloads(ostrum::net::NetQueue& queue, const ostrum::filesystem::base_filesystem& fs,
                    const std::vector<download_operation>& downloads,
                    const QuiverProgressFunction& progress, const QuiverStatusFunction& status);

}  // namespace quiver
