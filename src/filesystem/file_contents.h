// Whole contents of one file, through the filesystem interface: replacing
// them at once.
//
// Threads: the functions keep no state and may run on any thread, as the
// filesystem's operations may.
#pragma once

#include <string_view>
#include <system_error>

#include "filesystem/base_filesystem.h"
#include "filesystem/path.h"

namespace ostrum::filesystem {

// The step of replace_contents that failed.
enum class replace_step {
    create,  // the temporary file could not be made
    write,   // the content could not be written to it
    close,   // closing it, which flushes the content, failed
    rename,  // it could not be renamed over the file
};

// Replaces `file` with `content` atomically: a new temporary sibling
// (create_temp_file: O_EXCL|O_NOFOLLOW, close-on-exec, a name nobody can
// predict) is written, closed and renamed over `file`, so that a reader sees
// the old content or the new one, and a link at `file` is replaced, never
// followed. A failure removes the temporary file and leaves `file` as it
// was; it returns false with `ec` set and, when `failed` is given, the step
// that failed in it. On success `ec` is clear.
bool replace_contents(const base_filesystem& fs, const path& file, std::string_view content,
                      std::error_code& ec, replace_step* failed = nullptr);

}  // namespace ostrum::filesystem
