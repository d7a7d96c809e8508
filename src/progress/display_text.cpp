#include "progress/display_text.h"

#include <cstdint>

#include "util/strings.h"

namespace ostrum::progress {

namespace {

constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

bool isContinuation(unsigned char byte) {
    return (byte & 0xc0) == 0x80;
}

// Length of the valid UTF-8 sequence at the start of `text`, or 0 when it is
// not one (overlong forms, surrogates and values above U+10FFFF included).
std::size_t sequenceLength(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    std::uint32_t value = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        value = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        value = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        value = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (!isContinuation(byte))
            return 0;
        value = (value << 6) | (byte & 0x3f);
    }
    const bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
    const bool surrogate = value >= 0xd800 && value <= 0xdfff;
    if (overlong || surrogate || value > 0x10ffff)
        return 0;
    return length;
}

}  // namespace

std::string displayText(std::string_view text) {
    const std::string escaped = util::escapeForLog(text);
    std::string shown;
    shown.reserve(escaped.size());
    std::string_view rest = escaped;
    while (!rest.empty()) {
        const std::size_t length = sequenceLength(rest);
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
