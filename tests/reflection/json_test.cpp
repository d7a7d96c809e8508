/*
 * Tests how JSON text is bound to reflected C++ records and written back, and which errors a bad
 * document yields. Text goes through the JsonCpp reader into a Json::Value, which is then
 * deserialized into a record; both steps store their errors as location and message pairs in one
 * root context. Sample and its nested records supply the field kinds, while smaller records cover
 * recursion, superclasses and hooks. A table of inputs pins the exact errors, and the later tests
 * check in-place reading, written forms, round trips, the lazy building of locations and the
 * member scanner that splits an object without parsing it whole.
 */
#include "reflection/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/writer.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace json_test {

using reflection::json::ParseContext;
using reflection::json::ParseRootContext;
using reflection::json::ParseStagingContext;
using ErrorSet = ParseContext::ErrorSet;

// Enumerators travel as names. Reading ignores their case, so "directory" gives Directory, while
// writing uses the declared spelling. Numbers are refused even when they match an enumerator, as
// in {"kind": 1}.
REFLECTED_ENUM(SourceType, int, File = 0, Directory = 1, Link = 2);

// Tests build this with one braced value per field, as in Downloadable{{"s0"}, {9u}, {"u0"}}, so
// the order of the fields matters: reordering them would change or break those initialisers.
struct Downloadable {
    REFLECTED_STRUCT(Downloadable);
    REFLECTED_FIELD(sha1, std::string);
    REFLECTED_FIELD(size, unsigned long long);
    REFLECTED_FIELD(url, std::string);
    bool operator==(const Downloadable&) const = default;
};

// Mixes the two kinds of member that can vanish on writing: an empty map and an empty optional are
// both left out of the object.
struct SourceEntry {
    REFLECTED_STRUCT(SourceEntry);
    REFLECTED_FIELD(downloads, std::map<std::string, Downloadable>);
    REFLECTED_FIELD(target, std::optional<std::string>);
    REFLECTED_FIELD(executable, bool);
    REFLECTED_FIELD(type, SourceType);
    bool operator==(const SourceEntry&) const = default;
};

struct ReleaseManifest {
    REFLECTED_STRUCT(ReleaseManifest);
    REFLECTED_FIELD(files, std::map<std::string, SourceEntry>);
    bool operator==(const ReleaseManifest&) const = default;
};

// One field per arithmetic type, so that each type's own limits can be tested. The field names
// appear in the expected locations, so renaming one means changing the error table as well.
struct Numbers {
    REFLECTED_STRUCT(Numbers);
    REFLECTED_FIELD(b, bool);
    REFLECTED_FIELD(c, char);
    REFLECTED_FIELD(sc, signed char);
    REFLECTED_FIELD(uc, unsigned char);
    REFLECTED_FIELD(s, short);
    REFLECTED_FIELD(us, unsigned short);
    REFLECTED_FIELD(i, int);
    REFLECTED_FIELD(ui, unsigned int);
    REFLECTED_FIELD(ll, long long);
    REFLECTED_FIELD(ull, unsigned long long);
    REFLECTED_FIELD(f, float);
    REFLECTED_FIELD(d, double);
    REFLECTED_FIELD(str, std::string);
    bool operator==(const Numbers&) const = default;
};

// Every kind the binding handles, one field each.
struct Sample {
    REFLECTED_STRUCT(Sample);
    REFLECTED_FIELD(numbers, Numbers);
    REFLECTED_FIELD(manifest, ReleaseManifest);
    REFLECTED_FIELD(list, std::vector<Downloadable>);
    // std::vector<bool> packs its bits and hands out proxies instead of bool references, so its
    // elements can't be read in place like those of other vectors. That makes it a case of its
    // own.
    REFLECTED_FIELD(flags, std::vector<bool>);
    REFLECTED_FIELD(names, std::set<std::string>);
    REFLECTED_FIELD(groups, std::map<std::string, std::vector<std::string>>);
    REFLECTED_FIELD(maybe, std::optional<int>);
    // A null element here is a valid empty optional and keeps its position, while null for a plain
    // string element is an error.
    REFLECTED_FIELD(holes, std::vector<std::optional<std::string>>);
    REFLECTED_FIELD(kind, SourceType);
    // "href" is accepted as a second name for reading, without regard to case. Writing and error
    // locations use "link".
    REFLECTED_FIELD_WITH(link, reflection::modifiers::addAliasName("href"), std::string);
    // The round trip test relies on this comparing each field, nested records included. A field
    // added to Sample should also get a value in filledSample(), or its loss would go unnoticed.
    bool operator==(const Sample&) const = default;
};

// Reads `text` into `target` the way every reader of the system does.
template <class T>
ErrorSet read(const std::string& text, T& target, const std::string& label = "Doc") {
    // The label starts each location, so with the default the field numbers.i is reported at
    // "Doc.numbers.i".
    ParseRootContext root(label);
    Json::Value value = reflection::json::valueFromString(text, root);
    // Binding runs even when the reader has failed. Broken text can therefore give two errors: the
    // reader's own and the one from binding whatever value was left.
    reflection::json::deserialize(target, value, root);
    return root.getErrors();
}

// For tests that care about the errors alone: the record is new for each call and is dropped
// afterwards.
template <class T>
ErrorSet read(const std::string& text) {
    T target;
    return read(text, target);
}

