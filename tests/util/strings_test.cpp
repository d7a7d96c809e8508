/*
 * Pins down the string helpers one behaviour at a time: case-insensitive equality and ordering,
 * lower-casing, escaping of control bytes, and UTF-8 checking, counting and cutting. The larger
 * tests walk a table of inputs with their expected outputs, so a new edge case is usually one more
 * row. Expected values are written as raw bytes, which keeps the results independent of the source
 * file's encoding. The last test covers the naming of threads, and reads the name back through
 * pthreads.
 */
#include "util/strings.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <locale>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(CaseInsensitiveCompare, EqualIgnoringAsciiCase) {
    util::CaseInsensitiveCompare eq;
    EXPECT_TRUE(eq("Lzma", "LZMA"));
    EXPECT_FALSE(eq("Lzma", "Lzm"));
    EXPECT_TRUE(eq("", ""));
    // '-' is 0x2d and '_' is 0x5f: punctuation has no case, so these stay different.
    EXPECT_FALSE(eq("a-b", "a_b"));
    // Bytes beyond ASCII are compared unchanged.
    EXPECT_TRUE(eq("\xc3\xa9", "\xc3\xa9"));
    // The second bytes, 0xa9 and 0x89, differ by exactly 0x20, the distance between an ASCII
    // letter's two cases. A comparison that just ignored that bit would wrongly call them equal.
    EXPECT_FALSE(eq("\xc3\xa9", "\xc3\x89"));
}

TEST(CaseInsensitiveLess, OrdersLikeLowerCasedBytes) {
    util::CaseInsensitiveLess less;
    EXPECT_TRUE(less("abc", "ABD"));
    // A proper prefix sorts first once case is ignored: "ab" comes before "abc".
    EXPECT_TRUE(less("AB", "abc"));
    EXPECT_FALSE(less("abc", "AB"));
    // Neither order is less, so an ordered container using this comparison treats the two
    // spellings as one key.
    EXPECT_FALSE(less("url", "URL"));
    EXPECT_FALSE(less("URL", "url"));
    // '_' (0x5f) sorts after 'A' (0x41) bytewise, but before it once lower-cased.
    EXPECT_TRUE(less("_", "A"));
}

TEST(ToLower, LowersAsciiLettersOnly) {
    // The trailing symbols are the direct neighbours of the letter ranges: '@' and '[' enclose
    // A-Z, '`' and '{' enclose a-z. An off-by-one in a range check would change one of them.
    EXPECT_EQ(util::toLower("Launcher-Core_V2 !@[`{"), "launcher-core_v2 !@[`{");
    EXPECT_EQ(util::toLower(""), "");
}

TEST(ToLower, WorksWhetherOrNotTheNamedLocaleExists) {
    bool installed = true;
    try {
        // Constructing a named locale throws std::runtime_error when the system does not have it,
        // which is how the test learns what is installed.
        std::locale probe("en_US.UTF8");
    } catch (const std::runtime_error&) {
        installed = false;
    }
    // On a machine without the locale this is the fallback path; on one with
    // it, the named locale. Either way the ASCII mapping holds and no call throws.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(util::toLower("ABCxyzXYZ"), "abcxyzxyz");
    // Goes into the test report, so that a run shows which of the two paths it exercised.
    RecordProperty("en_US_UTF8_installed", installed ? "yes" : "no");
}

TEST(EscapeForLog, ControlBytesCannotBreakTheLine) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The row with the zero byte passes its length, 7, because construction from a plain literal
    // would stop at the zero and test just "nul". Backslashes and quotes already in the text come
    // out unchanged.
    const std::vector<Case> cases = {
        {"plain text: [Error] \\ \"q\"", "plain text: [Error] \\ \"q\""},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        {"\x1f", "\\x1f"},
        {"gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},  // UTF-8 stays
        {"", ""},
    };
    for (const Case& c : cases) {
        const std::string escaped = util::escapeForLog(c.in);
        EXPECT_EQ(escaped, c.out);
        // Checks the property itself, apart from the table. The cast matters where char is signed:
        // 0xc3 would be negative there, and so count as below 0x20.
        for (const char ch : escaped)
            EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << escaped;
    }
}

