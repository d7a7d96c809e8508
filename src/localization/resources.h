// Read-only sets of named files compiled into the program.
//
// A set is generated at build time from a folder of the source tree (see
// cmake/GenerateResources.cmake): each file keeps its name (with extension)
// and its exact bytes. The bytes live in static storage, so the views stay
// valid for the whole run; nothing is read from disk.
//
// Threads: a set is constant data; any thread may query it at any time.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace localization {

// One compiled-in file.
struct ResourceFile {
    std::string_view name;   // the file name, for example "en-US.json"
    std::string_view bytes;  // the file's whole content
};

// A compiled-in set; its files are sorted byte-wise by name, without
// duplicates.
struct ResourceSet {
    const ResourceFile* files;
    std::size_t count;

    // Every file, in name order.
    std::span<const ResourceFile> all() const { return {files, count}; }
    // Whether a file is named exactly `name` (letter case counts).
    bool contains(std::string_view name) const { return find(name).has_value(); }
    // The bytes of the file named exactly `name`; nothing when there is none.
    std::optional<std::string_view> find(std::string_view name) const;
};

// The resource set "locale": one message catalog per locale, named
// locale + ".json".
const ResourceSet& localeResources();

}  // namespace localization
