/*
 * Reads a component's installed version from its file and decides whether this run must install a
 * release of it. The reader leaves its output alone on failure, so the value the caller put there
 * beforehand is the one the decision then compares. The decision has two stages: select a release
 * and fill the entry, then combine the entry, the version comparison and the behaviour into the
 * flag. The entry is both input and output, so one given by the caller keeps an update possible
 * when the manifest offers nothing.
 */
#include "app/update_decision.h"

#include <utility>

#include "filesystem/file_contents.h"
#include "report/sentry_log.h"
#include "util/strings.h"

void readComponentVersionFile(const ostrum::filesystem::base_filesystem& fs,
                              const ostrum::filesystem::path& file, std::string& version) {
    std::error_code ec;
    // Opened without following a final link and without blocking on a pipe,
    // and read only when it is a regular file, so the read always ends.
    ostrum::filesystem::read_report report;
    // With `cut` a longer file is shortened instead of refused: 200 bytes on disk give a version
    // of the first 128.
    std::optional<std::string> content = ostrum::filesystem::read_whole_file(
        fs, file, ec,
        {.max = kMaxComponentVersionBytes, .follow_link = false, .pipes = false, .cut = true},
        &report);
    // Tested before `content`, so that a failure while reading gets its own message instead of the
    // one for opening.
    if (report.failed == ostrum::filesystem::read_step::read) {
        SENTRY_BREADCRUMB(Info, Update)
            << "Error reading component version from: " << file.toUnixyPath()
            << ", Error message: " << ec.message();
        return;
    }
    if (!content) {
        SENTRY_BREADCRUMB(Info, Update)
            << "Error opening: " << file.toUnixyPath() << ", Error message: " << ec.message();
        return;
    }
    // Nothing is trimmed. A file holding "1.0" and a newline does not equal the release name "1.0"
    // and makes the component count as outdated.
    version = std::move(*content);
}

void determineUpdateFor(const quiver::product& product, quiver::SelectionStrategy strategy,
                        UpdateBehaviour behaviour, std::uint32_t clientId, const std::string& name,
                        const std::string& currentVersion, bool& shouldUpdate,
                        std::optional<UpdateEntry>& entry,
                        std::optional<ostrum::filesystem::path> versionFile) {
    // Stays false when no release is selected, so under Normal an entry supplied by the caller is
    // not installed by itself.
    bool versionDiffers = false;
    const auto component = product.components.find(name);
    if (component == product.components.end()) {
        SENTRY_BREADCRUMB(Warning, Update) << "Remote manifest has no " << name << " component.";
    } else {
        SENTRY_BREADCRUMB(Info, Update)
            << "Deciding on update with strategy " << static_cast<int>(strategy) << " and clientID "
            << clientId;
        const quiver::Release* release =
            quiver::selectSuitableRelease(component->second, strategy, clientId);
        // A name of exactly 128 bytes still passes; 129 is too long.
        if (release != nullptr && release->version.name.size() > kMaxComponentVersionBytes) {
            // Its version file would never read back whole, so the release
            // would count as outdated and be installed again on every start.
            SENTRY_BREADCRUMB(Warning, Update)
                << "The " << name << " release's version name is " << release->version.name.size()
                << " bytes long; a version file holds " << kMaxComponentVersionBytes
                << ", so it cannot be installed.";
            release = nullptr;
        }
        if (release == nullptr) {
            SENTRY_BREADCRUMB(Warning, Update)
                << "There is no " << name << " release to change to.";
        } else {
            // The entry is filled even when the version turns out to be current, because Force
            // installs it all the same.
            if (!entry)
                entry.emplace();
            entry->version = release->version.name;
            entry->manifestUrl = release->manifest.url;
            entry->manifestSha1 = release->manifest.sha1;
            entry->versionFile = std::move(versionFile);
            if (release->version.name == currentVersion) {
                SENTRY_BREADCRUMB(Info, Update)
                    << "Version of " << name << " is current, no action is necessary.";
            } else {
                // Both versions come from outside (a file, the manifest):
                // escaped so they cannot forge log lines.
                SENTRY_BREADCRUMB(Info, Update)
                    << "We should change " << name << " from " << util::escapeForLog(currentVersion)
                    << " to " << util::escapeForLog(release->version.name);
                versionDiffers = true;
            }
        }
    }

    // Comes before the behaviour is looked at: without an entry there is nothing to install, so
    // not even Force may set the flag.
    if (!entry) {
        SENTRY_BREADCRUMB(Error, Update)
            << "We cannot update " << name << " because the manifest is not known.";
        shouldUpdate = false;
        return;
    }
    // Compared as a number because the value may match no enumerator: 3 acts like Force, while -1
    // matches none of the branches before the last and gives false.
    const auto mode = static_cast<std::int32_t>(behaviour);
    if (mode > static_cast<std::int32_t>(UpdateBehaviour::Normal)) {
        SENTRY_BREADCRUMB(Info, Update) << name << " update forced";
        shouldUpdate = true;
    } else if (behaviour == UpdateBehaviour::Normal && versionDiffers) {
        SENTRY_BREADCRUMB(Info, Update) << name << " update is needed.";
        shouldUpdate = true;
    } else if (behaviour == UpdateBehaviour::Skip) {
        SENTRY_BREADCRUMB(Info, Update)
            << name
            << " update ignored because of command line options or previous update failure.";
        shouldUpdate = false;
    } else {
        SENTRY_BREADCRUMB(Info, Update) << "Bootstrap is current";
        shouldUpdate = false;
    }
}
