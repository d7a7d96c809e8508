// ostrum::filesystem::path: the system's own path value.
//
// A path keeps a parsed form, a root text and a list of name components, never
// the text it was made from. It prints itself in three forms:
//   - Unixy:    the native form of macOS and Linux, used for every system call;
//   - Windows:  the native form of Windows;
//   - abstract: the system's portable form, used for relative names read from
//               data and for paths written into the system's own data files.
//
// Invariants kept by every parser: no component is empty or "."; a component
// never holds a separator of the form it was parsed from; ".." stays an
// ordinary component until lexically_normal() removes it. Strings are bytes;
// nothing is case-folded or Unicode-normalised.
//
// A plain value with no shared state: distinct objects may be used from any
// thread. No file-system access happens here.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace ostrum::filesystem {

class path {
  public:
    // The names below the root, first to last.
    std::vector<std::string> components;
    // Empty for a relative path; "/" for a POSIX absolute path; a drive letter
    // (without its colon) for a Windows drive path; two backslashes for a
    // Windows network path; in the abstract form, any text without '/'.
    std::string root;

    path() = default;

    // A path holding exactly the given components (unfiltered) and root.
    template <typename It>
    path(It first, It last, std::string root_text)
        : components(first, last), root(std::move(root_text)) {}

    static path fromUnixyPath(std::string_view s);
    static path fromWindowsPath(std::string_view s);
    static path fromAbstractPath(std::string_view s);

    // Wide texts: each wide character is one UTF-16 code unit, converted to
    // UTF-8 before the narrow parser runs. An unpaired or misordered surrogate
    // throws utf8::invalid_utf16 ("Invalid UTF-16"). Where wchar_t is 32 bits
    // wide, a value above 0xFFFF is taken as the code point it names, and one
    // above 0x10FFFF throws utf8::invalid_code_point.
    static path fromUnixyPath(std::wstring_view s);
    static path fromWindowsPath(std::wstring_view s);
    static path fromAbstractPath(std::wstring_view s);

    std::string toUnixyPath() const;
    std::string toWindowsPath() const;
    std::string toAbstractPath() const;

    // If rhs has a root, a copy of rhs; otherwise this path with rhs's
    // components appended.
    path operator/(const path& rhs) const;
    // *this / fromUnixyPath(s).
    path operator/(std::string_view s) const;
    path operator/(const char* s) const { return *this / std::string_view(s); }
    path operator/(const std::string& s) const { return *this / std::string_view(s); }
    // *this = *this / fromAbstractPath(s): the text is read in the abstract
    // form here, unlike operator/.
    path& operator/=(std::string_view s);

    // Without components: the empty path (the root is dropped too).
    path parent_path() const;
    // Removes "." and cancels "name/.."; an absolute path also drops leading
    // "..", a relative one keeps them.
    path lexically_normal() const;
    // Of the last component (or the root when there is none): the text before
    // and from the last '.', when that '.' is not the first character.
    std::string stem() const;
    std::string extension() const;
    // Removes the first min(n, size) components and clears the root; n == 0
    // changes nothing.
    void erase_first_n(std::size_t n);

    bool empty() const { return root.empty() && components.empty(); }
    bool has_root() const { return !root.empty(); }
    // The last component, or the empty string.
    std::string filename() const;

    // Three-way comparison: roots first, then components pairwise, bytewise
    // as unsigned values, a proper prefix first. Returns -1, 0 or 1.
    int compare(const path& other) const;

    friend bool operator==(const path& a, const path& b) { return a.compare(b) == 0; }
    friend bool operator<(const path& a, const path& b) { return a.compare(b) < 0; }
};

// A cheap strict order for maps and sets of paths where any consistent order
// will do: fewer components first, then components from the last towards the
// first, then the roots.
struct fast_path_compare {
    bool operator()(const path& a, const path& b) const;
};

// Orders for sequences of operations on a tree. longest_path_first: more
// components first (children before their parents, as removal needs);
// shortest_path_first: fewer components first (parents before their children,
// as creation needs). Paths with equally many components follow path::compare.
struct longest_path_first {
    bool operator()(const path& a, const path& b) const;
};
struct shortest_path_first {
    bool operator()(const path& a, const path& b) const;
};

// Writes toUnixyPath(), between single quotes when it holds a space.
std::ostream& operator<<(std::ostream& os, const path& p);

}  // namespace ostrum::filesystem