// Without indentation JsonCpp puts the whole value on one line, so tests can compare it with a
// literal. Object members come out sorted by name, not in the order of the fields.
std::string write(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// --- Error table -----------------------------------------------------------------

struct ErrorCase {
    // The document text, which is also printed when its case fails, as rows have no other name.
    const char* json;
    // The complete set of location and message pairs. An empty set means that the input must be
    // accepted.
    ErrorSet expected;
};

// Range rows sit right at the limits: 4294967296 is 2^32, one more than unsigned int holds, and
// -2147483649 is one below the lowest int. 1.8446744073709552e19 is read as the double 2^64, one
// above the largest unsigned 64-bit value, so it must be refused before any conversion. In a
// location a record member adds ".name" and a map key or index adds "[...]": a bad size in the raw
// download of bin/java is found at Doc.manifest.files[bin/java].downloads[raw].size.
const ErrorCase errorCases[] = {
    // Signed integers.
    {R"({"numbers": {"i": true}})", {{"Doc.numbers.i", "Expected integer"}}},
    {R"({"numbers": {"i": "1"}})", {{"Doc.numbers.i", "Expected integer"}}},
    {R"({"numbers": {"i": 4294967296}})", {{"Doc.numbers.i", "Value out of range"}}},
    {R"({"numbers": {"i": -2147483649}})", {{"Doc.numbers.i", "Value out of range"}}},
    {R"({"numbers": {"i": -2147483648, "s": -32768, "sc": -128, "c": 127}})", {}},
    {R"({"numbers": {"s": 32768}})", {{"Doc.numbers.s", "Value out of range"}}},
    {R"({"numbers": {"sc": -129}})", {{"Doc.numbers.sc", "Value out of range"}}},
    {R"({"numbers": {"c": 128}})", {{"Doc.numbers.c", "Value out of range"}}},
    // Beyond the signed 64-bit range, as an unsigned integer and as reals.
    {R"({"numbers": {"ll": 9223372036854775808}})", {{"Doc.numbers.ll", "Value out of range"}}},
    {R"({"numbers": {"ll": 1e19}})", {{"Doc.numbers.ll", "Value out of range"}}},
    {R"({"numbers": {"ll": -1e19}})", {{"Doc.numbers.ll", "Value out of range"}}},
    {R"({"numbers": {"ll": -9223372036854775808}})", {}},
    {R"({"numbers": {"i": 1e300}})", {{"Doc.numbers.i", "Value out of range"}}},
    // Unsigned integers: negative first, then the type, then the range.
    {R"({"numbers": {"ui": -1}})", {{"Doc.numbers.ui", "Value out of range"}}},
    {R"({"numbers": {"ui": -0.5}})", {{"Doc.numbers.ui", "Value out of range"}}},
    {R"({"numbers": {"ui": "5"}})", {{"Doc.numbers.ui", "Expected non-negative integer"}}},
    {R"({"numbers": {"ui": false}})", {{"Doc.numbers.ui", "Expected non-negative integer"}}},
    {R"({"numbers": {"ui": null}})", {{"Doc.numbers.ui", "Expected non-negative integer"}}},
    {R"({"numbers": {"uc": 300}})", {{"Doc.numbers.uc", "Value out of range"}}},
    {R"({"numbers": {"us": 65536}})", {{"Doc.numbers.us", "Value out of range"}}},
    {R"({"numbers": {"ui": 4294967296}})", {{"Doc.numbers.ui", "Value out of range"}}},
    {R"({"numbers": {"ull": 18446744073709551615, "ui": 4294967295, "us": 65535}})", {}},
    {R"({"numbers": {"ull": 1.8446744073709552e19}})", {{"Doc.numbers.ull", "Value out of range"}}},
    // Floating point, booleans, strings.
    {R"({"numbers": {"f": "1"}})", {{"Doc.numbers.f", "Expected floating-point number"}}},
    // Beyond float's range (converting it would be undefined behaviour).
    {R"({"numbers": {"f": 1e39}})", {{"Doc.numbers.f", "Value out of range"}}},
    {R"({"numbers": {"f": -3.4e38, "d": 1.7976931348623157e308}})", {}},
    {R"({"numbers": {"d": false}})",
     {{"Doc.numbers.d", "Expected double-precision floating-point number"}}},
    {R"({"numbers": {"b": 1}})", {{"Doc.numbers.b", "Expected boolean value"}}},
    {R"({"numbers": {"str": 5}})", {{"Doc.numbers.str", "Expected string value"}}},
    {R"({"numbers": {"str": null}})", {{"Doc.numbers.str", "Expected string value"}}},
    // Enums.
    {R"({"kind": 1})", {{"Doc.kind", "Expected enum name"}}},
    {R"({"kind": "Folder"})", {{"Doc.kind", "Invalid enum value"}}},
    {R"({"kind": "directory"})", {}},
    // Kind mismatches of records and containers.
    {R"([])", {{"Doc", "Expected object"}}},
    {R"(null)", {{"Doc", "Expected object"}}},
    {R"({"numbers": []})", {{"Doc.numbers", "Expected object"}}},
    {R"({"list": {}})", {{"Doc.list", "Expected array"}}},
    {R"({"flags": "yes"})", {{"Doc.flags", "Expected array"}}},
    {R"({"names": 3})", {{"Doc.names", "Expected array"}}},
    {R"({"groups": []})", {{"Doc.groups", "Expected object"}}},
    {R"({"manifest": {"files": null}})", {{"Doc.manifest.files", "Expected object"}}},
    {R"({"maybe": "x"})", {{"Doc.maybe", "Expected integer"}}},
    // Member names.
    {R"({"unknown": 1, "kind": "Link"})", {{"Doc.unknown", "Unknown key"}}},
    {R"({"": 1})", {{"Doc.", "Invalid component entry key, expected string"}}},
    {R"({"KIND": "Link", "kind": "File"})", {{"Doc.kind", "Field has multiple values"}}},
    {R"({"link": "a", "HREF": "b"})", {{"Doc.link", "Field has multiple values"}}},
    // A member whose read failed is not counted...
    {R"({"KIND": "File", "kind": 3})", {{"Doc.kind", "Expected enum name"}}},
    // ...and neither is any member once the error set holds an error.
    {R"({"KIND": "File", "a": 1, "kind": "Link"})", {{"Doc.a", "Unknown key"}}},
    // Locations through maps, vectors, sets and optionals.
    {R"({"manifest": {"files": {"bin/java": {"type": "Folder",
                                             "downloads": {"raw": {"size": -1}}}}}})",
     {{"Doc.manifest.files[bin/java].downloads[raw].size", "Value out of range"},
      {"Doc.manifest.files[bin/java].type", "Invalid enum value"}}},
    {R"({"manifest": {"files": {"a": {"extra": 1}, "b": {"Extra": 2}}}})",
     {{"Doc.manifest.files[a].extra", "Unknown key"},
      {"Doc.manifest.files[b].Extra", "Unknown key"}}},
    {R"({"list": [{}, {"url": 1}, {"sha1": []}]})",
     {{"Doc.list[1].url", "Expected string value"}, {"Doc.list[2].sha1", "Expected string value"}}},
    {R"({"flags": [true, 1, false]})", {{"Doc.flags[1]", "Expected boolean value"}}},
    {R"({"names": ["a", 2]})", {{"Doc.names[1]", "Expected string value"}}},
    {R"({"groups": {"g": ["x", null], "": []}})", {{"Doc.groups[g][1]", "Expected string value"}}},
    {R"({"holes": ["a", null, 3]})", {{"Doc.holes[2]", "Expected string value"}}},
    // Several independent problems are all reported, sorted by location.
    {R"({"zz": 0, "kind": 0, "numbers": {"b": 0, "i": []}})",
     {{"Doc.kind", "Expected enum name"},
      {"Doc.numbers.b", "Expected boolean value"},
      {"Doc.numbers.i", "Expected integer"},
      {"Doc.zz", "Unknown key"}}},
};

