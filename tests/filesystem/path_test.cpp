/*
 * Checks how paths are parsed from and printed to three text forms, and the purely textual
 * operations on them: joining, parents, normalising, names, erasing and ordering. A path is seen
 * as two public parts, a root string and a list of components. The parsing cases compare those
 * parts directly, while later tests mostly build their input from the Unixy form and often print
 * results in it, so a change to that parser or printer can show up in many of them. Nothing here
 * opens a file, and the tests share no state.
 */
#include "filesystem/path.h"

#include <gtest/gtest.h>
#include <utf8.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace ostrum::filesystem {
namespace {

using Names = std::vector<std::string>;

// One text, the parser to run on it and the two parts expected from it. The parser is a plain
// function pointer, so one table can mix the three forms.
struct ParseCase {
    const char* text;
    path (*parse)(std::string_view);
    const char* root;
    Names components;
    // GoogleTest finds this friend by argument-dependent lookup and uses it to name the parameter
    // in its output; without it the struct would be shown as raw bytes. The quotes keep the empty
    // text visible.
    friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, SplitsIntoRootAndComponents) {
    const auto& c = GetParam();
    path p = c.parse(c.text);
    EXPECT_EQ(p.root, c.root) << c.text;
    EXPECT_EQ(p.components, c.components) << c.text;
}

// These three wrappers pin the narrow-string overload, since the parsers also accept wide text,
// and give the table short names.
path unixy(std::string_view s) {
    return path::fromUnixyPath(s);
}
path windows(std::string_view s) {
    return path::fromWindowsPath(s);
}
path abstract(std::string_view s) {
    return path::fromAbstractPath(s);
}

// Empty and "." components vanish in parsing, but ".." stays: "a/../b" keeps three components. A
// drive root is stored without its colon, and a "\\\\" root leaves server and share as ordinary
// components. In the abstract form the first element after the leading slash is the root itself,
// so "/C/data/x" has root "C", and "///usr/bin" has root "/".
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseTest,
    ::testing::Values(ParseCase{"", unixy, "", {}}, ParseCase{"//a///b/", unixy, "/", {"a", "b"}},
                      ParseCase{"./a/./b", unixy, "", {"a", "b"}},
                      ParseCase{"a/../b", unixy, "", {"a", "..", "b"}},
                      // A backslash is an ordinary character in the Unixy form.
                      ParseCase{"a\\b", unixy, "", {"a\\b"}}, ParseCase{"/", unixy, "/", {}},
                      // Bytes beyond ASCII and control characters are names like any other.
                      ParseCase{"/\xff\x01/\xc3\xa9", unixy, "/", {"\xff\x01", "\xc3\xa9"}},
                      ParseCase{"C:\\x\\y", windows, "C", {"x", "y"}},
                      ParseCase{"\\\\srv\\share\\f", windows, "\\\\", {"srv", "share", "f"}},
                      // A single leading backslash gives no root; C:dir reads as C:\dir.
                      ParseCase{"\\dir", windows, "", {"dir"}},
                      ParseCase{"C:dir", windows, "C", {"dir"}},
                      ParseCase{"a/b\\c", windows, "", {"a", "b", "c"}},
                      ParseCase{"x", windows, "", {"x"}}, ParseCase{"/abc", abstract, "abc", {}},
                      ParseCase{"//", abstract, "/", {}}, ParseCase{"/", abstract, "/", {}},
                      ParseCase{"///usr/bin", abstract, "/", {"usr", "bin"}},
                      ParseCase{"/C/data/x", abstract, "C", {"data", "x"}},
                      ParseCase{"a//b/.", abstract, "", {"a", "b"}}));

TEST(PathPrint, ThreeFormsOfTheSamePath) {
    struct Case {
        path p;
        const char* unixy;
        const char* windows;
        const char* abstract;
    };
    // The empty path prints as "." except in the abstract form, where it is empty text. The Unixy
    // form shows every root as "/", so "C:\\x\\y" becomes "/x/y" and the drive is lost. The
    // abstract form writes a slash, the root, then a slash and the components: root "/" with usr
    // and bin gives "///usr/bin".
    const Case cases[] = {
        {path(), ".", ".", ""},
        {path::fromUnixyPath("/"), "/", "/:", "//"},
        {path::fromUnixyPath("/usr/bin"), "/usr/bin", "/:\\usr\\bin", "///usr/bin"},
        {path::fromUnixyPath("a/b"), "a/b", "a\\b", "a/b"},
        {path::fromWindowsPath("C:\\x\\y"), "/x/y", "C:\\x\\y", "/C/x/y"},
        {path::fromWindowsPath("C:"), "/", "C:", "/C"},
        {path::fromWindowsPath("\\\\srv\\share\\f"), "/srv/share/f", "\\\\srv\\share\\f",
         "/\\\\/srv/share/f"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.p.toUnixyPath(), c.unixy);
        EXPECT_EQ(c.p.toWindowsPath(), c.windows);
        EXPECT_EQ(c.p.toAbstractPath(), c.abstract);
    }
}

