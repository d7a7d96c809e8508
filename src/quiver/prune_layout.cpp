// The backend layout as pruneBackend sees it: the names it may remove, and
// folder listings that never follow a link.
#include <algorithm>

#include "quiver/prune_private.h"
#include "quiver/release.h"
#include "util/strings.h"

namespace quiver::prune_detail {

using ostrum::filesystem::file_type;

namespace {

constexpr std::string_view kLzmaSuffix = ".lzma";
constexpr std::string_view kJsonSuffix = ".json";

bool isLowerHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

path objectsFolder() {
    return path::fromUnixyPath("v1/objects");
}

path manifestsFolder() {
    return path::fromUnixyPath("v1/manifests");
}

bool isManifestName(std::string_view name) {
    return name.ends_with(kJsonSuffix) &&
           isSha1Digest(name.substr(0, name.size() - kJsonSuffix.size()));
}

bool isObjectFolderName(std::string_view name) {
    return name.size() == 2 && isLowerHex(name[0]) && isLowerHex(name[1]);
}

bool isBlobName(std::string_view folder, std::string_view name) {
    if (name.ends_with(kLzmaSuffix))
        name.remove_suffix(kLzmaSuffix.size());
    return isObjectFolderName(folder) && isSha1Digest(name) && name.starts_with(folder);
}

std::string shown(std::string_view text) {
    return util::escapeForLog(text);
}

std::string shown(const path& p) {
    return shown(p.toUnixyPath());
}

path child(const path& folder, const std::string& name) {
    path p = folder;
    p.components.push_back(name);
    return p;
}

bool openFolder(const base_filesystem& fs, const path& output, const path& folder,
                OpenFolder& opened, std::error_code& ec) {
    opened = {};
    opened.handle = fs.open_beneath(output, folder, ec);
    if (ec == std::errc::no_such_file_or_directory) {
        ec.clear();
        return true;
    }
    std::unique_ptr<ostrum::filesystem::base_directory> directory;
    if (opened.handle)
        directory = opened.handle->list(ec);
    if (ec || !directory)
        return false;
    for (std::string name; directory->advance(ec, name);) {
        FolderEntry entry{name, directory->identify_entry(ec)};
        // A reader that cannot look the entry up in the open folder: the
        // status of the entry itself, by name.
        if (ec == std::errc::not_supported)
            entry.identity = fs.identify(child(opened.handle->where(), name), ec);
        // Gone since it was listed: nothing to judge.
        if (ec == std::errc::no_such_file_or_directory) {
            ec.clear();
            continue;
        }
        if (ec)
            return false;
        opened.entries.push_back(std::move(entry));
    }
    if (ec)
        return false;
    std::sort(opened.entries.begin(), opened.entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    return true;
}

}  // namespace quiver::prune_detail
