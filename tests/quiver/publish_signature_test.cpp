// Signed publications: the signature beside each product manifest the
// publisher writes, its serials, and what stops a publication before it
// changes anything.
#include "quiver/publish_signature.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "filesystem/posix_filesystem.h"
#include "quiver/publish.h"
#include "quiver/quiver_test_support.h"
#include "support/temp_dir.h"

namespace {

using quiver::testing::u;
using ::testing::HasSubstr;
using velmora::testing::readFile;
using velmora::testing::writeFile;

// A base URL with a path: the signed path is the whole path of the URL.
constexpr const char* kBase = "https://cdn.example/mirror";
// Relative to the output folder: the publisher writes the manifest at this path and its signature
// at the same path plus ".sig".
constexpr const char* kProduct = "v1/products/launcher/abc/linux.json";
// The path of kBase, "/mirror", then "/" and kProduct, without scheme and host. It is spelled out
// by hand, so it must change together with either of them, or verdict() checks against the wrong
// path.
constexpr const char* kSignedPath = "/mirror/v1/products/launcher/abc/linux.json";

// Each test gets a new fixture, and so an empty backend and a new key: serials start at 1 again in
// every test.
class PublishSignature : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::mkdir((dir_ / "tree").c_str(), 0755), 0);
        writeFile(dir_ / "tree/file.txt", "content");
        // A fatal failure here skips the test body, which matters because request() and verdict()
        // dereference key_ without checking it.
        ASSERT_TRUE(key_);
    }
    // Requests differ only in version and key; the source tree stays the same, so the manifest
    // changes through the new release alone.
    quiver::PublishRequest request(const std::string& version, bool signedWithKey = true) const {
        quiver::PublishRequest r;
        r.source = u(dir_ / "tree");
        r.output = u(out());
        r.baseUrl = kBase;
        r.component = "launcher-core-v2";
        r.version = version;
        r.released = "2026-12-19T07:00:00Z";
        r.productManifest = kProduct;
        r.lzmaLevel = -1;
        // The request holds a pointer into the fixture, not a copy of the key, so it must not
        // outlive the fixture.
        if (signedWithKey)
            r.signing.key = &*key_;
        r.signing.validity = std::chrono::hours(2);
        return r;
    }
    std::string out() const { return dir_ / "out"; }
    std::string manifest() const { return readFile(out() + "/" + kProduct); }
    std::string signature() const { return readFile(out() + "/" + kProduct + ".sig"); }
    // The client's checks of what is served now.
    signing::Verdict verdict() const {
        // Both files are read again on every call, so the verdict is about the backend as the
        // latest step left it.
        return signing::verifyManifest(
            {manifest(), signature(), kSignedPath}, std::vector{key_->publicKey()},
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()),
            std::nullopt);
    }

    velmora::testing::TempDir dir_;
    ostrum::filesystem::posix_filesystem fs_;
    std::optional<signing::SigningKey> key_ = signing::SigningKey::generate();
    std::string error_;
};

TEST_F(PublishSignature, EachPublicationAndEachNewSignatureTakesTheNextSerial) {
    // n is both the version and the expected serial: with no signature yet the first publication
    // gets 1, and the second follows it with 2.
    for (int n = 1; n <= 2; ++n) {
        const auto published = quiver::publishRelease(fs_, request(std::to_string(n)), error_);
        ASSERT_TRUE(published) << error_;
        ASSERT_TRUE(published->signature);
        EXPECT_EQ(published->signature->serial, static_cast<std::uint64_t>(n));
        const signing::Verdict v = verdict();
        EXPECT_TRUE(v.accepted()) << v.reason();
        EXPECT_EQ(v.record->serial, static_cast<std::uint64_t>(n));
    }
    // Valid for the time asked, from now.
    const auto expires = signing::parseUtcTime(verdict().record->expires);
    const auto now = std::chrono::system_clock::now();
    // request() asks for 2 hours, which is 120 minutes; ten minutes either way leave room for a
    // slow run.
    EXPECT_GT(*expires, now + std::chrono::minutes(110));
    EXPECT_LT(*expires, now + std::chrono::minutes(130));

    const std::string before = manifest();
    quiver::ManifestSigning again{&*key_, std::chrono::hours(24)};
    // Signing without publishing goes on from the serial on disk, 2 to 3, and replaces the
    // signature while the manifest keeps its bytes.
    const auto record = quiver::signProductManifest(fs_, u(out()), kBase, kProduct, again, error_);
    ASSERT_TRUE(record) << error_;
    EXPECT_EQ(record->serial, 3u);
    EXPECT_EQ(manifest(), before);
    EXPECT_TRUE(verdict().accepted()) << verdict().reason();
}

TEST_F(PublishSignature, WhatWouldLeaveAWrongSignatureStopsThePublicationBeforeTheManifest) {
    // Leaves a signed manifest in place, the state that both refused publications below start
    // from.
    ASSERT_TRUE(quiver::publishRelease(fs_, request("1"), error_)) << error_;
    const std::string manifestBefore = manifest();

    // Without a key the manifest would change under its signature.
    EXPECT_FALSE(quiver::publishRelease(fs_, request("2", false), error_));
    EXPECT_THAT(error_, HasSubstr("the product manifest is signed"));
    EXPECT_EQ(manifest(), manifestBefore);

    // A signature whose serial cannot be read: guessing one could give
    // clients a serial they refuse.
    writeFile(out() + "/" + kProduct + ".sig", "{\"serial\": 7}");
    // The 7 is legible, but an object with nothing else in it does not count as a signature
    // record, so the publisher refuses instead of going on with 8.
    EXPECT_FALSE(quiver::publishRelease(fs_, request("2"), error_));
    EXPECT_THAT(error_, HasSubstr("cannot tell the serial of the signature"));
    EXPECT_EQ(manifest(), manifestBefore);
    quiver::ManifestSigning signing{&*key_, std::chrono::hours(1)};
    // Signing alone needs the previous serial too, so the same broken signature stops it.
    EXPECT_FALSE(quiver::signProductManifest(fs_, u(out()), kBase, kProduct, signing, error_));

    // Nothing to sign, or no product manifest.
    EXPECT_FALSE(
        quiver::signProductManifest(fs_, u(out()), kBase, "v1/none.json", signing, error_));
    EXPECT_THAT(error_, HasSubstr("cannot read the product manifest"));
    // Valid JSON of the wrong shape, so reading succeeds and the refusal comes from the content.
    // The broken signature belongs to kProduct and has no part in this case.
    writeFile(out() + "/v1/other.json", "[1]");
    EXPECT_FALSE(
        quiver::signProductManifest(fs_, u(out()), kBase, "v1/other.json", signing, error_));
    EXPECT_THAT(error_, HasSubstr("is not a product manifest"));
}

}  // namespace
