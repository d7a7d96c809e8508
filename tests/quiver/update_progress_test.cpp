// What an update tells its caller while it runs: the percentage only goes
// forward, against real servers on 127.0.0.1 that hold back their answers,
// and the records carry the bytes, the files, the component and at the end
// what the update did.
#include "quiver/update_progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quiver/update.h"
#include "quiver/update_progress_private.h"
#include "quiver/update_test_support.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"

namespace {

using quiver::ProgressAmount;
using quiver::UpdatePhase;
using quiver::UpdateProgress;
using quiver::testing::fileMember;
using quiver::testing::manifestText;
using quiver::testing::noise;
using quiver::testing::sha1Of;
using quiver::testing::u;
using velmora::testing::HttpTestServer;
using velmora::testing::readFile;
using velmora::testing::writeFile;

// What one update reported through both callbacks.
struct Reports {
    bool ok = false;
    std::vector<double> percent;
    std::vector<UpdateProgress> records;

    std::vector<UpdateProgress> of(UpdatePhase phase) const {
        std::vector<UpdateProgress> out;
        for (const UpdateProgress& record : records)
            if (record.phase == phase)
                out.push_back(record);
        return out;
    }
};

// The backend's folder served by cpp-httplib; a blob named in `held_` is
// answered from memory only after its hold, headers included.
class UpdateProgressTest : public quiver::testing::ServedBackendTest {
  protected:
    void SetUp() override {
        ServedBackendTest::SetUp();
        server_.routes().set_mount_point("/", served_);
        // A blob named in `held_`: nothing, not even the headers, for
        // `hold_`, then its body in ten parts a moment apart.
        server_.routes().Get(R"(/held/.*)", [this](const httplib::Request& req,
                                                   httplib::Response& res) {
            const auto found = held_.find(req.path);
            if (found == held_.end() || !server_.pause(hold_)) {
                res.status = 404;
                return;
            }
            const auto body = std::make_shared<std::string>(found->second);
            res.set_content_provider(
                body->size(), "application/octet-stream",
                [this, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    if (offset > 0 && !server_.pause(std::chrono::milliseconds(30)))
                        return false;
                    const std::size_t part = std::max<std::size_t>(body->size() / 10, 1);
                    return sink.write(body->data() + offset, std::min(part, body->size() - offset));
                });
        });
        ASSERT_TRUE(server_.start());
        base_ = server_.url("");
    }
    // The queue's idle connections would keep the server's threads waiting.
    void TearDown() override {
        queue_.shutdown();
        ServedBackendTest::TearDown();
    }

    Reports update(const std::vector<UpdateEntry>& entries) {
        Reports got;
        std::mutex mutex;
        QuiverUpdateOptions options;
        options.progressReport = [&](const UpdateProgress& record) {
            std::lock_guard lock(mutex);
            got.records.push_back(record);
        };
        ::testing::internal::CaptureStdout();
        got.ok = quiverUpdate(
            queue_, entries, u(target_), u(staging_),
            [&](double p) {
                std::lock_guard lock(mutex);
                got.percent.push_back(p);
            },
            {}, options);
        ::testing::internal::GetCapturedStdout();
        return got;
    }

