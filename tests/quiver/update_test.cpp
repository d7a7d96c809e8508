// quiverUpdate against real servers on 127.0.0.1 (nginx for the published
// backend, cpp-httplib where a server must misbehave) and real folders.
#include "quiver/update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "filesystem/posix_filesystem.h"
#include "filesystem/private_errors.h"
#include "net/net_queue.h"
#include "quiver/lzma_encoder.h"
#include "quiver/update_test_support.h"
#include "support/child_process.h"
#include "support/fault_filesystem.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/nginx_server.h"
#include "support/path_swapper.h"
#include "support/temp_dir.h"

namespace {

using quiver::testing::exists;
using quiver::testing::fileMember;
using quiver::testing::manifestText;
using quiver::testing::noise;
using quiver::testing::sha1Of;
using quiver::testing::treeOf;
using quiver::testing::u;
using quiver::testing::urlPath;
using quiver::testing::Variant;
using velmora::testing::Fault;
using velmora::testing::FaultFilesystem;
using velmora::testing::FsOp;
using velmora::testing::HttpTestServer;
using velmora::testing::readFile;
using velmora::testing::TempDir;
using velmora::testing::writeFile;

QuiverUpdateOptions withFilesystem(const ostrum::filesystem::base_filesystem& fs) {
    QuiverUpdateOptions options;
    options.filesystem = &fs;
    return options;
}

QuiverUpdateOptions withManifestLimit(std::chrono::milliseconds limit) {
    QuiverUpdateOptions options;
    options.manifestTimeLimit = limit;
    return options;
}

// What one quiverUpdate call reported. The commit appears among the status
// lines as kCommitted, where it was announced.
struct Outcome {
    bool ok = false;
    quiver::update_failure failure = quiver::update_failure::none;  // QuiverUpdateOptions::failure
    int committed = 0;  // calls of QuiverUpdateOptions::committed
    std::vector<double> progress;
    std::vector<std::string> status;
};
constexpr char kCommitted[] = "(committed)";

class UpdateTest : public quiver::testing::ServedBackendTest {
  protected:
    void SetUp() override {
        ServedBackendTest::SetUp();
        ASSERT_EQ(::mkdir(tree_.c_str(), 0755), 0);
    }

    // The tree to publish: `name` below it.
    std::string at(const std::string& name) const { return tree_ + "/" + name; }
    std::string installed(const std::string& name) const { return target_ + "/" + name; }
    UpdateEntry publish(const std::string& component = "launcher-core-v2",
                        const std::string& version = "1.0", int lzmaLevel = 6) {
        return backend_.publish(baseUrl(), tree_, component, version, lzmaLevel);
    }

    Outcome update(const std::vector<UpdateEntry>& entries, QuiverUpdateOptions options = {}) {
        Outcome o;
        std::mutex mutex;
        options.committed = [&o] {
            ++o.committed;
            o.status.push_back(kCommitted);
        };
        options.failure = &o.failure;
        ::testing::internal::CaptureStdout();
        o.ok = quiverUpdate(
            queue_, entries, u(target_), u(staging_),
            [&](double p) {
                std::lock_guard lock(mutex);
                o.progress.push_back(p);
            },
            [&](std::string s) {
                if (onStatus_)
                    onStatus_(s);
                o.status.push_back(std::move(s));
            },
            options);
        // The caller announces the result; the engine prints nothing.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        return o;
    }
    void clearAccessLog() {
        nginx_.settledAccessLog();
        std::ofstream(nginx_.accessLogPath(), std::ios::trunc);
    }

    // Every blob URL of the last published release's manifest.
    std::vector<std::string> blobUrls() {
        std::vector<std::string> urls;
        const quiver::release r = quiver::release::fromQuiverManifestContents(
            readFile(backend_.last()->manifestFile.toUnixyPath()));
        for (const auto& [sha1, sources] : r.sources)
            for (const auto& s : sources)
                urls.push_back(s.url);
        return urls;
    }

    // Called with each status line before it is recorded.
    std::function<void(const std::string&)> onStatus_;
    std::string tree_ = dir_ / "tree";
    std::string target_ = dir_ / "install";
    std::string staging_ = dir_ / "staging";
    ostrum::filesystem::posix_filesystem posix_fs_;
    std::error_code ignored_;
};

TEST_F(UpdateTest, AFreshInstallCreatesTheFolderAndMatchesTheRelease) {
    ASSERT_EQ(::mkdir(at("bin").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(at("lib").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(at("lib/deep").c_str(), 0755), 0);
    writeFile(at("bin/tool"), std::string(100000, 't'));  // gets an LZMA variant
    ASSERT_EQ(::chmod(at("bin/tool").c_str(), 0755), 0);
    writeFile(at("lib/deep/copy"), std::string(100000, 't'));  // same content
    writeFile(at("lib/noise"), noise(3000, 1));
    writeFile(at("empty"), "");
    ASSERT_EQ(::symlink("bin/tool", at("start").c_str()), 0);
    const UpdateEntry entry = publish();

    const Outcome o = update({entry});

    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.failure, quiver::update_failure::none);
    EXPECT_EQ(treeOf(target_), treeOf(tree_));
    EXPECT_EQ(o.committed, 1);
    EXPECT_FALSE(exists(staging_));
    EXPECT_EQ(
        o.status,
        (std::vector<std::string>{
            "Downloading manifest...", "Inspecting current version and preparing for update...",
            "Downloading update files...", "Updating...", kCommitted, "Cleaning up..."}));
    // 0..5 for the manifest, -1, 5..85 downloading, 85..100 applying, -1
    // while cleaning up, 100 at the end.
    ASSERT_GE(o.progress.size(), 5u);
    EXPECT_EQ(o.progress.back(), 100);
    EXPECT_EQ(o.progress[o.progress.size() - 2], -1);
    const auto firstUnknown = std::find(o.progress.begin(), o.progress.end(), -1.0);
    ASSERT_NE(firstUnknown, o.progress.end());
    for (auto it = o.progress.begin(); it != firstUnknown; ++it)
        EXPECT_TRUE(*it >= 0 && *it <= 5) << *it;
    std::vector<double> afterwards(firstUnknown + 1, o.progress.end() - 2);
    ASSERT_FALSE(afterwards.empty());
    EXPECT_TRUE(std::is_sorted(afterwards.begin(), afterwards.end()));
    EXPECT_GE(afterwards.front(), 5);
    // The last of the operations makes it 100.
    EXPECT_DOUBLE_EQ(afterwards.back(), 100);
    EXPECT_TRUE(log_.hasAt("Info", "Mkdir(" + installed("lib/deep") + ")"));
    EXPECT_TRUE(log_.hasAt("Info", "Mklink(" + installed("start") + ", bin/tool)"));
    const std::vector<std::string> lines = log_.messages("Info");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.starts_with("Decompress(") &&
               line.ends_with(", " + installed("bin/tool") + ", executable)");
    }));
}

