/*
 * Turns raw counts from an update into progress records, a percentage and display text.
 * DownloadTally adds up the figures of single downloads and passes the sums to ProgressReporter,
 * whose phase methods each lock its mutex, switch phase through enter(), fill `current_` and
 * finish in give(). That method limits how often records go out and keeps the percentage from
 * falling; a record it holds back is delivered by a later call or by flush(). Callbacks run under
 * the mutex, so a slow one delays other reporting threads.
 */
#include "quiver/update_progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "quiver/update_progress_private.h"

namespace quiver {
namespace {

// The least span of samples a rate is taken over: a shorter one is noise.
constexpr std::chrono::milliseconds kLeastRateSpan{500};
// Samples for the rate are taken at most this often.
constexpr std::chrono::milliseconds kSampleInterval{100};

std::string oneDecimal(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// `unit` brings its own leading space: 12 with a total of 40 gives "12 of 40 files", and without a
// total "12 files".
std::string amountText(const ProgressAmount& amount, const char* unit) {
    std::string text = std::to_string(amount.done);
    text += amount.total ? " of " + std::to_string(*amount.total) : "";
    return text + unit;
}

std::string bytesText(const ProgressAmount& amount) {
    std::string text = byteCountText(amount.done);
    return text + (amount.total ? " of " + byteCountText(*amount.total) : " of unknown size");
}

// Smaller units are cut off, not rounded: 125 gives "2 min 5 s left" and 3725 gives "1 h 2 min
// left".
std::string timeLeftText(std::int64_t seconds) {
    if (seconds < 60)
        return std::to_string(seconds) + " s left";
    if (seconds < 3600)
        return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s left";
    return std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) +
           " min left";
}

// Skips empty parts, so that no stray comma appears when a figure is absent.
void append(std::string& text, const std::string& part) {
    if (part.empty())
        return;
    text += (text.empty() ? "" : ", ") + part;
}

std::string transferText(const UpdateProgress& progress) {
    std::string text;
    if (progress.bytes)
        append(text, bytesText(*progress.bytes));
    if (progress.files)
        append(text, amountText(*progress.files, " files"));
    if (progress.bytesPerSecond)
        append(text, byteCountText(static_cast<std::int64_t>(*progress.bytesPerSecond)) + "/s");
    if (progress.secondsLeft)
        append(text, timeLeftText(*progress.secondsLeft));
    return text;
}

// Calls `callback` with `value`, swallowing what it throws: progress is
// advisory and never fails the update.
template <typename Callback, typename Value>
void tell(const Callback& callback, const Value& value) {
    // Calling an empty std::function would throw, so an unset callback is left out here.
    if (!callback)
        return;
    try {
        callback(value);
    } catch (...) {
    }
}

}  // namespace

// Negative counts read "0 B". 12345 becomes 12.345 and prints as "12.3 kB", while 999950 reaches
// the limit below, is divided again and prints as "1.0 MB". The bound on `unit` keeps the index
// inside the table.
std::string byteCountText(std::int64_t bytes) {
    if (bytes < 1000)
        return std::to_string(std::max<std::int64_t>(bytes, 0)) + " B";
    static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1000;
    std::size_t unit = 0;
    // 999.95 would print as "1000.0": it moves on to the next unit.
    while (value >= 999.95 && unit + 1 < std::size(kUnits)) {
        value /= 1000;
        ++unit;
    }
    return oneDecimal(value) + " " + kUnits[unit];
}

std::string progressDetail(const UpdateProgress& progress) {
    switch (progress.phase) {
        case UpdatePhase::fetchingManifests: {
            std::string text;
            if (progress.components > 1)
                text = "component " + std::to_string(progress.component) + " of " +
                       std::to_string(progress.components);
            // Until the first byte has come, only the component is named, or nothing when there is
            // just one.
            if (progress.bytes && progress.bytes->done > 0)
                append(text, bytesText(*progress.bytes));
            return text;
        }
        case UpdatePhase::inspecting:
            // Nothing to tell before the first file, or in an empty folder.
            if (!progress.files ||
                (progress.files->done == 0 && progress.files->total.value_or(0) == 0))
                return "";
            return amountText(*progress.files, " files hashed");
        case UpdatePhase::downloading:
            // Nothing to download: no figures.
            if (progress.files && progress.files->total == 0)
                return "";
            return transferText(progress);
        case UpdatePhase::applying:
            return progress.files ? amountText(*progress.files, " files") : "";
        case UpdatePhase::cleaningUp:
            return "";
        case UpdatePhase::done:
            return summaryText(progress.summary);
    }
    return "";
}

// Both figures must be zero for "Already up to date": a run that downloaded something but changed
// nothing still reads "Updated 0 files".
std::string summaryText(const UpdateSummary& summary) {
    if (summary.changes == 0 && summary.bytesDownloaded == 0)
        return "Already up to date";
    const double seconds = static_cast<double>(summary.elapsed.count()) / 1000;
    return "Updated " + std::to_string(summary.changes) +
           (summary.changes == 1 ? " file (" : " files (") +
           byteCountText(summary.bytesDownloaded) + " downloaded) in " + oneDecimal(seconds) + " s";
}

// Members are initialized in the order of their declaration, so `clock_` must be declared before
// `started_`, whose initial value comes from now() and thus from `clock_`.
ProgressReporter::ProgressReporter(QuiverProgressFunction percent, QuiverProgressReport report,
                                   int components, Clock clock)
    : percent_(std::move(percent)),
      report_(std::move(report)),
      clock_(std::move(clock)),
      started_(now()) {
    current_.components = components;
}

std::chrono::steady_clock::time_point ProgressReporter::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// `index` counts from 0, the record's component from 1. The manifests share the first 5 percent
// equally: half of the second of two gives 5 * (1 + 0.5) / 2 = 3.75. An unknown total counts as no
// progress within the component.
void ProgressReporter::manifest(int index, std::int64_t now, std::int64_t total) {
    util::MutexLock lock(mutex_);
    const bool moved = enter(UpdatePhase::fetchingManifests) || current_.component != index + 1;
    if (moved)
        floor_ = 0;
    current_.component = index + 1;
    now = std::max<std::int64_t>(now, 0);
    current_.bytes = ProgressAmount{now, total > 0 ? std::optional(total) : std::nullopt};
    const double part =
        total > 0 ? std::clamp(static_cast<double>(now) / static_cast<double>(total), 0.0, 1.0)
                  : 0.0;
    const int components = std::max(current_.components, 1);
    give(5 * (index + part) / components, moved);
}

// Hashing threads may report out of order, so the count only rises within the phase, and a total
// once known survives a later call without one. The call that first brings the total is urgent.
void ProgressReporter::inspecting(std::int64_t hashed, std::optional<std::int64_t> total) {
    util::MutexLock lock(mutex_);
    const bool moved = enter(UpdatePhase::inspecting);
    const std::int64_t before = current_.files ? current_.files->done : 0;
    const std::optional<std::int64_t> known = current_.files ? current_.files->total : std::nullopt;
    current_.files = ProgressAmount{std::max(hashed, before), total ? total : known};
    give(-1, moved || (total && !known));
}

void ProgressReporter::downloading(ProgressAmount bytes, ProgressAmount files) {
    util::MutexLock lock(mutex_);
    const bool moved = enter(UpdatePhase::downloading);
    // Compared before `current_.files` is replaced below: a change in the number of finished files
    // is shown at once, while mere byte progress may be held back.
    const bool counted = !current_.files || current_.files->done != files.done;
    current_.bytes = bytes;
    current_.files = files;
    measureRate(now());
    const double total = bytes.total ? static_cast<double>(*bytes.total) : 0;
    // Downloads span 5 to 85: 50 of 200 bytes give 5 + 80 * 0.25 = 25. With nothing to fetch the
    // figure stays at 5.
    give(total > 0 ? 5 + 80 * std::clamp(static_cast<double>(bytes.done) / total, 0.0, 1.0) : 5,
         moved || counted);
}

void ProgressReporter::applied(std::size_t done, std::size_t total) {
    util::MutexLock lock(mutex_);
    const bool moved = enter(UpdatePhase::applying);
    current_.files = ProgressAmount{static_cast<std::int64_t>(done),
                                    std::optional(static_cast<std::int64_t>(total))};
    // Operations span 85 to 100: 3 of 12 give 88.75. An empty plan goes straight to 100, which
    // also avoids dividing by zero.
    give(total > 0 ? 85 + 15 * static_cast<double>(done) / static_cast<double>(total) : 100,
         moved || done == total);
}

void ProgressReporter::cleaningUp() {
    util::MutexLock lock(mutex_);
    const bool moved = enter(UpdatePhase::cleaningUp);
    give(-1, moved);
}

void ProgressReporter::done(std::int64_t changes, std::int64_t bytesDownloaded) {
    util::MutexLock lock(mutex_);
    // Must come before the summary is filled in, because entering a phase resets the whole record.
    enter(UpdatePhase::done);
    current_.summary.changes = changes;
    current_.summary.bytesDownloaded = bytesDownloaded;
    current_.summary.elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(now() - started_);
    give(100, true);
}

bool ProgressReporter::enter(UpdatePhase phase) {
    // `begun_` is needed because a fresh record already carries fetchingManifests: without it the
    // first manifest call would not count as a change of phase.
    if (begun_ && current_.phase == phase)
        return false;
    // The last figures of a phase are shown before the next one begins.
    if (held_)
        tell(report_, current_);
    held_ = false;
    begun_ = true;
    const int components = current_.components;
    // Only the component count outlives a phase. Stale bytes, files and rate samples would
    // otherwise show up in the next one.
    current_ = UpdateProgress{};
    current_.phase = phase;
    current_.components = components;
    floor_ = 0;
    samples_.clear();
    return true;
}

void ProgressReporter::give(double percent, bool urgent) {
    // A negative percentage means "not measurable": it passes unchanged and leaves the floor
    // alone.
    if (percent >= 0) {
        percent = std::max(percent, floor_);
        floor_ = percent;
    }
    // A display draws a line per whole percent: the figures beside it are
    // those of the moment.
    urgent = urgent || std::floor(percent) != std::floor(current_.percent);
    current_.percent = percent;
    const auto at = now();
    if (!urgent && recorded_ && at - *recorded_ < kRecordInterval) {
        // `current_` keeps the newest figures, so a held record is not queued: the next one
        // delivered replaces it.
        held_ = true;
    } else {
        recorded_ = at;
        held_ = false;
        tell(report_, current_);
    }
    // After the record, so that a display has the figures when it draws
    // the new value.
    if (!given_ || *given_ != percent) {
        // The plain callback is not limited in time as records are; it gets each value that
        // differs from the last one given, so repeated -1 values arrive once.
        given_ = percent;
        tell(percent_, percent);
    }
}

void ProgressReporter::flush() {
    util::MutexLock lock(mutex_);
    if (held_)
        tell(report_, current_);
    held_ = false;
}

// Measures over a sliding window of (time, bytes) samples. 1,500,000 bytes in 0.5 s make 3,000,000
// per second, and 10,000,000 bytes left then take 3.33 s, rounded up to 4.
void ProgressReporter::measureRate(std::chrono::steady_clock::time_point at) {
    const std::int64_t bytes = current_.bytes ? current_.bytes->done : 0;
    if (samples_.empty() || at - samples_.back().first >= kSampleInterval)
        samples_.emplace_back(at, bytes);
    // The front goes only when the sample after it is also old enough, so the remaining span still
    // covers the full window.
    while (samples_.size() > 1 && at - samples_[1].first >= kRateWindow)
        samples_.pop_front();
    current_.bytesPerSecond.reset();
    current_.secondsLeft.reset();
    const auto span = at - samples_.front().first;
    if (span < kLeastRateSpan)
        return;
    const double seconds = std::chrono::duration<double>(span).count();
    const double rate = static_cast<double>(bytes - samples_.front().second) / seconds;
    // The byte count can fall when a transfer reports less than before; the rate then reads 0 and
    // no time left is given.
    current_.bytesPerSecond = std::max(rate, 0.0);
    if (rate > 0 && current_.bytes->total) {
        const auto left = static_cast<double>(
            std::max<std::int64_t>(*current_.bytes->total - current_.bytes->done, 0));
        current_.secondsLeft = static_cast<std::int64_t>(std::ceil(left / rate));
    }
}

DownloadTally::DownloadTally(std::shared_ptr<ProgressReporter> reporter)
    : reporter_(std::move(reporter)) {}

// The order of the calls gives each download the index that update() and completed() expect. A
// staged file counts as complete with all its bytes from the outset. Nothing is reported until
// start().
void DownloadTally::add(std::uint64_t size, bool staged) {
    util::MutexLock lock(mutex_);
    Record record;
    record.expected = static_cast<std::int64_t>(std::min(size, kMaxCountedSize));
    record.staged = staged;
    expected_ += record.expected;
    if (staged) {
        record.received = record.expected;
        record.complete = true;
        received_ += record.received;
        ++complete_;
    }
    records_.push_back(record);
}

void DownloadTally::start() {
    util::MutexLock lock(mutex_);
    tellReporter();
}

void DownloadTally::update(std::int32_t index, std::int64_t now, std::int64_t total) {
    util::MutexLock lock(mutex_);
    if (index < 0 || static_cast<std::size_t>(index) >= records_.size())
        return;
    Record& record = records_[static_cast<std::size_t>(index)];
    if (record.complete)
        return;
    // libcurl says 0 until the answer's headers have come: the manifest's
    // size holds until then.
    if (total > 0) {
        const auto announced =
            static_cast<std::int64_t>(std::min(static_cast<std::uint64_t>(total), kMaxCountedSize));
        // Only the difference goes into the sum: a manifest size of 1000 and an announced 400
        // lower `expected_` by 600. The clamp below then keeps the received bytes within the new
        // size.
        expected_ += announced - record.expected;
        record.expected = announced;
        record.announced = true;
    }
    setReceived(record, std::clamp<std::int64_t>(now, 0, record.expected));
    tellReporter();
}

void DownloadTally::completed(std::size_t index) {
    util::MutexLock lock(mutex_);
    if (index >= records_.size() || records_[index].complete)
        return;
    Record& record = records_[index];
    // Fills up whatever the last update left out, so a finished file counts with its full expected
    // size; a second call for the same index changes nothing.
    setReceived(record, record.expected);
    record.complete = true;
    ++complete_;
    tellReporter();
}

std::int64_t DownloadTally::bytesDownloaded() {
    util::MutexLock lock(mutex_);
    std::int64_t bytes = 0;
    // Staged files are part of `received_`, which is why that sum cannot serve here. Unfinished
    // downloads count with what they have received.
    for (const Record& record : records_)
        bytes += record.staged ? 0 : record.received;
    return bytes;
}

// Keeps `received_` equal to the sum over all records, also when `now` is lower than before.
void DownloadTally::setReceived(Record& record, std::int64_t now) {
    received_ += now - record.received;
    record.received = now;
}

// Called with the tally's mutex held, so the reporter gets the sums in the order they arose. The
// reporter's mutex is taken second; taking the two in the opposite order elsewhere could deadlock.
void DownloadTally::tellReporter() {
    if (!reporter_)
        return;
    const auto count = static_cast<std::int64_t>(records_.size());
    reporter_->downloading({received_, expected_}, {complete_, count});
}

}  // namespace quiver
