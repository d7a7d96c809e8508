// Pruning real backends made by the publisher: which releases a prune keeps,
// what it removes and what it leaves, and what makes it change nothing.
#include "quiver/prune.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "filesystem/posix_filesystem.h"
#include "quiver/manifests.h"
#include "quiver/prune_private.h"
#include "quiver/publish.h"
#include "quiver/quiver_test_support.h"
#include "signing/keys.h"
#include "support/fault_filesystem.h"
#include "support/path_swapper.h"
#include "support/temp_dir.h"
#include "util/sha1.h"

namespace {

using quiver::PruneReport;
using quiver::testing::u;
using velmora::testing::Fault;
using velmora::testing::FsOp;
using velmora::testing::readFile;
using velmora::testing::writeFile;
using velmora::testing::writeFileCreatingFolders;
using Status = quiver::PruneReport::Status;

constexpr const char* kProduct = "v1/products/launcher/abc/linux.json";
constexpr auto kOld = std::chrono::hours(48);

// Every file and link below `root`: relative path -> content (a link: "-> "
// and its target), so that a test can tell that nothing changed.
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != decltype(it)();
         ++it) {
        const std::string relative = std::filesystem::relative(it->path(), root).string();
        if (it->is_symlink())
            out[relative] = "-> " + std::filesystem::read_symlink(it->path()).string();
        else if (it->is_regular_file())
            out[relative] = readFile(it->path());
    }
    return out;
}

