#include "quiver/manifests.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

#include "report/sentry_log.h"
#include "util/sha1.h"

namespace quiver {

CompressionType compressionFromName(std::string_view name) {
    CompressionType type = CompressionType::Unknown;
    if (!reflection::fromString(name, type))
        return CompressionType::Unknown;
    return type;
}

void init() {
    static const bool once = [] {
        reflection::registerType<ReleaseVersion>();
        reflection::registerType<Release>();
        reflection::registerType<ProductManifest>();
        reflection::registerType<AllPlatformsProductManifest>();
        reflection::registerType<Downloadable>();
        reflection::registerType<SourceEntry>();
        reflection::registerType<ReleaseManifest>();
        reflection::registerType<Availability>();
        return true;
    }();
    (void)once;
}

void reportManifestError(const std::string& location, const std::string& message) {
    SENTRY_MESSAGE(Error) << "Error parsing manifest: " << location << ": " << message;
}

std::optional<ProductManifest> readProductManifest(std::string_view text) {
    return readManifest<ProductManifest>(text);
}

std::optional<AllPlatformsProductManifest> readAllPlatformsProductManifest(std::string_view text) {
    return readManifest<AllPlatformsProductManifest>(text);
}

namespace {

// A cursor over manifest text for the direct readings below, which take only
// what they are certain the JSON reader reads alike. Every reading step gives
// false at the first byte it is not certain about.
class PlainCursor {
  public:
    explicit PlainCursor(std::string_view text) : p_(text.data()), end_(p_ + text.size()) {}

    // The white space the JSON reader skips.
    void skipSpaces() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
            ++p_;
    }
    bool atEnd() const { return p_ == end_; }
    // The text not read yet.
    std::string_view rest() const {
        return std::string_view(p_, static_cast<std::size_t>(end_ - p_));
    }

    // `c` after optional white space.
    bool take(char c) {
        skipSpaces();
        if (p_ == end_ || *p_ != c)
            return false;
        ++p_;
        return true;
    }

    // Whether the next byte (after white space) is `c`; taken when it is.
    bool peekTake(char c) {
        skipSpaces();
        if (p_ != end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }

    // A string whose bytes are its decoded text: no escape, no control byte.
    bool string(std::string_view& out) {
        skipSpaces();
        if (p_ == end_ || *p_ != '"')
            return false;
        const char* begin = ++p_;
        while (p_ != end_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                out = std::string_view(begin, static_cast<std::size_t>(p_ - begin));
                ++p_;
                return true;
            }
            if (c == '\\' || c < 0x20)
                return false;
            ++p_;
        }
        return false;
    }

    // A plain non-negative integer below 10^19, which any 64-bit field holds
    // exactly; a sign, fraction, exponent or leading zero is left to the
    // reader.
    bool integer(unsigned long long& out) {
        skipSpaces();
        const char* begin = p_;
        unsigned long long value = 0;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
            value = value * 10 + static_cast<unsigned long long>(*p_ - '0');
            ++p_;
            if (p_ - begin > 19)
                return false;
        }
        const auto digits = p_ - begin;
        if (digits == 0 || (digits > 1 && *begin == '0') || !delimited())
            return false;
        out = value;
        return true;
    }

    bool boolean(bool& out) {
        skipSpaces();
        const auto left = static_cast<std::size_t>(end_ - p_);
        if (left >= 4 && std::string_view(p_, 4) == "true") {
            p_ += 4;
            out = true;
        } else if (left >= 5 && std::string_view(p_, 5) == "false") {
            p_ += 5;
            out = false;
        } else {
            return false;
        }
        return delimited();
    }

  private:
    // Whether a bare value ends here: white space, a comma or a closing brace.
    bool delimited() const {
        if (p_ == end_)
            return false;
        const char c = *p_;
        return c == ',' || c == '}' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
    }

    const char* p_;
    const char* end_;
};

// Reads the members of an object, calling `member(name)` with the cursor on
// each member's value; `member` reads the value or gives false.
template <class Member>
bool readPlainObject(PlainCursor& cursor, Member&& member) {
    if (!cursor.take('{'))
        return false;
    if (cursor.peekTake('}'))
        return true;
    do {
        std::string_view name;
        if (!cursor.string(name) || !cursor.take(':') || !member(name))
            return false;
    } while (cursor.peekTake(','));
    return cursor.take('}');
}

// Marks field `bit` as seen; false when it was seen before.
bool firstTime(unsigned& seen, unsigned bit) {
    if ((seen & bit) != 0)
        return false;
    seen |= bit;
    return true;
}

