// `quiver prune` as a real child process, on backends made by `quiver
// publish` processes and served by nginx on 127.0.0.1, while `quiver sync`
// and other publications run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "filesystem/file_lock.h"
#include "quiver/manifests.h"
#include "support/child_process.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "util/sha1.h"

namespace {

using velmora::testing::BackgroundProcess;
using velmora::testing::ProcessOutcome;
using velmora::testing::readFile;
using velmora::testing::runProcess;
using velmora::testing::writeFile;
using velmora::testing::writeFileCreatingFolders;

constexpr const char* kProduct = "product.json";

// The lines of `out` that start with `kind` + tab, each split at tabs
// without the kind.
std::vector<std::vector<std::string>> records(const std::string& out, const std::string& kind) {
    std::vector<std::vector<std::string>> found;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(start, end - start);
        start = end + 1;
        if (!line.starts_with(kind + "\t"))
            continue;
        std::vector<std::string> fields;
        for (std::size_t at = kind.size() + 1;;) {
            const std::size_t tab = line.find('\t', at);
            fields.push_back(line.substr(at, tab - at));
            if (tab == std::string::npos)
                break;
            at = tab + 1;
        }
        found.push_back(fields);
    }
    return found;
}

// Sets the modification time of every file below `root` to two days ago.
void ageAll(const std::string& root) {
    const auto then = std::chrono::system_clock::now() - std::chrono::hours(48);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(then.time_since_epoch());
    const timespec times[2] = {{seconds.count(), 0}, {seconds.count(), 0}};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        ASSERT_EQ(::utimensat(AT_FDCWD, entry.path().c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::string blobPath(const std::string& sha1) {
    return "v1/objects/" + sha1.substr(0, 2) + "/" + sha1;
}

class PruneCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        quiver_ = velmora::testing::builtProgram("quiver");
        ASSERT_FALSE(quiver_.empty()) << "VELMORA_BUILD_DIR is not set";
        backend_ = dir_ / "backend";
        std::filesystem::create_directories(backend_);
    }
    void serve(const std::string& serverConfig = "") {
        velmora::testing::NginxServer::Options options;
        options.root = backend_;
        options.serverConfig = serverConfig;
        nginx_ = std::make_unique<velmora::testing::NginxServer>(options);
        ASSERT_TRUE(nginx_->running()) << nginx_->error();
    }
    std::string baseUrl() const { return nginx_ ? nginx_->url("") : "http://127.0.0.1:9"; }

    // The tree `name` with `files` (path -> content).
    std::string tree(const std::string& name, const std::map<std::string, std::string>& files) {
        const std::string folder = dir_ / ("trees/" + name);
        std::filesystem::create_directories(folder);
        for (const auto& [file, content] : files)
            writeFileCreatingFolders(folder + "/" + file, content);
        return folder;
    }
    std::vector<std::string> publishArgs(const std::string& component, const std::string& version,
                                         const std::string& folder,
                                         const std::string& lzma = "1") const {
        return {quiver_,
                "publish",
                "--base-url",
                baseUrl(),
                "--out",
                backend_,
                "--lzma",
                lzma,
                "--component",
                component,
                "--version",
                version,
                "--product-manifest",
                kProduct,
                folder};
    }
    // Publishes `folder` with `quiver publish`; the release manifest's URL
    // and SHA-1.
    std::pair<std::string, std::string> publish(const std::string& version,
                                                const std::string& folder,
                                                const std::string& component = "core") {
        const ProcessOutcome outcome = runProcess(publishArgs(component, version, folder));
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        const auto manifest = records(outcome.out, "manifest");
        if (manifest.size() != 1 || manifest[0].size() != 3)
            return {};
        return {manifest[0][0], manifest[0][1]};
    }
    ProcessOutcome prune(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {quiver_, "prune"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess(argv);
    }
    std::vector<std::string> versions(const std::string& component = "core") const {
        std::vector<std::string> out;
        const auto product = quiver::readProductManifest(readFile(backend_ + "/" + kProduct));
        EXPECT_TRUE(product);
        if (product && product->contains(component)) {
            for (const quiver::Release& release : product->at(component))
                out.push_back(release.version.name);
        }
        return out;
    }
    bool exists(const std::string& relative) const {
        return std::filesystem::exists(backend_ + "/" + relative);
    }

    velmora::testing::TempDir dir_;
    std::string quiver_;
    std::string backend_;
    std::unique_ptr<velmora::testing::NginxServer> nginx_;
};

// Three releases published; a sync of the newest is downloading, slowly,
// when a prune keeps one release: the sync ends with the newest release
// installed, the old releases' own blobs are gone from the server, the ones
// the newest shares stay, and so does a young file that nothing names.
TEST_F(PruneCommand, PrunesWhileASyncOfTheCurrentReleaseRuns) {
    // A quarter of a megabyte a second per connection: the newest release's
    // 600 KB blob takes a few seconds.
    serve("limit_rate 256k;");
    const std::string shared = std::string(5000, 's');
    const std::string oldContent = velmora::testing::noise(20000, 1);
    publish("1", tree("1", {{"a", oldContent}, {"s", shared}}));
    publish("2", tree("2", {{"a", velmora::testing::noise(20000, 2)}, {"s", shared}}));
    const std::string newest =
        tree("3", {{"a", velmora::testing::noise(600000, 3)}, {"s", shared}});
    const auto [url, sha1] = publish("3", newest);
    ASSERT_FALSE(url.empty());
    ageAll(backend_);
    const std::string youngOrphan = blobPath(std::string(40, 'e'));
    writeFileCreatingFolders(backend_ + "/" + youngOrphan, "young");

    const std::string install = dir_ / "install";
    BackgroundProcess sync({quiver_, "sync", url, sha1, install}, dir_ / "sync.out",
                           dir_ / "sync.err");
    ASSERT_TRUE(sync.started());
    // The prune starts once the newest blob is being downloaded.
    const std::string staged =
        dir_ / ("install.staging/" + SHA1::from_string(readFile(newest + "/a")));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(staged) && sync.running() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(sync.running()) << readFile(dir_ / "sync.err");
    ASSERT_TRUE(std::filesystem::exists(staged));

    const ProcessOutcome pruned = prune({"--out", backend_, "--keep", "1"});
    EXPECT_TRUE(sync.running()) << "the sync ended before the prune did";
    ASSERT_EQ(pruned.status, 0) << pruned.err;
    EXPECT_EQ(pruned.err, "");
    EXPECT_EQ(
        records(pruned.out, "dropped"),
        (std::vector<std::vector<std::string>>{{kProduct, "core", "2"}, {kProduct, "core", "1"}}));
    EXPECT_EQ(records(pruned.out, "young"),
              (std::vector<std::vector<std::string>>{{youngOrphan, "5"}}));
    const auto removed = records(pruned.out, "removed");
    // Two release manifests and two raw blobs of noise (no LZMA variant).
    ASSERT_EQ(removed.size(), 4u) << pruned.out;
    std::uint64_t bytes = 0;
    for (const auto& record : removed) {
        EXPECT_FALSE(exists(record[0])) << record[0];
        bytes += std::stoull(record[1]);
    }
    EXPECT_EQ(records(pruned.out, "freed"),
              (std::vector<std::vector<std::string>>{{"4", std::to_string(bytes)}}));
    EXPECT_EQ(versions(), (std::vector<std::string>{"3"}));
    const std::string oldBlob = blobPath(SHA1::from_string(oldContent));
    EXPECT_FALSE(exists(oldBlob));
    EXPECT_TRUE(exists(blobPath(SHA1::from_string(shared))));
    EXPECT_TRUE(exists(youngOrphan));

    ASSERT_EQ(sync.wait(), 0) << readFile(dir_ / "sync.err");
    EXPECT_EQ(readFile(install + "/a"), readFile(newest + "/a"));
    EXPECT_EQ(readFile(install + "/s"), shared);
    // The server no longer has what was pruned.
    const ProcessOutcome gone = runProcess(
        {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", nginx_->url("/" + oldBlob)});
    EXPECT_EQ(gone.out, "404");
}

// Publications and prunes of one backend at the same time, as processes: the
// lock they share keeps both the release each publication adds and the
// release each prune drops.
TEST_F(PruneCommand, PublicationsAndPrunesAtOnceLoseNothing) {
    // A large release that every prune reads, so that each prune holds the
    // product manifest for a while between reading and writing it.
    std::map<std::string, std::string> many;
    for (int i = 0; i < 1000; ++i)
        many["d" + std::to_string(i % 30) + "/f" + std::to_string(i)] = std::to_string(i);
    ASSERT_EQ(runProcess(publishArgs("large", "1", tree("large", many), "off")).status, 0);
    const std::string folder = tree("old", {{"f", "old"}});
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // "old" gets a second release, which the prune drops.
        writeFile(folder + "/f", "old " + std::to_string(round));
        publish("old-" + std::to_string(round), folder, "old");
        const std::string next = tree("c" + std::to_string(round), {{"f", std::to_string(round)}});
        BackgroundProcess publication(publishArgs("c" + std::to_string(round), "1", next),
                                      dir_ / "publish.out", dir_ / "publish.err");
        const ProcessOutcome pruned = prune({"--out", backend_, "--keep", "1"});
        ASSERT_EQ(publication.wait(), 0) << readFile(dir_ / "publish.err");
        ASSERT_EQ(pruned.status, 0) << pruned.err;
        EXPECT_EQ(versions("old"), (std::vector<std::string>{"old-" + std::to_string(round)}));
        for (int earlier = 0; earlier <= round; ++earlier)
            EXPECT_EQ(versions("c" + std::to_string(earlier)), (std::vector<std::string>{"1"}));
    }
}

// A signed product manifest is rewritten only with the signing key: then it
// is signed again with the next serial, for the path its old signature
// names, and the launcher's own checks (quiver verify, against nginx) accept
// the pruned manifest. Without the key nothing changes.
TEST_F(PruneCommand, ASignedProductManifestIsSignedAgainWithTheNextSerial) {
    serve();
    const std::string key = dir_ / "sign.key";
    const ProcessOutcome made = runProcess({quiver_, "keygen", "--sign", key});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string publicKey = made.out.substr(0, 64);
    for (const std::string version : {"1", "2"}) {
        std::vector<std::string> args =
            publishArgs("core", version, tree(version, {{"a", "release " + version}}));
        args.insert(args.end() - 1, {"--sign-key", key});
        const ProcessOutcome published = runProcess(args);
        ASSERT_EQ(published.status, 0) << published.err;
    }
    ageAll(backend_);
    const std::string product = backend_ + "/" + kProduct;
    const std::string manifestBefore = readFile(product);
    const std::string signatureBefore = readFile(product + ".sig");
    const auto verify = [&] {
        return runProcess({quiver_, "verify", "--trusted-key", publicKey,
                           nginx_->url(std::string("/") + kProduct)});
    };
    ASSERT_EQ(records(verify().out, "verified").at(0).at(0), "2");

    // Without the key, or with one that cannot be read: refused, nothing
    // changed.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* error;
    } refused[] = {
        {{}, 1, "is signed ("},
        {{"--sign-key", dir_ / "absent.key"}, 1, "absent.key"},
        {{"--expires", "1h"}, 2, "option '--expires' needs '--sign-key'"},
        {{"--sign-key", key, "--expires", "soon"}, 2, "is not a number and s, m, h or d"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.error);
        std::vector<std::string> args = {"--out", backend_, "--keep", "1", "--grace", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessOutcome outcome = prune(args);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_NE(outcome.err.find(c.error), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(readFile(product), manifestBefore);
        EXPECT_EQ(readFile(product + ".sig"), signatureBefore);
    }

    const std::vector<std::string> signedPrune = {
        "--out", backend_, "--keep", "1", "--grace", "0", "--sign-key", key, "--expires", "2h"};
    std::vector<std::string> dryRun = signedPrune;
    dryRun.push_back("--dry-run");
    const ProcessOutcome dry = prune(dryRun);
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(readFile(product), manifestBefore);
    EXPECT_EQ(readFile(product + ".sig"), signatureBefore);

    const ProcessOutcome pruned = prune(signedPrune);
    ASSERT_EQ(pruned.status, 0) << pruned.err;
    EXPECT_EQ(versions(), (std::vector<std::string>{"2"}));
    const auto signature = records(pruned.out, "signature");
    ASSERT_EQ(signature.size(), 1u) << pruned.out;
    EXPECT_EQ(signature[0][0], std::string(kProduct) + ".sig");
    EXPECT_EQ(signature[0][1], "3");
    // What the dry run said, the expiry aside (it may be a second later).
    const auto drySignature = records(dry.out, "signature");
    ASSERT_EQ(drySignature.size(), 1u) << dry.out;
    EXPECT_EQ(drySignature[0][1], "3");
    EXPECT_EQ(drySignature[0][3], signature[0][3]);
    EXPECT_EQ(records(dry.out, "removed"), records(pruned.out, "removed"));

    const ProcessOutcome verified = verify();
    ASSERT_EQ(verified.status, 0) << verified.err;
    const auto fields = records(verified.out, "verified").at(0);
    EXPECT_EQ(fields[0], "3");
    EXPECT_EQ(fields[1], signature[0][2]);
    EXPECT_EQ(fields[2], signature[0][3]);
    EXPECT_EQ(fields[3], std::string("/") + kProduct);

    // Nothing more to drop: the manifest and its signature stay as they are.
    const std::string signatureAfter = readFile(product + ".sig");
    const ProcessOutcome again = prune(signedPrune);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(records(again.out, "signature").size(), 0u);
    EXPECT_EQ(readFile(product + ".sig"), signatureAfter);
}

// The command line's errors and what each status means.
TEST_F(PruneCommand, StatusesAndUsage) {
    publish("1", tree("1", {{"a", "one"}}));
    publish("2", tree("2", {{"a", "two"}}));
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* error;
    };
    const Case usage[] = {
        {{}, 2, "option '--out' is required"},
        {{"--out", backend_, "--keep", "0"}, 2, "not a number of 1 or more"},
        {{"--out", backend_, "--keep", "three"}, 2, "not a number of 1 or more"},
        {{"--out", backend_, "--grace", "2w"}, 2, "not a duration"},
        {{"--out", backend_, "--grace", "-1h"}, 2, "not a duration"},
        {{"--out", backend_, "--grace", "h"}, 2, "not a duration"},
        {{"--out", backend_, backend_}, 2, "usage: quiver prune"},
        {{"--out", dir_ / "missing"}, 1, "is not a folder"},
    };
    for (const Case& c : usage) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const ProcessOutcome outcome = prune(c.args);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_NE(outcome.err.find(c.error), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.out, "");
    }
    EXPECT_EQ(versions(), (std::vector<std::string>{"2", "1"}));

    // A dry run prints what a prune does, and changes nothing.
    const auto before = readFile(backend_ + "/" + kProduct);
    const ProcessOutcome dry =
        prune({"--out", backend_, "--keep", "1", "--grace", "0", "--dry-run"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(readFile(backend_ + "/" + kProduct), before);

    // Another holder of the lock: --no-wait fails at once with 5; without
    // it the prune waits, says so, and runs once the lock is free.
    std::error_code ec;
    auto lock = ostrum::filesystem::file_lock::lock_directory(
        ostrum::filesystem::path::fromUnixyPath(backend_), ostrum::filesystem::lock_wait::fail, {},
        ec);
    ASSERT_TRUE(lock.held()) << ec.message();
    const ProcessOutcome held = prune({"--out", backend_, "--keep", "1", "--no-wait"});
    EXPECT_EQ(held.status, 5);
    EXPECT_NE(held.err.find("lock"), std::string::npos) << held.err;
    EXPECT_EQ(held.out, "");
    BackgroundProcess waiting({quiver_, "prune", "--out", backend_, "--keep", "1", "--grace", "0"},
                              dir_ / "prune.out", dir_ / "prune.err");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (readFile(dir_ / "prune.err").find("Waiting") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(waiting.running());
    EXPECT_EQ(readFile(backend_ + "/" + kProduct), before);
    lock.release();
    ASSERT_EQ(waiting.wait(), 0) << readFile(dir_ / "prune.err");
    EXPECT_EQ(readFile(dir_ / "prune.out"), dry.out);
    EXPECT_EQ(versions(), (std::vector<std::string>{"2"}));

    // What it cannot judge: status 1, nothing changed.
    writeFile(backend_ + "/notes.json", "not json");
    const auto product = readFile(backend_ + "/" + kProduct);
    const ProcessOutcome refused = prune({"--out", backend_, "--keep", "1", "--grace", "0"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("notes.json is not a product manifest"), std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.out, "");
}

}  // namespace
