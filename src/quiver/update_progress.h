// UpdateProgress: where an update is, as figures a person can read: the
// phase, the whole update's percentage, the component whose manifest is
// fetched, bytes and files done and in total, the transfer rate and the time
// left, and at the end what the update did.
//
// quiverUpdate hands one record to QuiverUpdateOptions::progressReport on
// every change (see update.h for the threads). The percentage is the one the
// plain progress callback receives and never goes back within a phase; bytes
// and files are what the engine knows at that moment (manifest sizes until a
// server announces its own, bytes received, files hashed, operations
// applied). Records are plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quiver {

// The steps of an update, in the order they run.
enum class UpdatePhase : std::uint8_t {
    fetchingManifests,  // the release manifests, one component after the other
    inspecting,         // the installation folder's files are hashed
    downloading,        // the contents the plan needs are staged
    applying,           // the plan's operations are applied
    cleaningUp,         // the staging folder is removed
    done,               // the update succeeded; `summary` says what it did
};

// So much of something done, of a total that may not be known yet.
struct ProgressAmount {
    std::int64_t done = 0;
    // Nothing while the total is not known.
    std::optional<std::int64_t> total;

    friend bool operator==(const ProgressAmount&, const ProgressAmount&) = default;
};

// What a whole update did.
struct UpdateSummary {
    // Operations applied: files, links and folders written, changed or removed.
    std::int64_t changes = 0;
    // Bytes of contents received from the network (staged files that an
    // earlier run left complete are not counted).
    std::int64_t bytesDownloaded = 0;
    // From the start of the update to its success.
    std::chrono::milliseconds elapsed{0};
};

struct UpdateProgress {
    UpdatePhase phase = UpdatePhase::fetchingManifests;
    // The whole update: 0 to 5 for the manifests, 5 to 85 for the downloads,
    // 85 to 100 for the operations; -1 while it cannot be measured.
    double percent = 0;
    // The component whose manifest is fetched, from 1, and how many the
    // update has; 0 outside fetchingManifests.
    int component = 0;
    int components = 0;
    // fetchingManifests: that manifest's bytes (its size is not known before
    // the server says it); downloading: the bytes of all downloads.
    std::optional<ProgressAmount> bytes;
    // inspecting: files hashed (the total is known once the whole folder was
    // walked); downloading: downloads complete; applying: operations applied.
    std::optional<ProgressAmount> files;
    // Bytes per second over the last few seconds, and the seconds the bytes
    // left take at that rate; nothing until there is a rate to tell.
    std::optional<double> bytesPerSecond;
    std::optional<std::int64_t> secondsLeft;
    // Only in the record of `done`.
    UpdateSummary summary;
};

// Receives every record of an update.
using QuiverProgressReport = std::function<void(const UpdateProgress&)>;

// A byte count as people read it, in decimal units with one decimal from
// 1 kB on: "532 B", "12.3 kB", "136.0 MB".
std::string byteCountText(std::int64_t bytes);

// The figures of a record for a display, after its status line; for example
// "component 2 of 2, 3.2 kB of unknown size", "1234 of 6275 files hashed",
// "12.3 MB of 40.0 MB, 120 of 400 files, 3.1 MB/s, 9 s left",
// "120 of 400 files". Empty when the record has no figures (cleaningUp), and
// the summary for `done`. A total not known yet reads "unknown", never 0.
std::string progressDetail(const UpdateProgress& progress);

// "Updated 12 files (1.2 MB downloaded) in 0.4 s", or "Already up to date"
// when nothing changed.
std::string summaryText(const UpdateSummary& summary);

}  // namespace quiver
