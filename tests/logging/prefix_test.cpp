// The line prefix and the text buffer behind LogStream, against the
// libraries they stand in for: path::fromUnixyPath(f).filename() for the
// source name, date::format for the time, std::ostringstream for the text.
#include "logging/prefix.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>
#include <string>
#include <utility>

#include "filesystem/path.h"
#include "logging/log.h"

namespace {

using logging::detail::Microseconds;
using logging::detail::TextBuffer;

TEST(LogPrefix, SourceNameIsTheLastUnixyComponent) {
    // The list mixes roots, repeated and trailing slashes, dot components and names that merely
    // begin with dots. It holds no expected names: filename() of the path class supplies them, so
    // both must change together.
    const char* files[] = {"",          "/",          "//",     "main.cpp",      "/main.cpp",
                           "a/b/c.cpp", "a/b/",       "a//b//", "a/./",          "a/b/.",
                           "./.",       ".",          "..",     "a/..",          "a/../",
                           "/./x/./",   "x/.hidden",  "x/..y",  "/usr/src/app/", "a\\b.cpp",
                           "a b/c d",   "./a/./b/./", "/.",     "x/...",         "///a///"};
    for (const char* file : files) {
        EXPECT_EQ(logging::detail::sourceName(file),
                  ostrum::filesystem::path::fromUnixyPath(file).filename())
            << '"' << file << '"';
    }
}

TEST(LogPrefix, TimeMatchesTheDateLibrary) {
    using namespace std::chrono;
    using date::days;
    // One microsecond before the epoch is 1969-12-31 23:59:59.999999, so the day has to be rounded
    // down and not towards zero. 1900 has no 29 February although it is divisible by four. Years
    // -1 and 10000 do not fit the plain four-digit form.
    const Microseconds times[] = {
        Microseconds{},
        Microseconds{microseconds{1}},
        Microseconds{microseconds{-1}},
        Microseconds{seconds{1614834367} + microseconds{80910}},
        date::sys_days{date::year{2024} / 2 / 29} + hours{23} + minutes{59} + seconds{59} +
            microseconds{999999},
        date::sys_days{date::year{1900} / 3 / 1} + microseconds{5},
        date::sys_days{date::year{0} / 1 / 1},
        date::sys_days{date::year{9999} / 12 / 31} + hours{12},
        date::sys_days{date::year{10000} / 1 / 1} + seconds{3},
        date::sys_days{date::year{-1} / 12 / 31} + minutes{7},
    };
    for (const Microseconds time : times) {
        std::string text;
        logging::detail::appendTime(text, time);
        EXPECT_EQ(text, date::format("%F %T", time));
    }
}

TEST(LogPrefix, LayoutWithAndWithoutTime) {
    const Microseconds time = date::sys_days{date::year{2021} / 3 / 4} + std::chrono::hours{5} +
                              std::chrono::minutes{6} + std::chrono::seconds{7} +
                              std::chrono::microseconds{80910};
    // The x in front shows that the prefix is appended and existing text is kept.
    std::string withTime = "x";
    logging::detail::appendPrefix(withTime, "Warning", &time, "src/a/Settings", 42);
    EXPECT_EQ(withTime, "x[Warning: 2021-03-04 05:06:07.080910: Settings(42)] ");
    std::string without;
    // A null time leaves out the time together with its separator, so the severity is followed
    // directly by the source name.
    logging::detail::appendPrefix(without, "Error", nullptr, "dir/", 4294967295u);
    EXPECT_EQ(without, "[Error: dir(4294967295)] ");
}

// Feeds the same values to a TextBuffer and to a std::ostringstream.
template <class... T>
void expectSameAsOstream(const T&... values) {
    TextBuffer buffer;
    std::ostringstream expected;
    auto feed = [&](const auto& value) {
        using V = std::decay_t<decltype(value)>;
        // A manipulator such as std::hex is a function and decays to a function pointer, which
        // goes to insertManipulator. std::setw(6) returns an object and is inserted like a value.
        if constexpr (std::is_function_v<std::remove_pointer_t<V>>)
            buffer.insertManipulator(value);
        else
            buffer.insert(value);
        expected << value;
    };
    (feed(values), ...);
    EXPECT_FALSE(buffer.failed());
    EXPECT_EQ(buffer.text(), expected.str());
}

TEST(LogTextBuffer, WritesWhatAnOstreamWrites) {
    const std::string text = "str";
    const std::string_view view = "view";
    char chars[] = "chars";
    expectSameAsOstream("a", text, view, 'c', chars, 42, -1.5, true);
    expectSameAsOstream("n=", std::hex, 255, " s=", text, std::dec, 10);
    // A width applies to the next item only, while fill and alignment persist. The bars make the
    // padding visible: setw(4) turns x into ***x, and the left-aligned setw(5) turns str into
    // str**.
    expectSameAsOstream(std::setw(6), "ab", "|", std::setfill('*'), std::setw(4), 'x', "|",
                        std::left, std::setw(5), text, "|");
    expectSameAsOstream(1, std::showbase, std::hex, 16, "after", 'z');
}

TEST(LogTextBuffer, NullTextFailsAndMoveKeepsTheFormat) {
    TextBuffer nulled;
    nulled.insert("a");
    // A null pointer sets the failed state, as on a standard stream. Later insertions such as "b"
    // are then ignored until clear() resets it.
    nulled.insert(static_cast<const char*>(nullptr));
    EXPECT_TRUE(nulled.failed());
    nulled.insert("b");
    EXPECT_EQ(nulled.text(), "a");
    nulled.clear();
    EXPECT_FALSE(nulled.failed());

    TextBuffer source;
    source.insert("x");
    // The cast gives the exact function pointer type of the manipulator. The hex setting must
    // survive the move and the assignment below: 255 becomes ff, and 16 becomes 10.
    source.insertManipulator(static_cast<std::ios_base& (*)(std::ios_base&)>(std::hex));
    TextBuffer moved(std::move(source));
    moved.insert(255);
    EXPECT_EQ(moved.text(), "xff");
    EXPECT_TRUE(source.text().empty());
    TextBuffer assigned;
    assigned = std::move(moved);
    assigned.insert(16);
    assigned.insert(std::string("!"));
    EXPECT_EQ(assigned.text(), "xff10!");
}

}  // namespace
