// Signed product manifests as a player meets them: velmora-launcher (the
// test variants of the bootstrap and the updater, with the test's trusted
// keys) against nginx serving releases made by the publisher, one attack on
// the product manifest per row. A refused manifest must leave the installed
// core running and download nothing it names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/published_backend.h"
#include "quiver/manifests.h"
#include "signing/accepted_serials.h"
#include "signing/keys.h"
#include "support/child_process.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using velmora::testing::ProcessOutcome;
using velmora::testing::PublishedBackend;
using velmora::testing::readFile;
using velmora::testing::writeFile;

signing::SigningKey newKey() {
    std::optional<signing::SigningKey> key = signing::SigningKey::generate();
    EXPECT_TRUE(key);
    return std::move(*key);
}

signing::UtcTime fromNow(std::chrono::seconds offset) {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + offset;
}

const std::chrono::seconds kWeek = std::chrono::hours(24 * 7);

class SignedManifestTest : public ::testing::Test {
  protected:
    SignedManifestTest() {
        for (const char* dir : {"install", "data", "home", "tmp"})
            fs::create_directories(root / dir);
        for (const auto& [built, name] : {std::pair{VELMORA_LAUNCHER_PROBE, "velmora-launcher"},
                                          std::pair{VELMORA_UPDATER_PROBE, "velmora-updater"}}) {
            fs::copy_file(built, root / "install" + "/" + name);
            fs::permissions(root / "install" + "/" + name, fs::perms(0755));
        }
        velmora::testing::useBackendAsUser(env, root.path(), backend);
        trust(first.publicKey().hex() + "," + second.publicKey().hex());
    }

    void trust(const std::string& keys) { env.set("VELMORA_TEST_TRUSTED_KEYS", keys); }

    ProcessOutcome start() {
        return velmora::testing::runProcess({"timeout", "120", root / "install/velmora-launcher"});
    }

    // Publishes the bootstrap and core `version`, each signed with `key`
    // unless it is null.
    void publish(const std::string& version, const signing::SigningKey* key) {
        ASSERT_TRUE(backend.running()) << backend.error();
        backend.publish("launcher-bootstrap", "2", {{"bootstrap.txt", "the bootstrap"}});
        backend.publish("launcher-core-v2", version,
                        {{"liblauncher.so", readFile(VELMORA_SAMPLE_CORE)}});
        if (key != nullptr)
            backend.sign(*key, fromNow(kWeek));
    }

    std::string manifestFile() const {
        return backend.outputDir() + "/" + PublishedBackend::kProductManifest;
    }
    std::string manifestUrl() const {
        return backend.url(std::string("/") + PublishedBackend::kProductManifest);
    }
    std::string workDir() const { return root / "data/velmora"; }
    std::string installedVersion() const { return readFile(workDir() + "/launcher/.version"); }
    std::string accessLog() const { return readFile(backend.accessLogPath()); }

    velmora::testing::TempDir root;
    velmora::testing::ScopedEnvironment env;
    PublishedBackend backend;
    signing::SigningKey first = newKey();
    signing::SigningKey second = newKey();
    signing::SigningKey stranger = newKey();
};

