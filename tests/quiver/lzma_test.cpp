// The LZMA-alone decoder, the encoder and the streaming SHA-1 check, against
// each other and against xz (a real child process) as the independent peer.
#include <gtest/gtest.h>
#include <lzma/LzmaEnc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quiver/check_sha1.h"
#include "quiver/lzma_alone.h"
#include "quiver/lzma_decoder.h"
#include "quiver/lzma_encoder.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/sha1.h"

namespace quiver {
namespace {

using velmora::testing::readFile;
using velmora::testing::runProcess;
using velmora::testing::TempDir;
using velmora::testing::writeFile;

// fail() writes this line by itself; a refused or broken stream gets it after a line with the
// reason, so the tests build the expected text from both.
constexpr const char* kFailed = "UnLZMA failed: resetting state.\n";
constexpr const char* kUnsupported = "Unsupported data - does not seem to be LZMA Alone\n";

// Text with repetitions (so the encoder finds matches) and noise (so it does
// not collapse to nothing), the same for the same arguments.
std::string sampleData(std::size_t size, std::uint32_t seed = 1) {
    static const char* const kWords[] = {"launcher ", "quiver ", "manifest ", "release ",
                                         "staging ",  "sha1 ",   "\n",        "0123456789"};
    std::string data;
    // A last word can overshoot the size by up to 9 characters (10 added at size - 1), which the
    // spare 16 cover; resize() cuts it off.
    data.reserve(size + 16);
    // The multiplier is odd, so different seeds give different start states. Unsigned arithmetic
    // wraps around, which keeps the sequence the same everywhere.
    std::uint32_t state = seed * 2654435761u + 1;
    while (data.size() < size) {
        state = state * 1664525u + 1013904223u;
        // The top four bits run from 0 to 15, so about 3 steps in 16 add a noise byte and the
        // others a word chosen by three middle bits.
        if ((state >> 28) < 3)
            data.push_back(static_cast<char>(state >> 8));
        else
            data += kWords[(state >> 16) % 8];
    }
    data.resize(size);
    return data;
}

// Returns a value, so it cannot use ASSERT_*. It records a failure and hands back an empty stream,
// which is not what an empty input encodes to: that still has a header.
std::string encoded(std::string_view input) {
    std::optional<std::string> stream = encodeLzmaAlone(input);
    if (!stream) {
        ADD_FAILURE() << "encoding failed";
        return {};
    }
    return *stream;
}

// Reads the 8-byte little-endian size that follows the 5 property bytes; the stream must hold the
// whole 13-byte header. The cast to unsigned char keeps bytes from 0x80 up from being
// sign-extended over the higher ones. 65537 is stored as 01 00 01 and five zero bytes.
std::uint64_t statedSize(std::string_view stream) {
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < 8; ++i)
        size |= std::uint64_t{static_cast<unsigned char>(stream[kLzmaPropertiesSize + i])}
                << (8 * i);
    return size;
}

std::string withStatedSize(std::string stream, std::uint64_t size) {
    for (std::size_t i = 0; i < 8; ++i)
        stream[kLzmaPropertiesSize + i] = static_cast<char>(size >> (8 * i));
    return stream;
}

std::string withDictionarySize(std::string stream, std::uint32_t size) {
    for (std::size_t i = 0; i < 4; ++i)
        stream[1 + i] = static_cast<char>(size >> (8 * i));
    return stream;
}

// `input` compressed by `xz --format=lzma` in a child process.
std::string xzEncoded(const std::string& input, const std::string& preset = "-6") {
    TempDir dir;
    writeFile(dir / "input", input);
    const auto outcome = runProcess({"xz", "--format=lzma", preset, "-c"}, dir / "input");
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    return outcome.out;
}

// A decoder with its output and diagnostics collected.
struct Decoding {
    std::string output;
    std::size_t largestBlock = 0;
    std::ostringstream diagnostics;
    // The lambda captures this and the decoder is given diagnostics, so the object must stay where
    // it is made. The members it uses are declared before the decoder so that they exist first.
    LZMADecoder decoder{[this](std::string_view block) {
                            output.append(block);
                            largestBlock = std::max(largestBlock, block.size());
                            return true;
                        },
                        diagnostics};

