// The help texts of the `quiver` tool, made from the Command records, laid
// out in lines of at most kHelpWidth columns.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"

namespace quiver_tool {

// The widest line of a help text, in columns (UTF-8 characters).
inline constexpr std::size_t kHelpWidth = 80;

// `words` separated by single spaces, in lines of at most kHelpWidth
// columns: the first line starts with `lead`, the others with `indent`
// spaces; no line end after the last. A word is kept whole unless it is too
// long for a line of its own: then it is split after a "/" where it can, and
// anywhere else where it must.
std::string layOut(std::string_view lead, const std::vector<std::string>& words,
                   std::size_t indent);

// The words of `text`: its runs of characters other than spaces and line
// ends.
std::vector<std::string> wordsOf(std::string_view text);

// The help of one command: its usage, what it does, its options (the common
// ones included), its records and the exit statuses.
std::string commandHelp(const Command& command);

// The help of the tool: its usage, the commands with what each does, the
// common options, the output's layout and the exit statuses.
std::string toolHelp(std::span<const Command* const> commands);

// The two usage lines of the tool.
std::string toolUsage();

}  // namespace quiver_tool