TEST(JsonErrors, EachInputYieldsItsLocationsAndMessages) {
    for (const ErrorCase& c : errorCases) {
        // Each row gets a new Sample, so no value carries over to the next. Comparing whole sets
        // also catches errors that were reported but not expected.
        EXPECT_EQ(read<Sample>(c.json), c.expected) << c.json;
    }
}

// The table above spells the messages out as literals. This ties each constant to the same
// wording, so that code using the constants and code matching the text can't drift apart.
TEST(JsonErrors, MessageTextsAreExact) {
    EXPECT_EQ(ParseContext::UNKNOWN_KEY, "Unknown key");
    EXPECT_EQ(ParseContext::MULTIPLE_VALUES, "Field has multiple values");
    EXPECT_EQ(ParseContext::EXPECTED_STRING_KEY, "Invalid component entry key, expected string");
    EXPECT_EQ(ParseContext::EXPECTED_UINT_VALUE, "Expected non-negative integer");
    EXPECT_EQ(ParseContext::EXPECTED_INT_VALUE, "Expected integer");
    EXPECT_EQ(ParseContext::EXPECTED_FLOAT_VALUE, "Expected floating-point number");
    EXPECT_EQ(ParseContext::EXPECTED_DOUBLE_VALUE,
              "Expected double-precision floating-point number");
    EXPECT_EQ(ParseContext::EXPECTED_STRING_VALUE, "Expected string value");
    EXPECT_EQ(ParseContext::EXPECTED_BOOL_VALUE, "Expected boolean value");
    EXPECT_EQ(ParseContext::EXPECTED_ENUM_VALUE, "Expected enum name");
    EXPECT_EQ(ParseContext::VALUE_OUT_OF_RANGE, "Value out of range");
    EXPECT_EQ(ParseContext::EXPECTED_OBJECT, "Expected object");
    EXPECT_EQ(ParseContext::EXPECTED_ARRAY, "Expected array");
    EXPECT_EQ(ParseContext::INVALID_ENUM_VALUE, "Invalid enum value");
}

// Fields are given values before the read, because a failed read that reset its field to a default
// would otherwise look the same as one that left it alone.
TEST(JsonErrors, AFailedReadKeepsThePreviousValueAndTheRestIsStillRead) {
    Sample sample;
    sample.numbers.i = 7;
    sample.numbers.ui = 8;
    sample.numbers.str = "old";
    sample.kind = SourceType::Link;
    sample.maybe = 4;
    ErrorSet errors = read(R"({"numbers": {"i": 1e10, "ui": -3, "str": 1, "d": 2.5},
                               "kind": "Folder", "maybe": true, "bogus": 1, "link": "kept"})",
                           sample);
    // One error each for i, ui, str, kind, maybe and bogus. The two good members, d and link, add
    // none and must still arrive although errors surround them.
    EXPECT_EQ(errors.size(), 6u);
    EXPECT_EQ(sample.numbers.i, 7);
    EXPECT_EQ(sample.numbers.ui, 8u);
    EXPECT_EQ(sample.numbers.str, "old");
    EXPECT_EQ(sample.kind, SourceType::Link);
    // The optional keeps its 4: a value of the wrong type doesn't empty it, as null would.
    EXPECT_EQ(sample.maybe, 4);
    EXPECT_EQ(sample.numbers.d, 2.5);
    EXPECT_EQ(sample.link, "kept");
}

// --- Text level ------------------------------------------------------------------

ErrorSet parseErrors(const std::string& text) {
    // Stops before binding, so the errors counted are the reader's alone and a root that is no
    // object is not a problem here.
    ParseRootContext root("Doc");
    reflection::json::valueFromString(text, root);
    return root.getErrors();
}

