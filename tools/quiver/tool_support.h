// Helpers shared by the commands of the `quiver` tool: the stable output
// layout of releases and plans, and where the engine's log lines go.
//
// Output layout: one record per line, fields separated by one tab. In texts
// that come from paths, link targets or URLs a backslash is written "\\", a
// tab "\t", a line feed "\n" and a carriage return "\r", so that every record
// stays on one line and splits at tabs. Paths are relative to the inspected
// root in their Unixy form ("." is the root itself).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "filesystem/path.h"
#include "quiver/release.h"
#include "quiver/update_solution.h"

namespace quiver_tool {

// `text` with backslash, tab, line feed and carriage return escaped.
std::string escaped(std::string_view text);

// Writes the release, sorted by path:
//   directory PATH
//   file      PATH SHA1 executable|- SIZE   (SHA1 "-" when the file could not be read)
//   link      PATH TARGET
void printRelease(std::FILE* out, const quiver::release& r);

// Writes the downloads, then the operations, each in plan order:
//   download       COMPRESSION CONTENT_SHA1 DOWNLOAD_SHA1 SIZE URL STAGING_FILE
//   DeleteFile     PATH SIZE
//   Rmdir          PATH
//   Mkdir          PATH
//   CopyFile       PATH STAGED_FILE SHA1 executable|- SIZE
//   Decompress     PATH STAGED_FILE SHA1 executable|- SIZE
//   Mklink         PATH TARGET
//   SetPermissions PATH executable|-
void printSolution(std::FILE* out, const quiver::update_solution& solution);

// Sends the engine's log lines of severity warning and above to standard
// error and drops the others; with a non-empty `logFile`, writes every line
// to that file instead. Call once, before the engine runs.
void setUpLog(const std::string& logFile);

// Flushes standard output; false (with a line on standard error) when the
// results could not be written.
bool finishOutput();

}  // namespace quiver_tool