// A manifest may announce more than a download holds (the digest decides),
// and the progress follows what the server sends instead.
TEST_F(UpdateTest, DownloadProgressStaysBetween5And85WhenTheAnnouncedSizesAreWrong) {
    const std::string big = noise(300000, 4);
    const std::string small = noise(1000, 5);
    backend_.write("big", big);
    backend_.write("small", small);
    const std::string text = quiver::testing::manifestText(
        {quiver::testing::fileMember("big", {{"raw", sha1Of(big), 5000000, baseUrl() + "/big"}}),
         quiver::testing::fileMember("small",
                                     {{"raw", sha1Of(small), 3000000, baseUrl() + "/small"}})});
    const UpdateEntry entry = backend_.serveManifest(baseUrl(), "m.json", text);

    const Outcome o = update({entry});

    ASSERT_TRUE(o.ok);
    EXPECT_EQ(readFile(installed("big")), big);
    const auto firstUnknown = std::find(o.progress.begin(), o.progress.end(), -1.0);
    ASSERT_NE(firstUnknown, o.progress.end());
    const auto applying =
        std::find_if(firstUnknown, o.progress.end(), [](double p) { return p == 85; });
    ASSERT_NE(applying, o.progress.end());
    for (auto it = firstUnknown + 1; it != applying; ++it)
        EXPECT_TRUE(*it >= 5 && *it <= 85) << *it;
}

TEST_F(UpdateTest, AnUpToDateFolderNeedsNoDownloadAndNoOperation) {
    writeFile(at("a"), "alpha");
    const UpdateEntry entry = publish();
    ASSERT_TRUE(update({entry}).ok);
    clearAccessLog();
    log_.clear();

    const Outcome o = update({entry});

    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.committed, 1);
    EXPECT_NE(std::find(o.status.begin(), o.status.end(), "Downloading update files..."),
              o.status.end());
    EXPECT_NE(std::find(o.status.begin(), o.status.end(), "Updating..."), o.status.end());
    EXPECT_EQ(o.status.back(), "Cleaning up...");
    for (const std::string& url : blobUrls())
        EXPECT_EQ(requests(url), 0) << url;
    EXPECT_FALSE(exists(staging_));
}

TEST_F(UpdateTest, AnIncrementalUpdateReplacesRemovesAndKeeps) {
    ASSERT_EQ(::mkdir(at("old").c_str(), 0755), 0);
    writeFile(at("old/gone"), "gone");
    writeFile(at("same"), "same");
    writeFile(at("changed"), "before");
    writeFile(at("mode"), "mode");
    ASSERT_TRUE(update({publish("launcher-core-v2", "1.0")}).ok);

    std::filesystem::remove_all(at("old"));
    writeFile(at("changed"), "after");
    ASSERT_EQ(::chmod(at("mode").c_str(), 0755), 0);
    writeFile(at("old"), "a file where a folder was");
    const Outcome o = update({publish("launcher-core-v2", "2.0")});

    ASSERT_TRUE(o.ok);
    EXPECT_EQ(treeOf(target_), treeOf(tree_));
    EXPECT_TRUE(log_.hasAt("Info", "Rmdir(" + installed("old") + ")"));
    EXPECT_TRUE(log_.hasAt("Info", "SetPermissions(" + installed("mode") + ", executable)"));
}

// Enough operations of every kind for the batches that run on several
// threads: 80 folders at one depth, each with a file of its own, one whose
// content all of them share (copied, then moved to the last), an executable,
// one decoded from an LZMA stream they all share, and a link. The update
// takes a top folder away (its folders deepest first), removes or changes
// files in every other folder, gives each shared file the execute bits and
// adds new folders below the old ones.
TEST_F(UpdateTest, AReleaseOfHundredsOfFilesIsInstalledAndUpdatedWhole) {
    const auto folder = [](int i) {
        return "a" + std::to_string(i / 10) + "/b" + std::to_string(i % 10);
    };
    const auto write = [&](int version) {
        std::filesystem::remove_all(tree_);
        for (int i = 0; i < 80; ++i) {
            if (version == 2 && i >= 70)
                break;  // a7 is gone
            const std::string d = at(folder(i));
            ASSERT_TRUE(std::filesystem::create_directories(d));
            if (version == 1)
                writeFile(d + "/own", noise(300 + i, static_cast<std::uint32_t>(i)));
            writeFile(d + "/shared", "the same in every folder");
            ASSERT_EQ(::chmod((d + "/shared").c_str(), version == 1 ? 0644 : 0755), 0);
            writeFile(d + "/tool", noise(200, static_cast<std::uint32_t>(1000 * version + i)));
            ASSERT_EQ(::chmod((d + "/tool").c_str(), 0755), 0);
            writeFile(d + "/packed", std::string(100000, 'p'));
            ASSERT_EQ(::symlink("packed", (d + "/link").c_str()), 0);
            if (version == 2) {
                ASSERT_EQ(::mkdir((d + "/new").c_str(), 0755), 0);
                writeFile(d + "/new/file", std::to_string(i));
            }
        }
    };
    write(1);
    const Outcome fresh = update({publish("launcher-core-v2", "1.0", 1)});
    ASSERT_TRUE(fresh.ok);
    EXPECT_EQ(treeOf(target_), treeOf(tree_));
    // Applying counts from 85 up, whatever thread applied what, until the
    // clean-up's -1 and the final 100.
    ASSERT_GE(fresh.progress.size(), 2u);
    const auto applying = std::find_if(fresh.progress.begin(), fresh.progress.end() - 2,
                                       [](double p) { return p >= 85; });
    EXPECT_TRUE(std::is_sorted(applying, fresh.progress.end() - 2));
    EXPECT_EQ(fresh.progress.end()[-3], 100);

    write(2);
    const Outcome o = update({publish("launcher-core-v2", "2.0", 1)});

    ASSERT_TRUE(o.ok);
    EXPECT_EQ(treeOf(target_), treeOf(tree_));
    EXPECT_FALSE(exists(installed("a7")));
    EXPECT_TRUE(log_.hasAt("Info", "Rmdir(" + installed("a7") + ")"));
    EXPECT_TRUE(
        log_.hasAt("Info", "SetPermissions(" + installed("a3/b4/shared") + ", executable)"));
    EXPECT_FALSE(exists(staging_));
}

