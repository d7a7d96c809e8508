// Case-insensitive string helpers and the worker-thread naming hook.
//
// All functions are re-entrant and may be called from any thread.
#pragma once

#include <cstddef>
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

// Whether `c` is a control byte: below 0x20, or 0x7f.
bool isControlByte(char c);

// Whether `text` holds a control byte.
bool holdsControlByte(std::string_view text);

// How escapeControlBytes writes a text.
struct EscapeOptions {
    // A line feed, carriage return and tab as "\n", "\r" and "\t"; when
    // false they are written "\xNN" like every other control byte.
    bool namedEscapes = true;
    // The leading bytes of the text that are kept; a longer text is cut
    // after them (even inside a UTF-8 sequence) and "..." marks the cut.
    std::size_t maxBytes = std::string_view::npos;
};

// `text` with each control byte written visibly: "\xNN" (two lower-case hex
// digits), or "\n", "\r", "\t" as `options` say, and cut as they say.
// Every other byte, UTF-8 sequences included, is kept as it is.
std::string escapeControlBytes(std::string_view text, const EscapeOptions& options);

// Text from outside made safe for one log line: escapeControlBytes with the
// named escapes and no cut, so that the text cannot end the line and forge
// the next one.
std::string escapeForLog(std::string_view text);

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0
// when there is none there: an empty text, a stray continuation byte, a
// truncated sequence, an overlong form, a surrogate or a value above
// U+10FFFF.
std::size_t utf8SequenceLength(std::string_view text);

// Whether all of `text` is well-formed UTF-8 (utf8SequenceLength).
bool isUtf8(std::string_view text);

// Whether `c` continues a UTF-8 sequence (10xxxxxx): it starts no character.
bool isUtf8Continuation(char c);

// The characters of UTF-8 `text`: its bytes that are no continuation.
std::size_t utf8CharacterCount(std::string_view text);

// The byte length of the longest start of UTF-8 `text` with at most
// `characters` characters: it never ends inside a sequence.
std::size_t utf8PrefixBytes(std::string_view text, std::size_t characters);

}  // namespace util

namespace utils {

// Called by a worker thread at start with its name. Names the calling thread
// for debuggers and `top` where the platform allows (Linux keeps the first 15
// bytes); it has no other effect.
void set_thread_name(const std::string& name);

}  // namespace utils
