// The downloads of an update: every content the plan needs, staged in the
// staging folder under its SHA-1, with the progress of all of them as one
// figure.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "filesystem/base_filesystem.h"
#include "filesystem/path.h"
#include "quiver/update.h"
#include "quiver/update_solution.h"

namespace ostrum::net {
class NetQueue;
}

namespace quiver {

class DownloadTally;

// The staged files of an update that were downloaded (or found complete)
// and checked, each as the descriptor it was written or read through
// showed it: by the time the plan is applied, a staged name that no longer
// names that very file is not used. Keyed by the file's name in the staging
// folder, which holds them all directly (staging root / content SHA-1): an
// update of 200,000 files would otherwise keep a second copy of every
// staged path.
using StagedFiles = std::unordered_map<std::string, ostrum::filesystem::file_identity>;

// The key of `download`'s staged file in StagedFiles.
inline const std::string& stagedName(const download_operation& download) {
    return download.stagingFile.components.back();
}

// Stages every download of `downloads` (the plan's, in its order) into
// `staged`: a staged file already complete from an interrupted earlier run
// is used as it is when it is this user's alone (a regular file of the
// effective user with one name), a shorter one of a large download is
// continued from its end (download_resume_private.h), any other is removed
// and fetched again on `queue` into a new file, all of them at once as the
// queue allows. Reports status "Downloading
// update files...", and the bytes and files of all downloads to `tally` (which must be empty).
// Every request is awaited, also after one has failed. False, with the reasons recorded (a
// download that cannot be made fails before anything is queued), when any download failed; the
// installation is untouched either way. `failure` then says why: integrity for a download that
// cannot be made, else the greatest of the failed downloads' (QuiverDownloadHandler::failure).
// Caller's thread; the tally also hears from the net queue's.
bool stageDownloads(ostrum::net::NetQueue& queue, const ostrum::filesystem::base_filesystem& fs,
                    const std::vector<download_operation>& downloads,
                    const std::shared_ptr<DownloadTally>& tally, const QuiverStatusFunction& status,
                    StagedFiles& staged, update_failure& failure);

}  // namespace quiver
