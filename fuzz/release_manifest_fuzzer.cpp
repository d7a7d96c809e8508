// Arbitrary bytes through quiver::release::fromQuiverManifestContents, and the
// plan that would install the result into an empty folder.
//
// Besides the sanitizers' checks, it asserts what a valid release promises
// its users: every path stays strictly below the installation root, nothing
// lies below a link of the release, no file is also a folder, no path or link target holds a
// control byte (the system would cut it at a NUL and reach another file), every path keeps within
// the length and depth bounds, the directories keep within their budget of components, every
// content SHA-1 is 40 lower-case hex digits, and so every planned write lands below the root and
// every staged file directly in the staging folder.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logging/log.h"
#include "quiver/release.h"
#include "quiver/update_solution.h"

namespace {

using ostrum::filesystem::path;

void check(bool condition) {
    if (!condition)
        std::abort();
}

bool strictlyBelowRoot(const path& p) {
    if (p.has_root() || p.components.empty())
        return false;
    for (const std::string& component : p.components) {
        if (component.empty() || component == "." || component == "..")
            return false;
    }
    return true;
}

bool holdsControlByte(const path& p) {
    for (const std::string& component : p.components) {
        for (char c : component) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                return true;
        }
    }
    return false;
}

// Every path of a release: printable, within the bounds on keys.
bool wellFormed(const path& p) {
    return !holdsControlByte(p) && p.toUnixyPath().size() <= quiver::kMaxPathBytes &&
           p.components.size() <= quiver::kMaxPathComponents;
}

bool belowALink(const quiver::release& r, const path& p) {
    for (path parent = p.parent_path(); !parent.components.empty(); parent = parent.parent_path()) {
        if (r.links.count(parent) != 0)
            return true;
    }
    return false;
}

void checkValidRelease(const quiver::release& r, std::size_t inputSize) {
    check(r.directories.count(path()) == 1);
    std::size_t directoryComponents = 0;
    for (const path& dir : r.directories) {
        check(dir.empty() || (strictlyBelowRoot(dir) && !belowALink(r, dir) && wellFormed(dir)));
        directoryComponents += dir.components.size();
    }
    check(directoryComponents <= inputSize + quiver::kDirectoryComponentAllowance);
    for (const auto& [file, entry] : r.files) {
        check(strictlyBelowRoot(file) && !belowALink(r, file) && wellFormed(file));
        check(r.directories.count(file) == 0);
        check(quiver::isSha1Digest(entry.sha1));
        check(r.sources.count(entry.sha1) == 1);
    }
    for (const auto& [link, target] : r.links) {
        check(strictlyBelowRoot(link) && !belowALink(r, link) && wellFormed(link));
        check(wellFormed(target));
    }
    for (const auto& [content, sources] : r.sources) {
        check(quiver::isSha1Digest(content));
        for (const quiver::source_entry& source : sources)
            check(quiver::isSha1Digest(source.sha1) && !source.url.empty());
    }

    quiver::release empty;
    empty.valid = true;
    empty.directories.insert(path());
    const path staging = path::fromUnixyPath("/staging");
    const quiver::update_solution plan = quiver::computeUpdateSolution(staging, empty, r);
    check(plan.ok);
    for (const quiver::download_operation& download : plan.downloads)
        check(download.stagingFile.parent_path() == staging &&
              quiver::isSha1Digest(download.stagingFile.filename()));
    for (const quiver::update_operation& op : plan.operations) {
        using Type = quiver::update_operation::Type;
        // A Mklink's destination is the link's content, kept as written.
        check(strictlyBelowRoot(op.type == Type::Mklink ? op.source : op.destination));
        if (op.type == Type::CopyFile || op.type == Type::Decompress)
            check(op.source.parent_path() == staging);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        // Reading errors and problems are log lines: of no interest here,
        // and buffered log lines would pile up.
        logging::setLogHandler([](std::string_view) {});
        return true;
    }();
    (void)quiet;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const quiver::release r = quiver::release::fromQuiverManifestContents(text);
    if (r.valid)
        checkValidRelease(r, size);
    return 0;
}
