#include "quiver/sha1_cacher.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <sstream>

#include "filesystem/file_contents.h"
#include "logging/log.h"
#include "quiver/release.h"
#include "report/sentry_log.h"
#include "util/sha1.h"
#include "util/strings.h"

namespace quiver {

using ostrum::filesystem::base_content_reader;
using ostrum::filesystem::base_filesystem;
using ostrum::filesystem::file_identity;
using ostrum::filesystem::file_type;

namespace {

void reportHashError(const Sha1Cacher::path& full, const std::error_code& ec) {
    LOGGING_ERROR << "Error while caching hash for " << full.toUnixyPath()
                  << ", error: " << ec.category().name() << ":" << ec.value();
}

// A malformed cache file may be huge and hold anything: the report quotes
// its first bytes only, with control bytes escaped.
std::string quoteLine(std::string_view line) {
    std::string out = util::escapeForLog(line.substr(0, Sha1Cacher::kQuotedLineBytes));
    if (line.size() > Sha1Cacher::kQuotedLineBytes)
        out += "... (" + std::to_string(line.size()) + " bytes)";
    return out;
}

// A cache file line that cannot be read discards the whole cache: reported as
// an error breadcrumb of category "file" and an error report.
void reportBadCacheLine(std::string_view line) {
    SENTRY_BREADCRUMB(Error, File) << "Error reading cached SHA-1: " << quoteLine(line);
    SENTRY_MESSAGE(Error) << "Failed to read sha1 line";
}

// Reads the part of a cache line after the separator: a SHA-1 digest, one
// space and a signed 64-bit decimal number, ending exactly at the line's end.
bool parseValue(std::string_view text, std::string& sha1, std::int64_t& micros) {
    if (text.size() < 42 || text[40] != ' ' || !isSha1Digest(text.substr(0, 40)))
        return false;
    std::istringstream in{std::string(text.substr(41))};
    if (in.peek() == ' ' || !(in >> micros))
        return false;
    sha1 = std::string(text.substr(0, 40));
    return in.peek() == std::char_traits<char>::eof();
}

bool fitsOnOneLine(const std::string& text) {
    return text.find_first_of("\r\n") == std::string::npos;
}

// Hashing reads through this buffer, one per hashing thread, so that small
// files cost no allocation.
constexpr std::size_t kReadChunk = 128 * 1024;

// One read of the open file from start to end: the digest, or empty with `ec`
// set. `changed` tells that the file was not the same before and after.
std::string hashOpenFile(base_content_reader& reader, const file_identity& before, bool& changed,
                         std::error_code& ec) {
    thread_local std::unique_ptr<char[]> buffer(new char[kReadChunk]);
    SHA1 sha;
    std::uint64_t total = 0;
    changed = false;
    // Reading stops at the size seen; whether the file changed meanwhile,
    // grown included, tells the status taken after the reads. So a small
    // file costs one read and an empty one none. No read asks for more than
    // one byte past the size seen, so growth is noticed without reading all
    // of it.
    while (total < before.size) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, before.size - total + 1));
        const std::size_t got = reader.read(buffer.get(), want, ec);
        if (ec)
            return {};
        if (got == 0)
            break;
        sha.update(buffer.get(), got);
        total += got;
    }
    const file_identity after = reader.identify(ec);
    if (ec)
        return {};
    changed = total != before.size || !after.same_state(before);
    return sha.final();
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
    std::optional<std::string> text = ostrum::filesystem::read_whole_file(fs_, cacheFile_, ec);
    if (!text)
        return;
    util::MutexLock lock(mutex_);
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
    std::vector<Request> requests(1);
    Request& request = requests.front();
    request.seen = fs_.identify(full, request.ec);
    if (!request.ec && request.seen.type != file_type::regular)
        request.ec = std::make_error_code(request.seen.type == file_type::directory
                                              ? std::errc::is_a_directory
                                              : std::errc::invalid_argument);
    if (request.ec) {
        reportHashError(full, request.ec);
        return {};
    }
    request.full = full;
    request.key = key;
    lookupAndHash(requests);
    return requests.front().sha1;
}

