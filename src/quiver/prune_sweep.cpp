// pruneBackend's sweep: removing the release manifests and blobs that no
// kept release needs, once they are old enough.
#include <map>

#include "quiver/prune_private.h"

namespace quiver::prune_detail {

using ostrum::filesystem::file_identity;
using ostrum::filesystem::file_type;

namespace {

constexpr std::string_view kLzmaSuffix = ".lzma";

class Sweeper {
  public:
    Sweeper(const base_filesystem& fs, const path& output, const SweepClock& clock, bool dryRun,
            PruneReport& report)
        : fs_(fs), output_(output), clock_(clock), dryRun_(dryRun), report_(report) {}

    bool young(const file_identity& identity) const {
        // A time in the future counts as young too: the clock of whoever
        // wrote it may be ahead of ours.
        return identity.modified() + clock_.grace > clock_.now;
    }

    // Removes the entry `name` of `folder` (relative to OUT, open as
    // `opened`) unless `keepYoung`; lists it either way.
    void consider(const OpenFolder& opened, const path& folder, const std::string& name,
                  const file_identity& identity, bool keepYoung) {
        const path relative = child(folder, name);
        if (keepYoung) {
            report_.young.push_back({relative, identity.size});
            return;
        }
        if (!dryRun_) {
            std::error_code ec;
            opened.handle->remove(name, ec);
            // Gone already: nothing was freed here.
            if (ec == std::errc::no_such_file_or_directory)
                return;
            if (ec) {
                fail("cannot remove " + shown(output_ / relative) + ": " + ec.message());
                return;
            }
        }
        report_.removed.push_back({relative, identity.size});
        report_.bytesFreed += identity.size;
    }

    // The folder `folder` of OUT, open; without a handle (and a failure
    // noted) when it cannot be opened or listed.
    OpenFolder open(const path& folder) {
        OpenFolder opened;
        std::error_code ec;
        if (!openFolder(fs_, output_, folder, opened, ec)) {
            fail("cannot list " + shown(output_ / folder) + ": " + ec.message());
            opened = {};
        }
        return opened;
    }

    void fail(std::string message) {
        if (error_.empty())
            error_ = std::move(message);
    }
    const std::string& error() const { return error_; }

  private:
    const base_filesystem& fs_;
    const path& output_;
    const SweepClock& clock_;
    const bool dryRun_;
    PruneReport& report_;
    std::string error_;
};

void sweepManifests(Sweeper& sweeper, const KeptNames& kept) {
    const OpenFolder folder = sweeper.open(manifestsFolder());
    for (const FolderEntry& entry : folder.entries) {
        if (entry.identity.type != file_type::regular || !isManifestName(entry.name) ||
            kept.manifests.contains(entry.name))
            continue;
        sweeper.consider(folder, manifestsFolder(), entry.name, entry.identity,
                         sweeper.young(entry.identity));
    }
}

// One folder of OUT/v1/objects. An LZMA variant stays while its raw blob is
// young: a publication stores the raw blob again, then may keep the variant
// it finds, and lists both only later.
void sweepObjectFolder(Sweeper& sweeper, const KeptNames& kept, const path& relative) {
    const OpenFolder folder = sweeper.open(relative);
    std::map<std::string, file_identity> blobs;
    for (const FolderEntry& entry : folder.entries) {
        if (entry.identity.type == file_type::regular &&
            isBlobName(relative.filename(), entry.name))
            blobs.emplace(entry.name, entry.identity);
    }
    for (const auto& [name, identity] : blobs) {
        if (kept.blobs.contains(name))
            continue;
        bool keepYoung = sweeper.young(identity);
        if (name.ends_with(kLzmaSuffix)) {
            const auto raw = blobs.find(name.substr(0, name.size() - kLzmaSuffix.size()));
            keepYoung = keepYoung || (raw != blobs.end() && sweeper.young(raw->second));
        }
        sweeper.consider(folder, relative, name, identity, keepYoung);
    }
}

}  // namespace

bool sweep(const base_filesystem& fs, const path& output, const KeptNames& kept,
           const SweepClock& clock, bool dryRun, PruneReport& report, std::string& error) {
    Sweeper sweeper(fs, output, clock, dryRun, report);
    sweepManifests(sweeper, kept);
    for (const FolderEntry& entry : sweeper.open(objectsFolder()).entries) {
        if (entry.identity.type == file_type::directory && isObjectFolderName(entry.name))
            sweepObjectFolder(sweeper, kept, child(objectsFolder(), entry.name));
    }
    if (sweeper.error().empty())
        return true;
    error = sweeper.error();
    return false;
}

}  // namespace quiver::prune_detail
