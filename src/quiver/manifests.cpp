#include "quiver/manifests.h"

#include <algorithm>
#include <cstdint>
#include <vector>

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

namespace {

// A release manifest read entry by entry: the outer objects are split by
// forEachMemberText, and each entry of "files" is parsed and bound on its
// own, so that no document of the whole manifest is ever built (the document
// costs several times the text, and building and freeing it took most of the
// reading time). Gives nothing at the first doubt or error; the caller then
// reads the text as a whole, which reports every error exactly as always.
// Reports nothing itself.
std::optional<ReleaseManifest> readReleaseManifestByEntry(std::string_view text) {
    using reflection::json::ParseContext;
    reflection::json::PieceReader reader;
    ReleaseManifest manifest;
    const reflection::TypeInfo& entryType = reflection::typeInfoOf<SourceEntry>();
    ParseContext::ErrorSet errors;
    reflection::json::ParseRootContext root{std::string(kManifestDocumentName)};
    ParseContext filesContext([] { return std::string(".files"); }, root, errors);
    Json::Value value;
    // Collected in text order and sorted once: cheaper than searching the map
    // for every key, since manifests are seldom written in key order.
    std::vector<std::pair<std::string, SourceEntry>> entries;
    bool sawFiles = false;
    std::string_view rest;
    const bool read = reflection::json::forEachMemberText(
        text, reader,
        [&](std::string& name, std::string_view filesText) {
            // Only the one exact key: other spellings, and other members, are
            // left to the whole reading.
            if (name != "files" || sawFiles)
                return false;
            sawFiles = true;
            std::string_view filesRest;
            return reflection::json::forEachMemberText(
                       filesText, reader,
                       [&](std::string& key, std::string_view entryText) {
                           if (!reader.parse(entryText, value))
                               return false;
                           entries.emplace_back(std::move(key), SourceEntry{});
                           ParseContext child([] { return std::string(); }, filesContext);
                           reflection::json::deserialize(entryType, &entries.back().second, value,
                                                         child);
                           return errors.empty();
                       },
                       filesRest) &&
                   filesRest.empty();
        },
        rest);
    if (!read || !sawFiles)
        return std::nullopt;
    std::vector<std::uint32_t> order(entries.size());
    for (std::uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&entries](std::uint32_t a, std::uint32_t b) {
        return entries[a].first < entries[b].first;
    });
    for (std::size_t i = 1; i < order.size(); ++i) {
        if (entries[order[i - 1]].first == entries[order[i]].first)
            return std::nullopt;  // a repeated key fails the whole reading
    }
    for (std::uint32_t i : order)
        manifest.files.emplace_hint(manifest.files.end(), std::move(entries[i]));
    return manifest;
}

}  // namespace

std::optional<ReleaseManifest> readReleaseManifest(std::string_view text) {
    init();
    if (std::optional<ReleaseManifest> manifest = readReleaseManifestByEntry(text))
        return manifest;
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
