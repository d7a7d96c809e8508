// Arbitrary bytes, in arbitrary chunks, through quiver::LZMADecoder.
//
// Input layout: byte 0 gives the number of chunk sizes n (1 to 4), the next
// n bytes the sizes (1 to 256 each, used in turn); the rest is the stream.
//
// Besides the sanitizers' checks (no crash, no leak, no read out of bounds),
// it asserts what the decoder promises its caller: no output block exceeds
// 64 KiB; the output never exceeds a size the header states; a header asking
// for a dictionary above the cap is refused; after a failed write finish()
// is false; and finish() is true only for a complete stream with its end
// mark, which the SDK's one-call decoder confirms byte for byte.
#include <lzma/LzmaDec.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "quiver/lzma_alone.h"
#include "quiver/lzma_decoder.h"

namespace {

// Enough to see long matches; small enough that a decompression bomb of an
// unknown-size stream stays quick.
constexpr std::size_t kOutputCap = 8u << 20;

void check(bool condition) {
    if (!condition)
        std::abort();
}

void* allocate(void*, size_t size) {
    return std::malloc(size);
}
void release(void*, void* address) {
    std::free(address);
}
ISzAlloc allocator = {allocate, release};

// The stream decoded again in one call of the SDK, into exactly `expected`'s
// size: it must end with the mark there and give the same bytes. Consumes the
// whole data after the header when `all` is set.
void confirmComplete(std::string_view stream, const std::string& expected, bool all) {
    const auto* header = reinterpret_cast<const Byte*>(stream.data());
    std::vector<Byte> out(expected.size() + 1);
    SizeT outSize = expected.size();
    SizeT inSize = stream.size() - quiver::kLzmaAloneHeaderSize;
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
    const SRes result =
        LzmaDecode(out.data(), &outSize, header + quiver::kLzmaAloneHeaderSize, &inSize, header,
                   quiver::kLzmaPropertiesSize, LZMA_FINISH_END, &status, &allocator);
    check(result == SZ_OK);
    check(status == LZMA_STATUS_FINISHED_WITH_MARK);
    check(outSize == expected.size());
    check(std::equal(expected.begin(), expected.end(), out.begin()));
    if (all)
        check(inSize == stream.size() - quiver::kLzmaAloneHeaderSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::size_t count = data[0] % 4 + 1;
    if (size < 1 + count)
        return 0;
    std::vector<std::size_t> chunks;
    for (std::size_t i = 0; i < count; ++i)
        chunks.push_back(std::size_t{data[1 + i]} + 1);
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1 + count,
                                  size - 1 - count);

    bool headerComplete = stream.size() >= quiver::kLzmaAloneHeaderSize;
    std::uint64_t stated = quiver::kLzmaUnknownSize;
    std::uint32_t dictionary = 0;
    if (headerComplete) {
        const auto* header = reinterpret_cast<const unsigned char*>(stream.data());
        stated = 0;
        for (std::size_t i = 0; i < 8; ++i)
            stated |= std::uint64_t{header[quiver::kLzmaPropertiesSize + i]} << (8 * i);
        dictionary = quiver::lzmaDictionarySize(header);
    }
    const bool known = stated != quiver::kLzmaUnknownSize;

    std::string output;
    std::ostream discard(nullptr);
    quiver::LZMADecoder decoder(
        [&](std::string_view block) {
            check(block.size() <= quiver::LZMADecoder::kOutputBlockSize);
            if (output.size() + block.size() > kOutputCap)
                return false;
            output.append(block);
            return true;
        },
        discard);

    bool ok = true;
    std::size_t at = 0;
    for (std::size_t i = 0; at < stream.size(); ++i) {
        const std::size_t n = std::min(chunks[i % chunks.size()], stream.size() - at);
        ok = decoder.write(stream.substr(at, n));
        at += n;
        if (known)
            check(output.size() <= stated);
        if (!ok)
            break;
    }
    if (headerComplete && dictionary > quiver::kMaxLzmaDictionarySize)
        check(!ok && output.empty());

    const bool finished = decoder.finish();
    if (!ok)
        check(!finished);
    if (finished) {
        check(headerComplete);
        if (known)
            check(output.size() == stated);
        // Data after a stated size is ignored; after the mark of a stream of
        // unknown size it is an error, so a finished one used every byte.
        confirmComplete(stream, output, !known);
    }
    return 0;
}
