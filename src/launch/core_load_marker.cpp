/*
 * Keeps a small state machine on disk that outlives the process. judgeLastLoad turns the record an
 * earlier process left into a verdict, beginLoad replaces that record with one for the coming
 * load, and endLoad deletes it. Judging has to come before beginLoad, which overwrites the
 * evidence. File errors end as breadcrumbs, and an empty marker path turns recording and judging
 * off.
 */
#include "launch/core_load_marker.h"

#include <string_view>

#include "filesystem/file_contents.h"
#include "report/sentry_log.h"

using ostrum::filesystem::path;
using ostrum::filesystem::read_step;

namespace {

constexpr char kLoading[] = "loading";
constexpr char kRepairing[] = "repairing";
constexpr char kLoadingAfterRepair[] = "loading after repair";

// A marker is a word and an identity; anything longer is not one of ours.
constexpr std::size_t kMaxMarkerBytes = 256;

// The lock has a file of its own because the marker is replaced by rename and removed: a lock on
// the marker would stay with the old file while others locked the new one. The empty check also
// protects back().
path lockOf(const path& marker) {
    if (marker.empty())
        return {};
    path file = marker;
    file.components.back() += ".lock";
    return file;
}

// Extends the last component, so "/opt/core" gives "/opt/core.loading", a sibling of the folder.
// With an empty last component the result would be a file named ".loading" inside the folder,
// hence the empty path.
path markerBeside(const path& launcherDir) {
    if (launcherDir.components.empty() || launcherDir.components.back().empty())
        return {};
    path file = launcherDir;
    file.components.back() += ".loading";
    return file;
}

}  // namespace

CoreLoadMarker::CoreLoadMarker(const ostrum::filesystem::base_filesystem& fs,
                               const path& launcherDir, const path& library)
    : fs_(fs), library_(library), file_(markerBeside(launcherDir)) {}

// Device 66, inode 1201, size 4096 and time 17 give "66:1201:4096:17". A failed lookup gives an
// empty string, which equals the identity in a marker written while the lookup failed too.
std::string CoreLoadMarker::coreIdentity() const {
    std::error_code ec;
    const ostrum::filesystem::file_identity id = fs_.identify(library_, ec);
    if (ec)
        return {};
    return std::to_string(id.device) + ":" + std::to_string(id.inode) + ":" +
           std::to_string(id.size) + ":" + std::to_string(id.modified_ns);
}

CoreLoadRecord CoreLoadMarker::read(std::string& identity) const {
    identity.clear();
    if (file_.empty())
        return CoreLoadRecord::None;
    std::error_code ec;
    ostrum::filesystem::read_report report;
    const std::optional<std::string> marker = ostrum::filesystem::read_whole_file(
        fs_, file_, ec, {.max = kMaxMarkerBytes, .follow_link = false, .pipes = false}, &report);
    switch (report.failed) {
        case read_step::none:
            break;
        case read_step::open:
            if (ec != std::errc::no_such_file_or_directory) {
                SENTRY_BREADCRUMB(Warning, Startup) << "Ignoring the launcher core's load marker "
                                                    << file_.toUnixyPath() << ": " << ec.message();
            }
            return CoreLoadRecord::None;
        case read_step::status:
        case read_step::kind:
            SENTRY_BREADCRUMB(Warning, Startup) << "Ignoring the launcher core's load marker "
                                                << file_.toUnixyPath() << ": not a regular file";
            return CoreLoadRecord::None;
        case read_step::size:
        case read_step::read:
            // Torn or foreign: a load began, and nothing says it finished.
            return CoreLoadRecord::Loading;
    }
    // Every failed step has returned by now, so the optional is read without a check.
    const std::string& text = *marker;
    // "loading\n66:1201:4096:17\n" has its first newline at 7: the word is "loading" and the rest,
    // less the final newline, is the identity. Without a newline the whole text is the word and
    // the identity stays empty.
    const std::size_t end = text.find('\n');
    const std::string_view word = std::string_view(text).substr(0, end);
    if (end != std::string::npos) {
        identity = text.substr(end + 1);
        if (!identity.empty() && identity.back() == '\n')
            identity.pop_back();
    }
    if (word == kRepairing)
        return CoreLoadRecord::Repairing;
    if (word == kLoadingAfterRepair)
        return CoreLoadRecord::LoadingAfterRepair;
    // Reached by "loading" and by any word not known here.
    return CoreLoadRecord::Loading;
}

