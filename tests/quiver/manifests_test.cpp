// Manifest records, their readers, release selection and channel URLs.
#include "quiver/manifests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quiver_test_support.h"

namespace quiver {
namespace {

using velmora::testing::LogCapture;

// One manifest covers the three entry types, both download spellings and the defaults. The log
// must stay empty, so omitted optional fields are accepted without even a warning.
TEST(ReadReleaseManifest, ReadsEveryFieldAndDefaults) {
    LogCapture log;
    // The case is mixed on purpose: "FILE" and "SHA1" must be recognised although the other texts
    // here write them in lower case, whereas "LZMA" is a map key and has to be looked up exactly
    // as written.
    const std::string text = R"({"files": {
        "bin/tool": {"type": "FILE", "executable": true, "downloads": {
            "raw": {"sha1": "0123456789abcdef0123456789abcdef01234567", "size": 1200,
                    "url": "https://cdn.test/raw"},
            "LZMA": {"SHA1": "89abcdef0123456789abcdef0123456789abcdef", "size": 400,
                     "url": "https://cdn.test/lzma"}}},
        "bin": {"type": "directory"},
        "current": {"type": "link", "target": "bin/tool"},
        "plain": {"downloads": {}}
    }})";
    std::optional<ReleaseManifest> manifest = readReleaseManifest(text);
    ASSERT_TRUE(manifest.has_value());
    EXPECT_TRUE(log.lines().empty());
    // A fatal check, because the lookups with at() below throw if an entry is absent.
    ASSERT_EQ(manifest->files.size(), 4u);

    const SourceEntry& tool = manifest->files.at("bin/tool");
    EXPECT_EQ(SourceType(tool.type), SourceType::File);
    EXPECT_TRUE(bool(tool.executable));
    ASSERT_EQ(tool.downloads.size(), 2u);
    // Map keys keep the text as written; only record fields ignore case.
    const Downloadable& lzma = tool.downloads.at("LZMA");
    EXPECT_EQ(std::string(lzma.sha1), "89abcdef0123456789abcdef0123456789abcdef");
    EXPECT_EQ(static_cast<unsigned long long>(lzma.size), 400u);
    EXPECT_EQ(std::string(tool.downloads.at("raw").url), "https://cdn.test/raw");

    EXPECT_EQ(SourceType(manifest->files.at("bin").type), SourceType::Directory);
    EXPECT_EQ(SourceType(manifest->files.at("current").type), SourceType::Link);
    EXPECT_EQ(manifest->files.at("current").target, std::optional<std::string>("bin/tool"));

    // No "type": a File; no "executable": not executable; no "target": absent.
    const SourceEntry& plain = manifest->files.at("plain");
    EXPECT_EQ(SourceType(plain.type), SourceType::File);
    EXPECT_FALSE(bool(plain.executable));
    EXPECT_FALSE(plain.target.has_value());
}