// Sets the modification time of `file` (a link itself, never its target) to
// `age` ago.
void age(const std::string& file, std::chrono::seconds age) {
    const auto then = std::chrono::system_clock::now() - age;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(then.time_since_epoch());
    const timespec times[2] = {{seconds.count(), 0}, {seconds.count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

std::string blobPath(const std::string& sha1) {
    return "v1/objects/" + sha1.substr(0, 2) + "/" + sha1;
}

// A content that LZMA shrinks, so that its blob gets a variant.
std::string compressible(const std::string& seed) {
    std::string text;
    while (text.size() < 3000)
        text += seed + " ";
    return text;
}

class Prune : public ::testing::Test {
  protected:
    void SetUp() override { out_ = dir_ / "out"; }

    // Publishes a tree of `files` (path -> content) as `version` of
    // `component`, first in the list of `product`.
    quiver::PublishedRelease publish(const std::string& version,
                                     const std::map<std::string, std::string>& files,
                                     int progress = 100, const std::string& product = kProduct,
                                     const std::string& component = "core") {
        const std::string source = dir_ / ("tree-" + std::to_string(trees_++));
        for (const auto& [name, content] : files)
            writeFileCreatingFolders(source + "/" + name, content);
        quiver::PublishRequest request;
        request.source = u(source);
        request.output = u(out_);
        request.baseUrl = "http://127.0.0.1:8642";
        request.component = component;
        request.version = version;
        request.released = "2026-12-19T07:00:00Z";
        request.productManifest = product;
        request.progress = progress;
        request.lzmaLevel = 1;
        std::string error;
        std::optional<quiver::PublishedRelease> published =
            quiver::publishRelease(fs_, request, error);
        EXPECT_TRUE(published) << error;
        return published ? *published : quiver::PublishedRelease{};
    }

    // Every file and link of the backend, aged by `by`.
    void ageBackend(std::chrono::seconds by) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(out_))
            age(entry.path(), by);
    }

    PruneReport prune(std::size_t keep, bool dryRun = false,
                      std::chrono::seconds grace = std::chrono::hours(1),
                      const signing::SigningKey* key = nullptr) {
        return pruneOn(fs_, keep, dryRun, grace, key);
    }
    PruneReport pruneOn(const ostrum::filesystem::base_filesystem& fs, std::size_t keep,
                        bool dryRun = false, std::chrono::seconds grace = std::chrono::hours(1),
                        const signing::SigningKey* key = nullptr) {
        quiver::PruneRequest request;
        request.output = u(out_);
        request.keep = keep;
        request.grace = grace;
        request.dryRun = dryRun;
        request.signing.key = key;
        return quiver::pruneBackend(fs, request);
    }

    std::vector<std::string> versions(const std::string& product = kProduct,
                                      const std::string& component = "core") const {
        std::vector<std::string> out;
        const auto manifest = quiver::readProductManifest(readFile(out_ + "/" + product));
        EXPECT_TRUE(manifest);
        if (manifest && manifest->contains(component)) {
            for (const quiver::Release& release : manifest->at(component))
                out.push_back(release.version.name);
        }
        return out;
    }
    bool exists(const std::string& relative) const {
        struct stat st;
        return ::lstat((out_ + "/" + relative).c_str(), &st) == 0;
    }

    velmora::testing::TempDir dir_;
    ostrum::filesystem::posix_filesystem fs_;
    std::string out_;
    int trees_ = 0;
};

std::vector<std::string> paths(const std::vector<quiver::PrunedFile>& files) {
    std::vector<std::string> out;
    for (const quiver::PrunedFile& file : files)
        out.push_back(file.file.toUnixyPath());
    return out;
}

quiver::Release release(int progress, std::uint32_t group = 0) {
    quiver::Release r;
    r.availability = {group, progress};
    r.version.name = std::to_string(progress) + "/" + std::to_string(group);
    return r;
}

// A client picks the first release whose rollout includes it, or else the
// last one: the kept head of every list must give every client the release
// the whole list gives it, and be no longer than it must.
TEST(PruneKeepRule, NoClientsChoiceChanges) {
    struct Case {
        std::vector<int> progress;
        std::size_t keep;
        std::size_t kept;
    };
    const Case cases[] = {
        {{100, 100, 100, 100, 100}, 3, 3},
        {{100, 100}, 5, 2},
        {{}, 3, 0},
        // A rollout keeps the release that everyone else gets.
        {{10, 100, 100, 100}, 1, 2},
        {{0, 5, 100, 100, 100}, 2, 3},
        // Nobody has it all: the last release is what those outside every
        // rollout get, so nothing goes.
        {{10, 20, 30, 40}, 1, 4},
        // A negative progress reads as a large unsigned one: everyone.
        {{-1, 100, 100}, 1, 1},
        {{50, 150, 100}, 1, 2},
    };
    const quiver::SelectionStrategy strategies[] = {
        quiver::SelectionStrategy::StableVersions, quiver::SelectionStrategy::Snapshots,
        quiver::SelectionStrategy::ControlledExperiment};
    for (const Case& c : cases) {
        std::vector<quiver::Release> releases;
        for (std::size_t i = 0; i < c.progress.size(); ++i)
            releases.push_back(release(c.progress[i], static_cast<std::uint32_t>(i * 37)));
        const std::size_t kept = quiver::prune_detail::releasesToKeep(releases, c.keep);
        EXPECT_EQ(kept, c.kept) << ::testing::PrintToString(c.progress);
        const std::vector<quiver::Release> head(releases.begin(),
                                                releases.begin() + static_cast<long>(kept));
        for (const quiver::SelectionStrategy strategy : strategies) {
            for (std::uint32_t client = 0; client < 200; ++client) {
                const quiver::Release* all =
                    quiver::selectSuitableRelease(releases, strategy, client);
                const quiver::Release* some = quiver::selectSuitableRelease(head, strategy, client);
                ASSERT_EQ(all == nullptr, some == nullptr);
                if (all != nullptr) {
                    ASSERT_EQ(all->version.name, some->version.name)
                        << ::testing::PrintToString(c.progress) << " client " << client;
                }
            }
        }
    }
}

// Four releases in the main product manifest, the newest rolled out to 10%,
// and a channel's product manifest that lists the oldest one again: keeping
// one release keeps the rollout and the release everyone else gets, the
// channel keeps the oldest alive, and the second release goes with its blobs
// (raw and LZMA) but not the contents it shares. A dry run says the same and
// changes nothing; a second prune finds nothing more.
TEST_F(Prune, RemovesWhatOnlyDroppedReleasesNeed) {
    const std::string shared = compressible("shared");
    const std::string channel = quiver::getManifestUrlForChannel("launcher", kProduct, "beta");
    const auto v1 = publish("1", {{"a", compressible("one")}, {"s", shared}});
    ASSERT_EQ(publish("1", {{"a", compressible("one")}, {"s", shared}}, 100, channel)
                  .release.manifest.sha1,
              v1.release.manifest.sha1);
    const auto v2 = publish("2", {{"a", compressible("two")}, {"s", shared}, {"e", ""}});
    const auto v3 = publish("3", {{"a", compressible("three")}, {"s", shared}});
    publish("4", {{"a", compressible("four")}, {"s", shared}}, 10);
    ageBackend(kOld);

    // Left alone: files of other names, a blob name in the wrong folder, a
    // link named like a blob (its target outside too), a young orphan, and
    // an old LZMA orphan whose raw blob is young.
    const std::string young = quiver::testing::digest('b');
    const std::string rawYoung = quiver::testing::digest('c');
    const std::string elsewhere = dir_ / "elsewhere";
    writeFile(elsewhere, "outside");
    const std::string linkName = quiver::testing::digest('d');
    for (const std::string& file :
         {std::string("v1/objects/00/publish.tmp"), std::string("v1/manifests/notes.txt"),
          "v1/objects/00/" + quiver::testing::digest('e'), "v1/objects/zz/" + young,
          blobPath(rawYoung) + ".lzma", blobPath(young), blobPath(rawYoung)})
        writeFileCreatingFolders(out_ + "/" + file, "x");
    std::filesystem::create_directories(out_ + "/v1/objects/dd");
    ASSERT_EQ(::symlink(elsewhere.c_str(), (out_ + "/" + blobPath(linkName)).c_str()), 0);
    for (const std::string& file :
         {std::string("v1/objects/00/publish.tmp"), std::string("v1/manifests/notes.txt"),
          "v1/objects/00/" + quiver::testing::digest('e'), "v1/objects/zz/" + young,
          blobPath(rawYoung) + ".lzma", blobPath(linkName)})
        age(out_ + "/" + file, kOld);

    const std::string a2 = SHA1::from_string(compressible("two"));
    const std::string e2 = SHA1::from_string("");
    const std::vector<std::string> gone = {
        "v1/manifests/" + v2.release.manifest.sha1 + ".json",
        blobPath(e2),
        blobPath(a2),
        blobPath(a2) + ".lzma",
    };
    std::vector<std::string> expectedGone = gone;
    std::sort(expectedGone.begin() + 1, expectedGone.end());

    const auto before = snapshot(out_);
    const PruneReport dry = prune(1, true);
    ASSERT_EQ(dry.status, Status::done) << dry.error;
    EXPECT_EQ(snapshot(out_), before);

    const PruneReport report = prune(1);
    ASSERT_EQ(report.status, Status::done) << report.error;
    ASSERT_EQ(report.dropped.size(), 2u);
    EXPECT_EQ(report.dropped[0].productManifest.toUnixyPath(), kProduct);
    EXPECT_EQ(report.dropped[0].component, "core");
    EXPECT_EQ(report.dropped[0].version, "2");
    EXPECT_EQ(report.dropped[1].version, "1");
    EXPECT_EQ(paths(report.removed), expectedGone);
    EXPECT_EQ(paths(report.young), (std::vector<std::string>{blobPath(young), blobPath(rawYoung),
                                                             blobPath(rawYoung) + ".lzma"}));
    std::uint64_t bytes = 0;
    for (const std::string& file : gone) {
        EXPECT_FALSE(exists(file)) << file;
        bytes += before.at(file).size();
    }
    EXPECT_EQ(report.bytesFreed, bytes);
    EXPECT_EQ(paths(dry.removed), paths(report.removed));
    EXPECT_EQ(paths(dry.young), paths(report.young));
    EXPECT_EQ(dry.dropped.size(), report.dropped.size());

    EXPECT_EQ(versions(), (std::vector<std::string>{"4", "3"}));
    EXPECT_EQ(readFile(out_ + "/" + channel), before.at(channel));
    // Everything else is as it was.
    auto after = before;
    for (const std::string& file : gone)
        after.erase(file);
    after[kProduct] = readFile(out_ + "/" + kProduct);
    EXPECT_EQ(snapshot(out_), after);
    EXPECT_EQ(readFile(elsewhere), "outside");
    EXPECT_TRUE(exists("v1/manifests/" + v1.release.manifest.sha1 + ".json"));
    EXPECT_TRUE(exists("v1/manifests/" + v3.release.manifest.sha1 + ".json"));

    const PruneReport again = prune(1);
    ASSERT_EQ(again.status, Status::done) << again.error;
    EXPECT_TRUE(again.dropped.empty());
    EXPECT_TRUE(again.removed.empty());
}

// What a prune cannot judge makes it change nothing at all.
TEST_F(Prune, RefusesWhatItCannotJudge) {
    struct Case {
        const char* name;
        std::function<void(const quiver::PublishedRelease& kept)> setUp;
        const char* error;
        std::size_t keep = 1;
        const signing::SigningKey* key = nullptr;
    };
    const std::optional<signing::SigningKey> key = signing::SigningKey::generate();
    ASSERT_TRUE(key);
    const std::string outside = dir_ / "outside";
    const Case cases[] = {
        {"another json file",
         [&](const auto&) { writeFile(out_ + "/v1/products/notes.json", "[1]"); },
         "is not a product manifest"},
        {"an empty json file", [&](const auto&) { writeFile(out_ + "/index.json", ""); },
         "is not a product manifest"},
        // The name is shown escaped, on one line.
        {"a json file with a line feed in its name",
         [&](const auto&) { writeFile(out_ + "/forged\n[Error] x.json", "[]"); },
         "forged\\n[Error] x.json is not a product manifest"},
        {"a link where product manifests are looked for",
         [&](const auto&) { ASSERT_EQ(::symlink("v1/products", (out_ + "/latest").c_str()), 0); },
         "is a link"},
        {"a kept release manifest missing",
         [&](const auto& kept) { ASSERT_EQ(::unlink(kept.manifestFile.toUnixyPath().c_str()), 0); },
         "cannot read the release manifest of the release '2'"},
        {"a kept release manifest changed",
         [&](const auto& kept) {
             const std::string file = kept.manifestFile.toUnixyPath();
             writeFile(file, readFile(file) + " ");
         },
         "does not match its SHA-1"},
        {"a signed product manifest that would change",
         [&](const auto&) { writeFile(out_ + "/" + kProduct + ".sig", "{}"); }, "is signed"},
        // With a key, its serial and path must be known to sign it again.
        {"a signed product manifest whose signature is no record",
         [&](const auto&) { writeFile(out_ + "/" + kProduct + ".sig", "{}"); },
         "cannot tell the serial and path of the signature", 1, &*key},
        {"the blob folder a link",
         [&](const auto&) {
             std::filesystem::rename(out_ + "/v1/objects", outside);
             ASSERT_EQ(::symlink(outside.c_str(), (out_ + "/v1/objects").c_str()), 0);
         },
         "v1/objects is not a folder"},
        {"no release kept", [](const auto&) {}, "at least one release", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(out_);
        std::filesystem::remove_all(outside);
        publish("1", {{"a", compressible("one")}});
        const auto kept = publish("2", {{"a", compressible("two")}});
        ageBackend(kOld);
        c.setUp(kept);
        const auto before = snapshot(out_);
        const auto outsideBefore =
            std::filesystem::exists(outside) ? snapshot(outside) : decltype(before){};
        const PruneReport report = prune(c.keep, false, std::chrono::seconds(0), c.key);
        EXPECT_EQ(report.status, Status::refused);
        EXPECT_NE(report.error.find(c.error), std::string::npos) << report.error;
        EXPECT_TRUE(report.dropped.empty());
        EXPECT_TRUE(report.removed.empty());
        EXPECT_EQ(snapshot(out_), before);
        if (std::filesystem::exists(outside)) {
            EXPECT_EQ(snapshot(outside), outsideBefore);
        }
    }
}

// A file that cannot be removed does not stop the others; a product
// manifest that cannot be replaced stops the prune before anything goes,
// since the releases it lists still need their files.
TEST_F(Prune, LocalFailuresAreReported) {
    publish("1", {{"a", compressible("one")}});
    const auto v2 = publish("2", {{"a", compressible("two")}});
    publish("3", {{"a", compressible("three")}});
    ageBackend(kOld);
    {
        velmora::testing::FaultFilesystem fs(fs_);
        fs.inject(Fault::on(FsOp::rename).below(out_ + "/v1/products").error(EIO));
        const auto before = snapshot(out_);
        const PruneReport report = pruneOn(fs, 1);
        EXPECT_EQ(report.status, Status::localFailure);
        EXPECT_NE(report.error.find("cannot write " + out_ + "/" + kProduct), std::string::npos)
            << report.error;
        EXPECT_TRUE(report.dropped.empty());
        EXPECT_TRUE(report.removed.empty());
        EXPECT_EQ(snapshot(out_), before);
    }
    velmora::testing::FaultFilesystem fs(fs_);
    const std::string stuck = out_ + "/v1/manifests/" + v2.release.manifest.sha1 + ".json";
    fs.inject(Fault::on(FsOp::remove_impl).below(stuck).error(EACCES));
    const PruneReport report = pruneOn(fs, 1);
    EXPECT_EQ(report.status, Status::localFailure);
    EXPECT_NE(report.error.find("cannot remove " + stuck), std::string::npos) << report.error;
    EXPECT_EQ(report.dropped.size(), 2u);
    EXPECT_TRUE(exists("v1/manifests/" + v2.release.manifest.sha1 + ".json"));
    // The rest went: one release manifest and the blobs of the two releases.
    EXPECT_EQ(report.removed.size(), 5u) << ::testing::PrintToString(paths(report.removed));
    EXPECT_EQ(versions(), (std::vector<std::string>{"3"}));
}

// A blob folder swapped for a link to an outside folder, again and again
// while prunes remove orphans from it: nothing outside is touched, however
// the swaps fall.
TEST_F(Prune, AFolderSwappedForALinkLeadsNowhereOutside) {
    publish("1", {{"a", compressible("one")}});
    const std::string folder = out_ + "/v1/objects/ab";
    const std::string victim = dir_ / "victim";
    const std::string aside = dir_ / "aside";
    std::filesystem::create_directories(victim);
    std::filesystem::create_directories(aside);
    constexpr int kOrphans = 20;
    auto orphan = [](int i) {
        std::string name = "ab" + std::to_string(i);
        return name + std::string(40 - name.size(), '0');
    };
    for (int i = 0; i < kOrphans; ++i) {
        writeFile(victim + "/" + orphan(i), "victim");
        age(victim + "/" + orphan(i), kOld);
    }
    const auto before = velmora::testing::contentsOf(victim);
    std::uint64_t swaps = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::filesystem::remove_all(folder);
        std::filesystem::remove_all(aside + "/ab");
        std::filesystem::create_directories(folder);
        for (int i = 0; i < kOrphans; ++i) {
            writeFile(folder + "/" + orphan(i), "orphan");
            age(folder + "/" + orphan(i), kOld);
        }
        ASSERT_EQ(::symlink(victim.c_str(), (aside + "/ab").c_str()), 0);
        velmora::testing::PathSwapper swapper(folder, aside + "/ab");
        prune(1, false, std::chrono::seconds(0));
        swaps += swapper.stop();
        ASSERT_EQ(velmora::testing::contentsOf(victim), before);
    }
    EXPECT_GT(swaps, 0u);
}

}  // namespace
