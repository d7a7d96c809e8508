// LZMA-alone encoding, for publishing LZMA-compressed contents: the 13-byte
// header states the uncompressed size, and the stream always ends with an
// end marker (LZMADecoder requires one). The dictionary never exceeds
// kMaxLzmaDictionarySize, so every decoder of this program accepts the
// result.
//
// Re-entrant: each call has its own encoder state. The encoder needs about
// 11.5 times the dictionary in memory (the match finder's tables and its
// window: 188 MiB measured at 16 MiB); the streaming variant never holds the
// whole input or output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quiver/lzma_alone.h"

namespace quiver {

struct LzmaEncodeSettings {
    int level = 9;  // the SDK's 0 (fastest) to 9 (smallest output)
    // At least 4 KiB, at most kMaxLzmaDictionarySize; an input smaller than
    // it gets the smallest dictionary that covers it.
    std::uint32_t dictionarySize = kLzmaPublishDictionarySize;
};

// Reads up to `capacity` bytes into `buffer`: the count read (0 at the end of
// the input), or nothing on a read error.
using LzmaSource = std::function<std::optional<std::size_t>(char* buffer, std::size_t capacity)>;
// Receives the next piece of encoded bytes; false refuses it.
using LzmaSink = std::function<bool(std::string_view)>;

// Encodes the `size` bytes `source` yields and gives the LZMA-alone stream to
// `sink` piece by piece. False when the settings are out of range, memory
// runs out, the source fails or yields more or fewer than `size` bytes, the
// sink refuses, or a callback throws; what the sink received is then not a
// valid stream. Callbacks run on the calling thread.
bool encodeLzmaAlone(const LzmaSource& source, std::uint64_t size, const LzmaSink& sink,
                     const LzmaEncodeSettings& settings = {});

// The LZMA-alone encoding of `input`, or nothing when the settings are out of
// range or memory runs out.
std::optional<std::string> encodeLzmaAlone(std::string_view input,
                                           const LzmaEncodeSettings& settings = {});

}  // namespace quiver
