// The prefix of a log line and the form of its message, shared by the log
// system and the wrappers that join its statements (breadcrumbs, error
// reports). Pure functions, any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace logging::detail {

using Microseconds = std::chrono::sys_time<std::chrono::microseconds>;

// The source name printed for `file`: its last component read as a Unixy path
// ("/" separates, repeated and trailing separators are ignored, "."
// components are skipped), or "" when it has none. A view into `file`.
std::string_view sourceName(std::string_view file);

// Appends `time` in UTC as "YYYY-MM-DD HH:MM:SS.uuuuuu".
void appendTime(std::string& out, Microseconds time);

// Appends "[" severity ": " time ": " source name "(" line ")] ", or without
// the time and its ": " when `time` is null.
void appendPrefix(std::string& out, std::string_view severity, const Microseconds* time,
                  std::string_view file, unsigned line);

// Whether `message` must go through escapeMessage to stay one line: it holds
// a control byte that is not one of its trailing line feeds.
bool needsEscaping(std::string_view message);

// `message` as a log line carries it: every control byte escaped by
// util::escapeForLog ("\n", "\x1b", ...), so that text from outside (a path,
// a URL, a server's answer) can neither end the line and forge the next one
// nor send raw escape sequences to a terminal that shows the log. Line feeds
// that end the message are kept as they are: they only end the line early,
// and some reports end with one.
std::string escapeMessage(std::string_view message);

}  // namespace logging::detail