// With a cache file the inspection trusts a hash whose file still has the
// cached modification time (so a change that keeps the time goes unseen,
// the price of not reading every file); without one, every file is read.
TEST_F(UpdateTest, ASha1CacheFileSparesReadingFilesWhoseTimeIsUnchanged) {
    writeFile(at("a"), noise(5000, 1));
    writeFile(at("b"), noise(5000, 2));
    const UpdateEntry entry = publish();
    QuiverUpdateOptions cached;
    cached.sha1Cache = u(dir_ / "sha1.cache");
    ASSERT_TRUE(update({entry}, cached).ok);
    ASSERT_TRUE(update({entry}, cached).ok);  // inspects the installed files
    const std::string cache = readFile(dir_ / "sha1.cache");
    EXPECT_NE(cache.find(sha1Of(noise(5000, 1))), std::string::npos) << cache;
    EXPECT_NE(cache.find(sha1Of(noise(5000, 2))), std::string::npos) << cache;

    // Other bytes, the same time.
    const auto time = std::filesystem::last_write_time(installed("a"));
    writeFile(installed("a"), noise(5000, 3));
    std::filesystem::last_write_time(installed("a"), time);
    ASSERT_TRUE(update({entry}, cached).ok);
    EXPECT_EQ(readFile(installed("a")), noise(5000, 3)) << "the cached hash was not used";
    ASSERT_TRUE(update({entry}).ok);
    EXPECT_EQ(readFile(installed("a")), noise(5000, 1));
}

// A staged file is moved into place by its last CopyFile and copied by the
// ones before (files of the same content share one staged file); where the
// move is refused (another file system) it is copied all the same.
TEST_F(UpdateTest, StagedFilesAreMovedIntoPlaceOrCopiedWhereTheyCannotBe) {
    const std::string shared = noise(300000, 7);
    writeFile(at("one"), shared);
    writeFile(at("two"), shared);
    writeFile(at("three"), shared);
    ASSERT_EQ(::chmod(at("two").c_str(), 0755), 0);
    writeFile(at("own"), noise(200000, 8));
    const UpdateEntry entry = publish("launcher-core-v2", "1.0", -1);

    for (bool refuseRenames : {false, true}) {
        SCOPED_TRACE(refuseRenames ? "renames refused" : "renames allowed");
        std::filesystem::remove_all(target_);
        FaultFilesystem fs(posix_fs_);
        // Only the moves of staged files: the copies' own renames stay.
        if (refuseRenames)
            fs.inject(Fault::on(FsOp::rename).below(staging_).error(EXDEV));
        const Outcome o = update({entry}, withFilesystem(fs));
        ASSERT_TRUE(o.ok);
        EXPECT_EQ(treeOf(target_), treeOf(tree_));
        EXPECT_FALSE(exists(staging_));
        EXPECT_EQ(fs.failures(FsOp::rename), refuseRenames ? 2u : 0u) << "one move per staged file";
    }
}

// Every planned download is awaited even when one fails, and nothing in the
// folder changes.
TEST_F(UpdateTest, OneOfThreeDownloadsFailingStopsTheUpdateBeforeTheFolderChanges) {
    writeFile(at("keep"), "installed before");
    ASSERT_TRUE(update({publish("launcher-core-v2", "1.0", -1)}).ok);
    std::filesystem::remove(at("keep"));
    writeFile(at("a"), noise(2000, 1));
    writeFile(at("b"), noise(2000, 2));
    writeFile(at("c"), noise(2000, 3));
    const UpdateEntry entry = publish("launcher-core-v2", "2.0", -1);
    const std::vector<std::string> urls = blobUrls();
    ASSERT_EQ(urls.size(), 3u);
    ASSERT_TRUE(std::filesystem::remove(backend_.fileOf(urls[1])));
    const auto before = treeOf(target_);
    clearAccessLog();

    const Outcome o = update({entry});

    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.failure, quiver::update_failure::network);
    EXPECT_EQ(o.committed, 0);
    EXPECT_EQ(treeOf(target_), before);
    for (const std::string& url : urls)
        EXPECT_GE(requests(url), 1) << url;
    EXPECT_EQ(requests(urls[1]), 1);  // a 404, which no retry changes
    EXPECT_EQ(log_.count("Download of " + urls[1] + " failed after 1 attempt: HTTP status 404"),
              1u);
    for (const std::string& message : log_.messages())
        EXPECT_FALSE(message.starts_with("Download of " + urls[0])) << message;
    EXPECT_TRUE(log_.hasAt("Error", "Some downloads failed, update will not proceed."));
    EXPECT_TRUE(exists(staging_));
}

TEST_F(UpdateTest, ABodyWithTheWrongDigestIsAttemptedFourTimesThenTheUpdateFails) {
    writeFile(at("installed"), "old");
    ASSERT_TRUE(update({publish("launcher-core-v2", "1.0", -1)}).ok);
    writeFile(at("installed"), noise(5000, 9));
    const UpdateEntry entry = publish("launcher-core-v2", "2.0", -1);
    std::string url;
    for (const std::string& candidate : blobUrls())
        if (candidate.find(sha1Of(noise(5000, 9))) != std::string::npos)
            url = candidate;
    ASSERT_FALSE(url.empty());
    writeFile(backend_.fileOf(url), noise(5000, 10));  // same size, other bytes
    const auto before = treeOf(target_);
    clearAccessLog();

    const Outcome o = update({entry});

    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.failure, quiver::update_failure::integrity);
    EXPECT_EQ(requests(url), 4);
    EXPECT_EQ(treeOf(target_), before);
    EXPECT_EQ(readFile(installed("installed")), "old");
    EXPECT_TRUE(log_.hasAt("Error", "Some downloads failed, update will not proceed."));
}

TEST_F(UpdateTest, AFailedOperationStopsTheUpdateAndKeepsWhatWasApplied) {
    ASSERT_EQ(::mkdir(at("a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(at("b").c_str(), 0755), 0);
    writeFile(at("b/file"), "content");
    const UpdateEntry entry = publish();
    posix_fs_.recursive_mkdir(u(target_), ignored_);
    FaultFilesystem fs(posix_fs_);
    // As if "b" had become a file between the inspection and its Mkdir.
    fs.inject(Fault::on(FsOp::mkdir).below(installed("b")).error(EEXIST));

    const Outcome o = update({entry}, withFilesystem(fs));

    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.failure, quiver::update_failure::local);
    EXPECT_EQ(o.committed, 0);
    EXPECT_TRUE(std::filesystem::is_directory(installed("a")));
    EXPECT_FALSE(exists(installed("b")));
    EXPECT_TRUE(exists(staging_));
    const std::vector<std::string> errors = log_.messages("Error");
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string& line) {
        return line.starts_with("Update failed for: ") &&
               line.ends_with(", Error: " + std::make_error_code(std::errc::file_exists).message());
    }));
}

