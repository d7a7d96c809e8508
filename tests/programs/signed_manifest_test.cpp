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
#include "filesystem/posix_filesystem.h"
#include "platform/platform.h"
#include "quiver/manifests.h"
#include "quiver/prune.h"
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

const ostrum::filesystem::base_filesystem& posixFs() {
    static const ostrum::filesystem::posix_filesystem fs;
    return fs;
}

signing::UtcTime fromNow(std::chrono::seconds offset) {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + offset;
}

class SignedManifestTest : public ::testing::Test {
  public:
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

    void SetUp() override {
        if (ostrum::platform::shouldUseJar())
            GTEST_SKIP() << "the native core shows what ran";
    }

    void trust(const std::string& keys) { env.set("VELMORA_TEST_TRUSTED_KEYS", keys); }

    ProcessOutcome start() {
        return velmora::testing::runProcess({"timeout", "120", root / "install/velmora-launcher"});
    }

    // Publishes the bootstrap and core `version` into `productManifest`,
    // each publication signed with `key` unless it is null.
    void publish(const std::string& version, const signing::SigningKey* key,
                 const std::string& productManifest = PublishedBackend::kProductManifest) {
        ASSERT_TRUE(backend.running()) << backend.error();
        backend.publish("launcher-bootstrap", "2", {{"bootstrap.txt", "the bootstrap"}},
                        productManifest, key);
        backend.publish("launcher-core-v2", version,
                        {{"liblauncher.so", readFile(VELMORA_SAMPLE_CORE)}}, productManifest, key);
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

// One row of the table: core 5 is installed from a manifest signed by the
// first trusted key, then `attack` publishes core 6 in the row's way.
struct Row {
    const char* id;  // the test's name
    void (*attack)(SignedManifestTest& t);
    // Empty: the update to 6 happens. Otherwise what the refusal's log line
    // says after "Refused the product manifest URL: ".
    const char* refusal;
};

const Row kRows[] = {
    {"GoodSignature", [](SignedManifestTest& t) { t.publish("6", &t.first); }, ""},
    // Rotation: the second of two trusted keys.
    {"Rotation", [](SignedManifestTest& t) { t.publish("6", &t.second); }, ""},
    // A prune that drops 5 rewrites the manifest and signs it again, with
    // the next serial, for the path its signature named.
    {"PrunedAndSignedAgain",
     [](SignedManifestTest& t) {
         t.publish("6", &t.first);
         quiver::PruneRequest request;
         request.output = ostrum::filesystem::path::fromUnixyPath(t.backend.outputDir());
         request.keep = 1;
         request.grace = std::chrono::seconds(0);
         request.signing.key = &t.first;
         const quiver::PruneReport report = quiver::pruneBackend(posixFs(), request);
         ASSERT_EQ(report.status, quiver::PruneReport::Status::done) << report.error;
         ASSERT_EQ(report.signatures.size(), 1u);
         ASSERT_EQ(report.signatures[0].record.serial, 5u);
         ASSERT_THAT(readFile(t.manifestFile()), Not(HasSubstr("\"5\"")));
     },
     ""},
    // One byte of the manifest changed after signing.
    {"Tampered",
     [](SignedManifestTest& t) {
         t.publish("6", &t.first);
         std::string text = readFile(t.manifestFile());
         const std::size_t at = text.find("\"6\"");
         ASSERT_NE(at, std::string::npos);
         text[at + 1] = '7';
         writeFile(t.manifestFile(), text);
     },
     "digest mismatch (signed SHA-256 "},
    {"WrongKey", [](SignedManifestTest& t) { t.publish("6", &t.stranger); }, "unknown key (key "},
    {"MissingSignature",
     [](SignedManifestTest& t) {
         t.publish("6", &t.first);
         fs::remove(t.manifestFile() + ".sig");
     },
     "missing signature (http://"},
    // The older manifest replayed after a newer one was accepted.
    {"Rollback",
     [](SignedManifestTest& t) {
         const std::string oldManifest = readFile(t.manifestFile());
         const std::string oldSignature = readFile(t.manifestFile() + ".sig");
         t.publish("6", &t.first);
         const ProcessOutcome newer = t.start();
         ASSERT_EQ(newer.status, 0) << newer.err;
         ASSERT_EQ(t.installedVersion(), "6");
         writeFile(t.manifestFile(), oldManifest);
         writeFile(t.manifestFile() + ".sig", oldSignature);
     },
     "rollback from serial 4 to 2"},
    // Freeze: a manifest past its expiry and the tolerance.
    {"Expired",
     [](SignedManifestTest& t) {
         t.publish("6", &t.first);
         t.backend.sign(t.first, fromNow(-signing::kExpiryTolerance - std::chrono::minutes(5)));
     },
     "expired (at "},
    // Mix-and-match: a channel's manifest and its signature served for the
    // main one.
    {"ChannelSignatureForTheMainManifest",
     [](SignedManifestTest& t) {
         const std::string channel = quiver::getManifestUrlForChannel(
             "launcher", PublishedBackend::kProductManifest, "beta");
         t.publish("6", &t.first, channel);
         fs::copy_file(t.backend.outputDir() + "/" + channel, t.manifestFile(),
                       fs::copy_options::overwrite_existing);
         fs::copy_file(t.backend.outputDir() + "/" + channel + ".sig", t.manifestFile() + ".sig",
                       fs::copy_options::overwrite_existing);
     },
     "wrong path (signed for /v1/products/launcher/"},
    // Endless data: a huge signature file, cut off at its small cap.
    {"HugeSignatureFile",
     [](SignedManifestTest& t) {
         t.publish("6", &t.first);
         ASSERT_EQ(::truncate((t.manifestFile() + ".sig").c_str(), 256 << 20), 0);
     },
     "bad signature (the signature file is larger than 4096 bytes)"},
};

// How a test's name shows its row.
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.id;
}

class SignedManifestRow : public SignedManifestTest, public ::testing::WithParamInterface<Row> {};

TEST_P(SignedManifestRow, OnlyAManifestThatPassesEveryCheckIsUsed) {
    const Row& row = GetParam();
    publish("5", &first);
    const ProcessOutcome installed = start();
    ASSERT_EQ(installed.status, 0) << installed.err;
    ASSERT_EQ(installedVersion(), "5");

    row.attack(*this);
    const std::string before = installedVersion();
    const std::size_t logBefore = accessLog().size();
    const ProcessOutcome outcome = start();
    // The installed core starts either way.
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr("liblauncher: returning 0\n"));
    const std::string requests = accessLog().substr(logBefore);
    EXPECT_THAT(requests,
                HasSubstr("GET /" + std::string(PublishedBackend::kProductManifest) + ".sig "));
    const std::string log = readFile(workDir() + "/launcher_log.txt");
    if (std::string(row.refusal).empty()) {
        EXPECT_EQ(installedVersion(), "6");
        EXPECT_THAT(log, HasSubstr("Product manifest signature verified: serial "));
        EXPECT_THAT(log, Not(HasSubstr("Refused the product manifest")));
        return;
    }
    EXPECT_EQ(installedVersion(), before);
    // Nothing the refused manifest names was fetched.
    EXPECT_THAT(requests, Not(HasSubstr("/v1/manifests/")));
    EXPECT_THAT(requests, Not(HasSubstr("/v1/objects/")));
    EXPECT_THAT(log,
                HasSubstr("Refused the product manifest " + manifestUrl() + ": " + row.refusal));
}

INSTANTIATE_TEST_SUITE_P(Table, SignedManifestRow, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& row) {
                             return std::string(row.param.id);
                         });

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
                HasSubstr("\"/" + std::string(PublishedBackend::kProductManifest) + "\" : 2"));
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
