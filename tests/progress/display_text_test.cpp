#include "progress/display_text.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrum::progress {
namespace {

TEST(DisplayTextTest, MakesOutsideTextHarmless) {
    struct Case {
        std::string input;
        std::string shown;
    };
    const Case cases[] = {
        {"Downloading launcher.so", "Downloading launcher.so"},
        {"gr\xc3\xbc\xc3\x9f"
         "e \xe2\x9c\x93",
         "gr\xc3\xbc\xc3\x9f"
         "e \xe2\x9c\x93"},
        // An escape sequence in a file name would clear the screen.
        {"a\x1b[2Jb", "a\\x1b[2Jb"},
        // A line end would start a forged line in the dialog's input.
        {"one\ntwo\r", "one\\ntwo\\r"},
        {"bell\x07", "bell\\x07"},
        // A lone continuation byte, a truncated sequence, an overlong "/" and
        // an encoded surrogate are not UTF-8.
        {"x\x80y", "x\xef\xbf\xbdy"},
        {"cut\xe2\x9c", "cut\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(displayText(c.input), c.shown) << c.input;
}

TEST(DisplayTextTest, CutsLongTextAtACharacterBoundary) {
    std::string huge;
    for (int i = 0; i < 2000; ++i)
        huge += "\xc3\xa9";  // two bytes each
    const std::string shown = displayText(huge);
    ASSERT_LE(shown.size(), kMaxDisplayTextBytes);
    ASSERT_GE(shown.size(), kMaxDisplayTextBytes - 4);
    EXPECT_EQ(shown.substr(shown.size() - 3), "...");
    const std::string kept = shown.substr(0, shown.size() - 3);
    EXPECT_EQ(kept.size() % 2, 0u);
    EXPECT_EQ(displayText(kept), kept);
}
}  // namespace
}  // namespace ostrum::progress