// Every reading error of the binding fails the whole document and is
// reported once, located from "ProductManifest.json".
TEST(ReadReleaseManifest, EveryReadingErrorFailsTheDocument) {
    // In the expected locations a record field follows a dot and a map key stands in brackets. A
    // bad size in the "raw" download of entry "a" is therefore located at
    // files[a].downloads[raw].size.
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> reports;  // whole messages; empty: check `prefix` only
        std::string prefix;
    };
    const Case cases[] = {
        {"undeclared key in an entry",
         R"({"files": {"a": {"type": "file", "colour": "red"}}})",
         {"Error parsing manifest: ProductManifest.json.files[a].colour: Unknown key"},
         ""},
        {"unknown enumerator",
         R"({"files": {"a": {"type": "Folder"}}})",
         {"Error parsing manifest: ProductManifest.json.files[a].type: Invalid enum value"},
         ""},
        {"enumerator as a number",
         R"({"files": {"a": {"type": 1}}})",
         {"Error parsing manifest: ProductManifest.json.files[a].type: Expected enum name"},
         ""},
        {"size as a string",
         R"({"files": {"a": {"downloads": {"raw": {"size": "5"}}}}})",
         {"Error parsing manifest: ProductManifest.json.files[a].downloads[raw].size: "
          "Expected non-negative integer"},
         ""},
        {"negative size",
         R"({"files": {"a": {"downloads": {"raw": {"size": -1}}}}})",
         {"Error parsing manifest: ProductManifest.json.files[a].downloads[raw].size: "
          "Value out of range"},
         ""},
        {"executable as a string",
         R"({"files": {"a": {"executable": "yes"}}})",
         {"Error parsing manifest: ProductManifest.json.files[a].executable: "
          "Expected boolean value"},
         ""},
        {"target as a number",
         R"({"files": {"a": {"type": "link", "target": 7}}})",
         {"Error parsing manifest: ProductManifest.json.files[a].target: Expected string value"},
         ""},
        {"files as an array",
         R"({"files": []})",
         {"Error parsing manifest: ProductManifest.json.files: Expected object"},
         ""},
        {"root as an array",
         "[]",
         {"Error parsing manifest: ProductManifest.json: Expected object"},
         ""},
        {"one field twice in different case",
         R"({"files": {"a": {"downloads": {"raw": {"url": "x", "URL": "y"}}}}})",
         // Reported under the field's own name, whatever the case used.
         {"Error parsing manifest: ProductManifest.json.files[a].downloads[raw].url: "
          "Field has multiple values"},
         ""},
        {"two errors, both reported in location order",
         R"({"files": {"b": {"type": "nope"}, "a": {"extra": 1}}})",
         {"Error parsing manifest: ProductManifest.json.files[a].extra: Unknown key",
          "Error parsing manifest: ProductManifest.json.files[b].type: Invalid enum value"},
         ""},
        // Syntax errors carry the JSON reader's own text.
        {"not JSON", "{\"files\": {", {}, "Error parsing manifest: ProductManifest.json: "},
        {"empty text", "", {}, "Error parsing manifest: ProductManifest.json: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case keeps the reports of one text from being counted for the
        // next.
        LogCapture log;
        EXPECT_FALSE(readReleaseManifest(c.text).has_value());
        const std::vector<std::string> errors = log.messages("Error");
        // If the total equals the number of error lines, nothing was logged at another level.
        EXPECT_EQ(log.lines().size(), errors.size()) << "only error lines";
        if (!c.reports.empty()) {
            // The comparison covers order as well as text. In the case with two errors, entry "b"
            // comes first in the document but the report for "a" is expected first, so reports
            // follow the sorted locations rather than the order of reading.
            EXPECT_EQ(errors, c.reports);
        } else {
            // A fatal check, because the next line reads the first element.
            ASSERT_FALSE(errors.empty());
            // Searching backwards from position 0 can match only at the start, so this tests for a
            // prefix and leaves the rest of the message to the JSON reader.
            EXPECT_EQ(errors[0].rfind(c.prefix, 0), 0u) << errors[0];
        }
    }
}

TEST(ReadReleaseManifest, DuplicateKeyReportNamesTheReadersMessage) {
    LogCapture log;
    EXPECT_FALSE(readReleaseManifest(R"({"files": {"a": {}, "a": {}}})").has_value());
    const std::vector<std::string> errors = log.messages("Error");
    ASSERT_FALSE(errors.empty());
    // Only part of the message is searched for, so the location and other wording around it may
    // change without breaking the test. The report must still name the repeated key.
    EXPECT_NE(errors[0].find("Duplicate key: 'a'"), std::string::npos) << errors[0];
}

