#include "signing/small_files.h"

#include <json/json.h>

#include <cerrno>
#include <memory>

#include "filesystem/error.h"

namespace signing {

using ostrum::filesystem::file_type;
using ostrum::filesystem::makeError;

std::optional<std::string> readSmallFile(const ostrum::filesystem::base_filesystem& fs,
                                         const ostrum::filesystem::path& file, std::size_t max,
                                         std::error_code& ec) {
    std::unique_ptr<ostrum::filesystem::base_content_reader> reader = fs.open_for_reading(file, ec);
    if (!reader)
        return std::nullopt;
    // The kind of the file that was opened, not of whatever the name shows
    // by now.
    const ostrum::filesystem::file_identity identity = reader->identify(ec);
    if (ec)
        return std::nullopt;
    if (identity.type != file_type::regular) {
        ec = makeError(identity.type == file_type::directory ? EISDIR : EINVAL);
        return std::nullopt;
    }
    // One byte more than allowed tells a file that is too long, even one
    // that grows while it is read.
    std::string content(max + 1, '\0');
    std::size_t got = 0;
    while (got < content.size()) {
        const std::size_t n = reader->read(content.data() + got, content.size() - got, ec);
        if (ec)
            return std::nullopt;
        if (n == 0)
            break;
        got += n;
    }
    if (got > max) {
        ec = makeError(EFBIG);
        return std::nullopt;
    }
    content.resize(got);
    ec.clear();
    return content;
}

std::string oneLine(std::string_view text) {
    std::string line;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find_first_of(" \t\r\n", at);
        line.append(text.substr(at, end == std::string_view::npos ? end : end - at));
        if (end == std::string_view::npos)
            break;
        std::size_t next = text.find_first_not_of(" \t\r\n", end);
        if (next == std::string_view::npos)
            break;
        const std::string_view gap = text.substr(end, next - end);
        line += gap.find_first_of("\r\n") == std::string_view::npos ? std::string(gap) : " ";
        at = next;
    }
    const std::size_t first = line.find_first_not_of(" \t");
    return first == std::string::npos ? std::string() : line.substr(first);
}

bool parseStrictJson(std::string_view text, Json::Value& root, std::string& error) {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    bool parsed = false;
    try {
        parsed = reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const std::exception& e) {
        errors = e.what();
    }
    if (!parsed)
        error = oneLine(errors);
    return parsed;
}

}  // namespace signing