TEST(JsonText, BadTextGivesOneReaderErrorAtTheRoot) {
    const char* bad[] = {
        "",           "{",    "{\"a\": }", "[1, 2",     "{'kind': 1}",
        "{1: 2}",     "nul",  "{\"a\" 1}", "\"\\u12\"", "{\"d\": NaN}",
        "[Infinity]", "\x01", "\xef\xbb",  "[1 2]",     "{\"a\": 01x}",
    };
    for (const char* text : bad) {
        ErrorSet errors = parseErrors(text);
        // The reader may find several faults in one text, yet they must arrive as a single entry.
        // Its wording is left open and merely has to be non-empty.
        ASSERT_EQ(errors.size(), 1u) << text;
        EXPECT_EQ(errors.begin()->first, "Doc") << text;
        EXPECT_FALSE(errors.begin()->second.empty()) << text;
    }
    // Bound, the document also reports what the root type expected.
    ErrorSet bound = read<Sample>("[1, 2");
    // Both errors sit at "Doc" but differ in their message, so the set keeps both.
    ASSERT_EQ(bound.size(), 2u);
    EXPECT_TRUE(bound.count({"Doc", "Expected object"}));
}

// The reader has to catch this itself, because a Json::Value holds one value per key and binding
// could no longer see the first one. Names that differ in case pass the reader and are left to the
// binding, which reports "Field has multiple values" when they reach the same field.
TEST(JsonText, DuplicateKeysAreRejectedByTheReader) {
    ErrorSet errors = parseErrors(R"({"kind": "File", "kind": "Link"})");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors.begin()->first, "Doc");
    EXPECT_THAT(errors.begin()->second, testing::HasSubstr("Duplicate key: 'kind'"));
    // Duplicates deep inside are caught too.
    EXPECT_EQ(parseErrors(R"({"a": [{"x": 1, "y": {"z": 1, "z": 2}}]})").size(), 1u);
    // Keys that differ in case are different JSON keys.
    EXPECT_TRUE(parseErrors(R"({"kind": 1, "Kind": 2})").empty());
}

TEST(JsonText, CommentsAndTrailingTextAreAccepted) {
    Sample sample;
    EXPECT_TRUE(
        read("// leading\n{ /* inside */ \"kind\": \"Link\" // trailing\n}", sample).empty());
    EXPECT_EQ(sample.kind, SourceType::Link);
    // Reading ends with the root value, so an empty error set doesn't prove that the whole text
    // was JSON. The same sample is used again to show that kind really changes from Link to
    // Directory.
    EXPECT_TRUE(read(R"({"kind": "Directory"} and then some text)", sample).empty());
    EXPECT_EQ(sample.kind, SourceType::Directory);
    // A root that is not a container is fine for the reader, and so are
    // trailing commas (the reader's default).
    EXPECT_TRUE(parseErrors("42").empty());
    EXPECT_TRUE(parseErrors(R"({"a": [1,],})").empty());
}

TEST(JsonText, DeepNestingIsAnErrorNotACrash) {
    // Far deeper than the reader's limit. Since the parser recurses for each level, the limit has
    // to end the parse with a stored error before the stack runs out.
    std::string deep(200000, '[');
    ErrorSet errors = read<Sample>(deep);
    ASSERT_FALSE(errors.empty());
    EXPECT_TRUE(errors.count({"Doc", "Expected object"}));
    EXPECT_EQ(parseErrors(std::string(5000, '{')).size(), 1u);
    // A run of bare '{' already breaks the grammar at the second one, where a member name must
    // stand. Real nesting of objects needs a name before each brace, so it is built here.
    std::string deepObjects;
    for (int i = 0; i < 5000; ++i)
        deepObjects += "{\"a\":";
    EXPECT_EQ(parseErrors(deepObjects).size(), 1u);
}

// A record that contains itself: nesting within the reader's limit is bound
// level by level without trouble.
struct Node {
    // std::vector may be declared with an element type that is still incomplete, which is what
    // lets a Node hold Nodes.
    REFLECTED_STRUCT(Node);
    REFLECTED_FIELD(name, std::string);
    REFLECTED_FIELD(children, std::vector<Node>);
};

TEST(JsonText, NestingWithinTheReaderLimitBindsARecursiveRecord) {
    // Each level opens an object and an array, so 300 levels plus the innermost {} make 601 nested
    // containers: deep, but still accepted by the reader.
    const int depth = 300;
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += R"({"name": "n", "children": [)";
    text += "{}";
    for (int i = 0; i < depth; ++i)
        text += "]}";
    Node root;
    EXPECT_TRUE(read(text, root).empty());
    const Node* node = &root;
    int levels = 0;
    // Follows the first child down to the record made from the innermost "{}", which has no
    // children. The root is not counted, so 300 steps mean that no level was lost.
    while (!node->children.empty()) {
        node = &node->children[0];
        ++levels;
    }
    EXPECT_EQ(levels, depth);
}

TEST(JsonText, HostileInputsNeverThrowOrCrash) {
    // Texts that parse but have the wrong shape, numbers beyond double's range, a zero byte in a
    // name, half a surrogate pair and bytes that are not UTF-8. The first gives its length of 17
    // explicitly, as a plain literal would end at the zero byte.
    const std::string hostile[] = {
        std::string("{\"ki\0nd\": \"Link\"}", 17),
        R"({"manifest": {"files": {"": {"": {"": 1}}}}})",
        R"({"list": [[], [[]], {"": null}], "flags": [[true]], "names": [{}]})",
        R"({"groups": {"a": {"b": 1}}, "holes": [[], {}, 1e400]})",
        R"({"numbers": {"d": 1e400, "f": -1e400, "ull": 1e400, "ll": -1e400}})",
        std::string(300, '[') + std::string(300, ']'),
        "\"\\ud800\"",
        "{\"link\": \"\xff\xfe\"}",
    };
    for (const std::string& text : hostile) {
        Sample sample;
        // Whether errors are reported is not checked here, just that the call returns normally.
        EXPECT_NO_THROW(read(text, sample)) << text;
        // The sample may be partly filled by now and can hold odd strings, and writing such a
        // record must not throw either.
        EXPECT_NO_THROW(reflection::json::serialize(sample)) << text;
    }
}

// --- Values read -----------------------------------------------------------------

