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
    EXPECT_FALSE(eq("a-b", "a_b"));
    // Bytes beyond ASCII are compared unchanged.
    EXPECT_TRUE(eq("\xc3\xa9", "\xc3\xa9"));
    EXPECT_FALSE(eq("\xc3\xa9", "\xc3\x89"));
}

TEST(CaseInsensitiveLess, OrdersLikeLowerCasedBytes) {
    util::CaseInsensitiveLess less;
    EXPECT_TRUE(less("abc", "ABD"));
    EXPECT_TRUE(less("AB", "abc"));
    EXPECT_FALSE(less("abc", "AB"));
    EXPECT_FALSE(less("url", "URL"));
    EXPECT_FALSE(less("URL", "url"));
    // '_' (0x5f) sorts after 'A' (0x41) bytewise, but before it once lower-cased.
    EXPECT_TRUE(less("_", "A"));
}

TEST(ToLower, LowersAsciiLettersOnly) {
    EXPECT_EQ(util::toLower("Launcher-Core_V2 !@[`{"), "launcher-core_v2 !@[`{");
    EXPECT_EQ(util::toLower(""), "");
}

TEST(ToLower, WorksWhetherOrNotTheNamedLocaleExists) {
    bool installed = true;
    try {
        std::locale probe("en_US.UTF8");
    } catch (const std::runtime_error&) {
        installed = false;
    }
    // On a machine without the locale this is the fallback path; on one with
    // it, the named locale. Either way the ASCII mapping holds and no call throws.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(util::toLower("ABCxyzXYZ"), "abcxyzxyz");
    RecordProperty("en_US_UTF8_installed", installed ? "yes" : "no");
}

TEST(EscapeForLog, ControlBytesCannotBreakTheLine) {
    struct Case {
        std::string in;
        std::string out;
    };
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
        for (const char ch : escaped)
            EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << escaped;
    }
}

TEST(SetThreadName, NamesTheCallingThreadTruncated) {
    std::string seen;
    std::thread t([&] {
        utils::set_thread_name("threadpool_sha1_worker_3");
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        seen = buffer;
    });
    t.join();
    EXPECT_EQ(seen, "threadpool_sha1");
}

}  // namespace
