/*
 * Checks SHA-1 digests against known values and against each other, over strings, streams, files
 * and descriptors, and with both block engines. The engine choice is shared by the whole process,
 * so the parameterized fixture selects one before a test and puts the old one back afterwards. The
 * plain tests at file and descriptor level run with whatever engine is current. Known digests
 * anchor the results; the other tests compare a piecewise or file-based digest with that of the
 * same bytes hashed whole.
 */
#include "util/sha1.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "util/sha1_engine.h"

namespace util::sha1_engine {
// Names the engine in test output.
void PrintTo(Engine engine, std::ostream* out) {
    *out << (engine == Engine::Portable ? "Portable" : "ShaNi");
}
}  // namespace util::sha1_engine

namespace {

using util::sha1_engine::Engine;

// SHA-1 of zero bytes. The from_file form without an error code also returns it for a file it
// cannot read, so there the digest alone does not tell an empty file from a failure.
constexpr const char* kEmptyDigest = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

// The fixed seed gives the same bytes on each run, so a failing length or chunk size can be
// reproduced. Each byte keeps the low eight bits of one generator output.
std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

// Runs each test once per engine the CPU supports, restoring the engine the
// process started with afterwards.
class Sha1Test : public ::testing::TestWithParam<Engine> {
  protected:
    // A skip here keeps the test body from running, but TearDown still runs, so restoring the
    // engine must also work when none was selected.
    void SetUp() override {
        if (!util::sha1_engine::available(GetParam())) {
            GTEST_SKIP() << "this CPU lacks the SHA extensions";
        }
        ASSERT_TRUE(util::sha1_engine::select(GetParam()));
    }
    void TearDown() override { util::sha1_engine::select(initial_); }

  private:
    // Initialized when the fixture is constructed, which is before SetUp selects an engine.
    // GoogleTest builds a new fixture for each test, so this is the engine in force just before
    // that test.
    Engine initial_ = util::sha1_engine::current();
};

// The last argument supplies the test name suffix; suffixes must be unique within the suite and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Engines, Sha1Test, ::testing::Values(Engine::Portable, Engine::ShaNi),
                         [](const ::testing::TestParamInfo<Engine>& param) {
                             return param.param == Engine::Portable ? "Portable" : "ShaNi";
                         });

struct Vector {
    std::string message;
    const char* digest;
};

