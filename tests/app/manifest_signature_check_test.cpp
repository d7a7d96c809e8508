// The signature check of the launcher configuration against nginx, with the
// filesystem and the report sink under the test's eyes: what is reported,
// and what a record of accepted serials that cannot be written costs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "app/launcher_configuration.h"
#include "filesystem/posix_filesystem.h"
#include "net/net_queue.h"
#include "report/recording_sink.h"
#include "signing/accepted_serials.h"
#include "signing/signature_file.h"
#include "support/fault_filesystem.h"
#include "support/log_capture.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

namespace {

using ostrum::filesystem::path;
using ::testing::HasSubstr;
using ::testing::Not;
using velmora::testing::readFile;

// The same path places the manifest below the served folder, completes its URL, goes into the
// signature and is the key in the record of accepted serials, so the tests need it to be one
// value.
constexpr char kManifestPath[] = "/v1/products/launcher/abc/linux.json";

velmora::testing::NginxServer::Options serverOptions(const std::string& root) {
    velmora::testing::NginxServer::Options options;
    options.root = root;
    return options;
}

// Each test has its own signing key, folders and server. The default initialisers depend on the
// order of declaration: nginx_ reads backend_, workDir_ reads root_, and scopedSink_ points at
// sink_, which therefore outlives it.
class ManifestSignatureCheckTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(ostrum::net::initialize()); }

    void SetUp() override {
        ASSERT_TRUE(nginx_.running()) << nginx_.error();
        ASSERT_EQ(::mkdir(workDir_.c_str(), 0700), 0);
        // Preferences that read, so that the only report is the check's.
        velmora::testing::writeFile(workDir_ + "/launcher_settings.json",
                                    R"({"channel":"release"})");
        // The adjacent raw strings join into one line of JSON without gaps. The file is written
        // while the server already runs, and it stays without a signature until a test calls
        // sign().
        velmora::testing::writeFileCreatingFolders(
            backend_.path() + kManifestPath,
            R"({"launcher-core-v2":[{"availability":{"group":0,"progress":100},)"
            R"("manifest":{"sha1":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","size":10,)"
            R"("url":"https://cdn.example/m.json"},"version":{"name":"5","released":"x"}}]})");
    }

    // Signs the served manifest with the next serial.
    void sign() {
        // The next serial is worked out from the signature file beside the manifest, so calling
        // this again in a test moves the serial on. The first call in a fresh folder gives 1, the
        // number the tests look for in the record.
        const path manifest = path::fromUnixyPath(backend_.path() + kManifestPath);
        std::string error;
        const path signature = signing::signatureFileOf(manifest);
        const std::optional<std::uint64_t> serial = signing::nextSerial(fs_, signature, error);
        ASSERT_TRUE(serial) << error;
        // The signature is made over the manifest's bytes as they are on disk, so a change to the
        // served file after this needs another sign(). The time passed is 24 hours ahead, cut to
        // whole seconds.
        ASSERT_TRUE(signing::writeSignature(
            fs_, signature, readFile(manifest.toUnixyPath()), kManifestPath, *key_, *serial,
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
                std::chrono::hours(24),
            error))
            << error;
    }

    LauncherConfigurationInputs inputs() const {
        LauncherConfigurationInputs in;
        in.workDir = path::fromUnixyPath(workDir_);
        in.launcherDir = path::fromUnixyPath(workDir_ + "/launcher");
        in.javaDir = path::fromUnixyPath(workDir_ + "/runtime");
        in.jreName = "jre-x64";
        in.manifestUrl = nginx_.url(kManifestPath);
        in.bootstrapVersion = "933";
        // Only the public half of this test's key is configured, which is what lets signatures
        // from sign() be accepted.
        in.trustedKeys = key_->publicKey().hex();
        return in;
    }

    // The filesystem is a parameter so that a test can hand in one that fails. Standard output is
    // captured only to keep the constructor's printing out of the test log, and the captured text
    // is dropped.
    std::unique_ptr<LauncherConfiguration> make(const ostrum::filesystem::base_filesystem& fs) {
        testing::internal::CaptureStdout();
        auto config = std::make_unique<LauncherConfiguration>(queue_, inputs(), fs);
        testing::internal::GetCapturedStdout();
        return config;
    }

    // Returns the raw text of the record, so the tests match its spelling, with the spaces around
    // the colon, and not parsed values.
    std::string record() const {
        return readFile(workDir_ + "/" + signing::kAcceptedSerialsFileName);
    }

    velmora::testing::TempDir root_;
    velmora::testing::TempDir backend_;
    velmora::testing::NginxServer nginx_{serverOptions(backend_.path())};
    // A line feed in the work folder's name: it reaches the log only escaped.
    std::string workDir_ = root_ / "work\nforged";
    std::optional<signing::SigningKey> key_ = signing::SigningKey::generate();
    ostrum::filesystem::posix_filesystem fs_;
    velmora::testing::RecordingSink sink_;
    velmora::testing::ScopedReportSink scopedSink_{&sink_};
    velmora::testing::LogCapture log_;
    ostrum::net::NetQueue queue_{"signature-test"};
};

