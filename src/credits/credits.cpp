/*
 * Turns the two compiled-in licence documents into one credits record and writes that record as
 * JSON text on request. The reflection layer does both the reading and the writing, so the field
 * declarations decide the keys. Merging happens once per process, and later calls only serialise
 * the stored result.
 */
#include "credits/credits.h"

#include <json/value.h>
#include <json/writer.h>

#include <set>
#include <sstream>
#include <utility>

#include "reflection/json.h"

namespace util {

LicenseInfo::LicenseInfo(std::string name_, std::string version_, std::string url_,
                         std::string license_)
    : name(std::move(name_)),
      version(std::move(version_)),
      url(std::move(url_)),
      license(std::move(license_)) {}

void registerLicenseTypes() {
    reflection::registerType<Credits>();
}

void mergeCredits(Credits& credits, std::string_view document) {
    reflection::json::ParseRootContext root("Ignored");
    Json::Value value = reflection::json::valueFromString(document, root);
    Credits read;
    reflection::json::deserialize(read, value, root);

    // Holds the pairs already taken, including those added during this loop, so a repeat inside
    // one document is dropped too. The first occurrence wins: a library in both documents keeps
    // the notice from COMMON_LICENSES.
    std::set<std::pair<std::string, std::string>> listed;
    for (const LicenseInfo& library : credits.libraries)
        listed.emplace(library.name, library.version);
    for (LicenseInfo& library : read.libraries) {
        if (listed.emplace(library.name, library.version).second)
            credits.libraries.push_back(std::move(library));
    }
}

namespace {

const Credits& processCredits() {
    static const Credits credits = [] {
        Credits merged;
        mergeCredits(merged, COMMON_LICENSES);
        mergeCredits(merged, CURL_LICENSES);
        return merged;
    }();
    return credits;
}

}  // namespace

std::string getSerializedCredits() {
    std::ostringstream out;
    out << reflection::json::serialize(processCredits());
    return out.str();
}

}  // namespace util
