// LZMADecoder: a streaming decoder of LZMA-alone data (see quiver/lzma_alone.h
// for the layout), fed chunk by chunk as a download arrives.
//
// The 13-byte header may arrive split over any number of chunks. Decoded
// bytes go to the output function in blocks of at most 64 KiB, so memory use
// does not grow with the stream: the decoder holds its output block, the
// dictionary the header names (refused above kMaxLzmaDictionarySize) and the
// SDK's probability tables. A stream must end with an end marker, also when
// its header states the size; data after the stated size is ignored.
//
// Diagnostics go to the log as error lines, or to the stream given at
// construction, one line each. On any failure the decoder writes
// "UnLZMA failed: resetting state." and returns to its initial state, so the
// next byte written starts a new header.
//
// One object belongs to one thread at a time. Not copyable or movable: the
// SDK state owns its buffers.
#pragma once

#include <lzma/LzmaDec.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "quiver/lzma_alone.h"

namespace quiver {

class LZMADecoder {
  public:
    // Receives each block of decoded bytes (possibly empty); false refuses it
    // and fails the decoder. Called on the thread that calls write(). An
    // exception it throws leaves write() with the block lost: reset() before
    // using the decoder again.
    using Output = std::function<bool(std::string_view)>;

    // Room of the output block: at most this many bytes per output call.
    static constexpr std::size_t kOutputBlockSize = 65536;

    // Diagnostics go to the log.
    explicit LZMADecoder(Output output);
    // Same, with the diagnostics written to `diagnostics` instead, each
    // followed by a line feed; it must outlive the decoder.
    LZMADecoder(Output output, std::ostream& diagnostics);
    ~LZMADecoder();
    LZMADecoder(const LZMADecoder&) = delete;
    LZMADecoder& operator=(const LZMADecoder&) = delete;

    // Decodes the next `size` bytes at `data` and passes what they yield to
    // the output. True to go on; false when the header is unsupported, the
    // data is corrupt or the output refused (the decoder has then failed and
    // reset).
    bool write(const char* data, std::size_t size);
    bool write(std::string_view data) { return write(data.data(), data.size()); }

    // True when the stream is complete: the header was read, every byte it
    // states was produced and the end marker was decoded. Otherwise false,
    // with "LZMA finishing with bad status: <status>" when the data simply
    // ended without the end marker. Does not reset the decoder.
    bool finish();

    // Fails the stream, before passing them on, once its decoded bytes come
    // to more than `maxBytes` in all ("LZMA output passes its limit of N
    // bytes"), so that a small stream cannot write without end: the output
    // never receives more than `maxBytes`. No limit until set; kept by
    // reset().
    void limitOutput(std::uint64_t maxBytes) { limit_ = maxBytes; }
    // Whether the last failure was the output passing its limit; cleared by
    // the next write() that starts a stream.
    bool passedLimit() const { return passedLimit_; }

    // Back to the initial state, freeing the SDK's buffers.
    void reset();
    // reset(), after writing "UnLZMA failed: resetting state.".
    void fail();

  private:
    // fail(), answering false for write().
    bool failed();
    // Collects header bytes from `in` (advancing it and `size`) and sets the
    // SDK up once the header is whole; false (failed) for a header it
    // cannot decode.
    bool takeHeader(const unsigned char*& in, std::size_t& size);
    // Writes one diagnostic line.
    void diagnose(const std::string& line);

    Output output_;
    std::array<unsigned char, kOutputBlockSize> outputBlock_;
    std::array<unsigned char, kLzmaAloneHeaderSize> header_;
    // Input bytes consumed, header included: below kLzmaAloneHeaderSize it
    // counts the header bytes collected so far.
    std::uint64_t consumed_ = 0;
    std::uint64_t remaining_ = 0;  // decoded bytes still expected, when sizeKnown_
    bool sizeKnown_ = false;
    CLzmaDec state_;
    bool allocated_ = false;
    ELzmaStatus status_ = LZMA_STATUS_NOT_SPECIFIED;  // last status of LzmaDec_DecodeToBuf
    std::uint64_t produced_ = 0;                      // decoded bytes of this stream
    std::optional<std::uint64_t> limit_;
    bool passedLimit_ = false;
    std::ostream* diagnostics_ = nullptr;  // null: the log
};

}  // namespace quiver
