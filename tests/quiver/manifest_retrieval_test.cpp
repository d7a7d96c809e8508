// Manifest retrieval against nginx on 127.0.0.1: checked manifests, their
// merge, and single-file downloads.
#include "quiver/manifest_retrieval.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/net_queue.h"
#include "quiver/lzma_encoder.h"
#include "quiver/update_test_support.h"
#include "support/log_capture.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

namespace {

using quiver::testing::digest;
using quiver::testing::directoryMember;
using quiver::testing::exists;
using quiver::testing::fileMember;
using quiver::testing::manifestText;
using quiver::testing::noise;
using quiver::testing::sha1Of;
using quiver::testing::texts;
using quiver::testing::u;
using velmora::testing::LogCapture;
using velmora::testing::readFile;
using velmora::testing::writeFile;

// Shared setup for the tests below, which follow one order: write blobs and manifests to the
// backend, run the retrieval through queue_, then check the result together with the request
// counts and the captured log. A refused manifest and one that was never fetched both leave
// nothing in the target, so the counts and log lines are what tell the causes apart.
class ManifestRetrievalTest : public quiver::testing::ServedBackendTest {
  protected:
    // A raw file member whose blob is served.
    std::string servedRaw(const std::string& path, const std::string& content) {
        // The blob is named by the SHA-1 of its content, so members with different content cannot
        // overwrite each other, and repeated content reuses one file and one URL.
        const std::string name = "blobs/" + sha1Of(content);
        backend_.write(name, content);
        return fileMember(path, {{"raw", sha1Of(content), content.size(), baseUrl() + "/" + name}});
    }
};

TEST_F(ManifestRetrievalTest, AManifestWithTheWrongDigestIsAttemptedFourTimesThenSkipped) {
    UpdateEntry entry = backend_.serveManifest(baseUrl(), "m.json", manifestText({}));
    const std::string served = entry.manifestSha1;
    // Only the expected digest changes, after the manifest is served. The download itself still
    // succeeds each time and fails at the digest comparison, and the real digest is kept because
    // the log line names both.
    entry.manifestSha1 = digest('0');

    // A steady clock keeps adjustments of the system time out of the measurement. Only a lower
    // bound is checked, 250 + 500 + 1000 = 1750 ms, so a slow machine cannot fail the test.
    const auto start = std::chrono::steady_clock::now();
    const ManifestRetrieval got = getAllManifestsCounted(queue_, {entry}, {}, {});
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_FALSE(got.target.valid);
    // This counts manifests, not attempts: four failed downloads of one entry add one.
    EXPECT_EQ(got.unusable, 1u);
    EXPECT_EQ(requests(entry.manifestUrl), 4);
    // The three waits between them: at least 250 ms, 500 ms and 1 s.
    EXPECT_GE(took, std::chrono::milliseconds(1750));
    // The line that says why comes before the one that says what failed.
    EXPECT_TRUE(log_.hasAt("Error", "Download of " + entry.manifestUrl +
                                        " failed after 4 attempts: received SHA-1 " + served +
                                        ", expected " + digest('0')));
    EXPECT_TRUE(log_.hasAt("Error", "Could not get manifest from quiver backend."));
    EXPECT_TRUE(log_.hasAt("Info", "Downloading " + entry.manifestUrl));
}

TEST_F(ManifestRetrievalTest, OnlyTheSecondOfTwoManifestsCanBeFetched) {
    // Each entry gets a different distance: this one stops at the HTTP status, the next arrives
    // intact but fails in the parser, and the last is usable. The digest here plays no part,
    // because the 404 ends the attempt first.
    const UpdateEntry missing{"1", baseUrl() + "/none.json", digest('a'), std::nullopt};
    const UpdateEntry unreadable = backend_.serveManifest(baseUrl(), "bad.json", "not json");
    const UpdateEntry good =
        backend_.serveManifest(baseUrl(), "good.json", manifestText({servedRaw("x", "x")}));
    std::vector<double> progress;
    // The lock allows the progress callback to run on a thread other than the test's. The vectors
    // are read without it further down, which needs the callbacks to have finished by the time the
    // call returns.
    std::mutex mutex;
    std::vector<std::string> status;

    const ManifestRetrieval got = getAllManifestsCounted(
        queue_, {missing, unreadable, good},
        [&](double p) {
            std::lock_guard lock(mutex);
            progress.push_back(p);
        },
        [&](std::string s) { status.push_back(std::move(s)); });

    ASSERT_TRUE(got.target.valid);
    EXPECT_EQ(got.unusable, 2u);
    EXPECT_EQ(requests(missing.manifestUrl), 1) << "a 404, which no retry changes";
    EXPECT_TRUE(log_.hasAt("Error", "Download of " + missing.manifestUrl +
                                        " failed after 1 attempt: HTTP status 404"));
    ASSERT_EQ(got.target.files.size(), 1u);
    EXPECT_EQ(got.target.files.begin()->first.toUnixyPath(), "x");
    EXPECT_TRUE(log_.hasAt("Error", "Could not get manifest from quiver backend."));
    EXPECT_TRUE(log_.hasAt("Error", "Failed to parse manifest from quiver backend."));
    // One status text is sent per entry, whether or not that entry turns out usable: three
    // entries, three texts.
    EXPECT_EQ(status, std::vector<std::string>(3, "Downloading manifest..."));
    EXPECT_FALSE(progress.empty());
    // Fetching manifests may use only the range 0 to 5 of the progress scale. The values are
    // checked one by one, so this does not require them to rise.
    for (double p : progress)
        EXPECT_TRUE(p >= 0 && p <= 5) << p;
    // The plain variant gives the same target.
    EXPECT_EQ(texts(getAllManifests(queue_, {missing, good}, {}, {}).directories),
              texts(got.target.directories));
}

TEST_F(ManifestRetrievalTest, TwoManifestsSharingAFolderMergeWithOneWarning) {
    // The member text is built once and placed in both manifests, so path, digest, size and URL
    // agree and the overlap is a pure duplicate.
    const std::string shared = servedRaw("bin/shared", "same content");
    const UpdateEntry first = backend_.serveManifest(
        baseUrl(), "1.json",
        manifestText({directoryMember("bin"), servedRaw("bin/a", "a"), shared}));
    const UpdateEntry second = backend_.serveManifest(
        baseUrl(), "2.json",
        manifestText({directoryMember("bin"), servedRaw("bin/b", "b"), shared}));

    const quiver::release merged = getAllManifests(queue_, {first, second}, {}, {});

    ASSERT_TRUE(merged.valid);
    // Neither manifest lists ".", yet the release holds it as its root folder. "bin" is listed by
    // both and must appear once.
    EXPECT_EQ(texts(merged.directories), (std::vector<std::string>{".", "bin"}));
    // Two files in each manifest make four listings, but bin/shared is one path, which leaves
    // bin/a, bin/b and bin/shared.
    EXPECT_EQ(merged.files.size(), 3u);
    // The count has to match whole messages: matching by prefix would also pick up the line for
    // bin/shared and give 2.
    EXPECT_EQ(log_.count("Manifest merge contains duplicate entry for folder: bin"), 1u);
    // The shared file and its source are each reported once.
    EXPECT_EQ(log_.count("Manifest merge contains duplicate entry for folder: bin/shared"), 1u);
    EXPECT_EQ(
        log_.count("Manifest merge contains duplicate entry for source: " + sha1Of("same content")),
        1u);
}

TEST(MergeManifests, KeepsTheFirstValueAndIgnoresAnInvalidRelease) {
    LogCapture log;
    quiver::release into;
    quiver::release from = quiver::release::fromQuiverManifestContents(
        manifestText({quiver::testing::rawFile("f", digest('1'), 1)}));
    ASSERT_TRUE(from.valid);
    // Same path as the first release but another digest and size, so the merged entry shows which
    // of the two was kept.
    quiver::release other = quiver::release::fromQuiverManifestContents(
        manifestText({quiver::testing::rawFile("f", digest('2'), 2)}));

    // The invalid release is merged while the target is still empty, which shows that such a merge
    // does not by itself make the target valid.
    mergeManifests(into, quiver::release{});
    EXPECT_FALSE(into.valid);
    EXPECT_TRUE(log.hasAt("Warning", "Ignoring invalid manifest"));

    mergeManifests(into, from);
    mergeManifests(into, other);
    ASSERT_TRUE(into.valid);
    EXPECT_EQ(into.files.at(u("f")).sha1, digest('1'));
    // Sources are kept by digest, not by path. The second value for "f" is dropped from the files,
    // but its source has a digest of its own and stays, giving two sources for one file.
    EXPECT_EQ(into.sources.size(), 2u);
    EXPECT_TRUE(log.hasAt("Warning", "Manifest merge contains duplicate entry for folder: f"));
}

// The handler on its own, for the cap on what it collects.
TEST_F(ManifestRetrievalTest, ABodyPastTheCapFailsAsATransfer) {
    const std::string body(10000, 'm');
    backend_.write("big.json", body);
    // The two caps sit on either side of the limit: 9999 is one byte too small for the 10000-byte
    // body, while 10000 admits it, so the cap is inclusive.
    for (const std::size_t cap : {body.size() - 1, body.size()}) {
        SCOPED_TRACE(cap);
        std::string out;
        auto handler = std::make_shared<CheckedManifestHandler>(
            sha1Of(body), &out, CheckedManifestHandler::Progress{}, cap);
        auto request = std::make_shared<ostrum::net::NetRequest>(baseUrl() + "/big.json");
        request->setHandler(handler);
        std::future<void> done = request->completion.get_future();
        queue_.queue_action(request);
        // The handler writes through a pointer to the local string, so the round must not end, and
        // the string must not be read, before the request completes.
        done.wait();
        if (cap < body.size()) {
            EXPECT_NE(request->result, ostrum::net::results::kSuccess);
            // Nothing of the partial body may reach the caller, even though 9999 bytes were within
            // the cap. The failure is also retried like a broken transfer, unlike a 404.
            EXPECT_EQ(out, "");
            EXPECT_EQ(handler->fetchFailure().line(*request),
                      "Download of " + request->url +
                          " failed after 4 attempts: the body passed its size limit of 9999 "
                          "bytes at byte 10000");
        } else {
            EXPECT_EQ(request->result, ostrum::net::results::kSuccess);
            EXPECT_EQ(out, body);
        }
    }
}

class SingleFileTest : public ManifestRetrievalTest {
  protected:
    bool get(const UpdateEntry& entry, const std::string& file) {
        // One test calls this several times; without the reset its last check could read values
        // left by an earlier download. No lock is taken because no download is running yet.
        progress_.clear();
        return quiverGetSingleFile(queue_, entry, u(file), u(output_),
                                   [this](double p) {
                                       std::lock_guard lock(mutex_);
                                       progress_.push_back(p);
                                   },
                                   {});
    }
    // The initializer reads dir_, which belongs to a base class and is therefore constructed
    // before this member.
    std::string output_ = dir_ / "output";
    std::mutex mutex_;
    std::vector<double> progress_;
};

TEST_F(SingleFileTest, AnLzmaSourceIsDecodedIntoTheOutput) {
    const std::string content(80000, 'z');
    const std::string blob = *quiver::encodeLzmaAlone(content);
    backend_.write("z.lzma", blob);
    // The raw entry supplies the digest and size of the decoded file, while its URL names
    // something that was not served. The zero request count below proves that the LZMA source was
    // chosen.
    const UpdateEntry entry = backend_.serveManifest(
        baseUrl(), "m.json",
        manifestText(
            {fileMember("dir/z", {{"raw", sha1Of(content), content.size(), baseUrl() + "/missing"},
                                  {"lzma", sha1Of(blob), blob.size(), baseUrl() + "/z.lzma"}})}));

    ASSERT_TRUE(get(entry, "dir/z"));
    EXPECT_EQ(readFile(output_), content);
    EXPECT_EQ(requests(baseUrl() + "/missing"), 0);
    ASSERT_FALSE(progress_.empty());
    EXPECT_EQ(progress_.front(), 0);
    EXPECT_TRUE(std::is_sorted(progress_.begin(), progress_.end()));
    EXPECT_LE(progress_.back(), 100);
}

TEST_F(SingleFileTest, AnLzmaSourceThatDecodesToOtherBytesFails) {
    const std::string content(80000, 'z');
    // The blob is valid LZMA, matches its own listed digest and decodes to the right length. Only
    // the digest of the decoded bytes can reveal the difference.
    const std::string blob = *quiver::encodeLzmaAlone(std::string(80000, 'y'));
    backend_.write("z.lzma", blob);
    const UpdateEntry entry = backend_.serveManifest(
        baseUrl(), "m.json",
        manifestText(
            {fileMember("z", {{"raw", sha1Of(content), content.size(), baseUrl() + "/missing"},
                              {"lzma", sha1Of(blob), blob.size(), baseUrl() + "/z.lzma"}})}));

    EXPECT_FALSE(get(entry, "z"));
    // A wrong decoded result is retried like a failed transfer, so the blob is requested four
    // times.
    EXPECT_EQ(requests(baseUrl() + "/z.lzma"), 4);
    // With no report to keep it out of, the path is written whole.
    EXPECT_TRUE(
        log_.hasAt("Error", "The requested file (z) has failed to download to " + output_ + "\n"));
}

// An LZMA variant of a 5-byte file that decodes to 4 MiB: decoding stops
// once the output passes the 5 bytes.
TEST_F(SingleFileTest, DecodingStopsOncePastTheFileSize) {
    const UpdateEntry entry = quiver::testing::serveLzmaBomb(backend_, baseUrl());

    EXPECT_FALSE(get(entry, "f"));
    EXPECT_EQ(requests(baseUrl() + "/bomb.lzma"), 4);
    // A failed download may leave a partial file or none. The existence check comes first because
    // file_size throws for a missing path.
    EXPECT_LE(exists(output_) ? std::filesystem::file_size(output_) : 0u, 5u);
}

TEST_F(SingleFileTest, EachUnusableRequestIsReported) {
    const std::string raw = servedRaw("raw", "raw bytes");
    // A content needs its raw entry, here without a download: the only
    // source left cannot be fetched.
    const std::string odd = fileMember(
        "odd", {{"raw", digest('c'), 400, ""}, {"zstd", digest('d'), 4, baseUrl() + "/odd.zst"}});
    const UpdateEntry entry = backend_.serveManifest(baseUrl(), "m.json", manifestText({raw, odd}));
    // This is well-formed JSON with an array as its root, so it is fetched and parsed but cannot
    // become a release.
    const UpdateEntry invalid = backend_.serveManifest(baseUrl(), "bad.json", "[]");
    const UpdateEntry missing{"1", baseUrl() + "/none.json", digest('a'), std::nullopt};
    struct Case {
        const char* name;
        const UpdateEntry* entry;
        std::string file;
        std::string report;
    };
    const std::vector<Case> cases = {
        {"a path the manifest does not list", &entry, "nope/x",
         "The manifest does not contain the requested file (nope/x).\n"},
        {"a compression that cannot be fetched", &entry, "odd",
         "The source for the requested file (odd) uses a compression that cannot be "
         "downloaded.\n"},
        {"a manifest that is no release", &invalid, "raw",
         "Specified file is not a valid manifest or there was an error while reading the "
         "file.\n"},
        {"a manifest that cannot be fetched", &missing, "raw",
         "Could not get manifest from quiver backend.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the log each round keeps a report from an earlier case from satisfying the
        // check for this one.
        log_.clear();
        EXPECT_FALSE(get(*c.entry, c.file));
        EXPECT_TRUE(log_.hasAt("Error", c.report));
    }
    // The unsupported compression is refused before any request is made, and none of the failed
    // cases creates the output file.
    EXPECT_EQ(requests(baseUrl() + "/odd.zst"), 0);
    EXPECT_FALSE(exists(output_));

    // A usable request after four failures shows that they leave the queue and the output path in
    // working order.
    ASSERT_TRUE(get(entry, "raw"));
    EXPECT_EQ(readFile(output_), "raw bytes");
    EXPECT_EQ(progress_.back(), 100);
}

}  // namespace
