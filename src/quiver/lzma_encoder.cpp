#include "quiver/lzma_encoder.h"

#include <lzma/LzmaEnc.h>

#include <algorithm>
#include <cstring>

#include "quiver/lzma_sdk_alloc_private.h"

namespace quiver {
namespace {

constexpr std::uint32_t kMinDictionarySize = std::uint32_t{1} << 12;

// The SDK calls back through plain C function pointers: no exception may
// cross them, so each trampoline catches and records it as a failure.
struct InStream {
    ISeqInStream vtable;  // first member: the SDK hands back its address
    const LzmaSource* source;
    std::uint64_t left;
    bool failed = false;  // read error, exception, or a size other than stated
};

struct OutStream {
    ISeqOutStream vtable;  // first member: the SDK hands back its address
    const LzmaSink* sink;
    bool failed = false;
};

SRes readInput(void* p, void* buf, size_t* size) {
    auto* in = static_cast<InStream*>(p);
    try {
        if (in->left == 0) {
            // The stated size is reached: the source must be at its end.
            char probe;
            const std::optional<std::size_t> extra = (*in->source)(&probe, 1);
            *size = 0;
            if (!extra || *extra != 0) {
                in->failed = true;
                return SZ_ERROR_READ;
            }
            return SZ_OK;
        }
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(*size, in->left));
        const std::optional<std::size_t> got = (*in->source)(static_cast<char*>(buf), want);
        // Ending short of the stated size is as wrong as a read error.
        if (!got || *got == 0 || *got > want) {
            in->failed = true;
            *size = 0;
            return SZ_ERROR_READ;
        }
        in->left -= *got;
        *size = *got;
        return SZ_OK;
    } catch (...) {
        in->failed = true;
        *size = 0;
        return SZ_ERROR_READ;
    }
}

size_t writeOutput(void* p, const void* buf, size_t size) {
    auto* out = static_cast<OutStream*>(p);
    try {
        if ((*out->sink)(std::string_view(static_cast<const char*>(buf), size)))
            return size;
    } catch (...) {
    }
    out->failed = true;
    return 0;
}

struct EncoderHandle {
    CLzmaEncHandle handle = LzmaEnc_Create(lzmaSdkAllocator());
    ~EncoderHandle() {
        if (handle != nullptr)
            LzmaEnc_Destroy(handle, lzmaSdkAllocator(), lzmaSdkAllocator());
    }
};

}  // namespace

bool encodeLzmaAlone(const LzmaSource& source, std::uint64_t size, const LzmaSink& sink,
                     const LzmaEncodeSettings& settings) {
    if (settings.level < 0 || settings.level > 9 || settings.dictionarySize < kMinDictionarySize ||
        settings.dictionarySize > kMaxLzmaDictionarySize)
        return false;
    EncoderHandle encoder;
    if (encoder.handle == nullptr)
        return false;

    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.level = settings.level;
    props.dictSize = settings.dictionarySize;
    // Lets the SDK shrink the dictionary to the input; larger inputs keep
    // the dictionary asked for.
    props.reduceSize = static_cast<UInt32>(std::min<std::uint64_t>(size, 0xFFFFFFFFu));
    props.writeEndMark = 1;
    props.numThreads = 1;
    if (LzmaEnc_SetProps(encoder.handle, &props) != SZ_OK)
        return false;

    unsigned char header[kLzmaAloneHeaderSize];
    SizeT propertiesSize = kLzmaPropertiesSize;
    if (LzmaEnc_WriteProperties(encoder.handle, header, &propertiesSize) != SZ_OK ||
        propertiesSize != kLzmaPropertiesSize)
        return false;
    for (std::size_t i = 0; i < 8; ++i)
        header[kLzmaPropertiesSize + i] = static_cast<unsigned char>(size >> (8 * i));

    OutStream out{{writeOutput}, &sink};
    if (writeOutput(&out, header, sizeof header) != sizeof header)
        return false;
    InStream in{{readInput}, &source, size};
    const SRes result = LzmaEnc_Encode(encoder.handle, &out.vtable, &in.vtable, nullptr,
                                       lzmaSdkAllocator(), lzmaSdkAllocator());
    return result == SZ_OK && !in.failed && !out.failed;
}

std::optional<std::string> encodeLzmaAlone(std::string_view input,
                                           const LzmaEncodeSettings& settings) {
    std::size_t offset = 0;
    const LzmaSource source = [&](char* buffer, std::size_t capacity) {
        const std::size_t count = std::min(capacity, input.size() - offset);
        if (count != 0)
            std::memcpy(buffer, input.data() + offset, count);
        offset += count;
        return std::optional<std::size_t>(count);
    };
    std::string encoded;
    const LzmaSink sink = [&](std::string_view piece) {
        encoded.append(piece);
        return true;
    };
    if (!encodeLzmaAlone(source, input.size(), sink, settings))
        return std::nullopt;
    return encoded;
}

}  // namespace quiver