// A link that cannot be made is named by its own path, not by its target.
TEST_F(UpdateTest, AFailedLinkIsNamedByItsOwnPath) {
    ASSERT_EQ(::symlink("target-file", at("the-link").c_str()), 0);
    const UpdateEntry entry = publish();
    posix_fs_.recursive_mkdir(u(target_), ignored_);
    FaultFilesystem fs(posix_fs_);
    fs.inject(Fault::on(FsOp::symlink).below(installed("the-link")).error(EACCES));

    const Outcome o = update({entry}, withFilesystem(fs));

    EXPECT_FALSE(o.ok);
    const std::vector<std::string> errors = log_.messages("Error");
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string& line) {
        return line == "Update failed for: the-link, Error: " +
                           std::make_error_code(std::errc::permission_denied).message();
    })) << ::testing::PrintToString(errors);
}

// A backend may add a new kind of download beside those this client knows:
// the smallest one it can fetch and decode is taken. Only a file with none
// of them fails, before any request is queued.
TEST_F(UpdateTest, DownloadsOfUnknownKindsAreSkippedAndAFileWithOnlySuchFails) {
    const std::string content = noise(300, 3);
    backend_.write("raw", content);
    backend_.write("zstd", "0123456789");
    struct Case {
        const char* name;
        std::string rawUrl;  // empty: the raw entry has no download
        bool ok;
    };
    const Case cases[] = {
        {"a 10-byte zstd download beside the raw one", baseUrl() + "/raw", true},
        {"only a zstd download", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(target_);
        log_.clear();
        clearAccessLog();
        const UpdateEntry entry = backend_.serveManifest(
            baseUrl(), std::string("m-") + (c.ok ? "ok" : "bad") + ".json",
            manifestText(
                {fileMember("f", {{"raw", sha1Of(content), content.size(), c.rawUrl},
                                  {"zstd", sha1Of("0123456789"), 10, baseUrl() + "/zstd"}})}));

        const Outcome o = update({entry});

        EXPECT_EQ(o.ok, c.ok);
        // A file of no download this client can make: the manifest fails its checks.
        EXPECT_EQ(o.failure,
                  c.ok ? quiver::update_failure::none : quiver::update_failure::integrity);
        EXPECT_EQ(requests(baseUrl() + "/zstd"), 0);
        EXPECT_EQ(requests(entry.manifestUrl), 1);
        if (c.ok) {
            EXPECT_EQ(readFile(installed("f")), content);
            EXPECT_EQ(requests(baseUrl() + "/raw"), 1);
        } else {
            EXPECT_TRUE(log_.hasAt(
                "Error", "Could not construct download object for " + baseUrl() + "/zstd"));
            EXPECT_FALSE(exists(installed("f")));
        }
    }
}

// The caller is told whether the network or the server is to blame.
TEST_F(UpdateTest, AManifestThatCannotBeFetchedFailsTheUpdate) {
    const std::string text = manifestText({quiver::testing::directoryMember("d")});
    const UpdateEntry served = backend_.serveManifest(baseUrl(), "m.json", text);
    struct Case {
        const char* name;
        UpdateEntry entry;
        quiver::update_failure failure;
    };
    const Case cases[] = {
        {"not there",
         {"1.0", baseUrl() + "/nothing.json", sha1Of(text), std::nullopt},
         quiver::update_failure::network},
        // Nothing listens on port 1.
        {"connection refused",
         {"1.0", "http://127.0.0.1:1/m.json", sha1Of(text), std::nullopt},
         quiver::update_failure::network},
        {"another digest",
         {"1.0", served.manifestUrl, quiver::testing::digest('a'), std::nullopt},
         quiver::update_failure::integrity},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        const Outcome o = update({c.entry});
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.failure, c.failure);
        EXPECT_TRUE(log_.hasAt("Error", "Could not get manifest from quiver backend."));
        EXPECT_TRUE(log_.hasAt("Error",
                               "Specified file is not a valid manifest or there was an "
                               "error while reading the file."));
        EXPECT_FALSE(exists(target_));
    }
}

// A target without one component's manifest would delete that component's
// files from the installation.
TEST_F(UpdateTest, AnEntryWhoseManifestFailsStopsTheUpdateBeforeTheFolderChanges) {
    ASSERT_EQ(::mkdir(at("core").c_str(), 0755), 0);
    writeFile(at("core/lib"), "core");
    const UpdateEntry core = publish("launcher-core-v2");
    std::filesystem::remove_all(at("core"));
    ASSERT_EQ(::mkdir(at("boot").c_str(), 0755), 0);
    writeFile(at("boot/exe"), "bootstrap");
    const UpdateEntry boot = publish("launcher-bootstrap");
    ASSERT_TRUE(update({core, boot}).ok);
    ASSERT_TRUE(exists(installed("core/lib")));
    const auto before = treeOf(target_);

    for (const bool unreadable : {false, true}) {
        SCOPED_TRACE(unreadable ? "manifest not a release" : "manifest not fetched");
        log_.clear();
        UpdateEntry broken = core;
        if (unreadable)
            broken = backend_.serveManifest(baseUrl(), "bad.json", "{\"files\": 3}");
        else
            broken.manifestUrl = baseUrl() + "/missing.json";

        const Outcome o = update({broken, boot});

        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.failure,
                  unreadable ? quiver::update_failure::integrity : quiver::update_failure::network);
        EXPECT_EQ(treeOf(target_), before);
        EXPECT_TRUE(log_.hasAt("Error", "Some manifests are missing, update will not proceed."));
        EXPECT_TRUE(log_.hasAt("Error",
                               "The manifests of 1 of 2 components could not be fetched, read or "
                               "merged."));
    }
}