bool readPlainDownloadable(PlainCursor& cursor, Downloadable& download) {
    unsigned seen = 0;
    return readPlainObject(cursor, [&](std::string_view name) {
        std::string_view text;
        if (name == "sha1" && firstTime(seen, 1) && cursor.string(text)) {
            download.sha1.assign(text);
            return true;
        }
        unsigned long long size = 0;
        if (name == "size" && firstTime(seen, 2) && cursor.integer(size)) {
            download.size = size;
            return true;
        }
        if (name == "url" && firstTime(seen, 4) && cursor.string(text)) {
            download.url.assign(text);
            return true;
        }
        return false;
    });
}

// readPlainSourceEntry on the object at the cursor, leaving the cursor after it.
bool readPlainEntry(PlainCursor& cursor, SourceEntry& entry) {
    unsigned seen = 0;
    return readPlainObject(cursor, [&](std::string_view name) {
        std::string_view value;
        if (name == "type" && firstTime(seen, 1)) {
            SourceType type = SourceType::File;
            if (!cursor.string(value) || !reflection::fromString(value, type))
                return false;
            entry.type = type;
            return true;
        }
        if (name == "executable" && firstTime(seen, 2)) {
            bool executable = false;
            if (!cursor.boolean(executable))
                return false;
            entry.executable = executable;
            return true;
        }
        if (name == "target" && firstTime(seen, 4) && cursor.string(value)) {
            entry.target.emplace(value);
            return true;
        }
        if (name == "downloads" && firstTime(seen, 8)) {
            return readPlainObject(cursor, [&](std::string_view compression) {
                if (compression.empty())
                    return false;
                auto [at, added] = entry.downloads.try_emplace(std::string(compression));
                return added && readPlainDownloadable(cursor, at->second);
            });
        }
        return false;
    });
}

// Every member of the object of entries at the cursor read with plain keys
// and readPlainEntry into `entries`, leaving the cursor after the object;
// false at the first key or entry of another shape.
bool readPlainEntries(PlainCursor& cursor,
                      std::vector<std::pair<std::string, SourceEntry>>& entries) {
    if (!cursor.take('{'))
        return false;
    if (cursor.peekTake('}'))
        return true;
    do {
        std::string_view key;
        if (!cursor.string(key) || !cursor.take(':'))
            return false;
        entries.emplace_back(std::string(key), SourceEntry{});
        if (!readPlainEntry(cursor, entries.back().second))
            return false;
    } while (cursor.peekTake(','));
    return cursor.take('}');
}

}  // namespace

bool readPlainSourceEntry(std::string_view text, SourceEntry& entry) {
    static_assert(std::is_same_v<decltype(Downloadable::size)::ValueType, unsigned long long>);
    init();
    PlainCursor cursor(text);
    const bool read = readPlainEntry(cursor, entry);
    cursor.skipSpaces();
    return read && cursor.atEnd();
}

