/*
 * Reads a folder into a release model and prints it as one sorted list of directory, file and link
 * records. The run function picks the inspection with or without a persistent cache, stops if the
 * model is not valid, and otherwise hands it to printRelease. The record kinds defined first serve
 * both the output and the command's help, so the two describe the same fields.
 */
#include <string>
#include <system_error>
#include <vector>

#include "commands.h"
#include "filesystem/posix_filesystem.h"
#include "quiver/path_order.h"
#include "quiver/release.h"

namespace quiver_tool {

using ostrum::filesystem::path;

namespace {

// The field names are help text only; the values passed to out.record in printRelease must be kept
// in the same order.
constexpr RecordKind kDirectory{"directory", "PATH"};
constexpr RecordKind kFile{"file",
                           "PATH SHA1 executable|- SIZE   (SHA1 \"-\": a pipe, socket or device)"};
constexpr RecordKind kLink{"link", "PATH TARGET"};
constexpr RecordKind kRecords[] = {kDirectory, kFile, kLink};

constexpr Option kCacheOption{"--cache", "FILE", "load and write back the SHA-1 cache FILE"};
constexpr Option kOptions[] = {kCacheOption, kLogOption};

// The release, sorted by path; paths relative to the root ("." is the root).
void printRelease(Output& out, const quiver::release& r) {
    // Borrows from the release, which must outlive the entries. At most one of file and target is
    // set; with both null the entry is a directory.
    struct Entry {
        const path* p;
        const quiver::file_entry* file;
        const path* target;
    };
    std::vector<Entry> entries;
    entries.reserve(r.directories.size() + r.files.size() + r.links.size());
    for (const path& dir : r.directories)
        entries.push_back({&dir, nullptr, nullptr});
    for (const auto& [file, entry] : r.files)
        entries.push_back({&file, &entry, nullptr});
    for (const auto& [link, target] : r.links)
        entries.push_back({&link, nullptr, &target});
    // The three collections are merged first and ordered together, so a link can stand between two
    // files. pathOrder yields indices into entries, which therefore must not change during the
    // loop. The lambda spells out its reference return type, as it would otherwise return a copy
    // of each path.
    for (std::uint32_t i :
         quiver::pathOrder(entries, [](const Entry& entry) -> const path& { return *entry.p; })) {
        const Entry& entry = entries[i];
        const std::string name = entry.p->toUnixyPath();
        if (entry.file != nullptr) {
            // Empty values are printed as "-", so a file record has four fields whatever the file
            // is.
            out.record(kFile,
                       {name, entry.file->sha1.empty() ? "-" : entry.file->sha1,
                        entry.file->perms == quiver::permissions::executable ? "executable" : "-",
                        std::to_string(entry.file->size)});
        } else if (entry.target != nullptr) {
            out.record(kLink, {name, entry.target->toUnixyPath()});
        } else {
            out.record(kDirectory, {name});
        }
    }
}

int run(const Invocation& invocation) {
    // Read without a check because the command record below asks for exactly one operand.
    const std::string& dir = invocation.operands[0];
    const std::string* cacheFile = invocation.option(kCacheOption.name);
    ostrum::filesystem::posix_filesystem fs;
    const path root = path::fromUnixyPath(dir);
    std::error_code ec;
    const quiver::release current = cacheFile == nullptr
                                        ? quiver::release::fromInspectedFolder(fs, root, ec)
                                        : quiver::release::fromInspectedFolderWithPersistentCache(
                                              fs, root, path::fromUnixyPath(*cacheFile), ec);
    // The model's own flag decides, whichever of the two inspections made it, and nothing has been
    // printed by then.
    if (!current.valid) {
        reportError(escaped(dir) + " cannot be inspected");
        return kExitLocalFailure;
    }
    Output out;
    printRelease(out, current);
    // Results that could not be written out make the status a failure even though the inspection
    // succeeded.
    return out.finish() ? kExitOk : kExitFailure;
}

}  // namespace

// The recordOrder text appears in the help's records heading and has to agree with the sorting in
// printRelease.
const Command kInspectCommand{
    .name = "inspect",
    .operands = "DIR",
    .minOperands = 1,
    .maxOperands = 1,
    .options = kOptions,
    .summary = "print the release model of the folder DIR",
    .records = kRecords,
    .recordOrder = "sorted by path",
    .run = run,
};

}  // namespace quiver_tool
