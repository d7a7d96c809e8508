// Lookups in a compiled-in resource set.
#include "localization/resources.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace localization {
namespace {

// A set as the generator lays it out: sorted by name. "en" is a prefix of
// "en-US", and "en-US" sorts before "enp" ('-' < 'p').
constexpr ResourceFile kFiles[] = {
    {"a.json", "first"},          {"en", ""},         {"en-US.json", "{\"x\": 1}"},
    {"enp.json", "last but one"}, {"z.json", "last"},
};
constexpr ResourceSet kSet = {kFiles, sizeof kFiles / sizeof kFiles[0]};

TEST(ResourceSet, FindsExactNamesOnly) {
    struct Case {
        std::string_view name;
        std::optional<std::string_view> bytes;
    };
    const Case cases[] = {
        {"a.json", "first"},
        {"z.json", "last"},
        {"en-US.json", "{\"x\": 1}"},
        {"enp.json", "last but one"},
        {"en", ""},  // an empty file exists all the same
        {"", std::nullopt},
        {"0.json", std::nullopt},       // before the first name
        {"zz.json", std::nullopt},      // after the last name
        {"en-US", std::nullopt},        // a prefix of a name
        {"en-US.json ", std::nullopt},  // a name followed by more
        {"EN-us.json", std::nullopt},   // letter case counts
        {std::string_view("en\0", 3), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(kSet.find(c.name), c.bytes);
        EXPECT_EQ(kSet.contains(c.name), c.bytes.has_value());
    }
}

TEST(ResourceSet, EmptySetHoldsNothing) {
    const ResourceSet empty = {nullptr, 0};
    EXPECT_TRUE(empty.all().empty());
    EXPECT_FALSE(empty.contains("en-US.json"));
    EXPECT_FALSE(empty.contains(""));
}

}  // namespace
}  // namespace localization
