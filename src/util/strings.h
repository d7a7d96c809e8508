// Case-insensitive string helpers and the worker-thread naming hook.
//
// All functions are re-entrant and may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace util {

// Equality after the C library's toupper (in the "C" locale: a-z only).
struct CaseInsensitiveCompare {
    bool operator()(std::string_view a, std::string_view b) const;
};

// Strict weak order: bytes compared after the C library's tolower, a proper
// prefix first. Orders the field-name index of reflected records.
struct CaseInsensitiveLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

// A copy with each byte mapped through the lower-case table of the
// "en_US.UTF8" locale, or of the classic "C" locale when that one is not
// installed; both lower-case A-Z and leave every other ASCII byte unchanged.
// The locale is built once per process.
std::string toLower(std::string_view text);

// Text from outside made safe for one log line: each control byte (below
// 0x20, and 0x7f) becomes "\n", "\r", "\t" or "\xNN" (two lower-case hex
// digits), so that the text cannot end the line and forge the next one.
// Every other byte, UTF-8 sequences included, is kept as it is.
std::string escapeForLog(std::string_view text);

}  // namespace util

namespace utils {

// Called by a worker thread at start with its name. Names the calling thread
// for debuggers and `top` where the platform allows (Linux keeps the first 15
// bytes); it has no other effect.
void set_thread_name(const std::string& name);

}  // namespace utils