TEST_F(SignedManifestTest, OnlyAManifestThatPassesEveryCheckIsUsed) {
    struct Row {
        const char* name;
        // Publishes core 6 in the row's way, after core 5 was installed
        // from a manifest signed by the first key.
        std::function<void()> attack;
        // Empty: the update to 6 happens.
        std::string refusal;
    };
    const Row rows[] = {
        {"good signature", [&] { publish("6", &first); }, ""},
        {"rotation: the second of two trusted keys", [&] { publish("6", &second); }, ""},
        {"tampered: one byte of the manifest changed",
         [&] {
             publish("6", &first);
             std::string text = readFile(manifestFile());
             const std::size_t at = text.find("\"6\"");
             ASSERT_NE(at, std::string::npos);
             text[at + 1] = '7';
             writeFile(manifestFile(), text);
         },
         "digest mismatch (signed SHA-256 "},
        {"wrong key", [&] { publish("6", &stranger); }, "unknown key (key "},
        {"missing signature",
         [&] {
             publish("6", nullptr);
             fs::remove(manifestFile() + ".sig");
         },
         "missing signature (" + manifestUrl() + ".sig: result 2, HTTP status 404)"},
        {"rollback: the older manifest replayed after a newer one was accepted",
         [&] {
             const std::string oldManifest = readFile(manifestFile());
             const std::string oldSignature = readFile(manifestFile() + ".sig");
             publish("6", &first);
             const ProcessOutcome newer = start();
             ASSERT_EQ(newer.status, 0) << newer.err;
             ASSERT_EQ(installedVersion(), "6");
             writeFile(manifestFile(), oldManifest);
             writeFile(manifestFile() + ".sig", oldSignature);
         },
         "rollback from serial 2 to 1"},
        {"freeze: an expired manifest",
         [&] {
             publish("6", nullptr);
             backend.sign(first, fromNow(-signing::kExpiryTolerance - std::chrono::minutes(5)));
         },
         "expired (at "},
        {"mix-and-match: a channel's manifest and signature served for the main one",
         [&] {
             const std::string channel = quiver::getManifestUrlForChannel(
                 "launcher", PublishedBackend::kProductManifest, "beta");
             backend.publish("launcher-core-v2", "6",
                             {{"liblauncher.so", readFile(VELMORA_SAMPLE_CORE)}}, channel);
             backend.publish("launcher-bootstrap", "2", {{"bootstrap.txt", "the bootstrap"}},
                             channel);
             backend.sign(first, fromNow(kWeek), channel);
             fs::copy_file(backend.outputDir() + "/" + channel, manifestFile(),
                           fs::copy_options::overwrite_existing);
             fs::copy_file(backend.outputDir() + "/" + channel + ".sig", manifestFile() + ".sig",
                           fs::copy_options::overwrite_existing);
         },
         "wrong path (signed for /v1/products/launcher/"},
        {"endless data: a huge signature file",
         [&] {
             publish("6", &first);
             ASSERT_EQ(::truncate((manifestFile() + ".sig").c_str(), 256 << 20), 0);
         },
         "bad signature (the signature file is larger than 4096 bytes)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(root / "data");
        fs::remove_all(backend.outputDir() + "/v1");
        publish("5", &first);
        const ProcessOutcome installed = start();
        ASSERT_EQ(installed.status, 0) << installed.err;
        ASSERT_EQ(installedVersion(), "5");

        row.attack();
        const std::string expectedVersion = installedVersion() == "6" ? "6" : "5";
        const std::size_t logBefore = accessLog().size();
        const ProcessOutcome outcome = start();
        // The installed core starts either way.
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_THAT(outcome.out, HasSubstr("liblauncher: returning 0\n"));
        const std::string requests = accessLog().substr(logBefore);
        EXPECT_THAT(requests,
                    HasSubstr("GET /" + std::string(PublishedBackend::kProductManifest) + ".sig "));
        const std::string log = readFile(workDir() + "/launcher_log.txt");
        if (row.refusal.empty()) {
            EXPECT_EQ(installedVersion(), "6");
            EXPECT_THAT(log, HasSubstr("Product manifest signature verified: serial "));
            EXPECT_THAT(log, Not(HasSubstr("Refused the product manifest")));
            continue;
        }
        EXPECT_EQ(installedVersion(), expectedVersion);
        // Nothing the refused manifest names was fetched.
        EXPECT_THAT(requests, Not(HasSubstr("/v1/manifests/")));
        EXPECT_THAT(requests, Not(HasSubstr("/v1/objects/")));
        EXPECT_THAT(
            log, HasSubstr("Refused the product manifest " + manifestUrl() + ": " + row.refusal));
    }
}

TEST_F(SignedManifestTest, WithoutKeysBuiltInNoSignatureIsAskedFor) {
    trust("");
    publish("5", nullptr);
    const ProcessOutcome outcome = start();
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(installedVersion(), "5");
    EXPECT_THAT(accessLog(), HasSubstr("/v1/objects/"));
    EXPECT_THAT(accessLog(), Not(HasSubstr(".sig ")));
    EXPECT_FALSE(fs::exists(workDir() + "/" + signing::kAcceptedSerialsFileName));
}

TEST_F(SignedManifestTest, AFreshInstallFromARefusedManifestShowsTheUpdateFailure) {
    publish("5", &stranger);
    const ProcessOutcome outcome = start();
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.err, HasSubstr("Unable to update the Velmora Native Launcher."));
    EXPECT_THAT(outcome.err, Not(HasSubstr("Couldn't load launcher core")));
    EXPECT_THAT(outcome.out, Not(HasSubstr("liblauncher:")));
    EXPECT_THAT(accessLog(), Not(HasSubstr("/v1/manifests/")));
    EXPECT_THAT(readFile(workDir() + "/launcher_log.txt"),
                HasSubstr("Refused the product manifest " + manifestUrl() + ": unknown key"));
}

TEST_F(SignedManifestTest, ADamagedRecordOfAcceptedSerialsRefusesUntilItIsRemoved) {
    publish("5", &first);
    ASSERT_EQ(start().status, 0);
    const std::string record = workDir() + "/" + signing::kAcceptedSerialsFileName;
    EXPECT_THAT(readFile(record),
                HasSubstr("\"/" + std::string(PublishedBackend::kProductManifest) + "\" : 1"));
    writeFile(record, "{\"format\":1,\"serials\":{\"/");
    publish("6", &first);
    const ProcessOutcome refused = start();
    EXPECT_EQ(refused.status, 0) << refused.err;
    EXPECT_EQ(installedVersion(), "5");
    EXPECT_THAT(readFile(workDir() + "/launcher_log.txt"),
                HasSubstr("Refused the product manifest " + manifestUrl() +
                          ": unreadable record of accepted serials (" + record + ": not JSON"));
    fs::remove(record);
    EXPECT_EQ(start().status, 0);
    EXPECT_EQ(installedVersion(), "6");
}

}  // namespace