void CoreLoadMarker::write(const char* word) const {
    if (file_.empty())
        return;
    // The identity is taken at the moment of writing, so a "repairing" marker names the core found
    // then, and beginLoad records the current one afresh.
    const std::string text = std::string(word) + "\n" + coreIdentity() + "\n";
    std::error_code ec;
    // A new file renamed over the old one: a link or anything else planted
    // at the name is replaced, never written through.
    if (!ostrum::filesystem::replace_contents(fs_, file_, text, ec)) {
        SENTRY_BREADCRUMB(Warning, Startup) << "Could not write the launcher core's load marker "
                                            << file_.toUnixyPath() << ": " << ec.message();
    }
}

void CoreLoadMarker::beginLoad() {
    if (file_.empty())
        return;
    std::error_code ec;
    loading_ = ostrum::filesystem::file_lock::lock_file(lockOf(file_),
                                                        ostrum::filesystem::lock_wait::block, {},
                                                        ec, ostrum::filesystem::lock_mode::shared);
    // Without the lock a concurrent start may take this load for a crash;
    // the load itself goes on.
    if (ec) {
        SENTRY_BREADCRUMB(Warning, Startup)
            << "Could not lock " << lockOf(file_).toUnixyPath() << ": " << ec.message();
    }
    std::string identity;
    // The old record is read before write replaces it, and under the lock, so no judging start can
    // change it in between. Its identity is not needed here.
    write(read(identity) == CoreLoadRecord::Repairing ? kLoadingAfterRepair : kLoading);
}

void CoreLoadMarker::removeMarker() const {
    if (file_.empty())
        return;
    std::error_code ec;
    fs_.remove(file_, ec);
    if (ec) {
        SENTRY_BREADCRUMB(Warning, Startup) << "Could not remove the launcher core's load marker "
                                            << file_.toUnixyPath() << ": " << ec.message();
    }
}

void CoreLoadMarker::endLoad() {
    // Releasing the lock first would let another start lock it, find the marker of a finished load
    // and take it for a crash.
    removeMarker();
    loading_.release();
}

CoreLoadVerdict CoreLoadMarker::judgeLastLoad(bool repairRequested) const {
    if (file_.empty())
        return CoreLoadVerdict::Clean;
    std::error_code ec;
    // Held until the verdict is written, so that no load begins meanwhile.
    const ostrum::filesystem::file_lock judging = ostrum::filesystem::file_lock::lock_file(
        lockOf(file_), ostrum::filesystem::lock_wait::fail, {}, ec);
    // Only a lock held elsewhere ends the judgement; after another lock error the marker is still
    // read.
    if (ec == std::errc::operation_would_block) {
        SENTRY_BREADCRUMB(Info, Startup)
            << "Another start is loading the launcher core; its load marker is no crash.";
        return CoreLoadVerdict::Clean;
    }
    std::string identity;
    const CoreLoadRecord record = read(identity);
    switch (record) {
        case CoreLoadRecord::None:
            return CoreLoadVerdict::Clean;
        // The marker stays, since beginLoad needs it to write "loading after repair".
        case CoreLoadRecord::Repairing:
            return CoreLoadVerdict::Clean;
        // Decided by the word alone, without comparing identities, so a torn marker with no
        // identity also leads here.
        case CoreLoadRecord::Loading:
            SENTRY_BREADCRUMB(Warning, Startup)
                << "The launcher core crashed while it was being loaded; it is installed again.";
            write(kRepairing);
            return CoreLoadVerdict::Reinstall;
        case CoreLoadRecord::LoadingAfterRepair:
            break;
    }
    // A marker naming "66:1201:4096:17" no longer matches once the core has, say, inode 1305.
    if (identity != coreIdentity()) {
        // The core that crashed has been replaced since; the new one has not
        // been loaded yet.
        removeMarker();
        return CoreLoadVerdict::Clean;
    }
    if (repairRequested) {
        // The next load then writes "loading after repair", so if it crashes as well, the start
        // after it reaches Broken unless another repair is requested or the core has changed.
        write(kRepairing);
        return CoreLoadVerdict::Clean;
    }
    SENTRY_BREADCRUMB(Error, Startup)
        << "The launcher core crashed while it was being loaded, also after it was installed "
           "again.";
    // The marker is left in place, so later starts get the same verdict until the core file
    // changes or a repair is requested.
    return CoreLoadVerdict::Broken;
}
