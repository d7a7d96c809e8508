/*
 * Drives CachedVariable<bool> with a clock moved by hand, so expiry is checked without waiting.
 * Each test first sets the shared static time, then builds a cache with a 30-second lifetime and
 * hands it loaders. Whether the stored value or a fresh one came back shows in the load count or
 * in an answer that differs from the stored one.
 */
#include "util/cached_variable.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

// A clock the test moves by hand.
struct TestClock {
    using duration = std::chrono::steady_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<TestClock>;
    // What a clock type declares; CachedVariable itself never asks.
    [[maybe_unused]] static constexpr bool is_steady = true;
    static inline time_point current{};
    static time_point now() { return current; }
};

TEST(CachedVariableTest, TrustsAValueForItsLifetime) {
    TestClock::current = TestClock::time_point(std::chrono::hours(1));
    util::CachedVariable<bool, TestClock> cache(std::chrono::seconds(30));
    int loads = 0;
    bool answer = true;
    auto loader = [&]() -> std::optional<bool> {
        ++loads;
        return answer;
    };

    EXPECT_EQ(cache.get_or_load_and_set(loader), std::optional<bool>(true));
    // From here the loader would say false, so a true at 29 seconds can only be the stored value.
    answer = false;
    TestClock::current += std::chrono::seconds(29);
    EXPECT_EQ(cache.get_or_load_and_set(loader), std::optional<bool>(true));
    EXPECT_EQ(loads, 1);
    TestClock::current += std::chrono::seconds(1);  // 30 seconds old: too old
    EXPECT_EQ(cache.get_or_load_and_set(loader), std::optional<bool>(false));
    EXPECT_EQ(loads, 2);
    // No time has passed since the last load, yet the count rises to 3: update_and_get runs the
    // loader even while the value is fresh.
    EXPECT_EQ(cache.update_and_get(loader), std::optional<bool>(false));
    EXPECT_EQ(loads, 3);
}

TEST(CachedVariableTest, ALoaderWithoutAnswerStoresNothing) {
    TestClock::current = TestClock::time_point(std::chrono::hours(2));
    util::CachedVariable<bool, TestClock> cache(std::chrono::seconds(30));
    auto unknown = []() -> std::optional<bool> { return std::nullopt; };
    EXPECT_EQ(cache.get_or_load_and_set(unknown), std::nullopt);
    // Had the empty answer been stored, this call at the same instant would return it instead of
    // running the loader.
    EXPECT_EQ(cache.get_or_load_and_set([]() -> std::optional<bool> { return true; }), true);
    TestClock::current += std::chrono::seconds(31);
    EXPECT_EQ(cache.get_or_load_and_set(unknown), std::nullopt)
        << "an expired value is not handed out when the loader cannot tell";
    // A loader may use the cache itself (the lock is recursive).
    EXPECT_EQ(cache.get_or_load_and_set([&]() -> std::optional<bool> {
        return !cache.update_and_get([]() -> std::optional<bool> { return true; }).value();
    }),
              false);
}

}  // namespace
