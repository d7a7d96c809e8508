// Writing to a terminal or a pipe whose reader may have gone away.
//
// A write to a pipe without a reader raises SIGPIPE, whose default action
// ends the process: the updater must survive a user who closes the progress
// dialog or a pager that quits early. Any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace ostrum::progress {

enum class WriteOutcome {
    kWritten,  // every byte was written
    kBusy,     // a non-blocking descriptor had no room; nothing was written
    kClosed,   // the reader is gone, or the descriptor failed for good
};

// Writes all of `data` to `fd`, retrying after signals. SIGPIPE is blocked in
// the calling thread for the duration of the write, and one that the write
// raised is consumed, so the process's signal disposition is left alone. On
// a non-blocking descriptor, a write of at most PIPE_BUF bytes to a pipe is
// all or nothing, so kBusy means that none of `data` went out.
WriteOutcome writeQuietly(int fd, std::string_view data);

}  // namespace ostrum::progress
