// `quiver keygen --sign` and `quiver verify`, as real child processes, the
// latter against nginx.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>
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
using velmora::testing::writeFileCreatingFolders;

// Checks the signing commands of `quiver` by setting them against the signing library linked into
// this test, so that command and library have to agree. The verify test signs manifests with the
// library below an nginx root and lets the command judge what is served. The publish test goes the
// other way: the command writes manifest and signature, and the library judges the files. A
// signature covers the manifest's path as well as its bytes, so the path with its leading slash
// has to be the same when signing and when verifying. Both tests also follow the serial, which
// grows by one with each signature written over the last.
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
        // These are EXPECTs because a fatal ASSERT needs a function that returns void. The 65
        // characters are 64 hexadecimal digits and a line end; on shorter output `substr(0, 64)`
        // still returns what there is.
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
    // The mask drops the file type but keeps the set-id and sticky bits, so the mode must be
    // exactly 0600.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    std::string error;
    const ostrum::filesystem::posix_filesystem fs;
    const std::optional<signing::SigningKey> key =
        signing::SigningKey::readFile(fs, path::fromUnixyPath(dir_ / "signing.key"), error);
    ASSERT_TRUE(key) << error;
    // What is printed is the build setting's entry for that key.
    EXPECT_EQ(key->publicKey().hex(), publicKey);

    // The old content is kept to show that the refused second run left the key as it was, not
    // merely that it reported an error.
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
        // The manifest is written first and then signed from the same string. `nextSerial` looks
        // at the signature already in place, so a first call signs with serial 1 and a second with
        // 2.
        velmora::testing::writeFileCreatingFolders(manifestFile, manifest);
        std::string error;
        const std::optional<signing::SigningKey> key =
            signing::SigningKey::readFile(fs, path::fromUnixyPath(dir_ / keyName), error);
        // A failed ASSERT leaves only this lambda; the test itself runs on and shows further
        // failures at the checks that follow.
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

    // Nothing is published yet. A manifest that is not there gives status 3, apart from the 4 of
    // one that is there but refused.
    ProcessOutcome missing = quiver({"verify", url, "--trusted-key", trusted});
    EXPECT_EQ(missing.status, 3);

    // Publishing twice brings the serial to 2, so the record checked below cannot come from a
    // serial that is stuck at 1.
    publish("{}", "trusted.key");
    publish("{\"launcher-core-v2\":[]}", "trusted.key");
    // Either key of a rotation.
    for (const std::string& keys : {trusted, other + "," + trusted}) {
        const ProcessOutcome good = quiver({"verify", url, "--trusted-key", keys});
        EXPECT_EQ(good.status, 0) << good.err;
        // The tab-separated fields are the verdict, the serial, the expiry time, the id of the key
        // that signed and the signed path. With two keys trusted, the id is still that of the
        // signing one.
        EXPECT_EQ(good.out, "verified\t2\t2099-01-01T00:00:00Z\t" +
                                signing::PublicKey::fromHex(trusted)->id() + "\t" + kManifestPath +
                                "\n");
    }

    // Each `change` spoils one thing. Rewriting the manifest alone, v2 to v3, keeps its length but
    // not its digest. `truncate` here grows the signature file to 64 MiB, far above the 4096 bytes
    // the command accepts.
    const struct {
        const char* name;
        std::function<void()> change;
        // The text expected right after the URL in the error. It is a std::string because one case
        // builds it from `url` at run time.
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
        // Every case starts from a manifest that would verify, so the refusal comes from its own
        // change and not from what the case before left behind.
        publish("{\"launcher-core-v2\":[]}", "trusted.key");
        c.change();
        const ProcessOutcome outcome = quiver({"verify", url, "--trusted-key", trusted});
        EXPECT_EQ(outcome.status, 4) << c.name;
        EXPECT_EQ(outcome.out, "") << c.name;
        EXPECT_THAT(outcome.err, HasSubstr("quiver: refused " + url + ": " + c.reason)) << c.name;
    }

    // One bad entry spoils the whole list: `trusted` followed by ",x" is a usage error although
    // the first key would do.
    for (const std::string& bad : {std::string("abc"), std::string(""), trusted + ",x"}) {
        const ProcessOutcome usage = quiver({"verify", url, "--trusted-key", bad});
        EXPECT_EQ(usage.status, 2) << bad;
    }
    EXPECT_EQ(quiver({"verify", url}).status, 2);
}

// The fields of the first record of `kind` in `out`, the kind included.
std::vector<std::string> recordOf(const std::string& out, const std::string& kind) {
    // Splits each line at tabs until the first field equals `kind`. An empty line yields no
    // fields, hence the check before `fields[0]`; if no record matches, the result is an empty
    // vector.
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');)
            fields.push_back(field);
        if (!fields.empty() && fields[0] == kind)
            return fields;
    }
    return {};
}