    // Writes `stream` in chunks of `chunk` bytes (everything at once for 0);
    // true when every write succeeded.
    bool feed(std::string_view stream, std::size_t chunk = 0) {
        if (chunk == 0)
            return decoder.write(stream);
        // Stops at the first failed write. A failure resets the decoder, so the rest of a bad
        // stream would otherwise be read as the header of a new one. substr() shortens the last
        // chunk.
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            if (!decoder.write(stream.substr(at, chunk)))
                return false;
        }
        return true;
    }
};

TEST(LZMADecoder, RoundTripsAroundTheOutputBlockSize) {
    // The sizes sit just below, on and just above one 65536-byte block and on two blocks, where a
    // full buffer and the end of the data meet; the last takes 48 blocks and 17 bytes.
    for (const std::size_t size :
         {0u, 1u, 65535u, 65536u, 65537u, 131072u, 3u * 1024 * 1024 + 17}) {
        SCOPED_TRACE(size);
        const std::string input = sampleData(size);
        const std::string stream = encoded(input);
        ASSERT_GE(stream.size(), kLzmaAloneHeaderSize);
        EXPECT_EQ(statedSize(stream), size);

        Decoding d;
        EXPECT_TRUE(d.feed(stream));
        EXPECT_TRUE(d.decoder.finish());
        EXPECT_TRUE(d.output == input);
        EXPECT_LE(d.largestBlock, LZMADecoder::kOutputBlockSize);
        EXPECT_EQ(d.diagnostics.str(), "");
    }
}

TEST(LZMADecoder, IncompressibleDataRoundTrips) {
    std::string input(300000, '\0');
    // Start of a xorshift generator. It must not be 0, which would only produce zeros; from any
    // other value the bytes look random and leave the encoder next to nothing to shorten.
    std::uint64_t state = 88172645463325252ull;
    for (char& c : input) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        c = static_cast<char>(state);
    }
    Decoding d;
    EXPECT_TRUE(d.feed(encoded(input)));
    EXPECT_TRUE(d.decoder.finish());
    EXPECT_TRUE(d.output == input);
}

TEST(LZMADecoder, ChunkingDoesNotChangeTheOutput) {
    const std::string input = sampleData(150000, 7);
    struct Stream {
        const char* name;
        std::string bytes;
    };
    // The two streams end differently: ours has its size in the header, while the one from xz can
    // be ended only by its mark.
    const std::vector<Stream> streams = {{"known size, ours", encoded(input)},
                                         {"unknown size, xz", xzEncoded(input)}};
    for (const Stream& stream : streams) {
        SCOPED_TRACE(stream.name);
        // The header split at every position, the rest in one piece.
        for (std::size_t split = 0; split <= kLzmaAloneHeaderSize; ++split) {
            // Split 0 begins with an empty write and the last split ends the first write exactly
            // with the header, so neither an empty write nor a header without data may count as an
            // error.
            SCOPED_TRACE(split);
            Decoding d;
            EXPECT_TRUE(d.decoder.write(std::string_view(stream.bytes).substr(0, split)));
            EXPECT_TRUE(d.decoder.write(std::string_view(stream.bytes).substr(split)));
            EXPECT_TRUE(d.decoder.finish());
            EXPECT_TRUE(d.output == input);
        }
        for (const std::size_t chunk : {1u, 2u, 7u, 13u, 4096u, 65536u, 100000u}) {
            SCOPED_TRACE(chunk);
            Decoding d;
            EXPECT_TRUE(d.feed(stream.bytes, chunk));
            EXPECT_TRUE(d.decoder.finish());
            EXPECT_TRUE(d.output == input);
            EXPECT_EQ(d.diagnostics.str(), "");
        }
    }
}

TEST(LZMADecoder, DecodesWhatXzWrites) {
    for (const std::size_t size : {0u, 1u, 65536u, 400000u}) {
        const std::string input = sampleData(size, 3);
        const std::string stream = xzEncoded(input, "-9");
        ASSERT_GE(stream.size(), kLzmaAloneHeaderSize);
        // xz states no size; the same stream with its size filled in must
        // decode too, ending on the size and the mark together.
        ASSERT_EQ(statedSize(stream), kLzmaUnknownSize);
        for (const std::string& variant : {stream, withStatedSize(stream, size)}) {
            SCOPED_TRACE(std::to_string(size) + (variant == stream ? " unknown" : " known"));
            for (const std::size_t chunk : {0u, 1u}) {
                Decoding d;
                EXPECT_TRUE(d.feed(variant, chunk));
                EXPECT_TRUE(d.decoder.finish());
                EXPECT_TRUE(d.output == input);
                EXPECT_EQ(d.diagnostics.str(), "");
            }
        }
    }
}

