// Resolution of a relative path below an open directory without following a
// link in any component, for the POSIX filesystem's open_beneath and its
// handles. Private to the filesystem library.
//
// Two ways, one result: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS
// where the kernel has it (Linux 5.6 and later), which resolves the whole path
// in one call, and otherwise a walk that opens one component at a time with
// O_NOFOLLOW | O_DIRECTORY below the descriptor of the one before. A kernel
// that answers ENOSYS is remembered for the rest of the process.
#pragma once

#include <string>

#include "filesystem/path.h"

namespace ostrum::filesystem::detail {

// Whether `name` may be one component of a path resolved beneath a root:
// not empty, not "." or "..", without '/' or a NUL byte.
bool isPlainName(const std::string& name);

// Opens the directory `text` as named (links in it followed) for the *at
// calls: a close-on-exec descriptor the caller owns, or -1 with errno set.
int openRoot(const std::string& text);

// Opens the directory `rel` (relative, plain names only) below the open
// directory `dirfd`; `dirfd` itself, as a new descriptor, when `rel` is empty.
// The result is a close-on-exec descriptor good for the *at calls (O_PATH
// where the system has it) that the caller owns, or -1 with errno set: ELOOP
// for a link on the way, ENOTDIR for a file, EINVAL for a path that is
// absolute or holds a name that is not plain, or the error of the failing
// open. `walkOnly` skips openat2, as a kernel without it would.
int openDirectoryBeneath(int dirfd, const path& rel, bool walkOnly);

}  // namespace ostrum::filesystem::detail