// Each manifest is checked on its own, so that nothing is written through a
// link; two components' manifests together must not undo that: one's link
// with the other's file below it would write the file wherever the link
// points. Such a pair fails the update before the folder changes.
TEST_F(UpdateTest, ComponentsWhoseManifestsConflictStopTheUpdateBeforeTheFolderChanges) {
    const std::string outside = dir_ / "outside";
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    const UpdateEntry withLink = backend_.serveManifest(
        baseUrl(), "link.json",
        R"({"files": {"d": {"type": "link", "target": ")" + outside + R"("}}})");
    ASSERT_TRUE(update({withLink}).ok);
    const auto before = treeOf(target_);
    const std::string content = "through the link";
    backend_.write("blob", content);
    const UpdateEntry below = backend_.serveManifest(
        baseUrl(), "below.json",
        manifestText(
            {fileMember("d/x", {{"raw", sha1Of(content), content.size(), baseUrl() + "/blob"}})}));
    const UpdateEntry asFile = backend_.serveManifest(
        baseUrl(), "file.json",
        manifestText(
            {fileMember("d", {{"raw", sha1Of(content), content.size(), baseUrl() + "/blob"}})}));

    for (const UpdateEntry& other : {below, asFile}) {
        SCOPED_TRACE(other.manifestUrl);
        log_.clear();
        for (const auto& entries : {std::vector<UpdateEntry>{withLink, other},
                                    std::vector<UpdateEntry>{other, withLink}}) {
            const Outcome o = update(entries);
            EXPECT_FALSE(o.ok);
            EXPECT_EQ(o.failure, quiver::update_failure::integrity);
            EXPECT_EQ(treeOf(target_), before);
            EXPECT_TRUE(std::filesystem::is_empty(outside));
        }
        EXPECT_EQ(log_.count("Manifest conflicts with an earlier one at: d"), 2u);
        EXPECT_TRUE(log_.hasAt("Error", "Some manifests are missing, update will not proceed."));
    }
}

// An LZMA variant whose own digest is right can still decode to other bytes
// than the content it stands for.
TEST_F(UpdateTest, ADecodedFileIsCheckedAgainstTheContentDigest) {
    const std::string content(50000, 'c');
    const std::string other(50000, 'o');
    const std::string blob = *quiver::encodeLzmaAlone(other);
    ASSERT_LT(blob.size(), content.size());
    backend_.write("blob.lzma", blob);
    backend_.write("blob", content);
    const std::string text = quiver::testing::manifestText({quiver::testing::fileMember(
        "file", {{"raw", sha1Of(content), content.size(), baseUrl() + "/blob"},
                 {"lzma", sha1Of(blob), blob.size(), baseUrl() + "/blob.lzma"}})});
    const UpdateEntry entry = backend_.serveManifest(baseUrl(), "m.json", text);

    const Outcome o = update({entry});

    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.failure, quiver::update_failure::integrity);
    EXPECT_EQ(requests(baseUrl() + "/blob.lzma"), 1);
    EXPECT_FALSE(exists(installed("file")));
    const std::string why =
        quiver::make_error_code(quiver::update_errc::decoded_content_mismatch).message();
    const std::vector<std::string> errors = log_.messages("Error");
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& line) {
        return line.starts_with("Update failed for: ") && line.ends_with(", Error: " + why);
    })) << why;
    // Nothing is left beside the destination either.
    EXPECT_TRUE(std::filesystem::is_empty(target_));
}

// The LZMA variant of a 5-byte file, a small stream that decodes to 4 MiB:
// decoding it into place stops once the output passes the file's size.
TEST_F(UpdateTest, DecodingAStagedFileStopsOncePastTheFileSize) {
    const UpdateEntry entry = quiver::testing::serveLzmaBomb(backend_, baseUrl());
    FaultFilesystem fs(posix_fs_);

    const Outcome o = update({entry}, withFilesystem(fs));

    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.failure, quiver::update_failure::integrity);
    EXPECT_EQ(requests(baseUrl() + "/bomb.lzma"), 1);
    // Decoded output is written in blocks of 64 KiB: at most one went out.
    EXPECT_LE(fs.calls(FsOp::write_file), 1u);
    EXPECT_TRUE(std::filesystem::is_empty(target_));
    const std::string why =
        quiver::make_error_code(quiver::update_errc::decoded_content_too_large).message();
    const std::vector<std::string> errors = log_.messages("Error");
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& line) {
        return line.starts_with("Update failed for: ") && line.ends_with(", Error: " + why);
    })) << why;
}

