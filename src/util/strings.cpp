/*
 * Compares and lower-cases text without regard to case, makes control bytes visible, checks and
 * measures UTF-8, and names the calling thread. The escaping and searching code share one test for
 * control bytes, and validating a whole text repeats the single-sequence decoder until the text is
 * used up. Counting and cutting by characters decode nothing: they only tell continuation bytes
 * from others, so they rely on well-formed input. The one piece of lasting state is the locale
 * built on first use.
 */
#include "util/strings.h"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <locale>
#include <stdexcept>

namespace util {

bool CaseInsensitiveCompare::operator()(std::string_view a, std::string_view b) const {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The casts matter: where char is signed, bytes from 0x80 are negative, and toupper is
        // undefined for such values other than EOF.
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        int ca = std::tolower(static_cast<unsigned char>(a[i]));
        int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return ca < cb;
    }
    // "ab" against "ABC" differs nowhere in the first two bytes, so 2 < 3 puts it first. Equal
    // lengths give false both ways, which makes the texts equivalent.
    return a.size() < b.size();
}

namespace {

// Building a named locale throws when it is not generated on this machine
// (the usual case on servers and in containers); the classic locale maps the
// ASCII letters the same way.
const std::locale& lowerCaseLocale() {
    // A function-local static is initialised once even when several threads arrive together; the
    // lambda lets the try block choose its value.
    static const std::locale locale = [] {
        try {
            return std::locale("en_US.UTF8");
        } catch (const std::runtime_error&) {
            return std::locale::classic();
        }
    }();
    return locale;
}

}  // namespace

std::string toLower(std::string_view text) {
    const auto& ctype = std::use_facet<std::ctype<char>>(lowerCaseLocale());
    std::string out(text);
    ctype.tolower(out.data(), out.data() + out.size());
    return out;
}

bool isControlByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

bool holdsControlByte(std::string_view text) {
    return std::any_of(text.begin(), text.end(), isControlByte);
}

std::string escapeControlBytes(std::string_view text, const EscapeOptions& options) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Decided before the text is shortened, since its size no longer tells afterwards.
    const bool cut = text.size() > options.maxBytes;
    if (cut)
        text = text.substr(0, options.maxBytes);
    std::string escaped;
    escaped.reserve(text.size() + (cut ? 3 : 0));
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (!isControlByte(c)) {
            escaped += c;
        } else if (options.namedEscapes && c == '\n') {
            escaped += "\\n";
        } else if (options.namedEscapes && c == '\r') {
            escaped += "\\r";
        } else if (options.namedEscapes && c == '\t') {
            escaped += "\\t";
        } else {
            escaped += "\\x";
            // The high half comes first: 0x1b gives 1 and then 11, written "\x1b".
            escaped += kHex[byte >> 4];
            escaped += kHex[byte & 0xf];
        }
    }
    if (cut)
        escaped += "...";
    return escaped;
}

std::string escapeForLog(std::string_view text) {
    return escapeControlBytes(text, {});
}

std::size_t utf8SequenceLength(std::string_view text) {
    if (text.empty())
        return 0;
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    std::uint32_t value = 0;
    // 0xc0 and 0xc1 could only begin overlong forms of ASCII, so the overlong test below needs no
    // two-byte case.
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
    // Must precede the loop, which reads up to `length` bytes.
    if (text.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xc0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: e2 82 ac goes from 0x2 to 0x82 to 0x20ac.
        value = (value << 6) | (byte & 0x3f);
    }
    const bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
    const bool surrogate = value >= 0xd800 && value <= 0xdfff;
    // The upper limit is still needed, because lead byte 0xf4 can encode values up to 0x13ffff.
    if (overlong || surrogate || value > 0x10ffff)
        return 0;
    return length;
}

bool isUtf8(std::string_view text) {
    while (!text.empty()) {
        const std::size_t length = utf8SequenceLength(text);
        // Also guarantees progress, as removing zero bytes would loop forever.
        if (length == 0)
            return false;
        text.remove_prefix(length);
    }
    return true;
}

bool isUtf8Continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

std::size_t utf8CharacterCount(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return !isUtf8Continuation(c); }));
}

std::size_t utf8PrefixBytes(std::string_view text, std::size_t characters) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isUtf8Continuation(text[i]))
            continue;
        // Stops at the lead byte after the last wanted character, keeping that character's
        // continuation bytes: "aéb" with 2 returns 3.
        if (count == characters)
            return i;
        ++count;
    }
    return text.size();
}

}  // namespace util

namespace utils {

void set_thread_name(const std::string& name) {
    // The kernel limits thread names to 15 bytes plus the terminator.
    std::string shortName = name.substr(0, 15);
    // An overlong name would be refused rather than shortened, hence the cut beforehand.
    pthread_setname_np(pthread_self(), shortName.c_str());
}

}  // namespace utils