TEST(JsonValues, NumbersConvertAsDocumented) {
    // The values are mostly the limits of their types, which must be accepted, plus fractions for
    // the integer fields.
    Numbers n;
    ASSERT_TRUE(read(R"({"b": true, "c": -5, "sc": -128, "uc": 255, "s": -300, "us": 65535,
                         "i": 3.9, "ui": 3.9, "ll": -9223372036854775808,
                         "ull": 18446744073709551615, "f": 0.5, "d": 1e300, "str": "s"})",
                     n)
                    .empty());
    EXPECT_TRUE(n.b);
    EXPECT_EQ(n.c, -5);
    EXPECT_EQ(n.sc, -128);
    EXPECT_EQ(n.uc, 255);
    EXPECT_EQ(n.s, -300);
    EXPECT_EQ(n.us, 65535);
    EXPECT_EQ(n.i, 3);  // fraction dropped
    EXPECT_EQ(n.ui, 3u);
    EXPECT_EQ(n.ll, std::numeric_limits<long long>::min());
    EXPECT_EQ(n.ull, std::numeric_limits<unsigned long long>::max());
    EXPECT_EQ(n.f, 0.5f);
    EXPECT_EQ(n.d, 1e300);
    EXPECT_EQ(n.str, "s");
    // The same record is read again. 1.5e19 is too large for a signed 64-bit integer but fits an
    // unsigned one, so a conversion that went through long long would fail here. It is exact as a
    // double, which allows the comparison for equality.
    ASSERT_TRUE(read(R"({"i": -3.9, "ull": 1.5e19})", n).empty());
    EXPECT_EQ(n.i, -3);  // toward zero
    EXPECT_EQ(n.ull, 15000000000000000000ull);
}

TEST(JsonValues, MemberNamesIgnoreCaseAndAliasesReadTheirField) {
    Sample sample;
    // Case is ignored for nested members and for the alias too, not just for top-level names.
    ASSERT_TRUE(read(R"({"KIND": "link", "Numbers": {"STR": "x"}, "HrEf": "y"})", sample).empty());
    EXPECT_EQ(sample.kind, SourceType::Link);
    EXPECT_EQ(sample.numbers.str, "x");
    EXPECT_EQ(sample.link, "y");
    SourceEntry entry;
    ASSERT_TRUE(
        read(R"({"Downloads": {"raw": {"SHA1": "abc"}}, "TYPE": "directory"})", entry).empty());
    EXPECT_EQ(entry.downloads.at("raw").sha1, "abc");
    EXPECT_EQ(entry.type, SourceType::Directory);
}

TEST(JsonValues, OptionalNullEmptiesAndValueFillsInPlace) {
    SourceEntry entry;
    // Set first, so that null has to empty the optional actively rather than leave it as it was.
    entry.target = "old";
    ASSERT_TRUE(read(R"({"target": null})", entry).empty());
    EXPECT_FALSE(entry.target.has_value());
    // An empty optional is written by leaving the member out, not as null.
    EXPECT_FALSE(reflection::json::serialize(entry).isMember("target"));
    ASSERT_TRUE(read(R"({"target": "lib/a.so"})", entry).empty());
    EXPECT_EQ(entry.target, "lib/a.so");
    EXPECT_EQ(reflection::json::serialize(entry)["target"], "lib/a.so");
}

TEST(JsonValues, VectorsAreResizedAndElementsReadInPlace) {
    Sample sample;
    // The first read shrinks three elements to two. Element 0 gets sha1 "s0" and keeps size 9 and
    // url "u0", and element 2 is dropped. The second read grows the list to four, where element 3
    // starts from defaults and has just its size set to 4.
    sample.list.resize(3);
    sample.list[0].url = "u0";
    sample.list[0].size = 9;
    sample.list[2].url = "u2";
    ASSERT_TRUE(read(R"({"list": [{"sha1": "s0"}, {}]})", sample).empty());
    ASSERT_EQ(sample.list.size(), 2u);
    // The element record keeps the members the JSON element leaves out.
    EXPECT_EQ(sample.list[0], (Downloadable{{"s0"}, {9u}, {"u0"}}));
    ASSERT_TRUE(read(R"({"list": [{}, {}, {}, {"size": 4}]})", sample).empty());
    ASSERT_EQ(sample.list.size(), 4u);
    EXPECT_EQ(sample.list[0].url, "u0");
    EXPECT_EQ(sample.list[3], (Downloadable{{""}, {4u}, {""}}));

    sample.flags = {true, true, true};
    ASSERT_TRUE(read(R"({"flags": [false, true]})", sample).empty());
    EXPECT_EQ(sample.flags, (std::vector<bool>{false, true}));
    // An empty array clears a vector, unlike an empty object, which removes nothing from a map.
    ASSERT_TRUE(read(R"({"list": [], "flags": []})", sample).empty());
    EXPECT_TRUE(sample.list.empty());
    EXPECT_TRUE(sample.flags.empty());
}

// Code that reads into a used record must expect this difference: old map keys survive a read, old
// set entries don't.
TEST(JsonValues, MapsAreMergedAndSetsReplaced) {
    Sample sample;
    sample.groups["keep"] = {"k"};
    sample.groups["change"] = {"old", "older"};
    ASSERT_TRUE(read(R"({"groups": {}})", sample).empty());
    EXPECT_EQ(sample.groups.size(), 2u);
    // "keep" is not mentioned and stays, "change" shrinks from two strings to one, and "add" is
    // created even though its list is empty.
    ASSERT_TRUE(read(R"({"groups": {"change": ["new"], "add": []}})", sample).empty());
    EXPECT_EQ(sample.groups, (std::map<std::string, std::vector<std::string>>{
                                 {"keep", {"k"}}, {"change", {"new"}}, {"add", {}}}));

    // A map value record keeps its members that the JSON leaves out.
    ReleaseManifest manifest;
    manifest.files["a"].executable = true;
    manifest.files["a"].downloads["raw"].url = "u";
    ASSERT_TRUE(read(R"({"files": {"a": {"downloads": {"raw": {"size": 3}}}}})", manifest).empty());
    EXPECT_TRUE(manifest.files["a"].executable);
    EXPECT_EQ(manifest.files["a"].downloads["raw"], (Downloadable{{""}, {3u}, {"u"}}));

    sample.names = {"gone"};
    // Repeated elements of a set collapse without an error, unlike repeated member names of an
    // object.
    ASSERT_TRUE(read(R"({"names": ["b", "a", "b"]})", sample).empty());
    EXPECT_EQ(sample.names, (std::set<std::string>{"a", "b"}));
}