    HttpTestServer server_;
    std::map<std::string, std::string> held_;
    std::chrono::milliseconds hold_{1500};
    std::string target_ = dir_ / "install";
    std::string staging_ = dir_ / "staging";
};

// The values between two unmeasured stretches (-1), in order.
std::vector<std::vector<double>> measuredRuns(const std::vector<double>& values) {
    std::vector<std::vector<double>> runs(1);
    for (double value : values) {
        if (value < 0) {
            if (!runs.back().empty())
                runs.emplace_back();
            continue;
        }
        runs.back().push_back(value);
    }
    if (runs.back().empty())
        runs.pop_back();
    return runs;
}

template <typename Field>
bool neverFalls(const std::vector<UpdateProgress>& records, Field field) {
    return std::is_sorted(
        records.begin(), records.end(),
        [&](const UpdateProgress& a, const UpdateProgress& b) { return field(a) < field(b); });
}

// libcurl reports a total of 0 until the headers of an answer arrive; the
// manifest's size must count until then, or the downloads that are done
// already make the bar jump to the end and fall back once the headers come.
TEST_F(UpdateProgressTest, ABlobWhoseHeadersAreHeldBackDoesNotMakeTheBarGoBack) {
    const std::string big = noise(200000, 11);
    const std::string small = noise(20000, 12);
    held_["/held/big"] = big;
    backend_.write("small", small);
    const UpdateEntry entry = backend_.serveManifest(
        baseUrl(), "m.json",
        manifestText(
            {fileMember("big", {{"raw", sha1Of(big), big.size(), baseUrl() + "/held/big"}}),
             fileMember("small", {{"raw", sha1Of(small), small.size(), baseUrl() + "/small"}})}));

    const Reports got = update({entry});

    ASSERT_TRUE(got.ok);
    EXPECT_EQ(readFile(target_ + "/big"), big);
    // The manifest; the downloads and the operations; the end.
    const std::vector<std::vector<double>> runs = measuredRuns(got.percent);
    ASSERT_EQ(runs.size(), 3u) << ::testing::PrintToString(got.percent);
    for (const std::vector<double>& run : runs)
        EXPECT_TRUE(std::is_sorted(run.begin(), run.end())) << ::testing::PrintToString(run);
    EXPECT_EQ(runs.back(), std::vector<double>{100});

    // The bytes in all are the manifest's from the first record on.
    const std::vector<UpdateProgress> downloads = got.of(UpdatePhase::downloading);
    ASSERT_FALSE(downloads.empty());
    for (const UpdateProgress& record : downloads) {
        ASSERT_TRUE(record.bytes && record.files);
        EXPECT_EQ(record.bytes->total, 220000);
        EXPECT_EQ(record.files->total, 2);
    }
    EXPECT_TRUE(neverFalls(downloads, [](const UpdateProgress& r) { return r.bytes->done; }));
    EXPECT_TRUE(neverFalls(downloads, [](const UpdateProgress& r) { return r.files->done; }));
    EXPECT_TRUE(neverFalls(downloads, [](const UpdateProgress& r) { return r.percent; }));
    EXPECT_EQ(downloads.back().bytes->done, 220000);
    EXPECT_EQ(downloads.back().files->done, 2);
    EXPECT_EQ(quiver::progressDetail(downloads.back()).substr(0, 32),
              "220.0 kB of 220.0 kB, 2 of 2 fil");

    ASSERT_EQ(got.records.back().phase, UpdatePhase::done);
    EXPECT_EQ(got.records.back().summary.changes, 2);
    EXPECT_EQ(got.records.back().summary.bytesDownloaded, 220000);
}

// Two components: the manifests share 0 to 5 and each record says which
// one is fetched; the inspection counts the files it hashed; a second run
// finds nothing to do and says so.
TEST_F(UpdateProgressTest, ComponentsFilesHashedAndTheSummary) {
    const std::string one = noise(3000, 1);
    const std::string two = noise(5000, 2);
    backend_.write("one", one);
    backend_.write("two", two);
    const UpdateEntry first = backend_.serveManifest(
        baseUrl(), "first.json",
        manifestText({fileMember("one", {{"raw", sha1Of(one), one.size(), baseUrl() + "/one"}})}));
    const UpdateEntry second = backend_.serveManifest(
        baseUrl(), "second.json",
        manifestText({fileMember("two", {{"raw", sha1Of(two), two.size(), baseUrl() + "/two"}})}));
    ASSERT_EQ(::mkdir(target_.c_str(), 0755), 0);
    for (const char* name : {"old1", "old2", "old3"})
        writeFile(target_ + "/" + name, name);

    const Reports got = update({first, second});

    ASSERT_TRUE(got.ok);
    const std::vector<UpdateProgress> manifests = got.of(UpdatePhase::fetchingManifests);
    std::vector<std::string> where;
    for (const UpdateProgress& record : manifests) {
        EXPECT_EQ(record.components, 2);
        const std::string text = quiver::progressDetail(record);
        if (where.empty() || where.back() != text.substr(0, 16))
            where.push_back(text.substr(0, 16));
    }
    EXPECT_EQ(where, (std::vector<std::string>{"component 1 of 2", "component 2 of 2"}));
    const std::vector<std::vector<double>> runs = measuredRuns(got.percent);
    ASSERT_FALSE(runs.empty());
    EXPECT_TRUE(std::is_sorted(runs.front().begin(), runs.front().end()));
    EXPECT_EQ(runs.front().back(), 5);

    const std::vector<UpdateProgress> inspecting = got.of(UpdatePhase::inspecting);
    ASSERT_FALSE(inspecting.empty());
    EXPECT_EQ(inspecting.back().files, (ProgressAmount{3, 3}));
    EXPECT_EQ(quiver::progressDetail(inspecting.back()), "3 of 3 files hashed");
    // Two downloads, three removals.
    const UpdateProgress& done = got.records.back();
    ASSERT_EQ(done.phase, UpdatePhase::done);
    EXPECT_EQ(done.summary.changes, 5);
    EXPECT_EQ(done.summary.bytesDownloaded, 8000);
    EXPECT_TRUE(
        quiver::summaryText(done.summary).starts_with("Updated 5 files (8.0 kB downloaded) in "));

    const Reports again = update({first, second});
    ASSERT_TRUE(again.ok);
    ASSERT_EQ(again.records.back().phase, UpdatePhase::done);
    EXPECT_EQ(quiver::progressDetail(again.records.back()), "Already up to date");
}

// The texts, from the records' figures.
TEST(UpdateProgressText, FiguresReadAsPeopleExpect) {
    EXPECT_EQ(quiver::byteCountText(0), "0 B");
    EXPECT_EQ(quiver::byteCountText(999), "999 B");
    EXPECT_EQ(quiver::byteCountText(1000), "1.0 kB");
    EXPECT_EQ(quiver::byteCountText(12345), "12.3 kB");
    EXPECT_EQ(quiver::byteCountText(999960), "1.0 MB");
    EXPECT_EQ(quiver::byteCountText(136000000), "136.0 MB");
    EXPECT_EQ(quiver::byteCountText(std::int64_t{5} << 40), "5.5 TB");

    UpdateProgress manifest;
    manifest.components = 2;
    manifest.component = 2;
    manifest.bytes = ProgressAmount{3200, std::nullopt};
    UpdateProgress hashing;
    hashing.phase = UpdatePhase::inspecting;
    hashing.files = ProgressAmount{1234, std::nullopt};
    UpdateProgress downloading;
    downloading.phase = UpdatePhase::downloading;
    downloading.bytes = ProgressAmount{12300000, 40000000};
    downloading.files = ProgressAmount{120, 400};
    downloading.bytesPerSecond = 3100000;
    downloading.secondsLeft = 129;
    UpdateProgress applying;
    applying.phase = UpdatePhase::applying;
    applying.files = ProgressAmount{7, 8};
    UpdateProgress cleaning;
    cleaning.phase = UpdatePhase::cleaningUp;
    UpdateProgress done;
    done.phase = UpdatePhase::done;
    done.summary = {12, 1234567, std::chrono::milliseconds(4260)};
    const std::pair<UpdateProgress, std::string> cases[] = {
        {manifest, "component 2 of 2, 3.2 kB of unknown size"},
        {hashing, "1234 files hashed"},
        {downloading, "12.3 MB of 40.0 MB, 120 of 400 files, 3.1 MB/s, 2 min 9 s left"},
        {applying, "7 of 8 files"},
        {cleaning, ""},
        {done, "Updated 12 files (1.2 MB downloaded) in 4.3 s"},
    };
    for (const auto& [record, text] : cases)
        EXPECT_EQ(quiver::progressDetail(record), text);
    EXPECT_EQ(quiver::summaryText({1, 532, std::chrono::milliseconds(80)}),
              "Updated 1 file (532 B downloaded) in 0.1 s");
    EXPECT_EQ(quiver::summaryText({}), "Already up to date");
}

// The reporter on a clock of its own: records while only bytes move are
// spaced, the last one of a phase still comes, and the rate and time left
// follow the bytes.
TEST(ProgressReporter, SpacesRecordsAndMeasuresTheRate) {
    using namespace std::chrono_literals;
    auto at = std::chrono::steady_clock::time_point{} + 1h;
    std::vector<double> percent;
    std::vector<UpdateProgress> records;
    auto reporter = std::make_shared<quiver::ProgressReporter>(
        [&](double p) { percent.push_back(p); },
        [&](const UpdateProgress& r) { records.push_back(r); }, 1, [&] { return at; });
    quiver::DownloadTally tally(reporter);
    tally.add(10000000, false);
    tally.add(10000000, false);
    tally.start();
    // Ten reports a millisecond apart: no record beside the start's.
    for (int i = 1; i <= 10; ++i) {
        at += 1ms;
        tally.update(0, i * 1000, 0);
    }
    ASSERT_EQ(records.size(), 1u);
    // A download that starts over does not move the bar back.
    at += 1ms;
    tally.update(0, 0, 10000000);
    EXPECT_EQ(percent.back(), 5 + 80 * 10000.0 / 20000000);
    // 1 MB/s for six seconds; the rate is that of the last five.
    for (int i = 1; i <= 60; ++i) {
        at += 100ms;
        tally.update(1, i * 100000, 10000000);
    }
    const UpdateProgress last = records.back();
    ASSERT_TRUE(last.bytesPerSecond && last.secondsLeft);
    EXPECT_NEAR(*last.bytesPerSecond, 1000000, 1);
    EXPECT_EQ(last.bytes, (ProgressAmount{6000000, 20000000}));
    EXPECT_EQ(*last.secondsLeft, 14);
    EXPECT_EQ(quiver::progressDetail(last), "6.0 MB of 20.0 MB, 0 of 2 files, 1.0 MB/s, 14 s left");
    tally.completed(1);
    EXPECT_EQ(records.back().files, (ProgressAmount{1, 2}));
    // Bytes that move within the interval are held, then given before the
    // next phase.
    at += 1ms;
    tally.update(0, 100000, 10000000);
    EXPECT_EQ(records.back().bytes->done, 10000000);
    reporter->applied(1, 2);
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[records.size() - 2].bytes->done, 10100000);
    EXPECT_EQ(records.back().phase, UpdatePhase::applying);
    EXPECT_EQ(tally.bytesDownloaded(), 10100000);
    // A new whole percent comes with its record at once, and the record
    // comes first.
    const std::size_t before = records.size();
    at += 1ms;
    reporter->applied(2, 2);
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records.back().percent, 100);
    EXPECT_EQ(percent.back(), 100);
}

}  // namespace
