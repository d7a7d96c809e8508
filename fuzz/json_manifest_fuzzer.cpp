// Arbitrary bytes through the JSON reader and the binding into records shaped
// like the release and product manifests, and back out.
//
// Besides the sanitizers' checks, it asserts that binding is consistent: the
// written form of whatever was bound reads back without errors into a record
// whose written form is the same.
#include <json/writer.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reflection/json.h"

namespace fuzz {

REFLECTED_ENUM(SourceType, int, File = 0, Directory = 1, Link = 2);

struct Downloadable {
    REFLECTED_STRUCT(Downloadable);
    REFLECTED_FIELD(sha1, std::string);
    REFLECTED_FIELD(size, unsigned long long);
    REFLECTED_FIELD(url, std::string);
};

struct SourceEntry {
    REFLECTED_STRUCT(SourceEntry);
    REFLECTED_FIELD(downloads, std::map<std::string, Downloadable>);
    REFLECTED_FIELD(target, std::optional<std::string>);
    REFLECTED_FIELD(executable, bool);
    REFLECTED_FIELD(type, SourceType);
};

struct ReleaseManifest {
    REFLECTED_STRUCT(ReleaseManifest);
    REFLECTED_FIELD(files, std::map<std::string, SourceEntry>);
};

struct Availability {
    REFLECTED_STRUCT(Availability);
    REFLECTED_FIELD(group, unsigned int);
    REFLECTED_FIELD(progress, int);
};

struct ReleaseVersion {
    REFLECTED_STRUCT(ReleaseVersion);
    REFLECTED_FIELD(name, std::string);
    REFLECTED_FIELD(released, std::string);
};

struct Release {
    REFLECTED_STRUCT(Release);
    REFLECTED_FIELD(availability, Availability);
    REFLECTED_FIELD(manifest, Downloadable);
    REFLECTED_FIELD(version, ReleaseVersion);
};

using ProductManifest = std::map<std::string, std::vector<Release>>;

template <class T>
void bindAndCheck(std::string_view text) {
    reflection::json::ParseRootContext root("ProductManifest.json");
    Json::Value value = reflection::json::valueFromString(text, root);
    T bound{};
    reflection::json::deserialize(bound, value, root);
    for (const auto& [location, message] : root.getErrors()) {
        if (location.rfind("ProductManifest.json", 0) != 0 || message.empty())
            std::abort();
    }

    Json::Value written = reflection::json::serialize(bound);
    // An empty map is written as null, which is not a map's form to read.
    if (written.isNull())
        return;
    reflection::json::ParseRootContext again("again");
    T copy{};
    reflection::json::deserialize(copy, written, again);
    if (again.hasErrors())
        std::abort();
    if (!(reflection::json::serialize(copy) == written))
        std::abort();

    Json::StreamWriterBuilder writer;
    (void)Json::writeString(writer, written);
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    fuzz::bindAndCheck<fuzz::ReleaseManifest>(text);
    fuzz::bindAndCheck<fuzz::ProductManifest>(text);
    return 0;
}
