// The staging folder of an update: where its downloads wait until the plan
// is applied. Only this user may change it, since what lies there is moved
// into the installation.
#pragma once

#include "filesystem/base_filesystem.h"
#include "filesystem/path.h"

namespace quiver {

// Makes `staging` ready for an update of `target`, before anything is
// fetched. It must be separate from the target (isSeparateStagingFolder:
// neither the target, nor inside it, nor containing it). Its missing
// parents are created; the folder itself is created private (mode 0700), or
// used when it exists only if it already is private: a real directory, not
// a link, owned by the effective user and not writable by group or others,
// as the opened folder shows (base_filesystem::make_private_directory).
// False, with the folder and the reason recorded as a breadcrumb, otherwise.
bool prepareStagingFolder(const ostrum::filesystem::base_filesystem& fs,
                          const ostrum::filesystem::path& target,
                          const ostrum::filesystem::path& staging);

}  // namespace quiver
