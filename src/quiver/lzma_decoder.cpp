#include "quiver/lzma_decoder.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>

#include "logging/log.h"
#include "quiver/lzma_sdk_alloc_private.h"

namespace quiver {

LZMADecoder::LZMADecoder(Output output) : output_(std::move(output)) {
    LzmaDec_Construct(&state_);
}

LZMADecoder::LZMADecoder(Output output, std::ostream& diagnostics)
    : output_(std::move(output)), diagnostics_(&diagnostics) {
    LzmaDec_Construct(&state_);
}

LZMADecoder::~LZMADecoder() {
    reset();
}

void LZMADecoder::reset() {
    consumed_ = 0;
    remaining_ = 0;
    sizeKnown_ = false;
    if (allocated_)
        LzmaDec_Free(&state_, lzmaSdkAllocator());
    LzmaDec_Construct(&state_);
    allocated_ = false;
    status_ = LZMA_STATUS_NOT_SPECIFIED;
    produced_ = 0;
}

void LZMADecoder::diagnose(const std::string& line) {
    if (diagnostics_ != nullptr)
        *diagnostics_ << line << "\n";
    else
        LOGGING_ERROR << line;
}

void LZMADecoder::fail() {
    diagnose("UnLZMA failed: resetting state.");
    reset();
}

bool LZMADecoder::failed() {
    fail();
    return false;
}

bool LZMADecoder::takeHeader(const unsigned char*& in, std::size_t& size) {
    passedLimit_ = false;
    const std::size_t taken =
        std::min<std::size_t>(size, kLzmaAloneHeaderSize - static_cast<std::size_t>(consumed_));
    if (taken != 0)
        std::memcpy(header_.data() + consumed_, in, taken);
    consumed_ += taken;
    in += taken;
    size -= taken;
    if (consumed_ < kLzmaAloneHeaderSize)
        return true;
    // The dictionary is allocated in full before any data arrives: a
    // header asking for more than the cap is refused like any other
    // header the SDK cannot decode.
    const SRes allocation =
        lzmaDictionarySize(header_.data()) > kMaxLzmaDictionarySize
            ? SZ_ERROR_UNSUPPORTED
            : LzmaDec_Allocate(&state_, header_.data(), kLzmaPropertiesSize, lzmaSdkAllocator());
    if (allocation != SZ_OK) {
        if (allocation == SZ_ERROR_UNSUPPORTED)
            diagnose("Unsupported data - does not seem to be LZMA Alone");
        return failed();
    }
    std::uint64_t stated = 0;
    for (std::size_t i = 0; i < 8; ++i)
        stated |= std::uint64_t{header_[kLzmaPropertiesSize + i]} << (8 * i);
    sizeKnown_ = stated != kLzmaUnknownSize;
    remaining_ = sizeKnown_ ? stated : 0;
    LzmaDec_Init(&state_);
    allocated_ = true;
    return true;
}

bool LZMADecoder::write(const char* data, std::size_t size) {
    const auto* in = reinterpret_cast<const unsigned char*>(data);
    if (consumed_ < kLzmaAloneHeaderSize && !takeHeader(in, size))
        return false;
    if (size == 0 || consumed_ < kLzmaAloneHeaderSize)
        return true;

    for (;;) {
        // Once the known rest fits in the block, the room is exactly what is
        // left and the SDK is told that the stream ends there, so it goes on
        // to read the end marker instead of stopping at the output limit.
        // "Fits" includes a full block: a size that is a multiple of the
        // block would otherwise end on a block decoded without that promise,
        // with the mark left unread and the rest of the chunk ignored.
        SizeT produced = kOutputBlockSize;
        ELzmaFinishMode mode = LZMA_FINISH_ANY;
        if (sizeKnown_ && remaining_ <= kOutputBlockSize) {
            produced = static_cast<SizeT>(remaining_);
            mode = LZMA_FINISH_END;
        }
        // Room for one byte past the limit at the most, which tells that
        // the stream passes it.
        if (limit_ && *limit_ - produced_ < produced) {
            produced = static_cast<SizeT>(*limit_ - produced_ + 1);
            mode = LZMA_FINISH_ANY;
        }
        SizeT taken = size;
        const SRes result = LzmaDec_DecodeToBuf(&state_, outputBlock_.data(), &produced, in, &taken,
                                                mode, &status_);
        if (result != SZ_OK) {
            diagnose("LZMA error from LzmaDec_DecodeToBuf: " + std::to_string(result));
            return failed();
        }
        consumed_ += taken;
        in += taken;
        size -= taken;
        if (sizeKnown_)
            remaining_ -= produced;
        produced_ += produced;
        if (limit_ && produced_ > *limit_) {
            diagnose("LZMA output passes its limit of " + std::to_string(*limit_) + " bytes");
            passedLimit_ = true;
            return failed();
        }
        if (!output_(
                std::string_view(reinterpret_cast<const char*>(outputBlock_.data()), produced))) {
            diagnose("LZMA node failed to pass extracted data further. Size: " +
                     std::to_string(produced));
            return failed();
        }
        if (sizeKnown_ && remaining_ == 0)
            return true;
        if (taken != 0 || produced != 0) {
            if (size == 0)
                return true;
            continue;
        }
        // No progress at all: the stream ended (with its mark, or short of
        // its stated size) and more input follows, or the SDK is stuck.
        if (sizeKnown_ || status_ != LZMA_STATUS_FINISHED_WITH_MARK)
            diagnose("Something bad happened with LZMA: " + std::to_string(status_));
        else
            diagnose("Something even worse happened with LZMA: 0");
        return failed();
    }
}

bool LZMADecoder::finish() {
    if (consumed_ < kLzmaAloneHeaderSize || (sizeKnown_ && remaining_ != 0))
        return false;
    if (status_ == LZMA_STATUS_FINISHED_WITH_MARK)
        return true;
    diagnose("LZMA finishing with bad status: " + std::to_string(status_));
    return false;
}

}  // namespace quiver
