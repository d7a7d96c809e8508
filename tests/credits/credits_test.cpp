#include "credits/credits.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace {

using util::Credits;
using util::LicenseInfo;

// The components this build is made from, with the Debian packages that
// provide them.
const std::vector<std::pair<std::string, std::string>> kComponents = {
    {"jsoncpp", "libjsoncpp-dev"},       {"Date", "libhowardhinnant-date-dev"},
    {"UTF8-CPP", "libutfcpp-dev"},       {"zlib", "zlib1g-dev"},
    {"libcurl", "libcurl4-openssl-dev"}, {"LZMA SDK", "lzma-dev"},
    {"libsodium", "libsodium-dev"},
};

// dpkg-query's value of `field` for `package`.
std::string packageField(const std::string& package, const std::string& field) {
    // For Version and zlib1g-dev this gives dpkg-query -W -f='${Version}' zlib1g-dev. The single
    // quotes keep the shell from expanding the braces itself.
    const std::string command = "dpkg-query -W -f='${" + field + "}' " + package;
    // The pointer calls pclose on every return path and does nothing for a null pipe. The
    // command's exit status is dropped, so a failed query shows up as an empty or unexpected value
    // in the comparison.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    if (!pipe)
        return out;
    char buffer[256];
    // fread gives 0 at the end of the output and on an error, so either one ends the loop; n may
    // be smaller than the buffer on the last piece.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;)
        out.append(buffer, n);
    return out;
}

// Licence texts and addresses are left out, so comparing two results checks names, versions and
// their order only.
std::vector<std::pair<std::string, std::string>> pairsOf(const Credits& credits) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const LicenseInfo& library : credits.libraries)
        pairs.emplace_back(library.name, library.version);
    return pairs;
}

TEST(Credits, SerializedCreditsListEveryComponentOnceWithItsPackageNotice) {
    util::registerLicenseTypes();
    const std::string text = util::getSerializedCredits();

    Json::Value root;
    std::string errors;
    std::istringstream in(text);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &root, &errors)) << errors;
    const Json::Value& libraries = root["libraries"];
    ASSERT_TRUE(libraries.isArray());
    // The sizes must agree before the loop, because the same index is used for both lists.
    ASSERT_EQ(libraries.size(), kComponents.size());
    for (Json::ArrayIndex i = 0; i < libraries.size(); ++i) {
        const Json::Value& library = libraries[i];
        // jsoncpp returns member names sorted, so the expected list is alphabetical. Comparing the
        // full list also catches an extra member.
        EXPECT_EQ(library.getMemberNames(),
                  (std::vector<std::string>{"license", "name", "url", "version"}));
        const auto& [name, package] = kComponents[i];
        EXPECT_EQ(library["name"].asString(), name);
        EXPECT_EQ(library["version"].asString(), packageField(package, "Version")) << name;
        EXPECT_EQ(library["url"].asString(), packageField(package, "Homepage")) << name;
        // The notice survives the trip through the generator, the compiled-in
        // literal and the JSON reader byte for byte.
        const std::string license = library["license"].asString();
        EXPECT_FALSE(license.empty()) << name;
        EXPECT_EQ(license, velmora::testing::readFile("/usr/share/doc/" + package + "/copyright"))
            << name;
    }
    // jsoncpp's default stream writer: styled with tabs.
    EXPECT_EQ(text.rfind("{\n\t\"libraries\" : \n\t[\n\t\t{\n\t\t\t\"license\" : \"", 0), 0u);
    // Built once: the same text every time.
    EXPECT_EQ(util::getSerializedCredits(), text);
}

TEST(Credits, CurlDocumentRepeatsCommonEntries) {
    Credits common;
    util::mergeCredits(common, util::COMMON_LICENSES);
    Credits curl;
    util::mergeCredits(curl, util::CURL_LICENSES);
    const auto curlPairs = pairsOf(curl);
    ASSERT_EQ(curlPairs.size(), 2u);
    EXPECT_EQ(curlPairs[0].first, "zlib");
    EXPECT_EQ(curlPairs[1].first, "libcurl");

    // Merging the second document must change nothing, which holds only if both of its entries,
    // versions included, are already in the common one.
    const auto before = pairsOf(common);
    util::mergeCredits(common, util::CURL_LICENSES);
    EXPECT_EQ(pairsOf(common), before);
}

TEST(Credits, MergeAddsEachNameAndVersionOnceInDocumentOrder) {
    Credits credits;
    // The entry present beforehand has its own licence text, so the test can tell a skipped
    // duplicate from one that replaced it.
    credits.libraries.push_back(LicenseInfo("zlib", "1.2.11", "https://zlib.net/", "old"));
    util::mergeCredits(credits, R"({"libraries": [
        {"name": "libcurl", "version": "7.71.1", "license": "curl"},
        {"name": "zlib", "version": "1.2.11", "license": "duplicate, skipped"},
        {"name": "zlib", "version": "1.2.13", "license": "new version"},
        {"name": "libcurl", "version": "7.71.1", "license": "repeated in the document"},
        {"name": "Zlib", "version": "1.2.11", "license": "names compare exactly"}
    ]})");
    // One entry was there and five are offered; two of those repeat a known name and version,
    // which leaves 1 + 5 - 2 = 4. Name and version together form the key, so zlib appears twice.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"zlib", "1.2.11"}, {"libcurl", "7.71.1"}, {"zlib", "1.2.13"}, {"Zlib", "1.2.11"}};
    EXPECT_EQ(pairsOf(credits), expected);
    EXPECT_EQ(credits.libraries[0].license, "old");
    EXPECT_EQ(credits.libraries[1].license, "curl");
    EXPECT_EQ(credits.libraries[2].license, "new version");
}

TEST(Credits, FaultyDocumentsMergeWhatTheReaderProduced) {
    struct Case {
        const char* label;
        const char* document;
        std::vector<std::pair<std::string, std::string>> added;
    };
    // A fault does not discard what was read before it. The truncated text still yields B with an
    // empty version, while a missing comma loses B altogether. A number where a string is expected
    // gives an empty version, not "3".
    const Case cases[] = {
        {"not JSON", "not json", {}},
        {"not an object", R"(["libraries"])", {}},
        {"truncated inside the second library",
         R"({"libraries":[{"name":"A","version":"1"},{"name":"B","vers)",
         {{"A", "1"}, {"B", ""}}},
        {"missing comma between libraries",
         R"({"libraries":[{"name":"A","version":"1"} {"name":"B","version":"2"}]})",
         {{"A", "1"}}},
        {"wrong types and unknown keys",
         R"({"libraries":[{"name":"A","version":3,"homepage":"x"},{"name":"B","version":"2"}]})",
         {{"A", ""}, {"B", "2"}}},
    };
    for (const Case& c : cases) {
        Credits credits;
        // An entry already in the list shows that a faulty document takes nothing away.
        credits.libraries.push_back(LicenseInfo("kept", "1", "", "text"));
        util::mergeCredits(credits, c.document);
        std::vector<std::pair<std::string, std::string>> expected = {{"kept", "1"}};
        expected.insert(expected.end(), c.added.begin(), c.added.end());
        EXPECT_EQ(pairsOf(credits), expected) << c.label;
    }
}

}  // namespace
