// The JSON documents of the content-distribution backend and their readers.
//
// A product manifest lists, per component, the releases that exist with their
// rollout and the location of their release manifests; a release manifest
// lists every path of an installed tree with the downloads of its content.
// Both are read into the plain reflected records below (JSON keys are the
// field names, matched without regard to letter case); nothing here writes a
// manifest.
//
// Reading is all or nothing: any error of the JSON binding (a syntax error,
// an undeclared key, a value of the wrong type, an unknown enumerator name)
// fails the whole document. Each error is reported once, as
//     "Error parsing manifest: " + location + ": " + message
// with every location starting at "ProductManifest.json", whichever document
// was read.
//
// Threads: the readers, selectSuitableRelease and getManifestUrlForChannel
// are pure functions of their arguments and may run on any thread; type
// registration is guarded by the registry's own locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reflection/json.h"
#include "reflection/reflection.h"

namespace quiver {

// What a path of a release is. Its JSON form is the name, in any letter case.
REFLECTED_ENUM(SourceType, int, File = 0, Directory = 1, Link = 2);

// How a download is encoded. Not a JSON value of any record: the names of a
// "downloads" object are converted to it by name (compressionFromName).
REFLECTED_ENUM(CompressionType, int, Raw = 0, Lzma = 1, Unknown = 2);

// The compression named `name` without regard to case; Unknown for any other
// text.
CompressionType compressionFromName(std::string_view name);

// One downloadable blob.
struct Downloadable {
    REFLECTED_STRUCT(Downloadable);
    REFLECTED_FIELD(sha1, std::string);  // of the bytes at url, 40 lower-case hex digits
    REFLECTED_FIELD(size, unsigned long long);
    REFLECTED_FIELD(url, std::string);

    friend bool operator==(const Downloadable&, const Downloadable&) = default;
};

// One path of a release.
struct SourceEntry {
    REFLECTED_STRUCT(SourceEntry);
    // Compression name ("raw", "lzma") -> download; "raw" is the content itself.
    REFLECTED_FIELD(downloads, std::map<std::string, Downloadable>);
    // For a Link: its target, with "/" separators.
    REFLECTED_FIELD(target, std::optional<std::string>);
    // For a File: whether it must carry the executable permission.
    REFLECTED_FIELD(executable, bool);
    REFLECTED_FIELD(type, SourceType);

    friend bool operator==(const SourceEntry&, const SourceEntry&) = default;
};

// A release manifest: every path of the release, relative to the installation
// root and written with "/" separators.
struct ReleaseManifest {
    REFLECTED_STRUCT(ReleaseManifest);
    REFLECTED_FIELD(files, std::map<std::string, SourceEntry>);

    friend bool operator==(const ReleaseManifest&, const ReleaseManifest&) = default;
};

// Rollout of a release.
struct Availability {
    REFLECTED_STRUCT(Availability);
    REFLECTED_FIELD(group, unsigned int);  // experiment group, mixed with the client's number
    REFLECTED_FIELD(progress, int);        // percentage; 100 or more: fully rolled out

    friend bool operator==(const Availability&, const Availability&) = default;
};

struct ReleaseVersion {
    REFLECTED_STRUCT(ReleaseVersion);
    REFLECTED_FIELD(name, std::string);      // compared byte for byte with the installed one
    REFLECTED_FIELD(released, std::string);  // carried, not interpreted

    friend bool operator==(const ReleaseVersion&, const ReleaseVersion&) = default;
};

// One release of a component.
struct Release {
    REFLECTED_STRUCT(Release);
    REFLECTED_FIELD(availability, Availability);
    REFLECTED_FIELD(manifest, Downloadable);  // the release manifest
    REFLECTED_FIELD(version, ReleaseVersion);

    friend bool operator==(const Release&, const Release&) = default;
};

// Component name -> its releases, in the backend's order.
using ProductManifest = std::map<std::string, std::vector<Release>>;
// Platform name -> that platform's product manifest.
using AllPlatformsProductManifest = std::map<std::string, ProductManifest>;

enum class SelectionStrategy { StableVersions = 0, Snapshots = 1, ControlledExperiment = 2 };

// Registers the records above, SourceType and the container types of the
// documents with the type registry. Idempotent; every reader calls it too.
void init();

// The label that heads the location of every reported reading error.
inline constexpr std::string_view kManifestDocumentName = "ProductManifest.json";

// Reports one reading error of a manifest ("Error parsing manifest: " +
// location + ": " + message) as a Sentry message with its error log line.
void reportManifestError(const std::string& location, const std::string& message);

// Reads `text` into a default-constructed T; on any error reports each one
// (in the error set's order) and returns nothing, never a partly read T.
template <class T>
std::optional<T> readManifest(std::string_view text) {
    init();
    reflection::json::ParseRootContext root{std::string(kManifestDocumentName)};
    Json::Value value = reflection::json::valueFromString(text, root);
    T document{};
    reflection::json::deserialize(document, value, root);
    if (!root.hasErrors())
        return document;
    for (const auto& [location, message] : root.getErrors())
        reportManifestError(location, message);
    return std::nullopt;
}

// Reads the text of one entry of a release manifest's "files" object straight
// into `entry` (a default-constructed record), without a JSON document, when
// the text has the usual shape: an object whose members are the exact
// lower-case field names, each at most once, with strings free of escapes
// and control bytes, booleans, and integers of at most 19 digits without
// sign, fraction or leading zero. Gives false at anything else (`entry` then
// holds an unspecified part), and the caller reads the text the ordinary
// way. Whenever it gives true, the ordinary reading of the same text gives
// the same record without any error, so it never changes what a manifest
// means or which errors it reports.
bool readPlainSourceEntry(std::string_view text, SourceEntry& entry);

std::optional<ProductManifest> readProductManifest(std::string_view text);
std::optional<AllPlatformsProductManifest> readAllPlatformsProductManifest(std::string_view text);
std::optional<ReleaseManifest> readReleaseManifest(std::string_view text);

// Picks one release of `releases` (in stored order) for the strategy:
//   Snapshots: the first;
//   StableVersions: the first whose progress, read as unsigned 32-bit, is at
//     least 100 (so a negative progress counts as fully rolled out);
//   ControlledExperiment (and any other value): the first with a non-zero
//     progress and (group XOR clientId) % 100 < progress, all unsigned 32-bit.
// When nothing qualifies, the last release. Null only for an empty list; the
// pointer points into `releases`.
const Release* selectSuitableRelease(const std::vector<Release>& releases,
                                     SelectionStrategy strategy, std::uint32_t clientId);

// The product manifest URL of `channel`: the default URL with its last two
// path segments replaced by SHA-1(product + "_" + stem + "_" + channel) and
// stem + ".json", where stem is the default file name between its last "/"
// and its last ".". No validation: a URL of another shape yields a URL that
// simply fails to download.
std::string getManifestUrlForChannel(const std::string& product, const std::string& defaultUrl,
                                     const std::string& channel);

}  // namespace quiver