TEST(PathPrint, AbstractFormReadsBack) {
    for (const char* text : {"/usr/bin", "/", "a/b", "x"}) {
        path p = path::fromUnixyPath(text);
        EXPECT_EQ(path::fromAbstractPath(p.toAbstractPath()), p) << text;
    }
    // A drive survives this round trip because the abstract text names it: the path prints as
    // "/D/games/x" and reads back with root "D".
    path drive = path::fromWindowsPath("D:\\games\\x");
    EXPECT_EQ(path::fromAbstractPath(drive.toAbstractPath()), drive);
}

// Quotes appear only around the text that holds a space; plain text is streamed bare.
TEST(PathPrint, StreamQuotesTextWithSpaces) {
    std::ostringstream a, b;
    a << path::fromUnixyPath("/a b");
    b << path::fromUnixyPath("/ab");
    EXPECT_EQ(a.str(), "'/a b'");
    EXPECT_EQ(b.str(), "/ab");
}

TEST(PathWide, ConvertsUtf16BeforeParsing) {
    path p = path::fromUnixyPath(std::wstring_view(L"/d\u00e9j\u00e0/x"));
    EXPECT_EQ(p.components, (Names{"d\xc3\xa9j\xc3\xa0", "x"}));
    // The emoji is given as two separate UTF-16 units, which the conversion has to join even where
    // wchar_t is 32 bits wide: 0xD83D and 0xDE00 make U+1F600, four bytes in UTF-8.
    std::wstring pair = {L'a', static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)};
    EXPECT_EQ(path::fromAbstractPath(std::wstring_view(pair)).components,
              (Names{"a\xf0\x9f\x98\x80"}));
    EXPECT_EQ(path::fromWindowsPath(std::wstring_view(L"C:\\a")).root, "C");
}

TEST(PathWide, BrokenSurrogatesThrow) {
    const std::wstring broken[] = {
        {L'a', static_cast<wchar_t>(0xD800)},                          // lead at the end
        {static_cast<wchar_t>(0xD800), L'b'},                          // lead then no trail
        {static_cast<wchar_t>(0xDC00), static_cast<wchar_t>(0xD800)},  // misordered
    };
    for (const auto& text : broken) {
        // A missing exception is recorded by ADD_FAILURE, and one of another type leaves the test
        // body, which GoogleTest reports as a failure too.
        try {
            path::fromUnixyPath(std::wstring_view(text));
            ADD_FAILURE() << "no exception";
        } catch (const utf8::invalid_utf16& e) {
            EXPECT_STREQ(e.what(), "Invalid UTF-16");
        }
    }
}

// The same text means different things to the two operators. With / the text "/x" has root "/" and
// component x; with /= it has root "x" and no components. In both, a right side with a root
// replaces the left side.
TEST(PathJoin, SlashReadsUnixyAndSlashAssignReadsAbstract) {
    path base = path::fromUnixyPath("/base");
    path rooted = path::fromWindowsPath("C:\\q");
    EXPECT_EQ(base / rooted, rooted);
    EXPECT_EQ((base / path::fromUnixyPath("a/b")).toUnixyPath(), "/base/a/b");
    EXPECT_EQ(path::fromUnixyPath("rel") / "/x", path::fromUnixyPath("/x"));

    path assigned = path::fromUnixyPath("rel");
    assigned /= "/x";
    EXPECT_EQ(assigned.root, "x");
    EXPECT_TRUE(assigned.components.empty());

    path appended = path::fromUnixyPath("/r");
    appended /= "a/b";
    EXPECT_EQ(appended.toUnixyPath(), "/r/a/b");
}

// A path without components has nothing to drop but its root, so the parent of "/" is the empty
// path and not "/" again.
TEST(PathParent, DropsLastComponentOrEverything) {
    EXPECT_EQ(path::fromUnixyPath("/a/b").parent_path(), path::fromUnixyPath("/a"));
    EXPECT_TRUE(path::fromUnixyPath("/").parent_path().empty());
    EXPECT_TRUE(path().parent_path().empty());
}

TEST(PathNormal, CancelsDotDotLexically) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A ".." removes the name before it. With none left it is dropped under a root but kept in a
    // relative path: in "a/../../b" the first ".." cancels a, the second stays, and "../b"
    // results.
    const Case cases[] = {
        {"a/../b", "b"},       {"/../a", "/a"},        {"../a", "../a"},    {"a/..", "."},
        {"a/../../b", "../b"}, {"/a/b/../../..", "/"}, {"a/b/../c", "a/c"}, {"../../x", "../../x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path::fromUnixyPath(c.in).lexically_normal().toUnixyPath(), c.out) << c.in;
    }
    EXPECT_TRUE(path::fromUnixyPath("a/..").lexically_normal().empty());

    // "." can only come from the component-range constructor.
    Names raw = {"a", ".", "b", "..", "c"};
    // The third argument is the root, so this is "/a/./b/../c": the "." goes, b and ".." cancel,
    // and a and c remain.
    path built(raw.begin(), raw.end(), "/");
    EXPECT_EQ(built.lexically_normal().toUnixyPath(), "/a/c");
}