TEST_F(UpdateTest, AStagingFolderThatOverlapsTheTargetIsRefusedBeforeAnythingIsFetched) {
    writeFile(at("a"), "alpha");
    const UpdateEntry entry = publish();
    clearAccessLog();
    struct Case {
        const char* name;
        std::string target;
        std::string staging;
    };
    const std::vector<Case> cases = {
        {"the same folder", dir_ / "install", dir_ / "install"},
        {"staging inside the target", dir_ / "install", dir_ / "install/.staging"},
        {"staging containing the target", dir_ / "install/app", dir_ / "install"},
        {"the same folder spelt differently", dir_ / "install", dir_ / "install/sub/.."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        ::testing::internal::CaptureStdout();
        const bool ok = quiverUpdate(queue_, {entry}, u(c.target), u(c.staging), {}, {});
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_FALSE(ok);
        EXPECT_EQ(requests(entry.manifestUrl), 0);
        const std::vector<std::string> errors = log_.messages("Error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors[0].starts_with("Staging path ")) << errors[0];
    }
    EXPECT_FALSE(exists(target_));
}

TEST_F(UpdateTest, TheTargetIsFlushedOnceBeforeOkAndAFailedFlushFailsTheUpdate) {
    writeFile(at("a"), "alpha");
    const UpdateEntry entry = publish();
    {
        FaultFilesystem fs(posix_fs_);
        ASSERT_TRUE(update({entry}, withFilesystem(fs)).ok);
        // The target's before OK, and one of the staging folder's that
        // starts writing the downloads out while they are moved into place.
        EXPECT_EQ(fs.calls(FsOp::sync_filesystem), 2u);
    }
    writeFile(at("a"), "beta");
    const UpdateEntry next = publish("launcher-core-v2", "2.0");
    FaultFilesystem fs(posix_fs_);
    fs.inject(Fault::on(FsOp::sync_filesystem).below(target_).error(EIO));
    log_.clear();

    const Outcome o = update({next}, withFilesystem(fs));

    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.failure, quiver::update_failure::local);
    EXPECT_EQ(o.committed, 0);
    EXPECT_EQ(fs.failures(FsOp::sync_filesystem), 1u);
    EXPECT_TRUE(exists(staging_));
    EXPECT_TRUE(log_.hasAt("Error", "Could not flush " + target_ + " to disk. Error: " +
                                        std::make_error_code(std::errc::io_error).message()));
}

// A folder of the installation swapped for a link to a folder outside, again
// and again from the moment the downloads start (the plan is made by then),
// in both ways the filesystem resolves the operations' paths beneath the
// installation: whatever each update reports, nothing outside changes.
// Enough files for their removals and moves to run on several threads.
TEST_F(UpdateTest, AFolderSwappedForALinkWhileTheUpdateRunsLeadsNowhereOutside) {
    constexpr int kFiles = 72;
    const std::string victim = dir_ / "victim";
    ASSERT_EQ(::mkdir(victim.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(at("sub").c_str(), 0755), 0);
    for (int i = 0; i < kFiles; ++i) {
        writeFile(victim + "/old" + std::to_string(i), "the victim's own");
        writeFile(at("sub/new" + std::to_string(i)), "new " + std::to_string(i));
    }
    // One file that is installed by decoding its LZMA variant.
    writeFile(at("sub/packed"), std::string(100000, 'p'));
    const auto before = velmora::testing::contentsOf(victim);
    const UpdateEntry entry = publish("launcher-core-v2", "2.0", 1);
    const std::string aside = dir_ / "aside";
    ASSERT_EQ(::mkdir(aside.c_str(), 0755), 0);

    using Resolution = ostrum::filesystem::posix_filesystem::beneath_resolution;
    for (Resolution how : {Resolution::automatic, Resolution::descriptor_walk}) {
        const ostrum::filesystem::posix_filesystem fs(how);
        std::uint64_t swaps = 0;
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(std::string(how == Resolution::automatic ? "openat2" : "walk") +
                         ", round " + std::to_string(round));
            std::filesystem::remove_all(target_);
            std::filesystem::remove_all(aside + "/sub");
            ASSERT_TRUE(std::filesystem::create_directories(installed("sub")));
            for (int i = 0; i < kFiles; ++i)
                writeFile(installed("sub/old" + std::to_string(i)), "old");
            ASSERT_EQ(::symlink(victim.c_str(), (aside + "/sub").c_str()), 0);
            std::optional<velmora::testing::PathSwapper> swapper;
            quiverUpdate(
                queue_, {entry}, u(target_), u(staging_), {},
                [&](const std::string& s) {
                    if (s == "Downloading update files...")
                        swapper.emplace(installed("sub"), aside + "/sub");
                },
                withFilesystem(fs));
            ASSERT_TRUE(swapper.has_value());
            swaps += swapper->stop();
            ASSERT_EQ(velmora::testing::contentsOf(victim), before);
        }
        EXPECT_GT(swaps, 0u);
    }
}

TEST_F(UpdateTest, AStagingFolderThatCannotBeRemovedDoesNotFailTheUpdate) {
    writeFile(at("a"), "alpha");
    const UpdateEntry entry = publish();
    FaultFilesystem fs(posix_fs_);
    // The staged file has been moved into place by then: the folder itself
    // is what cannot be removed.
    fs.inject(Fault::on(FsOp::remove_impl).below(staging_).error(EBUSY));
    fs.inject(Fault::on(FsOp::rmdir).below(staging_).error(EBUSY));

    const Outcome o = update({entry}, withFilesystem(fs));

    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.committed, 1);
    EXPECT_EQ(readFile(installed("a")), "alpha");
    EXPECT_TRUE(exists(staging_));
    EXPECT_TRUE(log_.hasAt("Info",
                           "Failed to clean up the staging folder... we will proceed "
                           "anyway, because this is not critical."));
}

// An update interrupted after some downloads were staged does not fetch
// them again; a staged file that was torn is fetched again.
TEST_F(UpdateTest, StagedDownloadsSurviveAnInterruption) {
    writeFile(at("a"), noise(4000, 1));
    writeFile(at("b"), noise(4000, 2));
    writeFile(at("c"), noise(4000, 3));
    writeFile(at("d"), noise(4000, 4));
    const UpdateEntry entry = publish("launcher-core-v2", "1.0", -1);
    const std::vector<std::string> urls = blobUrls();
    ASSERT_EQ(urls.size(), 4u);
    const std::string broken = urls[0];
    const std::string blob = readFile(backend_.fileOf(broken));
    writeFile(backend_.fileOf(broken), "not the blob");

    ASSERT_FALSE(update({entry}).ok);
    ASSERT_TRUE(exists(staging_));
    EXPECT_FALSE(exists(target_ + "/a"));

    writeFile(backend_.fileOf(broken), blob);  // the server is mended
    const std::string torn = urls[1];
    const std::string tornFile = staging_ + urlPath(torn).substr(urlPath(torn).rfind('/'));
    ASSERT_TRUE(exists(tornFile));
    ::truncate(tornFile.c_str(), 100);  // as if the run had been killed mid-write
    clearAccessLog();

    const Outcome o = update({entry});

    ASSERT_TRUE(o.ok);
    EXPECT_EQ(treeOf(target_), treeOf(tree_));
    EXPECT_EQ(requests(broken), 1);
    EXPECT_EQ(requests(torn), 1);
    EXPECT_EQ(requests(urls[2]), 0);
    EXPECT_EQ(requests(urls[3]), 0);
    // The reused downloads count as done: progress starts at half the bytes.
    const auto firstUnknown = std::find(o.progress.begin(), o.progress.end(), -1.0);
    ASSERT_NE(firstUnknown + 1, o.progress.end());
    EXPECT_DOUBLE_EQ(*(firstUnknown + 1), 5 + 80 * 0.5);
}

TEST_F(UpdateTest, AStagedFileThatIsALinkIsReplacedNotWrittenThrough) {
    writeFile(at("a"), noise(3000, 1));
    const UpdateEntry entry = publish("launcher-core-v2", "1.0", -1);
    const std::string outside = dir_ / "outside";
    writeFile(outside, "must stay");
    ASSERT_EQ(::mkdir(staging_.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (staging_ + "/" + sha1Of(noise(3000, 1))).c_str()), 0);

    ASSERT_TRUE(update({entry}).ok);

    EXPECT_EQ(readFile(outside), "must stay");
    EXPECT_EQ(readFile(installed("a")), noise(3000, 1));
}