// --- Writing and round trips -----------------------------------------------------

Sample filledSample() {
    // Values differ from a new record's where possible, so that a field lost on the way shows up.
    // Several fit just the unsigned type, such as 200, 60000 and 4000000000, and would change if
    // written as signed.
    Sample s;
    s.numbers.b = true;
    s.numbers.c = -3;
    s.numbers.sc = -100;
    s.numbers.uc = 200;
    s.numbers.s = -30000;
    s.numbers.us = 60000;
    s.numbers.i = -2000000000;
    s.numbers.ui = 4000000000u;
    s.numbers.ll = std::numeric_limits<long long>::min();
    s.numbers.ull = std::numeric_limits<unsigned long long>::max();
    // 0.25 is a power of two, so it passes through decimal text and double without rounding.
    s.numbers.f = 0.25f;
    s.numbers.d = -1.5e-300;
    // The explicit length carries the string past the embedded zero character, which must be
    // escaped on writing and restored on reading.
    s.numbers.str = std::string("with \"quotes\", \\ and \n and \0 inside", 33);
    SourceEntry& java = s.manifest.files["bin/java"];
    java.downloads["raw"] = Downloadable{
        {"da39a3ee5e6b4b0d3255bfef95601890afd80709"}, {12u}, {"https://example.invalid/raw"}};
    java.downloads["lzma"] = Downloadable{{"aa"}, {3u}, {"https://example.invalid/lzma"}};
    java.executable = true;
    SourceEntry& link = s.manifest.files["lib/current"];
    link.type = SourceType::Link;
    link.target = "lib/v2";
    s.manifest.files["lib"].type = SourceType::Directory;
    s.list = {Downloadable{{"a"}, {1u}, {"x"}}, Downloadable{}};
    s.flags = {true, false, true};
    s.names = {"b", "a"};
    s.groups = {{"g1", {"x", "y"}}, {"g2", {}}};
    // Zero, to show that a present value of 0 is kept apart from an empty optional.
    s.maybe = 0;
    s.holes = {std::string("h"), std::nullopt};
    s.kind = SourceType::Directory;
    s.link = "l";
    return s;
}

TEST(JsonRoundTrip, EveryKindSurvivesWritingAndReadingBack) {
    Sample original = filledSample();
    // Goes through real text rather than just a Json::Value, so escaping and number formatting are
    // tested as well.
    std::string text = write(reflection::json::serialize(original));
    Sample copy;
    ASSERT_TRUE(read(text, copy).empty()) << text;
    EXPECT_EQ(copy, original) << text;
    // And the text is stable.
    EXPECT_EQ(write(reflection::json::serialize(copy)), text);
}

TEST(JsonRoundTrip, WrittenFormsPerKind) {
    Json::Value v = reflection::json::serialize(filledSample());
    EXPECT_TRUE(v["numbers"]["b"].isBool());
    EXPECT_TRUE(v["numbers"]["c"].isInt());
    EXPECT_EQ(v["numbers"]["c"].asInt(), -3);
    // Unsigned fields must be stored as unsigned, since the largest unsigned 64-bit value has no
    // signed form.
    EXPECT_EQ(v["numbers"]["uc"].type(), Json::uintValue);
    EXPECT_EQ(v["numbers"]["ll"].asInt64(), std::numeric_limits<long long>::min());
    EXPECT_EQ(v["numbers"]["ull"].asUInt64(), std::numeric_limits<unsigned long long>::max());
    EXPECT_EQ(v["numbers"]["f"].type(), Json::realValue);
    EXPECT_EQ(v["kind"], "Directory");
    EXPECT_EQ(v["manifest"]["files"]["lib"]["type"], "Directory");
    // isMember is used for absent members because operator[] on a non-const Json::Value would add
    // the missing name as null.
    EXPECT_FALSE(v["manifest"]["files"]["lib"].isMember("target"));
    // An empty map is null and so left out of its record.
    EXPECT_FALSE(v["manifest"]["files"]["lib"].isMember("downloads"));
    EXPECT_EQ(write(v["names"]), R"(["a","b"])");
    EXPECT_EQ(v["flags"].size(), 3u);
    EXPECT_TRUE(v["flags"][1].isBool());
    EXPECT_EQ(v["holes"].size(), 2u);
    // Null has to stay in an array, as dropping it would shift the elements after it.
    EXPECT_TRUE(v["holes"][1].isNull());
    EXPECT_EQ(v["maybe"], 0);
    // An empty vector is written as [], so the key g2 survives, whereas an empty map is left out.
    EXPECT_EQ(v["groups"]["g2"], Json::Value(Json::arrayValue));
    EXPECT_EQ(v["link"], "l");
    EXPECT_FALSE(v.isMember("href"));

    Sample empty;
    // No enumerator has the value 9, so the writer has no name for it and falls back to a fixed
    // word instead of failing.
    empty.kind = static_cast<SourceType>(9);
    Json::Value e = reflection::json::serialize(empty);
    EXPECT_EQ(e["kind"], "INVALID");
    EXPECT_FALSE(e.isMember("maybe"));
    EXPECT_FALSE(e.isMember("groups"));
    EXPECT_EQ(e["list"], Json::Value(Json::arrayValue));
    // All that the manifest holds is an empty map, which is left out. The record itself is still
    // written, as {}.
    EXPECT_EQ(e["manifest"], Json::Value(Json::objectValue));
}

