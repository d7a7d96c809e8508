#include "quiver/release.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "filesystem/file_contents.h"
#include "logging/log.h"
#include "util/strings.h"

namespace quiver {

using ostrum::filesystem::base_filesystem;
using ostrum::filesystem::path;

bool isSha1Digest(std::string_view text) {
    if (text.size() != 40)
        return false;
    bool ok = true;
    for (char c : text)  // no early exit: a loop the compiler can vectorise
        ok &= (c >= '0' && c <= '9') | (c >= 'a' && c <= 'f');
    return ok;
}

namespace {

using util::holdsControlByte;

// `key` for a message: control bytes written as \xNN, and a key longer than
// 40 bytes cut there and followed by "...".
std::string shown(std::string_view key) {
    return util::escapeControlBytes(key, {.namedEscapes = false, .maxBytes = 40});
}

// Stores directories within a budget of components (see release.h), so that
// keys which share no ancestor cannot make the release grow with the square
// of their depth.
class DirectoryBudget {
  public:
    explicit DirectoryBudget(std::size_t components) : left_(components) {}

    // Inserts `p`; false (after writing the problem once) when the budget
    // would be exceeded, and then `p` is not stored.
    bool insert(release& r, const path& p) {
        if (p.components.size() > left_) {
            if (!exhausted_)
                LOGGING_ERROR << "the directories of the release outgrow its manifest...";
            exhausted_ = true;
            return false;
        }
        if (r.directories.insert(p).second)
            left_ -= p.components.size();
        return true;
    }

    // Inserts every proper ancestor of `p` (never `p` itself, never the root);
    // false when the budget ran out.
    bool insertAncestors(release& r, const path& p) {
        if (p.components.size() < 2)
            return true;
        // Paths come in key order, so one folder's entries mostly follow one
        // another: the parent of the path before is often this one's too.
        if (isLastParentOf(p))
            return true;
        path parent = p;
        while (parent.components.size() > 1) {
            parent.components.pop_back();
            // Once an ancestor is known, all of its own ancestors are too.
            if (r.directories.count(parent) != 0)
                break;
            if (!insert(r, parent))
                return false;
        }
        lastParent_.components.assign(p.components.begin(), p.components.end() - 1);
        return true;
    }

  private:
    bool isLastParentOf(const path& p) const {
        return !lastParent_.components.empty() &&
               lastParent_.components.size() + 1 == p.components.size() &&
               std::equal(lastParent_.components.begin(), lastParent_.components.end(),
                          p.components.begin());
    }

    std::size_t left_;
    bool exhausted_ = false;
    // A directory of the release whose ancestors are all stored (empty: none
    // yet).
    path lastParent_;
};

// Whether `p` names a place strictly below the installation root: relative,
// at least one component, no "..". fromUnixyPath has already dropped "." and
// empty components.
bool staysBelowRoot(const path& p) {
    if (p.has_root() || p.components.empty())
        return false;
    for (const std::string& component : p.components) {
        if (component == "..")
            return false;
    }
    return true;
}

// Whether a proper ancestor of `p` is a link of `r`. The ancestors are built
// up one component at a time, so a deep path costs linear time.
bool liesBelowLink(const release& r, const path& p) {
    path prefix;
    for (std::size_t i = 0; i + 1 < p.components.size(); ++i) {
        prefix.components.push_back(p.components[i]);
        if (r.links.count(prefix) != 0)
            return true;
    }
    return false;
}

// The sources of a release as they are found, entered into its map at the
// end. Looking each content up in the map as it comes costs a cache miss per
// level of the tree (the keys live outside the nodes); sorting compact binary
// keys once and appending is far cheaper. Sources of one content keep the
// order in which they were found, so the set keeps the same first of equal
// ones.
class PendingSources {
  public:
    // `contentSha1` must be a SHA-1 digest (isSha1Digest).
    void add(std::string_view contentSha1, source_entry source) {
        Key key{};
        for (std::size_t i = 0; i < 20; ++i) {
            const std::uint64_t byte = static_cast<std::uint64_t>(nibble(contentSha1[2 * i]) << 4 |
                                                                  nibble(contentSha1[2 * i + 1]));
            if (i < 8)
                key.high = key.high << 8 | byte;
            else if (i < 16)
                key.middle = key.middle << 8 | byte;
            else
                key.low = static_cast<std::uint32_t>(key.low << 8 | byte);
        }
        key.index = static_cast<std::uint32_t>(sources_.size());
        keys_.push_back(key);
        sources_.push_back(std::move(source));
    }