// Staging that no other user can touch. Another user (uid 65534) plants
// what it likes in a folder everyone may write to, as in /tmp; the update
// runs as root, whose ownership checks are as real as any user's.
class SharedStagingTest : public UpdateTest {
  protected:
    void SetUp() override {
        UpdateTest::SetUp();
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(shared_.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(shared_.c_str(), 01777), 0);
        writeFile(victim_, "must stay");
        ASSERT_EQ(::chmod(victim_.c_str(), 0644), 0);
    }
    // Runs `script` with sh as uid 65534.
    void plant(const std::string& script) {
        const velmora::testing::ProcessOutcome planted = velmora::testing::runProcess(
            {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c", script});
        ASSERT_EQ(planted.status, 0) << planted.err;
    }
    static mode_t modeOf(const std::string& file) {
        struct stat st {};
        EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
        return st.st_mode & 07777;
    }

    std::string shared_ = dir_ / "shared";
    std::string victim_ = dir_ / "victim";
};

TEST_F(SharedStagingTest, AStagingFolderOthersCanChangeIsRefusedBeforeAnythingIsFetched) {
    const std::string content = noise(3000, 1);
    writeFile(at("a"), content);
    writeFile(at("b"), noise(3000, 2));
    const UpdateEntry entry = publish("launcher-core-v2", "1.0", -1);
    ASSERT_EQ(::mkdir((dir_ / "ours").c_str(), 0700), 0);
    const std::string sha1 = sha1Of(content);
    // Named after the release's contents: one with the right bytes, one a
    // link to a file of the player's.
    writeFile(dir_ / "content", content);
    ASSERT_EQ(::chmod((dir_ / "content").c_str(), 0644), 0);
    plant("mkdir -m 0777 " + shared_ + "/theirs && cp " + dir_ / "content" + " " + shared_ +
          "/theirs/" + sha1 + " && ln -s " + victim_ + " " + shared_ + "/theirs/" +
          sha1Of(noise(3000, 2)) + " && ln -s " + dir_ / "ours" + " " + shared_ + "/link");
    ASSERT_EQ(::mkdir((shared_ + "/open").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((shared_ + "/open").c_str(), 0777), 0);
    struct Case {
        const char* folder;
        std::error_code reason;
    };
    const Case cases[] = {
        {"theirs", ostrum::filesystem::private_errc::other_owner},
        {"open", ostrum::filesystem::private_errc::others_may_write},
        {"link", ostrum::filesystem::private_errc::is_link},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        staging_ = shared_ + "/" + c.folder;
        log_.clear();
        clearAccessLog();

        const Outcome o = update({entry});

        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.failure, quiver::update_failure::local);
        EXPECT_EQ(requests(entry.manifestUrl), 0);
        EXPECT_FALSE(exists(target_));
        EXPECT_TRUE(log_.hasAt("Error", "Staging path " + staging_ +
                                            " cannot be used: it must be a folder that only "
                                            "this user can change, and " +
                                            c.reason.message() + "."))
            << c.reason.message();
    }
    EXPECT_EQ(readFile(victim_), "must stay");
    EXPECT_EQ(modeOf(shared_ + "/open"), 0777u);
}

// A staging folder that is not there is made by the update, private.
TEST_F(SharedStagingTest, AStagingFolderOfItsOwnIsMadePrivate) {
    writeFile(at("a"), "alpha");
    const UpdateEntry entry = publish();
    staging_ = shared_ + "/new/QuiverStaging";
    QuiverUpdateOptions options;
    mode_t mode = 0;
    onStatus_ = [&](const std::string& status) {
        if (status == "Updating...")
            mode = modeOf(staging_);
    };

    ASSERT_TRUE(update({entry}, options).ok);
    EXPECT_EQ(mode, 0700u);
    EXPECT_EQ(readFile(installed("a")), "alpha");
}

// A staged file with the right digest is used only when it is this user's
// alone: a second name (a hard link, here to a file outside) or another
// owner means someone else could change it, and it is fetched again.
TEST_F(SharedStagingTest, AStagedFileIsReusedOnlyWhenItIsThisUsersAlone) {
    const std::string linked = noise(3000, 1);
    const std::string foreign = noise(3000, 2);
    writeFile(at("linked"), linked);
    writeFile(at("foreign"), foreign);
    const UpdateEntry entry = publish("launcher-core-v2", "1.0", -1);
    ASSERT_EQ(::mkdir(staging_.c_str(), 0700), 0);
    const std::string outside = dir_ / "outside";
    writeFile(outside, linked);
    ASSERT_EQ(::link(outside.c_str(), (staging_ + "/" + sha1Of(linked)).c_str()), 0);
    writeFile(staging_ + "/" + sha1Of(foreign), foreign);
    ASSERT_EQ(::chown((staging_ + "/" + sha1Of(foreign)).c_str(), 65534, 65534), 0);
    clearAccessLog();

    const Outcome o = update({entry});

    ASSERT_TRUE(o.ok);
    for (const std::string& url : blobUrls())
        EXPECT_EQ(requests(url), 1) << url;
    EXPECT_EQ(log_.count("Already staged: " + staging_ + "/" + sha1Of(linked)), 0u);
    EXPECT_EQ(readFile(installed("linked")), linked);
    EXPECT_EQ(readFile(installed("foreign")), foreign);
    struct stat installedFile {};
    struct stat outsideFile {};
    ASSERT_EQ(::stat(installed("linked").c_str(), &installedFile), 0);
    ASSERT_EQ(::stat(outside.c_str(), &outsideFile), 0);
    EXPECT_NE(installedFile.st_ino, outsideFile.st_ino);
    EXPECT_EQ(outsideFile.st_nlink, 1u);
    ASSERT_EQ(::stat(installed("foreign").c_str(), &installedFile), 0);
    EXPECT_EQ(installedFile.st_uid, ::geteuid());
}

// What goes into the installation is the file that was downloaded and
// checked: when a staged name has come to name another file by the time the
// plan is applied, nothing of that file is installed.
TEST_F(UpdateTest, AStagedFileReplacedAfterItsCheckIsNeverInstalled) {
    const std::string twice = noise(3000, 1);
    writeFile(at("a"), twice);
    writeFile(at("b"), twice);  // copied from the staged file, then moved
    writeFile(at("c"), noise(3000, 2));
    const UpdateEntry entry = publish("launcher-core-v2", "1.0", -1);
    onStatus_ = [&](const std::string& status) {
        if (status != "Updating...")
            return;
        for (const std::string& sha1 : {sha1Of(twice), sha1Of(noise(3000, 2))}) {
            const std::string staged = staging_ + "/" + sha1;
            writeFile(staged + ".new", "planted");
            ASSERT_EQ(::rename((staged + ".new").c_str(), staged.c_str()), 0);
        }
    };

    const Outcome o = update({entry});

    EXPECT_FALSE(o.ok);
    for (const char* name : {"a", "b", "c"}) {
        if (exists(installed(name))) {
            EXPECT_NE(readFile(installed(name)), "planted") << name;
        }
    }
    const std::vector<std::string> errors = log_.messages("Error");
    const std::string why =
        quiver::make_error_code(quiver::update_errc::staged_file_not_verified).message();
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& line) {
        return line.starts_with("Update failed for: ") && line.ends_with(", Error: " + why);
    })) << why;
}

