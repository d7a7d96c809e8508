// Whole contents of one file, through the filesystem interface: reading
// them under a cap, and replacing them at once.
//
// Threads: the functions keep no state and may run on any thread, as the
// filesystem's operations may.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "filesystem/base_filesystem.h"
#include "filesystem/path.h"

namespace ostrum::filesystem {

// Bound on what read_whole_file takes into memory unless told otherwise. A
// release manifest of a million files is about 350-400 MB of JSON, so 1 GiB
// leaves headroom over the largest release we serve while a runaway pipe or
// a sparse file of many gigabytes still cannot exhaust memory.
inline constexpr std::size_t max_whole_file = std::size_t{1} << 30;

// What read_whole_file accepts.
struct read_options {
    // The most bytes taken; a longer file fails with EFBIG (see `cut`).
    std::size_t max = max_whole_file;
    // Whether a link in the last component is followed (open_file) or
    // refused with ELOOP (open_for_reading).
    bool follow_link = true;
    // Whether a pipe or FIFO is read to its end; when false it is refused
    // like a device, with EINVAL.
    bool pipes = true;
    // Whether a longer file gives its first `max` bytes instead of EFBIG.
    bool cut = false;
};

// The step of read_whole_file that failed.
enum class read_step {
    none,    // it did not fail
    open,    // the file could not be opened
    status,  // the status of the opened file could not be read
    kind,    // the file holds no contents to read: EISDIR, or EINVAL for a
             // device, a socket or a refused pipe
    size,    // it is longer than allowed: EFBIG
    read,    // reading it failed
};

// What read_whole_file tells beside the content, for callers whose messages
// name the step.
struct read_report {
    read_step failed = read_step::none;
    // The size of the opened file from its status (0 for a pipe), once known.
    std::uint64_t size = 0;
    // The failure to close the file after reading it; the content is
    // returned all the same, since nothing that was read is lost.
    std::error_code close_error;
};

// Opens `file` (never blocking on the open, close-on-exec) and reads it
// whole, after what the opened file turns out to be: a regular file to its
// end, a pipe or FIFO to its end when `options` allow, never more than
// max + 1 bytes. On success clears `ec` and returns the bytes. Returns
// nothing with the error in `ec` on any filesystem error, for a directory
// (EISDIR), for a device or anything else that is not a file of contents
// (EINVAL), and for more than `max` bytes (EFBIG), with the step in
// `report` when it is given. The file is closed in every case; a regular
// file over `max` is not read at all.
std::optional<std::string> read_whole_file(const base_filesystem& fs, const path& file,
                                           std::error_code& ec, const read_options& options = {},
                                           read_report* report = nullptr);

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