// A stream without an end marker, straight from the SDK (our encoder always
// writes the mark), with the size in its header.
std::string encodedWithoutEndMark(const std::string& input) {
    ISzAlloc alloc = {[](void*, size_t size) { return std::malloc(size); },
                      [](void*, void* address) { std::free(address); }};
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.dictSize = 1 << 16;
    // Room for the header, one and a half times the input and 1 KiB more, since tiny or random
    // input can grow when compressed; for 1 byte that is 13 + 1 + 0 + 1024.
    std::string stream(kLzmaAloneHeaderSize + input.size() + input.size() / 2 + 1024, '\0');
    // Both sizes go in as the room available and come back as the bytes written, which is why the
    // stream can be cut to length below.
    SizeT streamSize = stream.size() - kLzmaAloneHeaderSize;
    SizeT propsSize = kLzmaPropertiesSize;
    // The properties go to the front of the buffer and the data behind the full header, leaving
    // the 8 size bytes between them to be filled in last. The 0 after propsSize asks for no end
    // mark.
    const SRes result =
        LzmaEncode(reinterpret_cast<Byte*>(stream.data()) + kLzmaAloneHeaderSize, &streamSize,
                   reinterpret_cast<const Byte*>(input.data()), input.size(), &props,
                   reinterpret_cast<Byte*>(stream.data()), &propsSize, 0, nullptr, &alloc, &alloc);
    EXPECT_EQ(result, SZ_OK);
    stream.resize(kLzmaAloneHeaderSize + streamSize);
    return withStatedSize(stream, input.size());
}

TEST(LZMADecoder, StatedSizeWithoutEndMarkFailsAtFinish) {
    for (const std::size_t size : {1u, 1000u, 70000u}) {
        SCOPED_TRACE(size);
        const std::string input = sampleData(size, 5);
        Decoding d;
        // The writes succeed, since nothing in the data is wrong; only finish() reports the
        // missing mark. 4 is the SDK's status for data that may be complete but has no mark.
        EXPECT_TRUE(d.feed(encodedWithoutEndMark(input)));
        // Every byte arrived, but the stream is not marked complete.
        EXPECT_TRUE(d.output == input);
        EXPECT_FALSE(d.decoder.finish());
        EXPECT_EQ(d.diagnostics.str(), "LZMA finishing with bad status: 4\n");
    }
}