    void enterInto(release& r) {
        // Lower-case hex orders as the bytes it encodes, and the words hold
        // the bytes big-endian, so the map's order of digest texts is the
        // order of these keys.
        std::sort(keys_.begin(), keys_.end(), [](const Key& a, const Key& b) {
            if (a.high != b.high)
                return a.high < b.high;
            if (a.middle != b.middle)
                return a.middle < b.middle;
            if (a.low != b.low)
                return a.low < b.low;
            return a.index < b.index;
        });
        static const char digits[] = "0123456789abcdef";
        auto at = r.sources.end();
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            const Key& key = keys_[i];
            if (i == 0 || !sameDigest(key, keys_[i - 1])) {
                std::string text(40, '0');
                for (std::size_t b = 0; b < 20; ++b) {
                    const unsigned byte =
                        static_cast<unsigned>(b < 8    ? key.high >> (56 - 8 * b)
                                              : b < 16 ? key.middle >> (56 - 8 * (b - 8))
                                                       : key.low >> (24 - 8 * (b - 16))) &
                        0xFF;
                    text[2 * b] = digits[byte >> 4];
                    text[2 * b + 1] = digits[byte & 0xF];
                }
                at =
                    r.sources.emplace_hint(r.sources.end(), std::move(text), release::source_set());
            }
            at->second.insert(std::move(sources_[key.index]));
        }
        keys_ = {};
        sources_ = {};
    }