struct Holder {
    REFLECTED_STRUCT(Holder);
    REFLECTED_FIELD(m, std::map<std::string, std::optional<int>>);
    REFLECTED_FIELD(n, std::map<std::string, std::optional<int>>);
};

// A null map value drops its entry, and a map left without entries is dropped as well. So m
// disappears and n becomes {"b":2}; the key "a" doesn't survive a round trip in either.
TEST(JsonRoundTrip, MapWhoseValuesAreAllNullIsOmitted) {
    Holder h;
    h.m["a"] = std::nullopt;
    h.n["a"] = std::nullopt;
    h.n["b"] = 2;
    Json::Value v = reflection::json::serialize(h);
    EXPECT_FALSE(v.isMember("m"));
    EXPECT_EQ(write(v["n"]), R"({"b":2})");
}

// --- Records with a superclass, a text form and a pre-read hook ------------------

struct Base {
    // Has a field "name" that Derived declares again, to test which of the two the JSON member
    // belongs to.
    REFLECTED_STRUCT(Base);
    REFLECTED_FIELD(id, int);
    REFLECTED_FIELD(name, std::string);
};

struct Derived : Base {
    REFLECTED_DERIVED_STRUCT(Derived, Base);
    REFLECTED_FIELD(extra, std::string);
    REFLECTED_FIELD(name, std::string);  // hides Base::name
};

TEST(JsonRecords, SuperclassFieldsAreReadAndWrittenAfterTheRecordsOwn) {
    Derived d;
    ErrorSet errors = read(R"({"ID": 4, "extra": "e", "name": "own", "other": 1})", d);
    // "other" is known to neither class and must be reported once, not once per class.
    EXPECT_EQ(errors, (ErrorSet{{"Doc.other", "Unknown key"}}));
    EXPECT_EQ(d.id, 4);
    EXPECT_EQ(d.extra, "e");
    EXPECT_EQ(d.name, "own");
    // The record's own field takes the member, so the hidden one is not filled.
    EXPECT_EQ(d.Base::name, "");
    d.Base::name = "base";
    Json::Value v = reflection::json::serialize(d);
    // Both name fields now hold text, and the record's own value wins. The names appear in
    // JsonCpp's sorted order.
    EXPECT_EQ(write(v), R"({"extra":"e","id":4,"name":"own"})");
    // Repeats are also noticed for superclass fields. The names differ in case, as the reader
    // would otherwise reject the text first.
    EXPECT_EQ(read(R"({"id": 1, "ID": 2})", d),
              (ErrorSet{{"Doc.id", "Field has multiple values"}}));
}

struct Version {
    REFLECTED_STRUCT(Version);
    REFLECTED_FIELD(major, int);
    REFLECTED_FIELD(minor, int);
    // Used when the JSON value is a string instead of an object. For "3.14" the dot is at 1, so
    // major comes from "3" and minor from "14". Without a dot the whole text is the major number
    // and minor becomes 0.
    void reflectionFromString(const std::string& text) {
        std::size_t dot = text.find('.');
        major = std::stoi(text.substr(0, dot));
        minor = dot == std::string::npos ? 0 : std::stoi(text.substr(dot + 1));
    }
    // Older documents wrote the major number as "v".
    static void reflectionPreRead(Json::Value& value) {
        // The check for an object comes first because JsonCpp allows isMember on objects and null,
        // not on strings or numbers.
        if (value.isObject() && value.isMember("v")) {
            // Renaming before the binding lets "v" reach the field instead of being reported as an
            // unknown key. If both names are present, the value of "v" replaces that of "major".
            value["major"] = value["v"];
            value.removeMember("v");
        }
    }
};

TEST(JsonRecords, TextFormAndPreReadHook) {
    Version v;
    EXPECT_TRUE(read(R"("3.14")", v).empty());
    EXPECT_EQ(v.major, 3);
    EXPECT_EQ(v.minor, 14);
    EXPECT_TRUE(read(R"({"v": 7, "minor": 1})", v).empty());
    EXPECT_EQ(v.major, 7);
    EXPECT_EQ(v.minor, 1);
    // A number is neither the text form nor an object, so the usual error for records applies.
    EXPECT_EQ(read(R"(12)", v), (ErrorSet{{"Doc", "Expected object"}}));
    // Written as an object.
    EXPECT_EQ(write(reflection::json::serialize(v)), R"({"major":7,"minor":1})");
}

// --- Contexts --------------------------------------------------------------------

TEST(ParseContexts, LocationsAreBuiltOnlyWhereAnErrorIsStored) {
    // Counting the calls shows when each part of a location is built. The root asks for its label
    // at once, the children wait until an error needs it, so reading a good document costs no
    // string building.
    int rootCalls = 0;
    int childCalls = 0;
    ParseRootContext root([&] {
        ++rootCalls;
        return std::string("Root");
    });
    EXPECT_EQ(rootCalls, 1);
    ParseContext child(
        [&] {
            ++childCalls;
            return std::string(".a");
        },
        root);
    ParseContext grandchild([] { return std::string("[1]"); }, child);
    EXPECT_EQ(childCalls, 0);
    EXPECT_FALSE(root.hasErrors());
    // Storing needs the full location, so the grandchild asks its parent, which joins "Root" and
    // ".a" and keeps the result.
    grandchild.storeError("m");
    grandchild.storeError("m");  // an identical pair is kept once
    EXPECT_EQ(childCalls, 1);
    EXPECT_EQ(child.getFullLocation(), "Root.a");
    EXPECT_EQ(childCalls, 1);  // cached
    EXPECT_EQ(rootCalls, 1);
    EXPECT_EQ(root.getErrors(), (ErrorSet{{"Root.a[1]", "m"}}));
    // The error was stored through the grandchild, yet the child sees it, as nested contexts share
    // one error set.
    EXPECT_TRUE(child.hasErrors());
}