TEST_F(SigningCommands, PublishSignsAndSignRenewsWithTheNextSerial) {
    const std::string publicKey = keygen("signing.key");
    const signing::PublicKey key = *signing::PublicKey::fromHex(publicKey);
    writeFileCreatingFolders(dir_ / "tree/core.txt", "core");
    const std::string out = dir_ / "out";
    const std::string base = "https://cdn.example";
    const std::string product = "v1/products/launcher/abc/linux.json";
    // Every call writes to the same product manifest and differs only in component and `extra`, so
    // calls at the same time compete for one manifest and one signature. The options in `extra` go
    // in before the folder, which comes last.
    const auto publish = [&](const std::string& component, std::vector<std::string> extra) {
        std::vector<std::string> args = {"publish", "--base-url",         base,    "--component",
                                         component, "--version",          "1",     "--out",
                                         out,       "--product-manifest", product, "--lzma",
                                         "off"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(dir_ / "tree");
        return quiver(args);
    };
    // What a client with the key says of the files as they stand.
    const auto served = [&] {
        // Reads both files straight from the output folder. The path gets a leading slash here,
        // while `--product-manifest` takes it without one.
        return signing::verifyManifest(
            {readFile(out + "/" + product), readFile(out + "/" + product + ".sig"), "/" + product},
            std::vector{key},
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()),
            std::nullopt);
    };

    const ProcessOutcome first =
        publish("launcher-core-v2", {"--sign-key", dir_ / "signing.key", "--expires", "2h"});
    ASSERT_EQ(first.status, 0) << first.err;
    const std::vector<std::string> record = recordOf(first.out, "signature");
    ASSERT_EQ(record.size(), 5u) << first.out;
    EXPECT_EQ(record[1], out + "/" + product + ".sig");
    EXPECT_EQ(record[2], "1");
    EXPECT_EQ(record[4], key.id());
    EXPECT_TRUE(served().accepted()) << served().reason();

    // `sign` gets neither a component nor a folder: it signs the manifest as it stands, and the
    // serial goes from 1 to 2.
    const ProcessOutcome renewed =
        quiver({"sign", "--sign-key", dir_ / "signing.key", "--base-url", base, "--out", out,
                "--product-manifest", product, "--expires", "30d"});
    ASSERT_EQ(renewed.status, 0) << renewed.err;
    EXPECT_EQ(recordOf(renewed.out, "signature")[2], "2");
    EXPECT_EQ(served().record->serial, 2u);

    // Publications at once: each takes its own serial under the lock, and
    // the signature in the end is that of the manifest in the end.
    constexpr int kRounds = 3;
    constexpr int kAtOnce = 5;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::thread> threads;
        // The vector has its full size before the threads start and each thread writes only its
        // own element, so no lock is needed.
        std::vector<int> status(kAtOnce, -1);
        for (int i = 0; i < kAtOnce; ++i) {
            // `i` is captured by value because the loop changes it while earlier threads may still
            // be running.
            threads.emplace_back([&, i] {
                status[i] =
                    publish("component-" + std::to_string(i), {"--sign-key", dir_ / "signing.key"})
                        .status;
            });
        }
        // All threads must end before the statuses and files are read; otherwise `served` could
        // pair a manifest with the signature of another publication.
        for (std::thread& thread : threads)
            thread.join();
        for (int i = 0; i < kAtOnce; ++i)
            EXPECT_EQ(status[i], 0) << "round " << round << ", publication " << i;
        const signing::Verdict verdict = served();
        ASSERT_TRUE(verdict.accepted()) << verdict.reason();
        // Starting from 2, the rounds end at 7, 12 and 17. Two publications that took the same
        // serial would leave the number lower.
        EXPECT_EQ(verdict.record->serial, static_cast<std::uint64_t>(2 + kAtOnce * (round + 1)));
    }

    // Unsigned over a signed manifest would leave a signature of another.
    const ProcessOutcome unsigned_ = publish("launcher-core-v2", {});
    EXPECT_EQ(unsigned_.status, 1);
    EXPECT_THAT(unsigned_.err, HasSubstr("the product manifest is signed"));
    EXPECT_TRUE(served().accepted());

    // 64 hexadecimal digits and a line end are the form of the key file that `keygen` writes
    // without `--sign`, so this key is refused for its kind.
    writeFile(dir_ / "seal.key", std::string(64, 'a') + "\n");
    // Durations need a number above zero and a known unit. Ten calendar years have at most 3653
    // days, so 3654d is just over the limit. Status 2 marks a bad command line, 1 a key file that
    // cannot be used.
    const struct {
        std::vector<std::string> extra;
        int status;
        const char* error;
    } bad[] = {
        {{"--sign-key", dir_ / "signing.key", "--expires", "0d"}, 2, "the duration '0d'"},
        {{"--sign-key", dir_ / "signing.key", "--expires", "7"}, 2, "the duration '7'"},
        {{"--sign-key", dir_ / "signing.key", "--expires", "1w"}, 2, "the duration '1w'"},
        {{"--sign-key", dir_ / "signing.key", "--expires", "3654d"}, 2, "at most ten years"},
        {{"--expires", "7d"}, 2, "option '--expires' needs '--sign-key'"},
        {{"--sign-key", dir_ / "seal.key"}, 1, "is not a manifest signing key"},
        {{"--sign-key", dir_ / "missing.key"}, 1, "cannot read the secret key file"},
    };
    for (const auto& c : bad) {
        const ProcessOutcome outcome = publish("launcher-core-v2", c.extra);
        EXPECT_EQ(outcome.status, c.status) << c.error;
        EXPECT_THAT(outcome.err, HasSubstr(c.error));
    }
    // Still 2 + 5 * 3 = 17: neither the unsigned attempt nor the bad calls used up a serial.
    EXPECT_EQ(served().record->serial, static_cast<std::uint64_t>(2 + kAtOnce * kRounds));
}

}  // namespace
