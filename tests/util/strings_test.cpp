#include "util/strings.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <locale>
#include <stdexcept>
#include <thread>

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
