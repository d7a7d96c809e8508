#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "filesystem/beneath.h"
#include "filesystem/private_errors.h"
#include "quiver/download.h"
#include "quiver/download_resume_private.h"
#include "util/strings.h"

namespace quiver {
namespace {

using ostrum::filesystem::base_filesystem;
using ostrum::filesystem::path;

// Read size while the kept bytes are hashed: large reads, few calls.
constexpr std::size_t kHashBlock = std::size_t{1} << 20;
constexpr std::int32_t kPartialContent = 206;
constexpr std::int32_t kRangeNotSatisfiable = 416;

// The value of the response header `name` in any letter case, or nothing.
const std::string* headerValue(const ostrum::net::NetRequest& request, std::string_view name) {
    for (const auto& [key, value] : request.responseHeaders) {
        if (key.size() == name.size() && util::toLower(key) == util::toLower(name))
            return &value;
    }
    return nullptr;
}

// The first byte of a Content-Range value "bytes FIRST-LAST/LENGTH" (the
// length may be "*"), or nothing when the value has another shape.
std::optional<std::uint64_t> rangeStart(std::string_view value) {
    constexpr std::string_view kUnit = "bytes ";
    if (value.size() <= kUnit.size() || util::toLower(value.substr(0, kUnit.size())) != kUnit)
        return std::nullopt;
    value.remove_prefix(kUnit.size());
    std::uint64_t first = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), first);
    if (ec != std::errc() || end == value.data() || end == value.data() + value.size() ||
        *end != '-')
        return std::nullopt;
    return first;
}

// Whether the answer's body is content-encoded (anything but identity).
bool encoded(const ostrum::net::NetRequest& request) {
    const std::string* encoding = headerValue(request, "Content-Encoding");
    return encoding != nullptr && !encoding->empty() && util::toLower(*encoding) != "identity";
}

// The staged file of `download`, opened for reading and writing through
// its folder without following a link; `name` is its name there.
ostrum::filesystem::scoped_file openStaged(
    const base_filesystem& fs, const path& staged,
    std::unique_ptr<ostrum::filesystem::base_directory_handle>& folder, std::string& name,
    std::error_code& ec) {
    path last;
    if (!staged.components.empty())
        last.components.push_back(staged.components.back());
    folder = fs.open_parent_beneath(staged.parent_path(), last, name, ec);
    if (folder == nullptr)
        return {};
    return ostrum::filesystem::scoped_file(fs, folder->open_file(name, "r+b", ec));
}

// Reads the open file to its end into `digest`; the bytes read, or nothing
// on a read error or once more than `most` bytes were read (then the file
// is neither the download nor a beginning of it).
std::optional<std::uint64_t> hashToEnd(const base_filesystem& fs,
                                       ostrum::filesystem::scoped_file& file, std::uint64_t most,
                                       SHA1& digest) {
    std::string buffer;
    std::uint64_t total = 0;
    while (total <= most) {
        std::error_code ec;
        if (!fs.read_file(file.get(), buffer, kHashBlock, ec) || ec)
            return std::nullopt;
        if (buffer.empty())
            return total;
        digest.update(buffer.data(), buffer.size());
        total += buffer.size();
    }
    return std::nullopt;
}

}  // namespace

bool resumable(const download_operation& operation, bool decode, bool staged) {
    return staged && !decode && operation.size >= kMinResumableSize;
}

StagedFind findStaged(const base_filesystem& fs, const download_operation& download) {
    StagedFind found;
    std::unique_ptr<ostrum::filesystem::base_directory_handle> folder;
    std::string name;
    std::error_code ec;
    ostrum::filesystem::scoped_file file = openStaged(fs, download.stagingFile, folder, name, ec);
    if (folder == nullptr)
        return found;
    if (file.is_open()) {
        const ostrum::filesystem::file_identity identity = fs.identify_open_file(file.get(), ec);
        if (!ec && !ostrum::filesystem::private_file_problem(identity)) {
            SHA1 digest;
            const std::optional<std::uint64_t> size = hashToEnd(fs, file, download.size, digest);
            const std::string& expected = download.compression == CompressionType::Raw
                                              ? download.contentSha1
                                              : download.downloadSha1;
            SHA1 kept = digest;
            if (size && digest.final() == expected) {
                found.complete = identity;
                return found;
            }
            if (size && *size > 0 && *size < download.size && *size == identity.size &&
                resumable(download, false, true)) {
                found.partial = KeptBeginning{identity, *size, kept};
                return found;
            }
        }
        file.close(ec);
    }
    // Whatever is there makes way: the download creates a new file. The
    // entry itself goes (a link, not what it leads to; a second name of
    // someone's file, not the file).
    if (ec != std::errc::no_such_file_or_directory) {
        std::error_code ignored;
        folder->remove(name, ignored);
    }
    return found;
}

BodyUse judgeBody(const ostrum::net::NetRequest& request, std::uint64_t askedFrom) {
    const std::int32_t status = request.responseCode < 0 ? 200 : request.responseCode;
    if (status < 200 || status >= 300)
        return BodyUse::refused;
    if (status != kPartialContent)
        return BodyUse::whole;
    const std::string* range = headerValue(request, "Content-Range");
    const std::optional<std::uint64_t> start = range != nullptr ? rangeStart(*range) : std::nullopt;
    if (!start || *start != askedFrom || encoded(request))
        return BodyUse::mismatch;
    return BodyUse::continues;
}

bool rangeRefused(const ostrum::net::NetRequest& request) {
    return request.responseCode == kRangeNotSatisfiable;
}

void askRange(ostrum::net::NetRequest& request, std::uint64_t from) {
    if (from == 0) {
        request.headers.erase("Range");
        request.headers.erase("Accept-Encoding");
        return;
    }
    // A Range header rather than the transfer library's resume offset: with
    // that, it fails an answer of 200 itself, which here is as good as any
    // whole body. And no content encoding: a compressed answer's ranges
    // would count compressed bytes, while the kept bytes are decoded ones.
    request.headers["Range"] = "bytes=" + std::to_string(from) + "-";
    request.headers["Accept-Encoding"] = "identity";
}

bool continueDownload(const base_filesystem& fs, ostrum::net::NetRequest& request,
                      const download_operation& download, const KeptBeginning& kept) {
    std::unique_ptr<ostrum::filesystem::base_directory_handle> folder;
    std::string name;
    std::error_code ec;
    ostrum::filesystem::scoped_file file = openStaged(fs, download.stagingFile, folder, name, ec);
    if (folder == nullptr)
        return false;
    auto* handler = dynamic_cast<QuiverDownloadHandler*>(request.getHandler().get());
    if (file.is_open() && handler != nullptr) {
        // Unbuffered, as every staged file is written (SaveToFile); set
        // before anything else is done with the stream.
        std::setvbuf(file.get().stream, nullptr, _IONBF, 0);
        const ostrum::filesystem::file_identity identity = fs.identify_open_file(file.get(), ec);
        if (!ec && !ostrum::filesystem::private_file_problem(identity) &&
            identity.same_state(kept.identity) && identity.size == kept.size &&
            fs.set_file_pointer(file.get(), kept.size, ec) && !ec &&
            handler->continueFrom(
                KeptDownload{std::move(file), identity, kept.size, kept.digest})) {
            askRange(request, handler->kept());
            return true;
        }
    }
    file.close(ec);
    std::error_code ignored;
    folder->remove(name, ignored);
    return false;
}

}  // namespace quiver
