#include "util/strings.h"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <locale>
#include <stdexcept>

namespace util {

bool CaseInsensitiveCompare::operator()(std::string_view a, std::string_view b) const {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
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
    return a.size() < b.size();
}

namespace {

// Building a named locale throws when it is not generated on this machine
// (the usual case on servers and in containers); the classic locale maps the
// ASCII letters the same way.
const std::locale& lowerCaseLocale() {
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

std::string escapeForLog(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            escaped += c;
        } else if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\r') {
            escaped += "\\r";
        } else if (c == '\t') {
            escaped += "\\t";
        } else {
            escaped += "\\x";
            escaped += kHex[byte >> 4];
            escaped += kHex[byte & 0xf];
        }
    }
    return escaped;
}

}  // namespace util

namespace utils {

void set_thread_name(const std::string& name) {
    // The kernel limits thread names to 15 bytes plus the terminator.
    std::string shortName = name.substr(0, 15);
    pthread_setname_np(pthread_self(), shortName.c_str());
}

}  // namespace utils
