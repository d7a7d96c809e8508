#include "quiver/sha1_cacher.h"

#include <cerrno>
#include <cstdint>
#include <sstream>

#include "logging/log.h"
#include "quiver/file_text.h"
#include "sentry/sentry_log.h"
#include "util/sha1.h"

namespace quiver {

using ostrum::filesystem::base_filesystem;

namespace {

void reportHashError(const Sha1Cacher::path& full, const std::error_code& ec) {
    LOGGING_ERROR << "Error while caching hash for " << full.toUnixyPath()
                  << ", error: " << ec.category().name() << ":" << ec.value();
}

// A cache file line that cannot be read discards the whole cache: reported as
// an error breadcrumb of category "file" and an error report.
void reportBadCacheLine(std::string_view line) {
    SENTRY_BREADCRUMB(Error, File) << "Error reading cached SHA-1: " << line;
    SENTRY_MESSAGE(Error) << "Failed to read sha1 line";
}

// Reads the part of a cache line after the separator: a whitespace-delimited
// word and a signed 64-bit decimal number, ending exactly at the line's end.
bool parseValue(std::string_view text, std::string& sha1, std::int64_t& micros) {
    std::istringstream in{std::string(text)};
    if (!(in >> sha1 >> micros))
        return false;
    return in.peek() == std::char_traits<char>::eof();
}

}  // namespace

Sha1Cacher::Sha1Cacher(const base_filesystem& fs) : persistent_(false), fs_(fs) {}

Sha1Cacher::Sha1Cacher(const base_filesystem& fs, path cacheFile)
    : persistent_(true), fs_(fs), cacheFile_(std::move(cacheFile)) {
    load();
}

Sha1Cacher::~Sha1Cacher() {
    saveNow();
}

void Sha1Cacher::load() {
    std::error_code ec;
    // Saving renames a regular file onto the cache path, which must not
    // replace a directory or a device (such as /dev/null) given by mistake.
    const ostrum::filesystem::file_status st = fs_.status(cacheFile_, ec);
    using ostrum::filesystem::file_type;
    if (!ec && st.type != file_type::regular && st.type != file_type::not_found &&
        st.type != file_type::none) {
        loadError_ =
            ostrum::filesystem::makeError(st.type == file_type::directory ? EISDIR : EINVAL);
        return;
    }
    std::optional<std::string> text = readWholeFile(fs_, cacheFile_, ec, "r");
    if (!text)
        return;
    std::lock_guard lock(mutex_);
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);

        // The format never writes a line without the separator; such a line
        // (an empty one included) is as bad as any other malformed line.
        const std::size_t separator = line.find(SEPARATOR);
        std::string sha1;
        std::int64_t micros = 0;
        if (separator == std::string_view::npos ||
            !parseValue(line.substr(separator + SEPARATOR.size()), sha1, micros)) {
            entries_.clear();
            reportBadCacheLine(line);
            return;
        }
        entries_[path::fromAbstractPath(line.substr(0, separator))] =
            Entry(std::move(sha1), file_time(std::chrono::microseconds(micros)));
    }
}

std::string Sha1Cacher::getHash(const path& full, const path& key) {
    LOGGING_INFO << "SHA1 cacher get " << full.toUnixyPath() << ", internal: " << key.toUnixyPath();
    std::error_code ec;
    const file_time time = fs_.last_write_time(full, ec);
    if (ec) {
        reportHashError(full, ec);
        return {};
    }
    {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(key);
        if (found != entries_.end() && found->second.second == time)
            return found->second.first;
    }
    // An unreadable file must not be cached as if it were empty: its digest
    // stays unknown, so the next inspection reads it again.
    std::string sha1 = SHA1::from_file(full.toUnixyPath(), ec);
    if (ec) {
        reportHashError(full, ec);
        return {};
    }
    std::lock_guard lock(mutex_);
    entries_[key] = Entry(sha1, time);
    return sha1;
}

void Sha1Cacher::putHash(const path& full, const path& key, const std::string& sha1) {
    LOGGING_INFO << "SHA1 cacher put " << full.toUnixyPath() << ", internal: " << key.toUnixyPath()
                 << ", hash: " << sha1;
    std::error_code ec;
    const file_time time = fs_.last_write_time(full, ec);
    if (ec) {
        reportHashError(full, ec);
        return;
    }
    std::lock_guard lock(mutex_);
    Entry& entry = entries_[key];
    if (entry.first != sha1 || entry.second != time)
        entry = Entry(sha1, time);
}

Sha1Cacher::Entries Sha1Cacher::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::string Sha1Cacher::format(const Entries& entries) {
    std::string text;
    for (const auto& [key, entry] : entries) {
        text += key.toAbstractPath();
        text += SEPARATOR;
        text += entry.first;
        text += ' ';
        text += std::to_string(entry.second.time_since_epoch().count());
        text += '\n';
    }
    return text;
}

void Sha1Cacher::saveNow() {
    if (!persistent_ || loadError_)
        return;
    std::lock_guard lock(mutex_);
    const std::string text = format(entries_);
    // A new file of our own beside the cache: whatever lies at a fixed name
    // there (a planted link) is never written through, and the cache file is
    // replaced only by the rename.
    std::error_code ec;
    ostrum::filesystem::temp_file created = fs_.create_temp_file(cacheFile_, ec);
    if (ec)
        return;
    ostrum::filesystem::scoped_file file(fs_, created.handle);
    const bool written = fs_.write_file(file.get(), text.data(), text.size(), ec);
    std::error_code closeError;
    const bool closed = file.close(closeError);
    if (!written || !closed || !fs_.rename(created.path, cacheFile_, ec)) {
        // The old cache file stays; a partly written temporary is not left behind.
        std::error_code ignored;
        fs_.remove(created.path, ignored);
    }
}

}  // namespace quiver
