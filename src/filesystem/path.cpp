/*
 * Turns path text in three notations into a root plus a list of names, and turns that value back
 * into text. All parsers end in splitInto and all printers in join, so a notation differs only in
 * its separators and in how its root is read or written. Wide text is converted to UTF-8 first and
 * then takes the narrow route. Joining, normalising and ordering work on the parsed names alone
 * and never ask the file system, so links are not taken into account.
 */
#include "filesystem/path.h"

#include <utf8.h>

#include <algorithm>
#include <ostream>

namespace ostrum::filesystem {
namespace {

// Appends the components of s from index `start`: runs of separators are
// skipped, "." is dropped, everything else (".." included) is kept.
template <typename IsSeparator>
void splitInto(std::vector<std::string>& out, std::string_view s, std::size_t start,
               IsSeparator is_separator) {
    // At most one component more than separators: one allocation, not one
    // per doubling of the vector.
    std::size_t most = 1;
    for (std::size_t k = start; k < s.size(); ++k)
        most += is_separator(s[k]) ? 1 : 0;
    out.reserve(out.size() + most);
    std::size_t i = start;
    // Each round skips separators, then takes one name. For "a//./b/" that gives "a", drops ".",
    // gives "b", and the trailing slash ends the loop without an empty component.
    while (true) {
        while (i < s.size() && is_separator(s[i]))
            ++i;
        if (i >= s.size())
            return;
        std::size_t end = i;
        while (end < s.size() && !is_separator(s[end]))
            ++end;
        std::string_view name = s.substr(i, end - i);
        if (name != ".")
            out.emplace_back(name);
        i = end;
    }
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    std::size_t size = 0;
    for (const auto& part : parts)
        size += part.size() + separator.size();
    out.reserve(size);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0)
            out.append(separator);
        out.append(parts[i]);
    }
    return out;
}

