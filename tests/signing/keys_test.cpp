// Public key lists, secret key files.
#include "signing/keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "filesystem/posix_filesystem.h"
#include "support/temp_dir.h"

namespace {

using ostrum::filesystem::path;
using signing::PublicKey;
using signing::SigningKey;
using ::testing::HasSubstr;

// A list that parses gives its keys in the order written, with their digits in lower case. One bad
// entry refuses the whole list, even after a good one.
TEST(Keys, ListsInTheBuildSettingsForm) {
    const std::string a(64, 'a');
    // Capital letters, so that the lower-case form expected from hex() is not just the input
    // handed back.
    const std::string b = std::string(63, 'B') + "0";
    std::string error;
    for (const std::string& list : {a + "," + b, a + ";" + b, " " + a + " ,\n" + b + ", "}) {
        const auto keys = signing::parsePublicKeys(list, error);
        ASSERT_TRUE(keys) << list << ": " << error;
        ASSERT_EQ(keys->size(), 2u) << list;
        EXPECT_EQ((*keys)[0].hex(), a);
        EXPECT_EQ((*keys)[1].hex(), std::string(63, 'b') + "0");
    }
    // No entry at all is an empty list, not an error: the result is dereferenced here, so it must
    // hold a value even when only separators were given.
    EXPECT_EQ(signing::parsePublicKeys("", error)->size(), 0u);
    EXPECT_EQ(signing::parsePublicKeys(" ;, ", error)->size(), 0u);
    // In turn: a 63-digit entry after a good one, 65 characters, and 64 characters of which two
    // are not hexadecimal.
    for (const std::string& bad : {a + "," + a.substr(1), a + "x", "zz" + a.substr(2)}) {
        EXPECT_FALSE(signing::parsePublicKeys(bad, error)) << bad;
        EXPECT_THAT(error, HasSubstr("is not a public key of 64 hexadecimal digits")) << bad;
    }
    // The id: the first 8 bytes of the key's SHA-256.
    EXPECT_EQ(PublicKey::fromHex(std::string(64, '0'))->id(), "66687aadf862bd77");
}

TEST(Keys, SecretKeyFiles) {
    velmora::testing::TempDir dir;
    const ostrum::filesystem::posix_filesystem fs;
    const std::optional<SigningKey> key = SigningKey::generate();
    ASSERT_TRUE(key);
    const std::string text = key->fileText();
    ASSERT_EQ(text.size(), 129u);
    // 128 is the index of the last of the 129 characters, so the two halves of 64 digits run
    // together without a break.
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), 128u);
    // Its second half is the public key.
    EXPECT_EQ(text.substr(64, 64), key->publicKey().hex());

    velmora::testing::writeFile(dir / "good", text);
    std::string error;
    const std::optional<SigningKey> read =
        SigningKey::readFile(fs, path::fromUnixyPath(dir / "good"), error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(read->publicKey(), key->publicKey());
    // Ed25519 signatures are deterministic, so equal ones show that the secret half was read back
    // as well.
    EXPECT_EQ(read->sign("text"), key->sign("text"));

    // The public half of another key: signatures would match no trusted key.
    std::string mixed = text;
    mixed.replace(64, 64, SigningKey::generate()->publicKey().hex());
    velmora::testing::writeFile(dir / "mixed", mixed);
    // A key of sealed log lines is 64 digits.
    velmora::testing::writeFile(dir / "seal", std::string(64, 'a') + "\n");
    // The link leads to the good key, so the refusal is due to the link alone.
    ASSERT_EQ(::symlink((dir / "good").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const struct {
        const char* name;
        const char* error;
    } cases[] = {
        {"mixed", "is not a manifest signing key"},
        {"seal", "is not a manifest signing key"},
        {"link", "Too many levels of symbolic links"},
        // Not waited for: nobody writes to it.
        {"fifo", "Invalid argument"},
        {"missing", "No such file or directory"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(SigningKey::readFile(fs, path::fromUnixyPath(dir / c.name), error)) << c.name;
        EXPECT_THAT(error, HasSubstr(c.error)) << c.name;
    }
}

}  // namespace