std::string Sha1Cacher::hashFile(const path& full, const path& key, const file_identity& seen,
                                 std::uint64_t& size, std::error_code& ec) {
    std::vector<Request> requests(1);
    requests.front().full = full;
    requests.front().key = key;
    requests.front().seen = seen;
    hashFiles(requests);
    size = requests.front().size;
    ec = requests.front().ec;
    return std::move(requests.front().sha1);
}

void Sha1Cacher::hashFiles(std::vector<Request>& requests) {
    for (const Request& request : requests) {
        LOGGING_INFO << "SHA1 cacher get " << request.full.toUnixyPath()
                     << ", internal: " << request.key.toUnixyPath();
    }
    lookupAndHash(requests);
}

void Sha1Cacher::lookupAndHash(std::vector<Request>& requests) {
    std::vector<bool> cached(requests.size(), false);
    {
        util::MutexLock lock(mutex_);
        for (std::size_t i = 0; i < requests.size(); ++i) {
            Request& request = requests[i];
            auto found = entries_.find(request.key);
            if (found != entries_.end() && found->second.second == request.seen.modified()) {
                request.sha1 = found->second.first;
                request.size = request.seen.size;
                request.ec.clear();
                cached[i] = true;
            }
        }
    }
    bool any = false;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (!cached[i]) {
            hashSeen(requests[i]);
            any = any || !requests[i].ec;
        }
    }
    if (!any)
        return;
    util::MutexLock lock(mutex_);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (!cached[i] && !requests[i].ec)
            entries_[requests[i].key] = Entry(requests[i].sha1, requests[i].hashedTime);
    }
}

void Sha1Cacher::hashSeen(Request& request) {
    std::error_code& ec = request.ec;
    ec.clear();
    // Hash what was seen: the file opened must be that file, and its content
    // must not change while it is read, or the digest would belong to no
    // version of it. An unreadable file is never cached as if it were empty.
    for (int attempt = 0; attempt < kHashAttempts; ++attempt) {
        std::unique_ptr<base_content_reader> reader = fs_.open_for_reading(request.full, ec);
        if (ec || reader == nullptr) {
            if (ec == std::errc::too_many_symbolic_link_levels)
                ec = ostrum::filesystem::makeError(ESTALE);  // now a link
            else if (!ec)
                ec = std::make_error_code(std::errc::io_error);
            break;
        }
        const file_identity before = reader->identify(ec);
        if (ec)
            break;
        if (before.type != file_type::regular || !before.same_file(request.seen)) {
            ec = ostrum::filesystem::makeError(ESTALE);
            break;
        }
        bool changed = false;
        std::string sha1 = hashOpenFile(*reader, before, changed, ec);
        if (ec)
            break;
        if (changed)
            continue;
        request.sha1 = std::move(sha1);
        request.size = before.size;
        request.hashedTime = before.modified();
        return;
    }
    if (!ec)
        ec = std::make_error_code(std::errc::device_or_resource_busy);
    request.sha1.clear();
    reportHashError(request.full, ec);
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
    util::MutexLock lock(mutex_);
    Entry& entry = entries_[key];
    if (entry.first != sha1 || entry.second != time)
        entry = Entry(sha1, time);
}

std::size_t Sha1Cacher::KeyHash::operator()(const path& key) const noexcept {
    std::size_t h = std::hash<std::string>()(key.root);
    for (const std::string& component : key.components)
        h = h * 1099511628211u ^ std::hash<std::string>()(component);
    return h;
}

Sha1Cacher::Entries Sha1Cacher::entries() const {
    util::MutexLock lock(mutex_);
    return Entries(entries_.begin(), entries_.end());
}

std::string Sha1Cacher::format(const Entries& entries) {
    std::string text;
    for (const auto& [key, entry] : entries) {
        const std::string name = key.toAbstractPath();
        if (!fitsOnOneLine(name))
            continue;
        text += name;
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
    util::MutexLock lock(mutex_);
    const std::string text = format(Entries(entries_.begin(), entries_.end()));
    // A new file of our own beside the cache: whatever lies at a fixed name
    // there (a planted link) is never written through, and the cache file is
    // replaced only by the rename. On failure the old cache file stays, and
    // no partly written temporary is left behind.
    std::error_code ec;
    ostrum::filesystem::replace_contents(fs_, cacheFile_, text, ec);
}

}  // namespace quiver
