// Texts from the update engine made fit for a progress display.
//
// Status lines name files and versions that come from manifests, so they are
// outside input: a control byte in them could move the cursor, clear the
// screen or end a line of the dialog's input. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrum::progress {

// The longest text a display shows, in bytes, before cutting. Keeps one
// dialog input line well below the pipe's atomic write size (4096 bytes).
inline constexpr std::size_t kMaxDisplayTextBytes = 1024;

// `text` with every control byte written visibly (util::escapeForLog), every
// byte that is not part of a valid UTF-8 sequence replaced by U+FFFD, and cut
// after kMaxDisplayTextBytes at a character boundary ("..." marks the cut).
std::string displayText(std::string_view text);

}  // namespace ostrum::progress