int compareBytes(std::string_view a, std::string_view b) {
    // char_traits<char>::compare orders bytes as unsigned values, like memcmp.
    int c = a.compare(b);
    // string_view::compare promises only a sign; callers of path::compare are promised exactly -1,
    // 0 or 1.
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Surrogates that arrive as separate wide characters pass through unchanged, so a valid pair is
// joined, and a broken one rejected, by utf16to8 at the end.
std::string wideToUtf8(std::wstring_view s) {
    std::u16string units;
    units.reserve(s.size());
    for (wchar_t w : s) {
        auto value = static_cast<std::uint32_t>(w);
        if (value <= 0xFFFF) {
            units.push_back(static_cast<char16_t>(value));
        } else if (value <= 0x10FFFF) {
            // Only reachable with a 32-bit wchar_t: the value is a code point.
            value -= 0x10000;
            // For example 0x1F600 leaves 0xF600 after the subtraction: the upper ten bits, 0x3D,
            // give 0xD83D, and the lower ten, 0x200, give 0xDE00.
            units.push_back(static_cast<char16_t>(0xD800 + (value >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (value & 0x3FF)));
        } else {
            throw utf8::invalid_code_point(value);
        }
    }
    std::string out;
    out.reserve(units.size());
    utf8::utf16to8(units.begin(), units.end(), std::back_inserter(out));
    return out;
}

}  // namespace

path path::fromUnixyPath(std::string_view s) {
    path p;
    if (s.empty())
        return p;
    std::size_t start = 0;
    if (s[0] == '/') {
        p.root = "/";
        start = 1;
    }
    splitInto(p.components, s, start, [](char c) { return c == '/'; });
    return p;
}

path path::fromWindowsPath(std::string_view s) {
    path p;
    if (s.empty())
        return p;
    std::size_t start = 0;
    if (s.size() >= 2) {
        if (s[1] == ':') {
            p.root = std::string(1, s[0]);
            start = 2;
        } else if (s[0] == '\\' && s[1] == '\\') {
            // A network root keeps both backslashes as its text; the server and share names that
            // follow become ordinary components.
            p.root = "\\\\";
            start = 2;
        }
    }
    splitInto(p.components, s, start, [](char c) { return c == '/' || c == '\\'; });
    return p;
}

path path::fromAbstractPath(std::string_view s) {
    path p;
    if (s.empty())
        return p;
    std::size_t start = 0;
    if (s[0] == '/') {
        // A second slash marks the POSIX root, which toAbstractPath writes as "/" plus the root
        // "/". "/usr" is thus printed as "///usr" and reads back as root "/" with the component
        // "usr".
        if (s.size() == 1 || s[1] == '/') {
            p.root = "/";
            start = 1;
        } else {
            std::size_t end = s.find('/', 1);
            if (end == std::string_view::npos)
                end = s.size();
            // "/C/a" gives root "C" and component "a". For "/C" alone, end is the text's size, so
            // no components follow.
            p.root = std::string(s.substr(1, end - 1));
            start = end;
        }
    }
    splitInto(p.components, s, start, [](char c) { return c == '/'; });
    return p;
}

path path::fromUnixyPath(std::wstring_view s) {
    return fromUnixyPath(wideToUtf8(s));
}
path path::fromWindowsPath(std::wstring_view s) {
    return fromWindowsPath(wideToUtf8(s));
}
path path::fromAbstractPath(std::wstring_view s) {
    return fromAbstractPath(wideToUtf8(s));
}

// Every non-empty root prints as a single slash, so a drive letter does not show here. The empty
// path prints as ".", which parses back to the empty path.
std::string path::toUnixyPath() const {
    if (!root.empty())
        return "/" + join(components, "/");
    if (components.empty())
        return ".";
    return join(components, "/");
}

std::string path::toWindowsPath() const {
    // Tested before the general root case, which would add a colon.
    if (root == "\\\\")
        return root + join(components, "\\");
    if (!root.empty()) {
        std::string out = root + ":";
        if (!components.empty())
            out += "\\" + join(components, "\\");
        return out;
    }
    if (components.empty())
        return ".";
    return join(components, "\\");
}

// Unlike the other two forms, the empty path gives empty text here, not ".".
std::string path::toAbstractPath() const {
    if (root.empty())
        return join(components, "/");
    std::string out = "/" + root;
    if (!components.empty())
        out += "/" + join(components, "/");
    return out;
}

path path::operator/(const path& rhs) const {
    if (!rhs.root.empty())
        return rhs;
    path out = *this;
    out.components.insert(out.components.end(), rhs.components.begin(), rhs.components.end());
    return out;
}

path path::operator/(std::string_view s) const {
    return *this / fromUnixyPath(s);
}

path& path::operator/=(std::string_view s) {
    *this = *this / fromAbstractPath(s);
    return *this;
}

// Repeated calls on "/a" give "/", then the empty path, so a loop that climbs must stop when
// components is empty.
path path::parent_path() const {
    if (components.empty())
        return path();
    path out = *this;
    out.components.pop_back();
    return out;
}

path path::lexically_normal() const {
    path out = *this;
    auto& c = out.components;
    std::size_t i = 0;
    while (i < c.size()) {
        if (c[i] == ".") {
            c.erase(c.begin() + static_cast<std::ptrdiff_t>(i));
        } else if (c[i] == ".." && i > 0 && c[i - 1] != "..") {
            c.erase(c.begin() + static_cast<std::ptrdiff_t>(i - 1),
                    c.begin() + static_cast<std::ptrdiff_t>(i + 1));
            // Step back to the element that slid into the gap. In "a/b/../../c", removing "b/.."
            // at i = 2 leaves i = 1 on the second "..", which then cancels "a".
            --i;
        } else {
            ++i;
        }
    }
    // Any ".." still present stands in an unbroken run at the front, since one after a name was
    // cancelled above. Erasing up to the first other name therefore removes them all: "/../a"
    // becomes "/a".
    if (!out.root.empty()) {
        auto first_name = std::find_if(c.begin(), c.end(), [](const auto& n) { return n != ".."; });
        c.erase(c.begin(), first_name);
    }
    return out;
}

namespace {
// The view points into `p`, so it must not outlive it; stem and extension copy their part before
// returning.
std::string_view examinedName(const path& p) {
    return p.components.empty() ? std::string_view(p.root) : std::string_view(p.components.back());
}
}  // namespace

std::string path::stem() const {
    std::string_view name = examinedName(*this);
    std::size_t k = name.rfind('.');
    // A leading dot belongs to the name: ".profile" is all stem. "a.tar.gz" splits into "a.tar"
    // and ".gz", and stem plus extension always gives back the name.
    if (k == std::string_view::npos || k == 0)
        return std::string(name);
    return std::string(name.substr(0, k));
}

std::string path::extension() const {
    std::string_view name = examinedName(*this);
    std::size_t k = name.rfind('.');
    if (k == std::string_view::npos || k == 0)
        return {};
    return std::string(name.substr(k));
}

void path::erase_first_n(std::size_t n) {
    if (n == 0)
        return;
    // The clamp keeps the end iterator within the vector when n is too large.
    n = std::min(n, components.size());
    components.erase(components.begin(), components.begin() + static_cast<std::ptrdiff_t>(n));
    root.clear();
}

std::string path::filename() const {
    return components.empty() ? std::string() : components.back();
}

// Comparing names rather than text keeps a folder's contents directly after it: "a/b" sorts before
// "a-b", although '-' is a smaller byte than '/'.
int path::compare(const path& other) const {
    if (int c = compareBytes(root, other.root); c != 0)
        return c;
    std::size_t n = std::min(components.size(), other.components.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (int c = compareBytes(components[i], other.components[i]); c != 0)
            return c;
    }
    if (components.size() == other.components.size())
        return 0;
    return components.size() < other.components.size() ? -1 : 1;
}

bool fast_path_compare::operator()(const path& a, const path& b) const {
    if (a.components.size() != b.components.size()) {
        return a.components.size() < b.components.size();
    }
    // Paths in one tree often share their leading folders, so starting from the last name tends to
    // find a difference sooner. The test comes before the decrement, so the unsigned index ends
    // cleanly at 0.
    for (std::size_t i = a.components.size(); i-- > 0;) {
        if (int c = compareBytes(a.components[i], b.components[i]); c != 0)
            return c < 0;
    }
    return compareBytes(a.root, b.root) < 0;
}

bool longest_path_first::operator()(const path& a, const path& b) const {
    if (a.components.size() != b.components.size())
        return a.components.size() > b.components.size();
    // The tie-break makes only equal paths equivalent, so a set with this order keeps distinct
    // paths of the same depth.
    return a.compare(b) < 0;
}

bool shortest_path_first::operator()(const path& a, const path& b) const {
    if (a.components.size() != b.components.size())
        return a.components.size() < b.components.size();
    return a.compare(b) < 0;
}

std::ostream& operator<<(std::ostream& os, const path& p) {
    std::string text = p.toUnixyPath();
    if (text.find(' ') != std::string::npos)
        return os << '\'' << text << '\'';
    return os << text;
}

}  // namespace ostrum::filesystem
