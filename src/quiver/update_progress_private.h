// How the steps of an update tell their progress: ProgressReporter turns what
// each step knows into the percentage of the plain callback and the records
// of QuiverUpdateOptions::progressReport; DownloadTally keeps the byte and
// file counts of the downloads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "quiver/update.h"
#include "quiver/update_progress.h"
#include "util/mutex.h"

namespace quiver {

// Any thread: each step reports from where it runs (the manifests and the
// downloads from the net queue's thread, the inspection from its hashing
// threads, the rest from the caller's). Reports are serialised: both
// callbacks are called with the reporter's mutex held, so they see the
// reports in order and never two at once. A callback that throws is ignored:
// a report is advisory and never fails the update.
//
// The percentage never goes back within a phase: a lower figure (a download
// that starts over) leaves it where it was. The plain callback gets each
// new value once, after the record of the same report. A record goes at
// once when the whole percentage changes, a phase or a component begins,
// a download completes, the inspection learns its total or the last
// operation is applied; other changes (bytes, files hashed, operations) go
// at most every kRecordInterval, and the last figures of a phase always go
// before the next phase's first record.
class ProgressReporter {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::milliseconds kRecordInterval{100};
    // The span over which the transfer rate is taken.
    static constexpr std::chrono::seconds kRateWindow{5};

    // `components`: the entries of the update. An empty `clock` is the
    // steady clock; the update's time is counted from construction.
    ProgressReporter(QuiverProgressFunction percent, QuiverProgressReport report, int components,
                     Clock clock = {});

    // The manifest of component `index` (from 0) has `now` of `total` bytes,
    // 0 when the server has not said.
    void manifest(int index, std::int64_t now, std::int64_t total);
    // `hashed` files of the installation folder are hashed, of `total` once
    // the folder was walked. Counts that arrive out of order (from several
    // threads) never lower the figure.
    void inspecting(std::int64_t hashed, std::optional<std::int64_t> total);
    // Downloads: `bytes` of all of them, `files` of them complete.
    void downloading(ProgressAmount bytes, ProgressAmount files);
    // `done` of `total` operations are applied.
    void applied(std::size_t done, std::size_t total);
    void cleaningUp();
    // Gives the record held back, if any: before a new status, so that the
    // figures of the step before are not shown beside it.
    void flush();
    // The update succeeded with `changes` operations applied and
    // `bytesDownloaded` bytes received.
    void done(std::int64_t changes, std::int64_t bytesDownloaded);

  private:
    // Makes `phase` current, after giving the held record of the phase
    // before; what belongs to one phase (figures, the percentage's floor,
    // the rate's samples) starts anew. True when the phase changed.
    bool enter(UpdatePhase phase) VELMORA_REQUIRES(mutex_);
    // Gives `percent` (raised to the phase's figure so far) to the plain
    // callback when it is new, and the record when `urgent` or when the
    // last one is kRecordInterval old; otherwise the record is held.
    void give(double percent, bool urgent) VELMORA_REQUIRES(mutex_);
    void measureRate(std::chrono::steady_clock::time_point at) VELMORA_REQUIRES(mutex_);
    std::chrono::steady_clock::time_point now() const;

    const QuiverProgressFunction percent_;
    const QuiverProgressReport report_;
    const Clock clock_;
    const std::chrono::steady_clock::time_point started_;

    util::Mutex mutex_;
    UpdateProgress current_ VELMORA_GUARDED_BY(mutex_);
    bool begun_ VELMORA_GUARDED_BY(mutex_) = false;
    // The least percentage the current phase may give.
    double floor_ VELMORA_GUARDED_BY(mutex_) = 0;
    // The last value the plain callback got, and when the last record went.
    std::optional<double> given_ VELMORA_GUARDED_BY(mutex_);
    std::optional<std::chrono::steady_clock::time_point> recorded_ VELMORA_GUARDED_BY(mutex_);
    // current_ changed since the last record went.
    bool held_ VELMORA_GUARDED_BY(mutex_) = false;
    // Bytes of the current phase over time, oldest first, for the rate.
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::int64_t>> samples_
        VELMORA_GUARDED_BY(mutex_);
};

// The downloads of an update as one figure. Sizes come from the manifest
// and are hostile: each counts at most kMaxCountedSize. A download counts
// with its manifest size until its server announces a total above 0 (libcurl
// reports 0 until the headers have arrived), then with that total.
//
// add() runs on the caller's thread before any transfer, update() on the
// net queue's thread, completed() on the caller's; one mutex.
class DownloadTally {
  public:
    // 2^40 (1 TiB) is beyond any real content, and a manifest within the
    // 256 MiB cap lists fewer than 2^22 downloads, so the sums stay far
    // below 2^63. A server's total counts at most as much.
    static constexpr std::uint64_t kMaxCountedSize = std::uint64_t{1} << 40;

    explicit DownloadTally(std::shared_ptr<ProgressReporter> reporter);

    // The next download, of `size` bytes, at the next index; `staged`: an
    // earlier run left it complete and it is not fetched.
    void add(std::uint64_t size, bool staged);
    // Tells the reporter where the downloads are (once all are added).
    void start();
    // A transfer's report: `now` of `total` bytes (0: not known yet).
    void update(std::int32_t index, std::int64_t now, std::int64_t total);
    // The download at `index` succeeded: all its bytes are there.
    void completed(std::size_t index);
    // Bytes received for the downloads that were fetched.
    std::int64_t bytesDownloaded();

  private:
    struct Record {
        std::int64_t received = 0;
        std::int64_t expected = 0;
        bool announced = false;  // `expected` is the server's total
        bool staged = false;
        bool complete = false;
    };
    void setReceived(Record& record, std::int64_t now) VELMORA_REQUIRES(mutex_);
    void tellReporter() VELMORA_REQUIRES(mutex_);

    const std::shared_ptr<ProgressReporter> reporter_;
    util::Mutex mutex_;
    std::vector<Record> records_ VELMORA_GUARDED_BY(mutex_);
    std::int64_t received_ VELMORA_GUARDED_BY(mutex_) = 0;
    std::int64_t expected_ VELMORA_GUARDED_BY(mutex_) = 0;
    std::int64_t complete_ VELMORA_GUARDED_BY(mutex_) = 0;
};

}  // namespace quiver