TEST(LZMADecoder, FinishNeedsTheWholeStream) {
    const std::string input = sampleData(5000);
    const std::string known = encoded(input);
    const std::string unknown = withStatedSize(known, kLzmaUnknownSize);
    struct Case {
        const char* name;
        std::string stream;
        const char* diagnostics;
    };
    // Each case is the beginning of a well-formed stream, so the writes succeed and finish() alone
    // reports the cut. 12 bytes are one short of a header, 13 a header with no data behind it.
    const Case cases[] = {
        {"nothing", "", ""},
        {"part of the header", known.substr(0, 12), ""},
        {"header only, known size", known.substr(0, kLzmaAloneHeaderSize), ""},
        // Bytes still missing: the size decides, quietly.
        {"end cut off, known size", known.substr(0, known.size() - 8), ""},
        // Without a stated size only the status tells: more input needed.
        {"end cut off, unknown size", unknown.substr(0, unknown.size() - 8),
         "LZMA finishing with bad status: 3\n"},
        {"header only, unknown size", unknown.substr(0, kLzmaAloneHeaderSize),
         "LZMA finishing with bad status: 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoding d;
        EXPECT_TRUE(d.feed(c.stream));
        EXPECT_FALSE(d.decoder.finish());
        EXPECT_EQ(d.diagnostics.str(), c.diagnostics);
        EXPECT_LE(d.output.size(), input.size());
    }
}

// After each failure the decoder is back at its start: a good stream written
// next decodes in full.
TEST(LZMADecoder, BadStreamsFailWithTheirDiagnosticAndReset) {
    const std::string input = sampleData(20000, 11);
    const std::string good = encoded(input);
    const std::string unknown = withStatedSize(good, kLzmaUnknownSize);
    std::string badFirstByte = good;
    badFirstByte[kLzmaAloneHeaderSize] = '\x01';  // the range coder's first byte is always 0
    std::string badProperties = good;
    // The byte packs three values as (pb * 5 + lp) * 9 + lc, with lc up to 8 and the others up to
    // 4. The largest is (4 * 5 + 4) * 9 + 8 = 224, so 225 is the first one out of range.
    badProperties[0] = static_cast<char>(9 * 5 * 5);  // lc/lp/pb beyond their ranges
    struct Case {
        const char* name;
        std::string stream;
        std::string diagnostics;
    };
    const Case cases[] = {
        {"properties out of range", badProperties, std::string(kUnsupported) + kFailed},
        {"corrupt data", badFirstByte,
         std::string("LZMA error from LzmaDec_DecodeToBuf: 1\n") + kFailed},
        // The mark came before the stated size, and data follows it.
        {"data after an early end mark", withStatedSize(good, input.size() + 100) + "xyz",
         std::string("Something bad happened with LZMA: 1\n") + kFailed},
        {"data after the end mark, unknown size", unknown + "xyz",
         std::string("Something even worse happened with LZMA: 0\n") + kFailed},
    };
    for (const Case& c : cases) {
        for (const std::size_t chunk : {0u, 1u}) {
            SCOPED_TRACE(std::string(c.name) + (chunk ? ", byte by byte" : ", in one piece"));
            Decoding d;
            EXPECT_FALSE(d.feed(c.stream, chunk));
            // Checked here and again after the good stream: neither finish() on the reset decoder
            // nor the second decoding may add a line.
            EXPECT_EQ(d.diagnostics.str(), c.diagnostics);
            EXPECT_FALSE(d.decoder.finish());

            d.output.clear();
            EXPECT_TRUE(d.feed(good));
            EXPECT_TRUE(d.decoder.finish());
            EXPECT_TRUE(d.output == input);
            EXPECT_EQ(d.diagnostics.str(), c.diagnostics);
        }
    }
}

// A header may not make the decoder allocate more than the cap: the
// dictionary is allocated before any data arrives.
TEST(LZMADecoder, RefusesDictionariesAboveTheCap) {
    const std::string input = sampleData(1000);
    const std::string stream = encoded(input);
    struct Case {
        std::uint32_t dictionary;
        bool accepted;
    };
    // The cap itself is still accepted, one byte more is not. 3 << 30 is 3 GiB, and the last is
    // the largest value the header's four bytes can hold.
    const Case cases[] = {
        {kMaxLzmaDictionarySize, true},
        {kMaxLzmaDictionarySize + 1, false},
        {std::uint32_t{3} << 30, false},
        {0xFFFFFFFFu, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dictionary);
        Decoding d;
        // A larger dictionary than the encoder used still decodes the data.
        EXPECT_EQ(d.feed(withDictionarySize(stream, c.dictionary)), c.accepted);
        EXPECT_EQ(d.decoder.finish(), c.accepted);
        if (c.accepted) {
            EXPECT_TRUE(d.output == input);
            EXPECT_EQ(d.diagnostics.str(), "");
        } else {
            EXPECT_TRUE(d.output.empty());
            EXPECT_EQ(d.diagnostics.str(), std::string(kUnsupported) + kFailed);
        }
    }
}

TEST(LZMADecoder, OutputThatRefusesFailsTheDecoder) {
    const std::string input = sampleData(200000, 2);
    const std::string stream = encoded(input);
    std::ostringstream diagnostics;
    int blocks = 0;
    bool refuse = true;
    std::string output;
    LZMADecoder decoder(
        [&](std::string_view block) {
            // The count runs only while refuse is set. The first block is taken and the second,
            // another full one, refused: 200000 bytes make three blocks of 65536 and 3392 bytes.
            if (refuse && ++blocks == 2)
                return false;
            output.append(block);
            return true;
        },
        diagnostics);
    EXPECT_FALSE(decoder.write(stream));
    EXPECT_EQ(diagnostics.str(), "LZMA node failed to pass extracted data further. Size: 65536\n" +
                                     std::string(kFailed));
    EXPECT_EQ(output, input.substr(0, 65536));
    EXPECT_FALSE(decoder.finish());

    // The lambda holds this flag by reference, so the same decoder, reset by its failure, now gets
    // a receiver that takes everything.
    refuse = false;
    output.clear();
    EXPECT_TRUE(decoder.write(stream));
    EXPECT_TRUE(decoder.finish());
    EXPECT_TRUE(output == input);
}

// A limit on the output: a stream that decodes to exactly the limit is
// whole; one byte more fails before anything past the limit is passed on,
// with or without a stated size, however the input is cut.
TEST(LZMADecoder, OutputPastItsLimitFailsTheStream) {
    const std::string input = sampleData(150000, 4);
    const std::string stream = encoded(input);
    const std::string unstated = withStatedSize(stream, kLzmaUnknownSize);
    struct Case {
        const char* name;
        const std::string* stream;
        std::uint64_t limit;
        std::size_t chunk;
        bool whole;
    };
    // 150000 bytes pass a limit of 150000 and fail one of 149999. Without a stated size the
    // decoder cannot know the total beforehand and has to notice the excess while decoding. A
    // limit of 0 means no output, not no limit.
    const Case cases[] = {
        {"exactly the limit", &stream, input.size(), 0, true},
        {"one byte past it", &stream, input.size() - 1, 0, false},
        {"one byte past it, size not stated", &unstated, input.size() - 1, 0, false},
        {"far past it, in small chunks", &stream, 1000, 7, false},
        {"a limit of nothing", &stream, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoding d;
        d.decoder.limitOutput(c.limit);
        const bool fed = d.feed(*c.stream, c.chunk);
        EXPECT_EQ(fed && d.decoder.finish(), c.whole) << d.diagnostics.str();
        // Asked after the failure, so the answer must survive the reset that goes with it.
        EXPECT_EQ(d.decoder.passedLimit(), !c.whole);
        EXPECT_LE(d.output.size(), c.limit);
        if (c.whole) {
            EXPECT_TRUE(d.output == input);
        } else {
            EXPECT_EQ(d.diagnostics.str(), "LZMA output passes its limit of " +
                                               std::to_string(c.limit) + " bytes\n" + kFailed);
        }
    }
}

TEST(LZMADecoder, IgnoresInputAfterTheStatedEnd) {
    const std::string input = sampleData(70000, 4);
    const std::string stream = encoded(input);
    for (const std::size_t chunk : {0u, 1u, 1000u}) {
        SCOPED_TRACE(chunk);
        Decoding d;
        // With a stated size the decoder takes bytes after the end without a word, both in the
        // same write and in a later one. Data after the mark of a stream of unknown size is an
        // error instead, as the bad-stream cases show.
        EXPECT_TRUE(d.feed(stream + std::string(5000, '\xAB'), chunk));
        EXPECT_TRUE(d.decoder.write(std::string("more")));
        EXPECT_TRUE(d.decoder.finish());
        EXPECT_TRUE(d.output == input);
        EXPECT_EQ(d.diagnostics.str(), "");
    }
}

TEST(LZMADecoder, FailAndResetStartOver) {
    const std::string input = sampleData(100000, 9);
    const std::string stream = encoded(input);
    for (const bool withMessage : {false, true}) {
        SCOPED_TRACE(withMessage);
        Decoding d;
        EXPECT_TRUE(d.feed(stream.substr(0, stream.size() / 2)));
        // Both leave the decoder at its start; fail() also writes its line.
        if (withMessage)
            d.decoder.fail();
        else
            d.decoder.reset();
        EXPECT_EQ(d.diagnostics.str(), withMessage ? kFailed : "");
        EXPECT_FALSE(d.decoder.finish());
        d.output.clear();
        EXPECT_TRUE(d.feed(stream, 999));
        EXPECT_TRUE(d.decoder.finish());
        EXPECT_TRUE(d.output == input);
    }
}

TEST(LZMADecoder, WritesToTheLogByDefault) {
    velmora::testing::LogCapture log;
    ::testing::internal::CaptureStderr();
    {
        // No stream for diagnostics is given, so they go to the log. The enclosing block ends the
        // decoder's life before the log is read, so a line from its destructor would be counted
        // too.
        LZMADecoder decoder([](std::string_view) { return true; });
        decoder.fail();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(log.messages("Error"), std::vector<std::string>{"UnLZMA failed: resetting state."});
}

TEST(EncodeLzmaAlone, HeaderStatesSizeAndABoundedDictionary) {
    struct Case {
        std::size_t size;
        LzmaEncodeSettings settings;
        std::uint32_t dictionary;  // what the header must name
    };
    // The dictionaries expected are powers of two or one and a half times such a power. 100000
    // needs 131072 (1 << 17); 150000 is over that, so it gets 196608 (3 << 16), not 262144. The
    // setting is only an upper limit: it holds 2 MiB of input to a 1 MiB dictionary but does not
    // raise the 65536 for 1000 bytes.
    const Case cases[] = {
        // Small inputs get the smallest dictionary that covers them, at least 64 KiB.
        {0, {}, 1u << 16},
        {100000, {}, 1u << 17},
        {100000 * 3 / 2, {}, 3u << 16},
        {(1u << 20) + 1, {}, 3u << 19},
        {2u << 20, {1, 1u << 20}, 1u << 20},
        {1000, {9, kMaxLzmaDictionarySize}, 1u << 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string input = sampleData(c.size, 6);
        std::optional<std::string> stream = encodeLzmaAlone(input, c.settings);
        ASSERT_TRUE(stream.has_value());
        EXPECT_EQ(statedSize(*stream), c.size);
        EXPECT_EQ(lzmaDictionarySize(reinterpret_cast<const unsigned char*>(stream->data())),
                  c.dictionary);
        EXPECT_LE(c.dictionary, kMaxLzmaDictionarySize);
    }
}

TEST(EncodeLzmaAlone, XzDecodesWhatWeWrite) {
    TempDir dir;
    for (const std::size_t size : {0u, 1u, 65537u, 1u << 20}) {
        SCOPED_TRACE(size);
        const std::string input = sampleData(size, 8);
        writeFile(dir / "input.lzma", encoded(input));
        const auto outcome =
            runProcess({"xz", "--format=lzma", "--decompress", "--stdout"}, dir / "input.lzma");
        // Status and output are both checked, as xz may have written part of the data before it
        // found an error.
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_TRUE(outcome.out == input);
    }
}

TEST(EncodeLzmaAlone, StreamsInPiecesAndRefusesBadSettings) {
    const std::string input = sampleData(1u << 20, 12);
    std::size_t offset = 0;
    std::size_t pieces = 0;
    std::string stream;
    // The source hands over at most 1000 bytes a call whatever room it is offered, and 0 once the
    // input is used up, which ends it.
    const bool ok = encodeLzmaAlone(
        [&](char* buffer, std::size_t capacity) {
            const std::size_t count =
                std::min<std::size_t>({capacity, 1000, input.size() - offset});
            std::copy_n(input.data() + offset, count, buffer);
            offset += count;
            return std::optional<std::size_t>(count);
        },
        input.size(),
        [&](std::string_view piece) {
            stream.append(piece);
            ++pieces;
            return true;
        });
    ASSERT_TRUE(ok);
    // The same bytes as from the overload that takes the whole input, so how the source cuts its
    // data has no influence on the stream.
    EXPECT_TRUE(stream == encoded(input));
    // The output arrives as it is made, not as one piece at the end.
    EXPECT_GT(pieces, 2u);

    const std::string small = sampleData(100);
    // Each case pairs one bad value with a good one: level -1 or 10, a dictionary of 4095 bytes or
    // one byte over the cap. The header test above shows level 9 and the cap itself accepted.
    for (const LzmaEncodeSettings& bad :
         {LzmaEncodeSettings{-1, 1u << 20}, LzmaEncodeSettings{10, 1u << 20},
          LzmaEncodeSettings{5, (1u << 12) - 1},
          LzmaEncodeSettings{5, kMaxLzmaDictionarySize + 1}}) {
        SCOPED_TRACE(std::to_string(bad.level) + " " + std::to_string(bad.dictionarySize));
        EXPECT_FALSE(encodeLzmaAlone(small, bad).has_value());
    }
}

// Every way the source or the sink can let the encoder down is a failure,
// never a stream that looks valid.
TEST(EncodeLzmaAlone, FailsWhenSourceOrSinkLetsItDown) {
    const std::string input = sampleData(300000, 13);
    enum class Fault {
        None,
        ShortSource,
        LongSource,
        ReadError,
        SourceThrows,
        SinkRefuses,
        SinkThrows
    };
    struct Case {
        const char* name;
        Fault fault;
        bool ok;
    };
    const Case cases[] = {
        {"no fault", Fault::None, true},
        {"source ends before the stated size", Fault::ShortSource, false},
        {"source goes on after the stated size", Fault::LongSource, false},
        {"read error", Fault::ReadError, false},
        {"source throws", Fault::SourceThrows, false},
        {"sink refuses", Fault::SinkRefuses, false},
        {"sink throws", Fault::SinkThrows, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The size given to the encoder stays at 300000, while the source yields 299999 or 300001
        // bytes in the two length cases, so a difference of a single byte must be noticed.
        std::string yielded = input;
        if (c.fault == Fault::ShortSource)
            yielded.pop_back();
        if (c.fault == Fault::LongSource)
            yielded.push_back('x');
        std::size_t offset = 0;
        const LzmaSource source = [&](char* buffer,
                                      std::size_t capacity) -> std::optional<std::size_t> {
            // The fault waits until more than half of the input has been read, so it meets an
            // encoder in the middle of its work.
            if (offset > input.size() / 2) {
                if (c.fault == Fault::ReadError)
                    return std::nullopt;
                if (c.fault == Fault::SourceThrows)
                    throw std::runtime_error("read");
            }
            const std::size_t count = std::min(capacity, yielded.size() - offset);
            std::copy_n(yielded.data() + offset, count, buffer);
            offset += count;
            return count;
        };
        std::string stream;
        std::size_t pieces = 0;
        const LzmaSink sink = [&](std::string_view piece) {
            // The first piece is accepted, so the sink fails with part of the stream already
            // written.
            if (++pieces == 2) {
                if (c.fault == Fault::SinkRefuses)
                    return false;
                if (c.fault == Fault::SinkThrows)
                    throw std::runtime_error("write");
            }
            stream.append(piece);
            return true;
        };
        // The exceptions must come back as false; one that escaped would end the test here.
        EXPECT_EQ(encodeLzmaAlone(source, input.size(), sink), c.ok);
        if (c.ok) {
            Decoding d;
            EXPECT_TRUE(d.feed(stream));
            EXPECT_TRUE(d.decoder.finish());
            EXPECT_TRUE(d.output == input);
        }
    }
}

TEST(CheckSHA1, MatchesOnlyTheExactDigestOfEverythingAdded) {
    const std::string data = sampleData(100000, 14);
    const std::string digest = SHA1::from_string(data);
    std::string upper = digest;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    struct Case {
        const char* name;
        std::string expected;
        std::string added;
        bool matches;
    };
    // The expected digest has to match character for character, so capitals or a trailing space
    // make it fail. The one for empty input is the well-known SHA-1 of a message without bytes.
    const Case cases[] = {
        {"the digest", digest, data, true},
        {"empty input", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "", true},
        {"upper-case digest", upper, data, false},
        {"digest with a trailing space", digest + " ", data, false},
        {"one byte less", digest, data.substr(1), false},
        {"empty expectation", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CheckSHA1 check(c.expected);
        // 777 is not a multiple of SHA-1's 64-byte block, so updates start inside a block; 100000
        // bytes come as 128 updates of 777 and one of 544. Empty input makes no update at all.
        for (std::size_t at = 0; at < c.added.size(); at += 777)
            check.update(c.added.data() + at, std::min<std::size_t>(777, c.added.size() - at));
        EXPECT_EQ(check.finish(), c.matches);
    }
}

TEST(CheckSHA1, ResetAndFinishStartANewMessage) {
    const std::string data = "staged content";
    CheckSHA1 check(SHA1::from_string(data));
    // Without the reset these 7 bytes would be part of the message and the digest would differ.
    check.update("garbage", 7);
    check.reset();
    check.update(data.data(), data.size());
    EXPECT_TRUE(check.finish());
    // finish() consumed the message: the same bytes again match again.
    check.update(data.data(), data.size());
    EXPECT_TRUE(check.finish());
    EXPECT_FALSE(check.finish());  // nothing added: the empty message
}

}  // namespace
}  // namespace quiver
