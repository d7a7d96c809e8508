/*
 * Finds compiled-in files by binary search, which relies on the set being sorted by name.
 */
#include "localization/resources.h"

#include <algorithm>

namespace localization {

// Defined in the generated source.
extern const ResourceSet kLocaleResources;

std::optional<std::string_view> ResourceSet::find(std::string_view name) const {
    const std::span<const ResourceFile> sorted = all();
    const auto it = std::lower_bound(
        sorted.begin(), sorted.end(), name,
        [](const ResourceFile& file, std::string_view wanted) { return file.name < wanted; });
    // The search yields the first name not below the wanted one, which may be another file or the
    // end.
    if (it == sorted.end() || it->name != name)
        return std::nullopt;
    return it->bytes;
}

const ResourceSet& localeResources() {
    return kLocaleResources;
}

}  // namespace localization