namespace {

// One entry's place in the sorting of the keys: the eight bytes after the
// prefix all keys share, big-endian (missing bytes as zeros), decide most
// comparisons without touching the keys, whose texts lie scattered in memory.
struct SortKey {
    std::uint64_t word;
    std::uint32_t index;
};

// The indices of `entries` in the order of their keys.
template <class Entries>
std::vector<SortKey> sortedByKey(const Entries& entries) {
    std::size_t shared = entries.empty() ? 0 : entries.front().first.size();
    for (const auto& entry : entries) {
        const std::string& key = entry.first;
        const std::string& first = entries.front().first;
        std::size_t n = std::min(shared, key.size());
        shared = static_cast<std::size_t>(
            std::mismatch(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(n), first.begin())
                .first -
            key.begin());
    }
    std::vector<SortKey> keys(entries.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string& key = entries[i].first;
        std::uint64_t word = 0;
        for (std::size_t b = 0; b < 8; ++b) {
            const std::size_t at = shared + b;
            word = word << 8 | (at < key.size() ? static_cast<unsigned char>(key[at]) : 0u);
        }
        keys[i] = SortKey{word, static_cast<std::uint32_t>(i)};
    }
    // Words that differ order as their keys do: at the first differing byte
    // both keys have a byte, or only one has, which then is not zero and
    // makes the other key the shorter one, a prefix of it. Equal words say
    // nothing, and the keys themselves decide.
    std::sort(keys.begin(), keys.end(), [&entries, shared](const SortKey& a, const SortKey& b) {
        if (a.word != b.word)
            return a.word < b.word;
        return std::string_view(entries[a.index].first).substr(shared) <
               std::string_view(entries[b.index].first).substr(shared);
    });
    return keys;
}

// The manifest of `entries`, which are in text order; nothing when a key
// repeats, which fails the whole reading.
std::optional<ReleaseManifest> sorted(std::vector<std::pair<std::string, SourceEntry>> entries) {
    const std::vector<SortKey> order = sortedByKey(entries);
    for (std::size_t i = 1; i < order.size(); ++i) {
        if (entries[order[i - 1].index].first == entries[order[i].index].first)
            return std::nullopt;
    }
    ReleaseManifest manifest;
    for (const SortKey& key : order)
        manifest.files.emplace_hint(manifest.files.end(), std::move(entries[key.index]));
    return manifest;
}

// A release manifest read entry by entry, so that no document of the whole
// manifest is ever built (the document costs several times the text, and
// building and freeing it took most of the reading time): in one pass when
// every key is plain and every entry has the usual shape (readPlainEntry),
// else split by forEachMemberText, each entry read directly or parsed and
// bound on its own. Gives nothing at the first doubt or error; the caller then
// reads the text as a whole, which reports every error exactly as always.
// Reports nothing itself.
std::optional<ReleaseManifest> readReleaseManifestByEntry(std::string_view text) {
    using reflection::json::ParseContext;
    reflection::json::PieceReader reader;
    const reflection::TypeInfo& entryType = reflection::typeInfoOf<SourceEntry>();
    ParseContext::ErrorSet errors;
    reflection::json::ParseRootContext root{std::string(kManifestDocumentName)};
    ParseContext filesContext([] { return std::string(".files"); }, root, errors);
    Json::Value value;
    // Collected in text order and sorted once: cheaper than searching the map
    // for every key, since manifests are seldom written in key order.
    std::vector<std::pair<std::string, SourceEntry>> entries;
    // The document must be {"files": {...}} with the name spelled plainly;
    // anything else is left to the whole reading. The object of entries is
    // scanned once, from its start to the end of the document.
    PlainCursor outer(text);
    std::string_view name;
    if (!outer.take('{') || !outer.string(name) || name != "files" || !outer.take(':'))
        return std::nullopt;
    outer.skipSpaces();
    // Most manifests are read here in one pass. At the first thing of
    // another shape the entries are read again, each on its own.
    {
        PlainCursor plain(outer.rest());
        if (readPlainEntries(plain, entries) && plain.take('}'))
            return sorted(std::move(entries));
        entries.clear();
    }
    std::string_view filesRest;
    const bool read = reflection::json::forEachMemberText(
        outer.rest(), reader,
        [&](std::string& key, std::string_view entryText) {
            entries.emplace_back(std::move(key), SourceEntry{});
            if (readPlainSourceEntry(entryText, entries.back().second))
                return true;
            entries.back().second = SourceEntry{};
            if (!reader.parse(entryText, value))
                return false;
            ParseContext child([] { return std::string(); }, filesContext);
            reflection::json::deserialize(entryType, &entries.back().second, value, child);
            return errors.empty();
        },
        filesRest);
    // Text after the document's end is ignored, as the whole reading does.
    PlainCursor after(filesRest);
    if (!read || !after.take('}'))
        return std::nullopt;
    return sorted(std::move(entries));
}

}  // namespace

std::optional<ReleaseManifest> readReleaseManifest(std::string_view text) {
    init();
    if (std::optional<ReleaseManifest> manifest = readReleaseManifestByEntry(text))
        return manifest;
    return readManifest<ReleaseManifest>(text);
}

const Release* selectSuitableRelease(const std::vector<Release>& releases,
                                     SelectionStrategy strategy, std::uint32_t clientId) {
    if (releases.empty())
        return nullptr;
    switch (strategy) {
        case SelectionStrategy::Snapshots:
            return &releases.front();
        case SelectionStrategy::StableVersions:
            for (const Release& release : releases) {
                if (static_cast<std::uint32_t>(int(release.availability.progress)) >= 100u)
                    return &release;
            }
            return &releases.back();
        case SelectionStrategy::ControlledExperiment:
        default:
            for (const Release& release : releases) {
                const auto progress =
                    static_cast<std::uint32_t>(int(release.availability.progress));
                const std::uint32_t group = release.availability.group;
                if (progress != 0 && (group ^ clientId) % 100u < progress)
                    return &release;
            }
            return &releases.back();
    }
}

std::string getManifestUrlForChannel(const std::string& product, const std::string& defaultUrl,
                                     const std::string& channel) {
    const std::size_t slash = defaultUrl.rfind('/');
    const std::size_t dot = defaultUrl.rfind('.');
    // Out-of-shape URLs give whatever the cuts give; npos positions are treated
    // as "before the start" or "at the end" so that nothing is out of range.
    const std::size_t stemBegin = slash == std::string::npos ? 0 : slash + 1;
    std::string stem;
    if (dot != std::string::npos && dot > stemBegin)
        stem = defaultUrl.substr(stemBegin, dot - stemBegin);
    const std::string dir =
        slash == std::string::npos ? std::string() : defaultUrl.substr(0, slash);
    const std::size_t dirSlash = dir.rfind('/');
    const std::string prefix =
        dirSlash == std::string::npos ? std::string() : dir.substr(0, dirSlash + 1);
    return prefix + sha1(product + "_" + stem + "_" + channel) + "/" + stem + ".json";
}

}  // namespace quiver