TEST(PathName, StemAndExtension) {
    struct Case {
        const char* text;
        const char* stem;
        const char* extension;
    };
    // The split is at the last dot, and the dot belongs to the extension. A dot that starts the
    // name does not count, and a final dot gives the extension ".".
    const Case cases[] = {
        {"archive.tar.gz", "archive.tar", ".gz"},
        {"dir/.profile", ".profile", ""},
        {"noext", "noext", ""},
        {"x.", "x", "."},
    };
    for (const auto& c : cases) {
        path p = path::fromUnixyPath(c.text);
        EXPECT_EQ(p.stem(), c.stem) << c.text;
        EXPECT_EQ(p.extension(), c.extension) << c.text;
    }
    // Without components the root text is the examined name.
    path rootOnly = path::fromAbstractPath("/abc.d");
    // The abstract text "/abc.d" is all root, "abc.d", with no components.
    EXPECT_EQ(rootOnly.stem(), "abc");
    EXPECT_EQ(rootOnly.extension(), ".d");
}

// Erasing at least one component also takes the root, so "/a/b/c" less two is the relative "c". A
// count of 0 keeps the root, and a count beyond the end empties the path.
TEST(PathErase, ErasesLeadingComponentsAndRoot) {
    path p = path::fromUnixyPath("/a/b/c");
    p.erase_first_n(2);
    EXPECT_EQ(p, path::fromUnixyPath("c"));
    path same = path::fromUnixyPath("/a/b");
    same.erase_first_n(0);
    EXPECT_EQ(same, path::fromUnixyPath("/a/b"));
    path all = path::fromUnixyPath("/a/b");
    all.erase_first_n(5);
    EXPECT_TRUE(all.empty());
}

TEST(PathOrder, CompareAndFastCompareDiffer) {
    // compare looks at the root first, then at the components from the front; a path that is the
    // beginning of another sorts before it.
    auto u = [](const char* s) { return path::fromUnixyPath(s); };
    EXPECT_EQ(u("a/b").compare(u("b/a")), -1);
    EXPECT_EQ(u("b/a").compare(u("a/b")), 1);
    EXPECT_EQ(u("a").compare(u("a/b")), -1);
    EXPECT_EQ(u("/a").compare(u("a")), 1);  // the empty root sorts first
    EXPECT_EQ(u("a/b").compare(u("a/b")), 0);
    // Bytes compare unsigned: 0xff sorts after 'a'.
    EXPECT_EQ(u("\xff").compare(u("a")), 1);

    // The fast order puts fewer components first, so z precedes a/b. In these cases of equal
    // length the last component decides: b/a precedes a/b because a is less than b. The root
    // separates paths that are otherwise equal, and equal paths give false, as a strict ordering
    // requires.
    fast_path_compare fast;
    EXPECT_TRUE(fast(u("z"), u("a/b")));
    EXPECT_TRUE(fast(u("b/a"), u("a/b")));
    EXPECT_FALSE(fast(u("a/b"), u("b/a")));
    EXPECT_TRUE(fast(u("x/ab"), u("x/abc")));
    EXPECT_TRUE(fast(u("a"), u("/a")));
    EXPECT_FALSE(fast(u("/a"), u("/a")));
}

TEST(PathOrder, DepthOrdersPutChildrenOrParentsFirst) {
    auto u = [](const char* s) { return path::fromUnixyPath(s); };
    // Holds ties at depths one and two, and the empty path with depth zero. Ties come out in
    // ascending order both ways, a/b before c/a, so one result is not simply the other reversed.
    std::vector<path> paths = {u("b"), u("a/b"), u("a"), u("a/b/c"), u("c/a"), path()};
    std::vector<path> deepest = paths;
    std::sort(deepest.begin(), deepest.end(), longest_path_first());
    std::vector<path> shallowest = paths;
    std::sort(shallowest.begin(), shallowest.end(), shortest_path_first());
    // Text makes a failed comparison readable and leaves the path's own equality out of the check.
    auto texts = [](const std::vector<path>& v) {
        std::vector<std::string> out;
        for (const path& p : v)
            out.push_back(p.toUnixyPath());
        return out;
    };
    EXPECT_EQ(texts(deepest), (std::vector<std::string>{"a/b/c", "a/b", "c/a", "a", "b", "."}));
    EXPECT_EQ(texts(shallowest), (std::vector<std::string>{".", "a", "b", "a/b", "c/a", "a/b/c"}));
}

}  // namespace
}  // namespace ostrum::filesystem
