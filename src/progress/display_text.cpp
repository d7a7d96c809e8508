/*
 * Escapes control bytes first, then copies the result character by character, so that neither the
 * cut nor an invalid byte leaves a broken sequence.
 */
#include "progress/display_text.h"

#include "util/strings.h"

namespace ostrum::progress {

namespace {

constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

}  // namespace

std::string displayText(std::string_view text) {
    const std::string escaped = util::escapeForLog(text);
    std::string shown;
    shown.reserve(escaped.size());
    std::string_view rest = escaped;
    while (!rest.empty()) {
        const std::size_t length = util::utf8SequenceLength(rest);
        const std::string_view piece = length == 0 ? kReplacement : rest.substr(0, length);
        // Three bytes stay reserved for the dots: pieces fill at most 1021 bytes, so the result
        // never exceeds 1024.
        if (shown.size() + piece.size() > kMaxDisplayTextBytes - 3) {
            shown += "...";
            break;
        }
        shown += piece;
        rest.remove_prefix(length == 0 ? 1 : length);
    }
    return shown;
}

}  // namespace ostrum::progress
