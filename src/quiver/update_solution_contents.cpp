#include <string_view>
#include <unordered_map>

#include "quiver/update_solution_contents_private.h"

namespace quiver {

using ostrum::filesystem::path;

void planContents(const path& stagingRoot, const release& target,
                  const std::vector<const release_changes::file_item*>& filesToAdd,
                  update_solution& solution) {
    if (filesToAdd.empty())
        return;
    // Per content SHA-1 of the target: its sources and what this plan has
    // scheduled for it. A hash index, since every file to add looks its
    // content up once.
    struct Content {
        const release::source_set* sources = nullptr;
        bool scheduled = false;
        CompressionType compression = CompressionType::Raw;
    };
    std::unordered_map<std::string_view, Content> contents;
    contents.reserve(target.sources.size());
    for (const auto& [sha1, sources] : target.sources)
        contents.emplace(sha1, Content{&sources});

    for (const release_changes::file_item* item : filesToAdd) {
        const file_entry& f = item->second;
        path staged = stagingRoot;
        staged.components.push_back(f.sha1);
        CompressionType compression = CompressionType::Raw;
        auto known = contents.find(f.sha1);
        if (known == contents.end()) {
            // No source at all: a copy without a download.
        } else if (known->second.scheduled) {
            compression = known->second.compression;
        } else if (const source_entry* source = chooseDownloadSource(*known->second.sources)) {
            solution.downloads.emplace_back(f, *source, staged);
            known->second.scheduled = true;
            known->second.compression = source->compression;
            compression = source->compression;
        }
        if (compression == CompressionType::Lzma) {
            solution.operations.push_back(update_operation::Decompress(
                std::move(staged), item->first, f.perms, f.sha1, f.size));
        } else {
            solution.operations.push_back(update_operation::CopyFile(std::move(staged), item->first,
                                                                     f.perms, f.sha1, f.size));
        }
    }
}

}  // namespace quiver