// A release manifest is read entry by entry when its shape allows, and as a
// whole otherwise; both ways give the same manifest and the same reports.
TEST(ReadReleaseManifest, EntryByEntryAgreesWithTheWholeReading) {
    // A complete entry, reused so that the texts below differ in the shape around it and not in
    // its content.
    const std::string entry = R"({"type": "file", "downloads": {"raw": {"sha1": "s", "size": 1,
                                 "url": "u"}}})";
    const std::string texts[] = {
        R"({"files": {}})",
        R"({"files": {"b/c": )" + entry + R"(, "a": )" + entry +
            R"(, "b": {"type": "directory"}}})",
        // Escaped keys, keys that differ only after an escaped NUL.
        R"({"files": {"\u00e9\/x": )" + entry + R"(, "a\u0000": )" + entry + R"(, "a": {}}})",
        R"({"files": {"l": {"type": "link", "target": "\u0041"}}} trailing text)",
        // Shapes left to the whole reading.
        R"({"FILES": {"a": {}}})",
        R"({"files": {"a": {}}, "other": 1})",
        R"({"files": {"a": {}}, "files": {"b": {}}})",
        "{\"files\": {\"a\": {} /* comment */}}",
        "// heading\n{\"files\": {\"a\": {}}}",
        R"({"files": {"a": {},}})",
        R"({"files": {"a": 1}})",
        R"({"files": "a"})",
        "\xEF\xBB\xBF{\"files\": {}}",
        // Errors, reported alike.
        R"({"files": {"a": {}, "a": {}}})",
        R"({"files": {"b": {"type": "nope"}, "a": {"extra": 1}}})",
        R"({"files": {"a": {"downloads": {"raw": {"url": "x", "URL": "y"}}}}})",
        R"({"files": {"a": {"type": "file"}, "b": )",
        "{\"files\": {\"a\": " + std::string(2000, '[') + "}}",
        "",
    };
    for (const std::string& text : texts) {
        // The trace is cut to 80 characters because one text holds 2000 brackets. Taking a
        // substring from position 0 is also valid for the empty text.
        SCOPED_TRACE(text.substr(0, 80));
        std::optional<ReleaseManifest> byEntry;
        std::vector<std::string> byEntryReports;
        {
            // The inner scope ends this capture before the second one starts, so each reading's
            // reports are collected separately.
            LogCapture log;
            byEntry = readReleaseManifest(text);
            byEntryReports = log.messages("Error");
        }
        LogCapture log;
        // The generic reader takes the document as a whole and serves as the reference for the
        // result above.
        const std::optional<ReleaseManifest> whole = readManifest<ReleaseManifest>(text);
        // Two empty results also count as equal, so a text that both ways refuse passes here. The
        // comparison of the reports then checks that they refused it for the same reasons.
        EXPECT_EQ(byEntry, whole);
        EXPECT_EQ(byEntryReports, log.messages("Error"));
    }
}

TEST(ReadProductManifest, ReadsComponentsAndPlatforms) {
    LogCapture log;
    // The second release gives only a version name, so its other fields must fall back to
    // defaults, and the second component has an empty list, which is still a component.
    const std::string product = R"({"launcher-bootstrap": [
        {"availability": {"group": 3, "progress": 100},
         "manifest": {"sha1": "0123456789abcdef0123456789abcdef01234567", "size": 99,
                      "url": "https://cdn.test/m.json"},
         "version": {"name": "1.2.3", "released": "2024-01-02T03:04:05Z"}},
        {"version": {"name": "1.2.2"}}],
        "jre-x64": []})";
    std::optional<ProductManifest> manifest = readProductManifest(product);
    ASSERT_TRUE(manifest.has_value());
    ASSERT_EQ(manifest->size(), 2u);
    const std::vector<Release>& releases = manifest->at("launcher-bootstrap");
    ASSERT_EQ(releases.size(), 2u);
    EXPECT_EQ(static_cast<unsigned>(releases[0].availability.group), 3u);
    EXPECT_EQ(int(releases[0].availability.progress), 100);
    EXPECT_EQ(std::string(releases[0].manifest.url), "https://cdn.test/m.json");
    EXPECT_EQ(std::string(releases[0].version.released), "2024-01-02T03:04:05Z");
    EXPECT_EQ(std::string(releases[1].version.name), "1.2.2");
    // A release without availability has progress 0, so a stable selection passes over it unless
    // it is the last one.
    EXPECT_EQ(int(releases[1].availability.progress), 0);
    EXPECT_TRUE(manifest->at("jre-x64").empty());

    std::optional<AllPlatformsProductManifest> all =
        readAllPlatformsProductManifest(R"({"mac-os": )" + product + R"(, "linux": {}})");
    ASSERT_TRUE(all.has_value());
    // The same product text is nested under a platform and must read to an equal manifest, so the
    // per-platform reader adds a level without changing what lies inside.
    EXPECT_EQ(all->at("mac-os"), *manifest);
    // A platform with an empty object is kept as a key with no components; it is not dropped.
    EXPECT_TRUE(all->at("linux").empty());
    // This must come before the failing read below, whose check expects exactly one error in the
    // same capture.
    EXPECT_TRUE(log.lines().empty());

    // A progress beyond 32 bits is out of range for the signed field.
    EXPECT_FALSE(readProductManifest(R"({"c": [{"availability": {"progress": 4294967296}}]})"));
    // The root is itself a map, so the location continues with the key and then the list index,
    // [c][0], without a dot. The value 4294967296 is 2^32, one more than an unsigned 32-bit number
    // can hold.
    EXPECT_EQ(log.messages("Error"),
              std::vector<std::string>{"Error parsing manifest: "
                                       "ProductManifest.json[c][0].availability.progress: "
                                       "Value out of range"});
}