// FIPS 180 examples and the lengths around the one- or two-block padding.
std::vector<Vector> knownVectors() {
    // Padding adds one marker byte and an 8-byte length to the message. With 55 bytes that makes
    // 64, exactly one block; with 56 it makes 65 and spills into a second.
    return {
        {"", kEmptyDigest},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopq"
         "rlmnopqrsmnopqrstnopqrstu",
         "a49b2446a02c645bf419f995b67091253a04a259"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},  // one final block
        {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},  // two final blocks
        {std::string(63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
        {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
        {std::string(65, 'a'), "11655326c708d70319be2610e8a57d9a5b959d3b"},
    };
}

TEST_P(Sha1Test, KnownDigestsThroughEveryEntryPoint) {
    for (const auto& [message, digest] : knownVectors()) {
        SCOPED_TRACE("message of " + std::to_string(message.size()) + " bytes");
        EXPECT_EQ(sha1(message), digest);
        EXPECT_EQ(SHA1::from_string(message), digest);
        std::istringstream stream(message);
        EXPECT_EQ(SHA1::from_stream(stream), digest);
        SHA1 pointer;
        pointer.update(message.data(), message.size());
        EXPECT_EQ(pointer.final(), digest);
    }
}

// The chunk sizes sit on both sides of the 64-byte block and its multiples, so input is buffered,
// completed and passed through in different mixes. With 65537 the random message goes in as a
// single chunk.
TEST_P(Sha1Test, ChunkedInputEqualsWholeInput) {
    const std::string million(1000000, 'a');
    const char* millionDigest = "34aa973cd4c4daa4f61eeb2bdbad27316534016f";
    const std::string random = randomBytes(10007, 1);
    const std::string randomDigest = SHA1::from_string(random);
    for (std::size_t chunk : {1, 2, 7, 55, 56, 63, 64, 65, 127, 128, 129, 4096, 65537}) {
        SCOPED_TRACE("chunks of " + std::to_string(chunk));
        SHA1 a;
        for (std::size_t at = 0; at < million.size(); at += chunk) {
            // The last chunk is cut to what is left: with chunks of 7, one million bytes end in a
            // chunk of 1. The string form below needs no such cut, since substr stops at the end
            // itself.
            a.update(million.data() + at, std::min(chunk, million.size() - at));
        }
        EXPECT_EQ(a.final(), millionDigest);

        SHA1 b;
        for (std::size_t at = 0; at < random.size(); at += chunk) {
            b.update(random.substr(at, chunk));
        }
        EXPECT_EQ(b.final(), randomDigest);
    }
    // Irregular chunks, mixing the three forms of update.
    SHA1 mixed;
    std::size_t at = 0;
    for (std::size_t i = 0; at < random.size(); ++i) {
        // Sizes run 0, 37, 74, 111, 148, 35 and so on, while i % 3 picks the form. The first
        // update is therefore empty; the loop still ends because i advances even when at does not.
        std::size_t n = std::min<std::size_t>((i * 37) % 150, random.size() - at);
        if (i % 3 == 0) {
            mixed.update(random.data() + at, n);
        } else if (i % 3 == 1) {
            mixed.update(random.substr(at, n));
        } else {
            std::istringstream part(random.substr(at, n));
            mixed.update(part);
        }
        at += n;
    }
    EXPECT_EQ(mixed.final(), randomDigest);
}

TEST(Sha1Engines, AgreeOnEveryLengthAndAcrossASwitch) {
    if (!util::sha1_engine::available(Engine::ShaNi))
        GTEST_SKIP() << "no SHA extensions";
    // This test has no fixture to restore the engine, so it saves the current one here and selects
    // it again at the end.
    const Engine initial = util::sha1_engine::current();
    const std::string data = randomBytes(1200, 7);
    // Lengths rise by 1 up to 16, by 2 up to 32, then by ever wider steps, which keeps short
    // messages dense and the run brief.
    for (std::size_t length = 0; length <= data.size(); length += 1 + length / 16) {
        const std::string message = data.substr(0, length);
        util::sha1_engine::select(Engine::Portable);
        const std::string portable = sha1(message);
        util::sha1_engine::select(Engine::ShaNi);
        ASSERT_EQ(sha1(message), portable) << "length " << length;
    }
    // State carries over when the engine changes mid-message.
    util::sha1_engine::select(Engine::Portable);
    const std::string expected = sha1(data);
    SHA1 sha;
    // 300 bytes are four blocks plus 44 bytes, and the next switch at 800 comes 32 bytes into a
    // block, so both switches happen with a partial block pending.
    sha.update(data.substr(0, 300));
    util::sha1_engine::select(Engine::ShaNi);
    sha.update(data.substr(300, 500));
    util::sha1_engine::select(Engine::Portable);
    sha.update(data.substr(800));
    EXPECT_EQ(sha.final(), expected);
    util::sha1_engine::select(initial);
}

TEST_P(Sha1Test, FinalResetsAndResetDiscards) {
    SHA1 sha;
    sha.update("abc");
    EXPECT_EQ(sha.final(), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // A second final with no input between gives the empty digest, which shows that the first one
    // put the object back to its starting state.
    EXPECT_EQ(sha.final(), kEmptyDigest);

    // 100 bytes are one whole block and 36 bytes over, so reset has to drop both the running state
    // and the buffered rest.
    sha.update(std::string(100, 'x'));
    sha.reset();
    sha.update("abc");
    EXPECT_EQ(sha.final(), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST_P(Sha1Test, PointerFormIgnoresNullAndZeroLength) {
    SHA1 sha;
    sha.update("ab");
    // A null pointer is skipped even with a nonzero length, and a zero length even with a valid
    // pointer; the digest must be that of "abc".
    sha.update(nullptr, 5);
    sha.update("zzz", 0);
    sha.update("c", 1);
    EXPECT_EQ(sha.final(), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST_P(Sha1Test, StreamFormStopsAtAFailedStream) {
    std::istringstream failed("abc");
    // With failbit set no read succeeds, so the "abc" in the stream is never hashed, and the
    // result is the same as for an empty stream.
    failed.setstate(std::ios::failbit);
    EXPECT_EQ(SHA1::from_stream(failed), kEmptyDigest);
}

TEST_P(Sha1Test, FileDigestEqualsContentDigest) {
    velmora::testing::TempDir dir;
    // Empty, tiny, several sequential reads, and large enough for the
    // read-ahead thread; the larger ones not a multiple of the block size.
    const std::string several = randomBytes(3 * 65536 + 1001, 3);
    const std::string large = randomBytes(9 * 1024 * 1024 + 1001, 4);
    for (const std::string& body : {std::string(), std::string("abc"), several, large}) {
        velmora::testing::writeFile(dir / "file", body);
        EXPECT_EQ(SHA1::from_file(dir / "file"), SHA1::from_string(body));
        std::error_code ec;
        // For the empty body both forms give the empty digest, and only the clear ec marks it as a
        // real result.
        EXPECT_EQ(SHA1::from_file(dir / "file", ec), SHA1::from_string(body));
        EXPECT_FALSE(ec);
    }
}

TEST(Sha1File, UnopenableFilesGiveTheEmptyDigestOrAnError) {
    velmora::testing::TempDir dir;
    std::error_code ec;

    EXPECT_EQ(SHA1::from_file(dir / "missing"), kEmptyDigest);
    EXPECT_EQ(SHA1::from_file(dir / "missing", ec), "");
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);

    EXPECT_EQ(SHA1::from_file(dir.path()), kEmptyDigest);
    EXPECT_EQ(SHA1::from_file(dir.path(), ec), "");
    EXPECT_EQ(ec, std::errc::is_a_directory);

    velmora::testing::writeFile(dir / "secret", "not for everyone");
    ASSERT_EQ(::chmod((dir / "secret").c_str(), 0), 0);
    velmora::testing::openToEveryone(dir.path());
    // The mode is set again after openToEveryone, so it is 0 when the unprivileged part runs,
    // whatever that call changed.
    ASSERT_EQ(::chmod((dir / "secret").c_str(), 0), 0);
    const std::string secret = dir / "secret";
    // Root may read a file of mode 0, so the permission check needs an unprivileged caller. The
    // lambda reports by return value: 1 to 3 name the check that did not hold, and 0 means they
    // all did.
    int status = velmora::testing::runUnprivileged([&] {
        std::error_code childEc;
        if (SHA1::from_file(secret) != kEmptyDigest)
            return 1;
        if (SHA1::from_file(secret, childEc) != "")
            return 2;
        if (childEc != std::errc::permission_denied)
            return 3;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(Sha1Descriptor, HashesToTheEndAndReportsReadErrors) {
    velmora::testing::TempDir dir;
    // A small file read in one go, and one large enough for the read-ahead
    // thread.
    for (std::size_t size : {200000u, 9u * 1024 * 1024}) {
        SCOPED_TRACE(size);
        const std::string content = randomBytes(size, 5);
        velmora::testing::writeFile(dir / "file", content);

        int fd = ::open((dir / "file").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        SHA1 sha;
        // update_fd must add to what is already hashed, not start anew. The six bytes also shift
        // the file's content off the block boundaries.
        sha.update("prefix");
        std::error_code ec;
        EXPECT_TRUE(sha.update_fd(fd, ec));
        EXPECT_FALSE(ec);
        ::close(fd);
        EXPECT_EQ(sha.final(), SHA1::from_string("prefix" + content));

        // Reading a descriptor opened for writing fails on the first read.
        int writeOnly = ::open((dir / "file").c_str(), O_WRONLY);
        ASSERT_GE(writeOnly, 0);
        EXPECT_FALSE(sha.update_fd(writeOnly, ec));
        EXPECT_EQ(ec, std::errc::bad_file_descriptor);
        ::close(writeOnly);
        // The earlier final left the object empty and the failed read added nothing, so this is
        // the digest of no input.
        EXPECT_EQ(sha.final(), SHA1::from_string(""));
    }

    // A pipe has no size: read to its end like a file.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // Three bytes fit in the pipe's buffer, so the write does not wait for a reader. The write end
    // must be closed before hashing, or the reader would never see the end of input and would
    // block.
    ASSERT_EQ(::write(ends[1], "abc", 3), 3);
    ::close(ends[1]);
    SHA1 sha;
    std::error_code ec;
    EXPECT_TRUE(sha.update_fd(ends[0], ec));
    ::close(ends[0]);
    EXPECT_EQ(sha.final(), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