// Servers that misbehave mid-body, through cpp-httplib: the backend's folder
// is served from disk, and what is missing there by the handlers below.
class MisbehavingServerTest : public UpdateTest {
  protected:
    void SetUp() override {
        UpdateTest::SetUp();
        server_.routes().set_mount_point("/", served_);
        // A blob that is not on disk: half of `dropped_`, then the connection
        // is closed.
        server_.routes().Get(
            R"(/v1/objects/.*)", [this](const httplib::Request&, httplib::Response& res) {
                const auto body = std::make_shared<std::string>(dropped_);
                res.set_content_provider(
                    body->size(), "application/octet-stream",
                    [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                        if (offset >= body->size() / 2)
                            return false;
                        sink.write(body->data() + offset, body->size() / 2 - offset);
                        return true;
                    });
            });
        // The manifest, one byte every 100 ms, until the server stops.
        server_.routes().Get("/slow.json", [this](const httplib::Request&, httplib::Response& res) {
            const auto body = std::make_shared<std::string>(slowManifest_);
            res.set_chunked_content_provider(
                "application/json", [this, body](std::size_t offset, httplib::DataSink& sink) {
                    if (offset >= body->size()) {
                        sink.done();
                        return true;
                    }
                    if (!server_.pause(std::chrono::milliseconds(100)))
                        return false;
                    return sink.write(body->data() + offset, 1);
                });
        });
        ASSERT_TRUE(server_.start());
        base_ = server_.url("");
    }

    HttpTestServer server_;
    std::string dropped_;
    std::string slowManifest_;
};

TEST_F(MisbehavingServerTest, AServerThatDropsTheConnectionMidBodyFailsTheUpdate) {
    writeFile(at("big"), noise(200000, 5));
    const UpdateEntry entry = publish("launcher-core-v2", "1.0", -1);
    const std::vector<std::string> urls = blobUrls();
    ASSERT_EQ(urls.size(), 1u);
    dropped_ = readFile(backend_.fileOf(urls[0]));
    ASSERT_TRUE(std::filesystem::remove(backend_.fileOf(urls[0])));

    const Outcome o = update({entry});

    EXPECT_FALSE(o.ok);
    EXPECT_FALSE(exists(installed("big")));
    // libcurl's text says how the body ended.
    const std::vector<std::string> errors = log_.messages("Error");
    const std::string failed = "Download of " + urls[0] + " failed after 4 attempts: ";
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& m) {
        return m.starts_with(failed) && m.size() > failed.size();
    }));
    const auto seen = server_.arrivals();
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [&](const auto& s) { return s.path == urlPath(urls[0]); }),
              4);
}

TEST_F(MisbehavingServerTest, AManifestSentAtATrickleEndsWithinItsTimeLimit) {
    writeFile(at("a"), "alpha");
    const UpdateEntry published = publish();
    slowManifest_ = readFile(backend_.last()->manifestFile.toUnixyPath());
    UpdateEntry entry = published;
    entry.manifestUrl = baseUrl() + "/slow.json";

    const auto start = std::chrono::steady_clock::now();
    const Outcome o = update({entry}, withManifestLimit(std::chrono::milliseconds(1500)));
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_FALSE(o.ok);
    EXPECT_FALSE(exists(target_));
    EXPECT_TRUE(log_.hasAt("Error", "Could not get manifest from quiver backend."));
    // One limit for all attempts together: four attempts of 1.5 s each would
    // take 6 s.
    EXPECT_LT(took, std::chrono::milliseconds(4500));
}

}  // namespace

namespace {

// decompressFile on its own: whatever fails, the destination is either the
// whole decoded file or absent, and no temporary file is left beside it.
TEST(DecompressFile, LeavesTheWholeFileOrNothing) {
    TempDir dir;
    ostrum::filesystem::posix_filesystem real;
    const std::string content = noise(100000, 7) + std::string(100000, 'r');
    const std::string stream = *quiver::encodeLzmaAlone(content);
    writeFile(dir / "whole.lzma", stream);
    writeFile(dir / "torn.lzma", stream.substr(0, stream.size() / 2));
    writeFile(dir / "garbage.lzma", "this is not an LZMA stream at all");
    ASSERT_EQ(::mkdir((dir / "out").c_str(), 0755), 0);
    const std::string destination = dir / "out/file";

    struct Case {
        const char* name;
        std::string source;
        std::optional<std::string> sha1;
        std::optional<Fault> fault;
        std::error_code expected;
    };
    const std::error_code noData = std::make_error_code(std::errc::no_message_available);
    const std::vector<Case> cases = {
        {"a whole stream", dir / "whole.lzma", sha1Of(content), {}, {}},
        {"no digest to check", dir / "whole.lzma", {}, {}, {}},
        {"a torn stream", dir / "torn.lzma", {}, {}, noData},
        {"bytes that are no LZMA", dir / "garbage.lzma", {}, {}, noData},
        {"a missing source",
         dir / "none.lzma",
         {},
         {},
         std::make_error_code(std::errc::no_such_file_or_directory)},
        {"another digest",
         dir / "whole.lzma",
         sha1Of("other"),
         {},
         quiver::make_error_code(quiver::update_errc::decoded_content_mismatch)},
        {"a full disk",
         dir / "whole.lzma",
         {},
         Fault::on(FsOp::write_file).fromCall(2).error(ENOSPC),
         std::make_error_code(std::errc::no_space_on_device)},
        {"a rename that fails",
         dir / "whole.lzma",
         {},
         Fault::on(FsOp::rename).error(EXDEV),
         std::make_error_code(std::errc::cross_device_link)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultFilesystem fs(real);
        if (c.fault)
            fs.inject(*c.fault);
        std::filesystem::remove(destination);

        const std::error_code ec = c.sha1 ? decompressFile(fs, u(c.source), u(destination), *c.sha1)
                                          : decompressFile(fs, u(c.source), u(destination));

        EXPECT_EQ(ec, c.expected) << ec.message();
        EXPECT_EQ(fs.openFiles(), 0u);
        if (!c.expected)
            EXPECT_EQ(readFile(destination), content);
        else
            EXPECT_FALSE(exists(destination));
        std::size_t entries = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir / "out"))
            entries += entry.path().filename() != "file";
        EXPECT_EQ(entries, 0u);
    }
}

}  // namespace