TEST_F(ManifestSignatureCheckTest, AnAcceptedSerialIsRecordedAndAFailedRecordOnlyWarns) {
    sign();
    ASSERT_TRUE(make(fs_)->manifestRead());
    EXPECT_THAT(record(), HasSubstr("\"" + std::string(kManifestPath) + "\" : 1"));

    // A second signature carries a later serial than the recorded 1, so there is something new to
    // record when the write fails.
    sign();
    velmora::testing::FaultFilesystem full(fs_);
    // Only write_file is made to fail, with "no space left". The other operations still reach the
    // real filesystem, so the existing record can be read and the check itself can pass.
    full.inject(velmora::testing::Fault::on(velmora::testing::FsOp::write_file).error(ENOSPC));
    const auto config = make(full);
    // The manifest passed: only a later rollback check is weaker.
    EXPECT_TRUE(config->manifestRead());
    EXPECT_TRUE(config->needsUpdate());
    // The record still holds the first serial: the failed write neither advanced nor damaged it.
    EXPECT_THAT(record(), HasSubstr("\"" + std::string(kManifestPath) + "\" : 1"));
    // One matching line is enough. It has to begin with the message, name the system's error and
    // contain no line feed, which an unescaped work folder name would bring in.
    bool warned = false;
    for (const std::string& line : log_.messages("Warning"))
        warned |= line.find("Couldn't record the accepted manifest serial: ") == 0 &&
                  line.find("No space left on device") != std::string::npos &&
                  line.find('\n') == std::string::npos;
    EXPECT_TRUE(warned);
    // A record that can't be written is a matter for the log only; nothing goes to the report
    // sink.
    EXPECT_TRUE(sink_.errors().empty());
}

TEST_F(ManifestSignatureCheckTest, ARefusalIsOneSentryMessageWithItsReasonEscaped) {
    sign();
    // A lone brace is not valid JSON. The signature is fresh and correct, so the unreadable record
    // alone causes the refusal.
    velmora::testing::writeFile(workDir_ + "/" + signing::kAcceptedSerialsFileName, "{");
    const auto config = make(fs_);
    EXPECT_FALSE(config->manifestRead());
    EXPECT_FALSE(config->needsUpdate());
    // This has to be an ASSERT, because front() on an empty list is undefined.
    ASSERT_EQ(sink_.errors().size(), 1u);
    const std::string report = sink_.errors().front();
    // The doubled backslash in the expected text stands for two characters, a backslash and an n,
    // where the folder's real name has a line feed.
    EXPECT_THAT(report, HasSubstr("Refused the product manifest " + nginx_.url(kManifestPath) +
                                  ": unreadable record of accepted serials (" + root_.path() +
                                  "/work\\nforged/manifest_serials.json: not JSON"));
    EXPECT_THAT(report, Not(HasSubstr("work\nforged")));
    // Exactly one error line: the refusal must not be logged a second time on its way to the
    // report.
    EXPECT_EQ(log_.messages("Error").size(), 1u);
}

}  // namespace
