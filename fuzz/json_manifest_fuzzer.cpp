// Arbitrary bytes through the JSON reader and the binding into records shaped
// of the release and product manifests, and back out.
//
// Besides the sanitizers' checks, it asserts that binding is consistent: the
// written form of whatever was bound reads back without errors into a record
// whose written form is the same; and that a release manifest read entry by
// entry is the one the whole reading gives.
#include <json/writer.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logging/log.h"
#include "quiver/manifests.h"
#include "reflection/json.h"

namespace fuzz {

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
    static const bool registered = [] {
        quiver::init();
        // Failed readings report through the log; buffered lines would pile up.
        logging::setLogHandler([](std::string_view) {});
        return true;
    }();
    (void)registered;
    if (quiver::readReleaseManifest(text) != quiver::readManifest<quiver::ReleaseManifest>(text))
        std::abort();
    fuzz::bindAndCheck<quiver::ReleaseManifest>(text);
    fuzz::bindAndCheck<quiver::ProductManifest>(text);
    return 0;
}
