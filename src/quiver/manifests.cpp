#include "quiver/manifests.h"

#include "report/sentry_log.h"
#include "util/sha1.h"

namespace quiver {

CompressionType compressionFromName(std::string_view name) {
    CompressionType type = CompressionType::Unknown;
    if (!reflection::fromString(name, type))
        return CompressionType::Unknown;
    return type;
}

void init() {
    static const bool once = [] {
        reflection::registerType<ReleaseVersion>();
        reflection::registerType<Release>();
        reflection::registerType<ProductManifest>();
        reflection::registerType<AllPlatformsProductManifest>();
        reflection::registerType<Downloadable>();
        reflection::registerType<SourceEntry>();
        reflection::registerType<ReleaseManifest>();
        reflection::registerType<Availability>();
        return true;
    }();
    (void)once;
}

void reportManifestError(const std::string& location, const std::string& message) {
    SENTRY_MESSAGE(Error) << "Error parsing manifest: " << location << ": " << message;
}

std::optional<ProductManifest> readProductManifest(std::string_view text) {
    return readManifest<ProductManifest>(text);
}

std::optional<AllPlatformsProductManifest> readAllPlatformsProductManifest(std::string_view text) {
    return readManifest<AllPlatformsProductManifest>(text);
}

std::optional<ReleaseManifest> readReleaseManifest(std::string_view text) {
    return readManifest<ReleaseManifest>(text);
}

const Release* selectSuitableRelease(const std::vector<Release>& releases,
                                     SelectionStrategy strategy, std::uint32_t clientId) {
    if (releases.empty())
        return nullptr;
    switch (strategy) {
        case SelectionStrategy::Snapshots:
            return &releases.front();
        case SelectionStrategy::StableVersions:
            for (const Release& release : releases) {
                if (static_cast<std::uint32_t>(int(release.availability.progress)) >= 100u)
                    return &release;
            }
            return &releases.back();
        case SelectionStrategy::ControlledExperiment:
        default:
            for (const Release& release : releases) {
                const auto progress =
                    static_cast<std::uint32_t>(int(release.availability.progress));
                const std::uint32_t group = release.availability.group;
                if (progress != 0 && (group ^ clientId) % 100u < progress)
                    return &release;
            }
            return &releases.back();
    }
}

std::string getManifestUrlForChannel(const std::string& product, const std::string& defaultUrl,
                                     const std::string& channel) {
    const std::size_t slash = defaultUrl.rfind('/');
    const std::size_t dot = defaultUrl.rfind('.');
    // Out-of-shape URLs give whatever the cuts give; npos positions are treated
    // as "before the start" or "at the end" so that nothing is out of range.
    const std::size_t stemBegin = slash == std::string::npos ? 0 : slash + 1;
    std::string stem;
    if (dot != std::string::npos && dot > stemBegin)
        stem = defaultUrl.substr(stemBegin, dot - stemBegin);
    const std::string dir =
        slash == std::string::npos ? std::string() : defaultUrl.substr(0, slash);
    const std::size_t dirSlash = dir.rfind('/');
    const std::string prefix =
        dirSlash == std::string::npos ? std::string() : dir.substr(0, dirSlash + 1);
    return prefix + sha1(product + "_" + stem + "_" + channel) + "/" + stem + ".json";
}

}  // namespace quiver
