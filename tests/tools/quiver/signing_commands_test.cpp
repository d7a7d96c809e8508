// `quiver keygen --sign` and `quiver verify`, as real child processes, the
// latter against nginx.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "filesystem/posix_filesystem.h"
#include "signing/keys.h"
#include "signing/signature_file.h"
#include "support/child_process.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

namespace {

using ostrum::filesystem::path;
using ::testing::HasSubstr;
using velmora::testing::ProcessOutcome;
using velmora::testing::readFile;
using velmora::testing::writeFile;

constexpr char kManifestPath[] = "/v1/products/launcher/abc/linux.json";

class SigningCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        quiver_ = velmora::testing::builtProgram("quiver");
        ASSERT_FALSE(quiver_.empty()) << "VELMORA_BUILD_DIR is not set";
    }

    ProcessOutcome quiver(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {quiver_};
        argv.insert(argv.end(), args.begin(), args.end());
        return velmora::testing::runProcess(argv);
    }

    // A new signing key in `name` below the test's folder; its public key.
    std::string keygen(const std::string& name) {
        const ProcessOutcome made = quiver({"keygen", "--sign", dir_ / name});
        EXPECT_EQ(made.status, 0) << made.err;
        EXPECT_EQ(made.out.size(), 65u) << made.out;
        return made.out.substr(0, 64);
    }

    velmora::testing::TempDir dir_;
    std::string quiver_;
};

TEST_F(SigningCommands, KeygenSignWritesAPrivateSigningKeyOnce) {
    const std::string publicKey = keygen("signing.key");
    struct stat info {};
    ASSERT_EQ(::stat((dir_ / "signing.key").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    std::string error;
    const ostrum::filesystem::posix_filesystem fs;
    const std::optional<signing::SigningKey> key =
        signing::SigningKey::readFile(fs, path::fromUnixyPath(dir_ / "signing.key"), error);
    ASSERT_TRUE(key) << error;
    // What is printed is the build setting's entry for that key.
    EXPECT_EQ(key->publicKey().hex(), publicKey);

    const std::string secret = readFile(dir_ / "signing.key");
    const ProcessOutcome again = quiver({"keygen", "--sign", dir_ / "signing.key"});
    EXPECT_EQ(again.status, 1);
    EXPECT_THAT(again.err, HasSubstr("cannot create the secret key file"));
    EXPECT_EQ(readFile(dir_ / "signing.key"), secret);
    // A sealing key file and a signing key at once is no command.
    const ProcessOutcome both = quiver({"keygen", "--sign", dir_ / "a.key", dir_ / "b.key"});
    EXPECT_EQ(both.status, 2);
    EXPECT_THAT(both.err, HasSubstr("give either SECRET_KEY_FILE or --sign FILE"));
    EXPECT_NE(::access((dir_ / "a.key").c_str(), F_OK), 0);
}

TEST_F(SigningCommands, VerifyChecksAPublishedManifestAsTheLauncherDoes) {
    velmora::testing::TempDir served;
    velmora::testing::NginxServer::Options options;
    options.root = served.path();
    velmora::testing::NginxServer nginx(options);
    ASSERT_TRUE(nginx.running()) << nginx.error();
    const std::string trusted = keygen("trusted.key");
    const std::string other = keygen("other.key");
    const std::string manifestFile = served.path() + kManifestPath;
    const ostrum::filesystem::posix_filesystem fs;
    // Signs `manifest` at the manifest's place with the key in `keyName`.
    const auto publish = [&](const std::string& manifest, const std::string& keyName,
                             const char* expires = "2099-01-01T00:00:00Z") {
        velmora::testing::writeFileCreatingFolders(manifestFile, manifest);
        std::string error;
        const std::optional<signing::SigningKey> key =
            signing::SigningKey::readFile(fs, path::fromUnixyPath(dir_ / keyName), error);
        ASSERT_TRUE(key) << error;
        const path signature = signing::signatureFileOf(path::fromUnixyPath(manifestFile));
        const std::optional<std::uint64_t> serial = signing::nextSerial(fs, signature, error);
        ASSERT_TRUE(serial) << error;
        ASSERT_TRUE(signing::writeSignature(fs, signature, manifest, kManifestPath, *key, *serial,
                                            *signing::parseUtcTime(expires), error))
            << error;
    };
    const std::string url = nginx.url(kManifestPath);
    const std::string sigFile = manifestFile + ".sig";

    ProcessOutcome missing = quiver({"verify", url, "--trusted-key", trusted});
    EXPECT_EQ(missing.status, 3);

    publish("{}", "trusted.key");
    publish("{\"launcher-core-v2\":[]}", "trusted.key");
    // Either key of a rotation.
    for (const std::string& keys : {trusted, other + "," + trusted}) {
        const ProcessOutcome good = quiver({"verify", url, "--trusted-key", keys});
        EXPECT_EQ(good.status, 0) << good.err;
        EXPECT_EQ(good.out, "verified\t2\t2099-01-01T00:00:00Z\t" +
                                signing::PublicKey::fromHex(trusted)->id() + "\t" + kManifestPath +
                                "\n");
    }

    const struct {
        const char* name;
        std::function<void()> change;
        std::string reason;
    } refused[] = {
        {"no signature", [&] { ::unlink(sigFile.c_str()); }, "missing signature (cannot fetch "},
        {"signed by a key not trusted", [&] { publish("{}", "other.key"); }, "unknown key"},
        {"one byte changed", [&] { writeFile(manifestFile, "{\"launcher-core-v3\":[]}"); },
         "digest mismatch"},
        {"expired", [&] { publish("{}", "trusted.key", "2020-01-01T00:00:00Z"); },
         "expired (at 2020-01-01T00:00:00Z)"},
        {"a huge signature file", [&] { ASSERT_EQ(::truncate(sigFile.c_str(), 64 << 20), 0); },
         "bad signature (cannot fetch " + url + ".sig: the body is larger than 4096 bytes)"},
    };
    for (const auto& c : refused) {
        publish("{\"launcher-core-v2\":[]}", "trusted.key");
        c.change();
        const ProcessOutcome outcome = quiver({"verify", url, "--trusted-key", trusted});
        EXPECT_EQ(outcome.status, 4) << c.name;
        EXPECT_EQ(outcome.out, "") << c.name;
        EXPECT_THAT(outcome.err, HasSubstr("quiver: refused " + url + ": " + c.reason)) << c.name;
    }

    for (const std::string& bad : {std::string("abc"), std::string(""), trusted + ",x"}) {
        const ProcessOutcome usage = quiver({"verify", url, "--trusted-key", bad});
        EXPECT_EQ(usage.status, 2) << bad;
    }
    EXPECT_EQ(quiver({"verify", url}).status, 2);
}

}  // namespace
