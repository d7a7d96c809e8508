// The publisher's signature files: serials that follow each other, and a
// record written whole.
#include "signing/signature_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "filesystem/posix_filesystem.h"
#include "support/temp_dir.h"

namespace {

using ostrum::filesystem::path;
using ::testing::HasSubstr;
using velmora::testing::readFile;
using velmora::testing::writeFile;

constexpr char kPath[] = "/v1/products/launcher/x/linux.json";

// Plays the publisher's sequence of asking for the next serial and then writing the signature, and
// checks each result with the client's own verification.
TEST(SignatureFile, EachSignatureTakesTheNextSerial) {
    velmora::testing::TempDir dir;
    const ostrum::filesystem::posix_filesystem fs;
    const path manifest = path::fromUnixyPath(dir / "linux.json");
    const path signature = signing::signatureFileOf(manifest);
    EXPECT_EQ(signature.toUnixyPath(), dir / "linux.json.sig");
    const std::optional<signing::SigningKey> key = signing::SigningKey::generate();
    ASSERT_TRUE(key);
    const signing::UtcTime expires = *signing::parseUtcTime("2030-01-01T00:00:00Z");

    // A link where the signature goes is replaced, not written through.
    writeFile(dir / "elsewhere", "kept");
    // The link's target exists but is no signature. nextSerial must fail here and not start again
    // from 1.
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), signature.toUnixyPath().c_str()), 0);
    std::string error;
    EXPECT_FALSE(signing::nextSerial(fs, signature, error));
    ASSERT_EQ(::unlink(signature.toUnixyPath().c_str()), 0);

    // The first pass finds no signature file and gets 1. Each later pass reads the record that the
    // previous one wrote: in the second, 1 is found and 2 is returned.
    for (std::uint64_t expected = 1; expected <= 3; ++expected) {
        const std::optional<std::uint64_t> serial = signing::nextSerial(fs, signature, error);
        ASSERT_EQ(serial, expected) << error;
        // The bytes differ in each pass, so a signature file left over from the pass before would
        // fail with a digest mismatch.
        const std::string bytes = "manifest " + std::to_string(expected);
        ASSERT_TRUE(
            signing::writeSignature(fs, signature, bytes, kPath, *key, *serial, expires, error))
            << error;
        // No accepted serial is passed, so the rollback check plays no part.
        const signing::Verdict verdict = signing::verifyManifest(
            {bytes, readFile(signature.toUnixyPath()), kPath}, std::vector{key->publicKey()},
            *signing::parseUtcTime("2026-01-01T00:00:00Z"), std::nullopt);
        EXPECT_TRUE(verdict.accepted()) << verdict.reason();
        EXPECT_EQ(verdict.record->serial, expected);
    }
    EXPECT_EQ(readFile(dir / "elsewhere"), "kept");

    // A signature that cannot be read leaves the serial unknown.
    writeFile(signature.toUnixyPath(), "{\"serial\": 4}");
    // The text is JSON with a serial but lacks the other members. Guessing a serial could give one
    // below what clients have accepted, which they refuse as a rollback.
    EXPECT_FALSE(signing::nextSerial(fs, signature, error));
    EXPECT_THAT(error, HasSubstr("cannot tell the serial of the signature"));
    // Nor is a path that is not one signed.
    EXPECT_FALSE(signing::writeSignature(fs, signature, "m", "relative/linux.json", *key, 1,
                                         expires, error));
    EXPECT_THAT(error, HasSubstr("\"path\" is not a URL path"));
}

}  // namespace
