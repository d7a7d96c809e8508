/*
 * Reads files under a size limit and parses JSON strictly, reducing the reader's messages to one
 * line for use in error texts.
 */
#include "signing/small_files.h"

#include <json/json.h>

#include <memory>

#include "filesystem/file_contents.h"

namespace signing {

std::optional<std::string> readSmallFile(const ostrum::filesystem::base_filesystem& fs,
                                         const ostrum::filesystem::path& file, std::size_t max,
                                         std::error_code& ec) {
    return ostrum::filesystem::read_whole_file(fs, file, ec,
                                               {.max = max, .follow_link = false, .pipes = false});
}

std::string oneLine(std::string_view text) {
    std::string line;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find_first_of(" \t\r\n", at);
        line.append(text.substr(at, end == std::string_view::npos ? end : end - at));
        if (end == std::string_view::npos)
            break;
        // When only white space remains, the loop ends without adding it, which drops the tail.
        std::size_t next = text.find_first_not_of(" \t\r\n", end);
        if (next == std::string_view::npos)
            break;
        const std::string_view gap = text.substr(end, next - end);
        // A gap without a line end is kept as it is: "a  b\n  c" becomes "a  b c".
        line += gap.find_first_of("\r\n") == std::string_view::npos ? std::string(gap) : " ";
        at = next;
    }
    // White space at the start was handled as an ordinary gap above, so it is removed here.
    const std::size_t first = line.find_first_not_of(" \t");
    return first == std::string::npos ? std::string() : line.substr(first);
}

bool parseStrictJson(std::string_view text, Json::Value& root, std::string& error) {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    bool parsed = false;
    // jsoncpp throws instead of returning false in some cases, such as nesting beyond its stack
    // limit. Catching that gives callers one way to see failure.
    try {
        parsed = reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const std::exception& e) {
        errors = e.what();
    }
    // `error` is left untouched on success, so the returned value decides.
    if (!parsed)
        error = oneLine(errors);
    return parsed;
}

}  // namespace signing
