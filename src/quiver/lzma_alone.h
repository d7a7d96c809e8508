// The LZMA-alone layout shared by the decoder and the encoder: a 13-byte
// header (5 bytes of LZMA properties: the lc/lp/pb byte and the dictionary
// size as 32-bit little-endian; then the uncompressed size as 64-bit
// little-endian, all ones when unknown) followed by one raw LZMA stream.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quiver {

inline constexpr std::size_t kLzmaPropertiesSize = 5;
inline constexpr std::size_t kLzmaAloneHeaderSize = 13;
// The header's size field when the uncompressed size is not stated.
inline constexpr std::uint64_t kLzmaUnknownSize = ~std::uint64_t{0};

// The largest dictionary a header may ask for. The decoder allocates the
// dictionary the header names before it has seen a byte of data, so without
// a cap a 13-byte download could demand 4 GiB. Our publisher encodes with at
// most 16 MiB (kLzmaPublishDictionarySize) and `xz --format=lzma -9`, the
// largest preset of the common peer tool, with 64 MiB; 128 MiB is twice the
// latter. A decoder then holds at most 128 MiB of dictionary plus its
// probability tables, (1846 + 768 << (lc + lp)) two-byte entries: at most
// 6 MiB for the extreme lc 8, lp 4, 14 KiB for the usual lc 3, lp 0.
inline constexpr std::uint32_t kMaxLzmaDictionarySize = std::uint32_t{128} << 20;

// The dictionary the encoder uses by default: 16 MiB, the size at which the
// encoder's match finder needs about 190 MiB (11.5 times the dictionary) and
// a decoder 16 MiB. Inputs smaller than that get a dictionary just over
// their own size, so small files cost decoders little memory.
inline constexpr std::uint32_t kLzmaPublishDictionarySize = std::uint32_t{16} << 20;

// The dictionary size a header names (bytes 1 to 4 of `header`, which must
// hold at least kLzmaPropertiesSize bytes).
inline std::uint32_t lzmaDictionarySize(const unsigned char* header) {
    return std::uint32_t{header[1]} | std::uint32_t{header[2]} << 8 |
           std::uint32_t{header[3]} << 16 | std::uint32_t{header[4]} << 24;
}

}  // namespace quiver