// Builds a release list from (group, progress) pairs in the given order, which matters because
// selection takes the first match. The pairs {0, 50}, {0, 100} become releases named "r0" and
// "r1"; other fields keep their defaults.
std::vector<Release> releasesWith(const std::vector<std::pair<unsigned, int>>& groupAndProgress) {
    std::vector<Release> releases(groupAndProgress.size());
    for (std::size_t i = 0; i < releases.size(); ++i) {
        releases[i].availability.group = groupAndProgress[i].first;
        releases[i].availability.progress = groupAndProgress[i].second;
        releases[i].version.name = "r" + std::to_string(i);
    }
    return releases;
}

// Snapshots takes the first release. StableVersions takes the first whose progress, read as
// unsigned, is at least 100. ControlledExperiment takes the first for which (group ^ clientId) %
// 100 is below the progress. If none qualifies the last release is returned, and an empty list
// gives null.
TEST(SelectSuitableRelease, StrategiesAndLastReleaseFallback) {
    using S = SelectionStrategy;
    struct Case {
        const char* name;
        std::vector<std::pair<unsigned, int>> releases;  // (group, progress)
        S strategy;
        std::uint32_t clientId;
        int expected;  // index, -1 for null
    };
    // Two more traces with client 7: group 7 gives 7 ^ 7 = 0, and 0 < 0 fails, so progress 0
    // admits nobody. Group 200 gives 200 ^ 7 = 207 and 207 % 100 = 7, which is not below 1, so
    // that release is reached only as the last one. As unsigned, -1 becomes 4294967295, which
    // passes the stable test for 100.
    const Case cases[] = {
        {"empty list", {}, S::StableVersions, 0, -1},
        {"empty list, experiment", {}, S::ControlledExperiment, 0, -1},
        {"snapshots take the first", {{0, 0}, {0, 100}}, S::Snapshots, 0, 0},
        {"stable: first fully rolled out", {{0, 50}, {0, 100}, {0, 30}}, S::StableVersions, 0, 1},
        {"stable: none qualifies, the last", {{0, 50}, {0, 30}}, S::StableVersions, 0, 1},
        {"stable: a negative progress counts as rolled out",
         {{0, 50}, {0, -1}, {0, 100}},
         S::StableVersions,
         0,
         1},
        {"stable: more than 100", {{0, 99}, {0, 250}}, S::StableVersions, 0, 1},
        // (3 ^ 7) % 100 = 4.
        {"experiment: 4 < 5 selects", {{3, 5}}, S::ControlledExperiment, 7, 0},
        {"experiment: 4 < 4 skips, last as fallback",
         {{3, 4}, {3, 0}},
         S::ControlledExperiment,
         7,
         1},
        {"experiment: progress 0 is never chosen unless last",
         {{7, 0}, {200, 1}},
         S::ControlledExperiment,
         7,
         1},
        {"experiment: first qualifying", {{3, 4}, {3, 5}, {3, 100}}, S::ControlledExperiment, 7, 1},
        // 0xFFFFFFFF ^ 0 = 4294967295, % 100 = 95: unsigned arithmetic.
        {"experiment: unsigned XOR and modulo",
         {{0xFFFFFFFFu, 95}, {0xFFFFFFFFu, 96}},
         S::ControlledExperiment,
         0,
         1},
        // A negative progress is a huge unsigned number: everyone qualifies.
        {"experiment: negative progress", {{5, 1}, {5, -3}}, S::ControlledExperiment, 9, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Release> releases = releasesWith(c.releases);
        // The result points into the list, so the list has to outlive it.
        const Release* chosen = selectSuitableRelease(releases, c.strategy, c.clientId);
        // The -1 marker is handled before the cast below, which would turn it into a huge index.
        if (c.expected < 0) {
            EXPECT_EQ(chosen, nullptr);
        } else {
            // Addresses are compared, not contents. This proves that the caller gets an element of
            // its own list and also tells equal releases apart.
            EXPECT_EQ(chosen, &releases[static_cast<std::size_t>(c.expected)]);
        }
    }
    // Any other strategy value behaves as the controlled experiment.
    const std::vector<Release> releases = releasesWith({{3, 4}, {3, 5}, {0, 0}});
    // The list separates the strategies: Snapshots would give index 0 and StableVersions would
    // fall back to index 2. For client 7 the value is 4, which fails against progress 4 and passes
    // against 5, so index 1 shows that the experiment rule ran.
    EXPECT_EQ(selectSuitableRelease(releases, static_cast<SelectionStrategy>(9), 7), &releases[1]);
}

TEST(ManifestUrlForChannel, ReplacesTheLastTwoSegments) {
    // Digests computed independently (printf '%s' TEXT | sha1sum).
    const std::string base = "https://cdn.test/v1/products/launcher/";
    // The 40 letters stand where the digest segment goes. That segment is replaced by the SHA-1 of
    // product, stem and channel joined with underscores, while everything before it is kept.
    const std::string defaultUrl = base + std::string(40, 'a') + "/mac-os.json";
    EXPECT_EQ(
        getManifestUrlForChannel("launcher", defaultUrl, "beta"),
        base + "90d7c66d02d60563c205648699e8ecca377c67d6/mac-os.json");  // launcher_mac-os_beta
    // The stem is the text between the last "/" and the last ".".
    EXPECT_EQ(
        getManifestUrlForChannel("launcher", base + "x/linux.v2.json", "dev"),
        base + "93fce91697a05f98f12f584888936fc8832318a0/linux.v2.json");  // launcher_linux.v2_dev
    // No validation: odd shapes give odd URLs, never a crash.
    const std::string emptyStem = "02dd46ce214c95db0fb85806fa216fa1f2d44045/.json";  // p__c
    // Without a slash there is no leading part to keep, and without a dot the stem is empty. Both
    // calls therefore hash "p__c", and the input text itself does not show up in the result.
    EXPECT_EQ(getManifestUrlForChannel("p", "nothing", "c"), emptyStem);
    EXPECT_EQ(getManifestUrlForChannel("p", "", "c"), emptyStem);
    // The only dot lies before the last slash, so it cannot end the stem, which is again empty.
    // With a single slash nothing precedes the replaced segment, so the result starts directly
    // with the digest.
    EXPECT_EQ(getManifestUrlForChannel("p", "a.b/c", "x"),
              "d23a950c03c98d028682ff6852f331fd58ab0066/.json");  // p__x
}

// Unknown is the answer both for its own name and for names that are not recognised, so a caller
// cannot tell the two apart from the result. Unrecognised names are not an error here.
TEST(CompressionType, ConvertedByNameWithoutCase) {
    EXPECT_EQ(compressionFromName("raw"), CompressionType::Raw);
    EXPECT_EQ(compressionFromName("LZMA"), CompressionType::Lzma);
    EXPECT_EQ(compressionFromName("Unknown"), CompressionType::Unknown);
    EXPECT_EQ(compressionFromName("xz"), CompressionType::Unknown);
    EXPECT_EQ(compressionFromName(""), CompressionType::Unknown);
}

}  // namespace
}  // namespace quiver