TEST(EscapeControlBytes, HexOnlyAndCut) {
    struct Case {
        std::string in;
        util::EscapeOptions options;
        std::string out;
    };
    // Options a row does not name keep their defaults. "ab\x01" and "cd" are separate literals
    // because a hex escape takes every hex digit that follows, and would read on into "cd". A
    // limit of 0 means no bytes at all rather than no limit, so "x" becomes just "...".
    const std::vector<Case> cases = {
        {"a\nb\rc\td\x7f", {.namedEscapes = false}, "a\\x0ab\\x0dc\\x09d\\x7f"},
        {"abcdef", {.maxBytes = 6}, "abcdef"},
        {"abcdefg", {.maxBytes = 6}, "abcdef..."},
        // The cut counts the bytes of the text, not of what escaping writes.
        {"\n\nxyz", {.maxBytes = 3}, "\\n\\nx..."},
        {"ab\x01"
         "cd",
         {.namedEscapes = false, .maxBytes = 3},
         "ab\\x01..."},
        {"", {.maxBytes = 0}, ""},
        {"x", {.maxBytes = 0}, "..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(util::escapeControlBytes(c.in, c.options), c.out);
    }
}

TEST(ControlBytes, BelowSpaceAndDelete) {
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end.
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        EXPECT_EQ(util::isControlByte(c), b < 0x20 || b == 0x7f) << b;
        // The byte sits in the middle of a std::string, so for b = 0 the search has to go on past
        // a zero byte.
        EXPECT_EQ(util::holdsControlByte(std::string("ab") + c + "cd"), b < 0x20 || b == 0x7f);
    }
    EXPECT_FALSE(util::holdsControlByte(""));
}

TEST(Utf8, WellFormedSequencesOnly) {
    // The two results are independent: `first` judges the sequence at the start, `valid` the whole
    // text. "caf\xe9" therefore has a first length of 1 and is still not UTF-8.
    struct Case {
        std::string in;
        std::size_t first;  // utf8SequenceLength
        bool valid;         // isUtf8
    };
    // The overlong rows decode to values that fit a shorter form: c0 af gives 0x2f, e0 9f bf gives
    // 0x7ff (two bytes suffice) and f0 8f bf bf gives 0xffff (three suffice). f4 90 80 80 would be
    // 0x110000, one past the last code point.
    const std::vector<Case> cases = {
        {"", 0, true},
        {"a", 1, true},
        {std::string("\0", 1), 1, true},
        {"\xc3\xbc", 2, true},               // U+00FC
        {"\xe2\x82\xac", 3, true},           // U+20AC
        {"\xf0\x9f\x98\x80", 4, true},       // U+1F600
        {"\xf4\x8f\xbf\xbf", 4, true},       // U+10FFFF, the last
        {"\xef\xbf\xbd\xc3\xbcz", 3, true},  // several
        {"\x80", 0, false},                  // stray continuation
        {"\xc3", 0, false},                  // truncated
        {"\xe2\x82", 0, false},              // truncated
        {"\xc3z", 0, false},                 // no continuation
        {"\xc0\xaf", 0, false},              // overlong '/'
        {"\xc1\xbf", 0, false},              // overlong
        {"\xe0\x9f\xbf", 0, false},          // overlong three-byte form
        {"\xf0\x8f\xbf\xbf", 0, false},      // overlong four-byte form
        {"\xed\xa0\x80", 0, false},          // surrogate U+D800
        {"\xed\x9f\xbf", 3, true},           // U+D7FF, just below
        {"\xf4\x90\x80\x80", 0, false},      // above U+10FFFF
        {"\xf5\x80\x80\x80", 0, false},      // lead byte never used
        {"\xff", 0, false},
        {"caf\xe9", 1, false},  // Latin-1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        EXPECT_EQ(util::utf8SequenceLength(c.in), c.first);
        EXPECT_EQ(util::isUtf8(c.in), c.valid);
    }
}

TEST(Utf8, CountsAndCutsCharactersNotBytes) {
    // Five characters in 2 + 1 + 2 + 1 + 3 = 9 bytes.
    const std::string text = "\xc3\xa9t\xc3\xa9 \xe2\x9c\x93";  // "été ✓"
    EXPECT_EQ(util::utf8CharacterCount(text), 5u);
    EXPECT_EQ(util::utf8CharacterCount(""), 0u);
    // Pairs of characters wanted and bytes expected: four characters take 2 + 1 + 2 + 1 = 6 bytes.
    // Asking for 50 gives the whole length, 9, not an error.
    const std::pair<std::size_t, std::size_t> cuts[] = {{0, 0}, {1, 2}, {2, 3},
                                                        {4, 6}, {5, 9}, {50, 9}};
    for (const auto& [characters, bytes] : cuts)
        EXPECT_EQ(util::utf8PrefixBytes(text, characters), bytes) << characters;
    // Continuation bytes run from 0x80 to 0xbf, and both ends are tested; 0xc3 starts a sequence.
    EXPECT_TRUE(util::isUtf8Continuation('\x80'));
    EXPECT_TRUE(util::isUtf8Continuation('\xbf'));
    EXPECT_FALSE(util::isUtf8Continuation('\xc3'));
    EXPECT_FALSE(util::isUtf8Continuation('a'));
}

TEST(SetThreadName, NamesTheCallingThreadTruncated) {
    std::string seen;
    // A thread of its own takes the name, so the one running the tests keeps its own.
    std::thread t([&] {
        utils::set_thread_name("threadpool_sha1_worker_3");
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        seen = buffer;
    });
    t.join();
    // Linux allows a thread name 16 bytes with the terminating zero, so the first 15 characters
    // remain.
    EXPECT_EQ(seen, "threadpool_sha1");
}

}  // namespace