  private:
    // A binary digest as big-endian words: bytes 0-7, 8-15 and 16-19.
    struct Key {
        std::uint64_t high;
        std::uint64_t middle;
        std::uint32_t low;
        std::uint32_t index;
    };
    static bool sameDigest(const Key& a, const Key& b) {
        return a.high == b.high && a.middle == b.middle && a.low == b.low;
    }
    static int nibble(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

    std::vector<Key> keys_;
    std::vector<source_entry> sources_;
};

// A copy of `text`, or `text` itself moved out when the manifest is consumed.
template <class Text>
std::string take(Text& text) {
    if constexpr (std::is_const_v<Text>)
        return text;
    else
        return std::move(text);
}

// Reads the downloads of a File entry into `r`, taking their texts out of a
// consumed entry. Returns false (after writing the problem) when the entry
// cannot be used.
template <class Entry>
bool addFile(release& r, DirectoryBudget& budget, PendingSources& pending, path& p, Entry& entry) {
    auto raw = entry.downloads.find("raw");
    if (raw == entry.downloads.end()) {
        LOGGING_ERROR << "File " << p << " has no raw download entry.";
        return false;
    }
    if (!isSha1Digest(raw->second.sha1)) {
        LOGGING_ERROR << "File " << p << " has a raw SHA-1 that is not 40 lower-case hex digits.";
        return false;
    }
    std::string contentSha1 = raw->second.sha1;
    const std::uint64_t contentSize = raw->second.size;
    bool inserted = false;
    bool wellFormed = true;
    for (auto& [name, download] : entry.downloads) {
        if (download.url.empty()) {
            LOGGING_WARNING << "ignoring " << shown(name) << " source of " << p
                            << " without an URL...";
            continue;
        }
        if (!isSha1Digest(download.sha1)) {
            LOGGING_ERROR << "File " << p << " has a " << shown(name)
                          << " download whose SHA-1 is not 40 lower-case hex digits.";
            wellFormed = false;
            continue;
        }
        source_entry source;
        source.kind = source_entry::kDownload;
        source.compression = compressionFromName(name);
        source.sha1 = take(download.sha1);
        source.url = take(download.url);
        source.size = download.size;
        pending.add(contentSha1, std::move(source));
        inserted = true;
    }
    if (!wellFormed)
        return false;
    if (!inserted) {
        LOGGING_ERROR << "file " << p << ", has no downloads... it's pure bad.";
        return false;
    }
    if (!budget.insertAncestors(r, p))
        return false;
    r.files.insert_or_assign(
        std::move(p),
        file_entry{std::move(contentSha1),
                   entry.executable ? permissions::executable : permissions::none, contentSize});
    return true;
}

// Whether `key` is exactly the Unixy text of the relative path it parses to:
// not empty, no leading "/", no empty or "." component. Two such keys that
// differ name different paths.
bool isCanonicalRelative(std::string_view key) {
    if (key.empty() || key.front() == '/')
        return false;
    std::size_t begin = 0;
    while (true) {
        const std::size_t slash = key.find('/', begin);
        const std::string_view component = key.substr(
            begin, slash == std::string_view::npos ? std::string_view::npos : slash - begin);
        if (component.empty() || component == ".")
            return false;
        if (slash == std::string_view::npos)
            return true;
        begin = slash + 1;
    }
}

// The keys, in visiting order, that name a path an earlier key already named.
// Only a key with another spelling ("a//b", "a/./b") can do so, so the rare
// such keys are the only ones whose path is built and remembered here.
template <class Files>
std::set<const std::string*> repeatedKeys(const Files& files) {
    std::set<const std::string*> repeated;
    std::set<std::string, std::less<>> respelled;  // the canonical texts of such keys
    for (const auto& file : files) {
        const std::string& key = file.first;
        if (isCanonicalRelative(key)) {
            if (!respelled.empty() && respelled.count(key) != 0)
                repeated.insert(&key);
            continue;
        }
        const path p = path::fromUnixyPath(key);
        // Refused before it could repeat anything (the same checks as in
        // visitEntry, which come before the one for repeats).
        if (holdsControlByte(key) || key.size() > kMaxPathBytes || !staysBelowRoot(p) ||
            p.components.size() > kMaxPathComponents)
            continue;
        std::string canonical = p.toUnixyPath();
        // A canonical key visited earlier sorts before this one.
        if (respelled.count(canonical) != 0 ||
            (canonical < key && files.find(canonical) != files.end()))
            repeated.insert(&key);
        else
            respelled.insert(std::move(canonical));
    }
    return repeated;
}

// Checks one entry of a manifest and records it in `r`; `repeated` when an
// earlier key named the same path.
template <class Entry>
void visitEntry(release& r, DirectoryBudget& budget, PendingSources& pending,
                const std::string& key, Entry& entry, bool repeated) {
    // Checked on the text: a NUL or other control byte survives the split
    // into components and would cut the path at the system.
    if (holdsControlByte(key)) {
        LOGGING_ERROR << "path '" << shown(key) << "' holds a control character...";
        r.valid = false;
        return;
    }
    if (key.size() > kMaxPathBytes) {
        LOGGING_ERROR << "path '" << shown(key) << "' is longer than " << kMaxPathBytes
                      << " bytes...";
        r.valid = false;
        return;
    }
    path p = path::fromUnixyPath(key);
    if (!staysBelowRoot(p)) {
        LOGGING_ERROR << "path '" << key
                      << "' does not name a place below the installation root...";
        r.valid = false;
        return;
    }
    if (p.components.size() > kMaxPathComponents) {
        LOGGING_ERROR << "path '" << shown(key) << "' is deeper than " << kMaxPathComponents
                      << " components...";
        r.valid = false;
        return;
    }
    if (repeated) {
        LOGGING_ERROR << "we already have this path... " << p;
        r.valid = false;
        return;
    }
    switch (SourceType(entry.type)) {
        case SourceType::Link:
            if (!entry.target.has_value() || entry.target->empty()) {
                LOGGING_ERROR << "symlink " << p << " target is empty...";
                r.valid = false;
                return;
            }
            if (holdsControlByte(*entry.target)) {
                LOGGING_ERROR << "symlink " << p << " target holds a control character...";
                r.valid = false;
                return;
            }
            if (entry.target->size() > kMaxPathBytes) {
                LOGGING_ERROR << "symlink " << p << " target is longer than " << kMaxPathBytes
                              << " bytes...";
                r.valid = false;
                return;
            }
            if (!budget.insertAncestors(r, p)) {
                r.valid = false;
                return;
            }
            r.links.insert_or_assign(std::move(p), path::fromUnixyPath(*entry.target));
            return;
        case SourceType::Directory:
            if (!budget.insert(r, p) || !budget.insertAncestors(r, p))
                r.valid = false;
            return;
        case SourceType::File:
            if (!addFile(r, budget, pending, p, entry))
                r.valid = false;
            return;
        default:
            r.valid = false;
            return;
    }
}

// A path that is a file and also the folder of another entry cannot be
// installed: the plan would make the folder and copy the file to one place,
// and fail only while applying, after its deletions ran. Both sets are in
// the same order, so one walk over them finds every such file.
void reportFilesThatAreFolders(release& r) {
    const ostrum::filesystem::fast_path_compare less;
    auto dir = r.directories.begin();
    for (const auto& file : r.files) {
        while (dir != r.directories.end() && less(*dir, file.first))
            ++dir;
        if (dir == r.directories.end())
            return;
        if (!less(file.first, *dir)) {
            LOGGING_ERROR << "path " << file.first
                          << " is a file and a folder of the same release...";
            r.valid = false;
        }
    }
}

// Builds the release of `files`; with a non-const map the entries are taken
// apart and freed as they are visited, so that the manifest and the release
// are not both held whole.
template <class Files>
release buildRelease(Files& files) {
    release r;
    r.valid = true;
    std::size_t keyBytes = 0;
    for (const auto& file : files)
        keyBytes += file.first.size();
    DirectoryBudget budget(keyBytes + kDirectoryComponentAllowance);
    const std::set<const std::string*> repeated = repeatedKeys(files);
    PendingSources pending;
    for (auto it = files.begin(); it != files.end();) {
        const std::string& key = it->first;
        auto& entry = it->second;
        visitEntry(r, budget, pending, key, entry, repeated.count(&key) != 0);
        if constexpr (std::is_const_v<Files>)
            ++it;
        else
            it = files.erase(it);
    }
    pending.enterInto(r);
    reportFilesThatAreFolders(r);
    // Writing anything below a link would write through it, wherever it points.
    if (!r.links.empty()) {
        auto check = [&r](const path& p) {
            if (liesBelowLink(r, p)) {
                LOGGING_ERROR << "path " << p << " lies below a link of the same release...";
                r.valid = false;
            }
        };
        for (const path& p : r.directories)
            check(p);
        for (const auto& file : r.files)
            check(file.first);
        for (const auto& link : r.links)
            check(link.first);
    }
    if (r.valid)
        r.directories.insert(path());
    return r;
}

}  // namespace

release release::fromQuiverManifest(const ReleaseManifest& manifest) {
    return buildRelease(manifest.files);
}

release release::fromQuiverManifestContents(std::string_view text) {
    std::optional<ReleaseManifest> manifest = readReleaseManifest(text);
    if (!manifest)
        return release();
    return buildRelease(manifest->files);
}

release release::fromQuiverManifestFile(const base_filesystem& fs, const path& file,
                                        std::error_code& ec) {
    std::optional<std::string> text = ostrum::filesystem::read_whole_file(fs, file, ec);
    if (!text)
        return release();
    return fromQuiverManifestContents(*text);
}

std::optional<product> product::fromQuiverManifestContents(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    std::optional<ProductManifest> manifest = readProductManifest(text);
    if (!manifest)
        return std::nullopt;
    return fromQuiverManifest(*manifest);
}

product product::fromQuiverManifest(const ProductManifest& manifest) {
    return product{manifest};
}

std::optional<product> product::fromQuiverManifestFile(const base_filesystem& fs, const path& file,
                                                       std::error_code& ec) {
    std::optional<std::string> text = ostrum::filesystem::read_whole_file(fs, file, ec);
    if (!text)
        return std::nullopt;
    return fromQuiverManifestContents(*text);
}

std::optional<product_all_platforms> product_all_platforms::fromQuiverManifestContents(
    std::string_view text) {
    if (text.empty())
        return std::nullopt;
    std::optional<AllPlatformsProductManifest> manifest = readAllPlatformsProductManifest(text);
    if (!manifest)
        return std::nullopt;
    return fromQuiverManifest(*manifest);
}

product_all_platforms product_all_platforms::fromQuiverManifest(
    const AllPlatformsProductManifest& manifest) {
    product_all_platforms all;
    for (const auto& [platform, components] : manifest)
        all.platforms.emplace(platform, product::fromQuiverManifest(components));
    return all;
}

std::optional<product_all_platforms> product_all_platforms::fromQuiverManifestFile(
    const base_filesystem& fs, const path& file, std::error_code& ec) {
    std::optional<std::string> text = ostrum::filesystem::read_whole_file(fs, file, ec);
    if (!text)
        return std::nullopt;
    return fromQuiverManifestContents(*text);
}

}  // namespace quiver