TEST(ParseContexts, StagingKeepsErrorsApartUntilPushed) {
    ParseRootContext root("R");
    // Adds nothing to the location: the element below it is reported at "R[0]", as if it hung
    // directly on the root. Errors wait here until pushed, so a caller can look at them first.
    ParseStagingContext staging(root);
    ParseContext element([] { return std::string("[0]"); }, staging);
    element.storeError("bad");
    EXPECT_TRUE(staging.hasErrors());
    EXPECT_FALSE(root.hasErrors());
    staging.pushToParent();
    EXPECT_EQ(root.getErrors(), (ErrorSet{{"R[0]", "bad"}}));

    ErrorSet own;
    // Takes its location from the root but stores into the set given to it, so the root still
    // holds one error afterwards.
    ParseContext separate([] { return std::string(".x"); }, root, own);
    separate.storeError("elsewhere");
    EXPECT_EQ(own, (ErrorSet{{"R.x", "elsewhere"}}));
    EXPECT_EQ(root.getErrors().size(), 1u);
    // Goes to the parent's set and not to the context's own, and takes the pairs as they are,
    // without adding a location.
    separate.insertAllToParent(ErrorSet{{"p", "q"}});
    EXPECT_EQ(root.getErrors().size(), 2u);
}

// The member scanner hands out decoded names and exact value texts, and
// refuses whatever it cannot be sure to read as the reader does.
TEST(JsonMemberText, SplitsPlainObjectsAndRefusesTheRest) {
    using Members = std::vector<std::pair<std::string, std::string>>;
    // The callback runs while the scan is still under way, so members can be handed out before a
    // later fault is found. For {"a": [] "b": []} the caller gets "a" and then false, and must be
    // ready to discard what it has collected.
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        Members members;   // the members seen, also when the scan gives false
        std::string rest;  // after the object, when ok
    };
    const Case cases[] = {
        {"empty object", " \t\r\n{ } tail", true, {}, " tail"},
        {"objects, arrays and strings",
         R"({"a": {"x": [1, {"y": "}"}]}, "b":["]", "\""] ,"c" : "s\"}"})",
         true,
         {{"a", R"({"x": [1, {"y": "}"}]})"}, {"b", R"(["]", "\""])"}, {"c", R"("s\"}")"}},
         ""},
        // Escaped names are decoded by the reader itself.
        {"escaped names",
         R"({"\u0041\/b": [], "n\u0000": []})",
         true,
         {{"A/b", "[]"}, {std::string("n\0", 2), "[]"}},
         ""},
        {"the rest is not looked at", R"({"a": []} ] garbage)", true, {{"a", "[]"}}, " ] garbage"},
        // Values whose extent depends on what follows them.
        {"number value", R"({"a": 1})", false, {}, ""},
        {"literal value", R"({"a": true})", false, {}, ""},
        // Comments can hide brackets and quotes.
        {"comment between members", "{\"a\": [] /* } */}", false, {{"a", "[]"}}, ""},
        {"comment inside a value", "{\"a\": [1, // ]\n 2]}", false, {}, ""},
        {"trailing comma", R"({"a": [],})", false, {{"a", "[]"}}, ""},
        {"not an object", "[]", false, {}, ""},
        {"empty text", "", false, {}, ""},
        {"unterminated value", R"({"a": [1, 2)", false, {}, ""},
        {"unterminated name", R"({"a)", false, {}, ""},
        {"unbalanced close", R"({"a": ]})", false, {}, ""},
        {"missing colon", R"({"a" []})", false, {}, ""},
        {"bad escape in a name", R"({"\x": []})", false, {}, ""},
        {"missing separator", R"({"a": [] "b": []})", false, {{"a", "[]"}}, ""},
    };
    // Shared by all cases, so a failed name or value must not disturb the next scan.
    reflection::json::PieceReader reader;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Members seen;
        std::string_view rest = "unchanged";
        const bool ok = reflection::json::forEachMemberText(
            c.text, reader,
            [&seen](std::string& name, std::string_view value) {
                seen.emplace_back(name, std::string(value));
                // True asks for the next member.
                return true;
            },
            rest);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(seen, c.members);
        // On failure the rest carries no meaning, so it isn't compared.
        if (c.ok) {
            EXPECT_EQ(rest, c.rest);
        }
    }

    // A false answer stops the scan.
    int calls = 0;
    std::string_view rest;
    // The callback answers false on its first call, as 1 > 5 does not hold. The scan then gives
    // false too, so its result alone doesn't tell a stop from text it refused.
    EXPECT_FALSE(reflection::json::forEachMemberText(
        R"({"a": [], "b": []})", reader,
        [&calls](std::string&, std::string_view) { return ++calls > 5; }, rest));
    EXPECT_EQ(calls, 1);
}

TEST(JsonMemberText, PieceReaderParsesPiecesAndReportsBadOnes) {
    // One reader and one value serve all the parses below, the failing ones last.
    reflection::json::PieceReader reader;
    Json::Value value;
    ASSERT_TRUE(reader.parse(R"({"a": [1, "x"]})", value));
    EXPECT_EQ(value["a"][1].asString(), "x");
    ASSERT_TRUE(reader.parse("[true]", value));  // the content is replaced
    EXPECT_TRUE(value.isArray() && value[0].asBool());
    EXPECT_FALSE(reader.parse(R"({"a": 1, "a": 2})", value));  // duplicate keys
    EXPECT_FALSE(reader.parse("{", value));
    // Too much nesting is reported as false like any other bad text, so callers need no exception
    // handling for it.
    EXPECT_FALSE(reader.parse(std::string(5000, '['), value));  // beyond the nesting limit
    EXPECT_FALSE(reader.parse("", value));
}

}  // namespace json_test
