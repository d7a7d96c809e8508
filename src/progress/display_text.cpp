#include "progress/display_text.h"

#include "util/strings.h"

namespace ostrum::progress {

namespace {

constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

bool isContinuation(unsigned char byte) {
    return (byte & 0xc0) == 0x80;
}

}  // namespace

std::string displayText(std::string_view text) {
    const std::string escaped = util::escapeForLog(text);
    std::string shown;
    shown.reserve(escaped.size());
    std::string_view rest = escaped;
    while (!rest.empty()) {
        const std::size_t length = util::utf8SequenceLength(rest);
        const std::string_view piece = length == 0 ? kReplacement : rest.substr(0, length);
        if (shown.size() + piece.size() > kMaxDisplayTextBytes - 3) {
            shown += "...";
            break;
        }
        shown += piece;
        rest.remove_prefix(length == 0 ? 1 : length);
    }
    return shown;
}

std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        if (!isContinuation(static_cast<unsigned char>(c)))
            ++count;
    }
    return count;
}

std::string_view fitToColumns(std::string_view text, std::size_t columns) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isContinuation(static_cast<unsigned char>(text[i])))
            continue;
        if (count == columns)
            return text.substr(0, i);
        ++count;
    }
    return text;
}

}  // namespace ostrum::progress
