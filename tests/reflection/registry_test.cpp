/*
 * Exercises a reflection registry from declaration to use: the macros describe sample records and
 * enums, and the tests then read the StructInfo and TypeInfo built for them. A test fills those
 * infos either by constructing a record or by calling registerType, and only then inspects fields,
 * name lookup, enum conversions, visitor dispatch or the untyped container accessors. The infos
 * are shared by the whole process, one per type, which is why many checks compare their addresses
 * instead of their contents. Because registrations outlive a test, the threading test has record
 * types of its own, and the unregistered case uses a type local to its test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <latch>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "reflection/reflection.h"

namespace registry_test {

REFLECTED_ENUM(Kind, int, File = 0, Directory = 1, Link = 2);
// Low and Again share the value 3 to test lookup by value, and 40000 has the top bit of a 16-bit
// integer set, so a mistaken sign extension would show.
REFLECTED_ENUM(Sparse, unsigned short, Low = 3, High = 40000, Again = 3);
// The negative enumerator gives the accessor test a value that must be widened with its sign.
REFLECTED_ENUM(Tiny, signed char, Minus = -1, Plus = 1);

struct Blob {
    REFLECTED_STRUCT(Blob);
    REFLECTED_FIELD(sha1, std::string);
    REFLECTED_FIELD(size, unsigned long long);
    REFLECTED_FIELD(url, std::string);
};

struct Entry {
    REFLECTED_STRUCT(Entry);
    REFLECTED_FIELD(downloads, std::map<std::string, Blob>);
    REFLECTED_FIELD(target, std::optional<std::string>);
    REFLECTED_FIELD(executable, bool);
    // The initialiser after the macro becomes the member's default, so a new Entry starts as Link
    // and not as the zero value File.
    REFLECTED_FIELD(type, Kind) = Kind::Link;
};

// Covers the ways to initialise a field (with an equals sign, with braces, or not at all) and the
// modifiers that add an alias or set a flag.
struct Crumb {
    REFLECTED_STRUCT(Crumb);
    REFLECTED_FIELD(level, std::string) = "info";
    REFLECTED_FIELD(timestamp, long long) = -5;
    REFLECTED_FIELD(tags, std::vector<std::string>){"a", "b"};
    REFLECTED_FIELD_WITH(link, reflection::modifiers::addAliasName("href"), std::string);
    REFLECTED_FIELD_WITH(old, reflection::modifiers::allowLegacyNames, int);
    // An alias that is also the primary name of a later field: the primary
    // name wins the lookup.
    REFLECTED_FIELD_WITH(first, reflection::modifiers::addAliasName("second"), int);
    REFLECTED_FIELD(second, int);
};

// Two fields whose names differ only in case: the later one owns the name.
struct CaseTwins {
    REFLECTED_STRUCT(CaseTwins);
    REFLECTED_FIELD(url, std::string);
    REFLECTED_FIELD(URL, std::string);
    REFLECTED_FIELD_WITH(other, reflection::modifiers::addAliasName("first"), int);
    REFLECTED_FIELD(first, int);
};

// Contains itself through a vector, so registering Node leads to vector<Node> and from there back
// to Node while the first registration is still under way.
struct Node {
    REFLECTED_STRUCT(Node);
    REFLECTED_FIELD(name, std::string);
    REFLECTED_FIELD(children, std::vector<Node>);
};

struct BaseRecord {
    REFLECTED_STRUCT(BaseRecord);
    REFLECTED_FIELD(id, int);
};

struct DerivedRecord : BaseRecord {
    REFLECTED_DERIVED_STRUCT(DerivedRecord, BaseRecord);
    REFLECTED_FIELD(label, std::string);
};

// Has no reflection macro. It can still be passed to registerType, but a visitor receives it as an
// unknown type.
struct NotReflected {
    int x = 0;
};

// Byte distance from the start of a record to a part of it. The second argument must lie inside
// the first; it may be a field or, as in the superclass test, a base subobject.
template <class S, class M>
std::uint32_t offsetIn(const S& record, const M& member) {
    return static_cast<std::uint32_t>(reinterpret_cast<const char*>(&member) -
                                      reinterpret_cast<const char*>(&record));
}

// Keeps the order of info.fields, so one comparison with a literal list checks the count, the
// order and the absence of duplicates.
std::vector<std::string> fieldNames(const reflection::StructInfo& info) {
    std::vector<std::string> names;
    for (const auto& field : info.fields)
        names.push_back(field.name);
    return names;
}

using reflection::StructInfo;
using reflection::TypeInfo;
using reflection::TypeTag;

TEST(StructRegistration, FieldsRegisterOnceInDeclarationOrderWithTheirOffsets) {
    // Constructing the record is what registers it; this test makes no registerType call. Three
    // objects exist, one of them a copy, so if each construction appended its fields the list
    // would hold more than the four names expected below.
    Entry first;
    Entry second;
    Entry copy = first;
    const StructInfo& info = StructInfo::getMutable<Entry>();
    ASSERT_EQ(fieldNames(info),
              (std::vector<std::string>{"downloads", "target", "executable", "type"}));
    EXPECT_EQ(info.fields[0].offset, offsetIn(first, first.downloads));
    EXPECT_EQ(info.fields[1].offset, offsetIn(first, first.target));
    EXPECT_EQ(info.fields[2].offset, offsetIn(first, first.executable));
    EXPECT_EQ(info.fields[3].offset, offsetIn(first, first.type));

    using BlobMap = std::map<std::string, Blob>;
    // Comparing addresses works because getMutable returns the same object for a type every time.
    EXPECT_EQ(info.fields[0].type, &TypeInfo::getMutable<BlobMap>());
    // For a field that is not an enum, such as this map, both type pointers are the same.
    EXPECT_EQ(info.fields[0].secondType, info.fields[0].type);
    // An enum field's second type is its underlying integer type.
    EXPECT_EQ(info.fields[3].type, &TypeInfo::getMutable<Kind>());
    EXPECT_EQ(info.fields[3].secondType, &TypeInfo::getMutable<int>());

    // The record's own TypeInfo and the types its fields contain are filled.
    const TypeInfo& entryType = TypeInfo::getMutable<Entry>();
    EXPECT_EQ(entryType.variant.tag, TypeTag::Struct);
    EXPECT_EQ(entryType.variant.structInfo()->info, &info);
    EXPECT_EQ(entryType.size, sizeof(Entry));
    EXPECT_EQ(entryType.alignment, alignof(Entry));
    // No Blob is constructed in this test. Its fields are reached through the value type of the
    // downloads map.
    EXPECT_EQ(fieldNames(StructInfo::getMutable<Blob>()),
              (std::vector<std::string>{"sha1", "size", "url"}));
    EXPECT_EQ(TypeInfo::getMutable<Kind>().variant.tag, TypeTag::Enum);
    EXPECT_EQ(TypeInfo::getMutable<std::optional<std::string>>().variant.tag, TypeTag::Optional);
    EXPECT_EQ(TypeInfo::getMutable<BlobMap>().variant.tag, TypeTag::Map);
    // The tag alone would prove little here: a type that was never registered is also tagged
    // Plain, so isRegistered has to be checked as well.
    EXPECT_TRUE(TypeInfo::getMutable<std::string>().isRegistered());
    EXPECT_EQ(TypeInfo::getMutable<std::string>().variant.tag, TypeTag::Plain);
}

TEST(StructRegistration, NameIndexIgnoresCaseAndHoldsAliases) {
    // Fills the infos without needing a Crumb object. getMutable only hands out the info and does
    // not register the type.
    reflection::registerType<Crumb>();
    const StructInfo& info = StructInfo::getMutable<Crumb>();
    const reflection::FieldInfo* link = info.findField("LINK");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->name, "link");
    EXPECT_EQ(link->aliasName, "href");
    EXPECT_EQ(info.findField("HRef"), link);
    // A lookup must match the whole name: a prefix of "link" finds nothing.
    EXPECT_EQ(info.findField("lin"), nullptr);
    EXPECT_EQ(info.findField(""), nullptr);

    const reflection::FieldInfo* old = info.findField("old");
    ASSERT_NE(old, nullptr);
    EXPECT_TRUE(old->allowLegacyNames);
    EXPECT_FALSE(link->allowLegacyNames);

    // "second" is both the alias of `first` and the name of `second`.
    const auto& entries = info.nameIndex.at("second");
    // The primary name comes first in the entry list even though `first`, which holds the alias,
    // is declared earlier. Declaration order alone would put the alias in front.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(info.fields[entries[0].index].name, "second");
    EXPECT_FALSE(entries[0].isAlias);
    EXPECT_EQ(info.fields[entries[1].index].name, "first");
    EXPECT_TRUE(entries[1].isAlias);
    EXPECT_EQ(info.findField("SECOND")->name, "second");
    EXPECT_EQ(info.findField("second")->name, "second");
    EXPECT_EQ(info.findField("first")->name, "first");
}

TEST(StructRegistration, ExactSpellingFindsWhatTheIndexWould) {
    reflection::registerType<CaseTwins>();
    const StructInfo& info = StructInfo::getMutable<CaseTwins>();
    // Four fields and one alias make five names. Ignoring case, url and URL fall together, and so
    // do the alias "first" and the field `first`, which leaves three keys.
    ASSERT_EQ(info.nameIndex.size(), 3u);  // "url" (ignoring case), "other" and "first"
    // Even the exact spelling "url" must give the later field URL. A shortcut that returned the
    // first field with an identical spelling would disagree with the index here.
    for (const char* name : {"url", "URL", "Url"})
        EXPECT_EQ(info.findField(name)->name, "URL");
    // `other` is declared earlier and has the alias "first", yet the field whose primary name is
    // `first` must be found.
    for (const char* name : {"first", "FIRST"})
        EXPECT_EQ(info.findField(name)->name, "first");
    EXPECT_EQ(info.findField("other")->name, "other");
}

TEST(StructRegistration, FieldsBehaveLikeTheirValues) {
    Crumb crumb;
    EXPECT_EQ(crumb.level, "info");
    EXPECT_EQ(crumb.timestamp, -5);
    EXPECT_EQ(crumb.tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(crumb.link, "");
    crumb.level = "error";
    crumb.level += "!";
    // Compound assignment and increment act on the wrapped value: -5 + 10 is 5, and the increment
    // makes it 6.
    crumb.timestamp += 10;
    ++crumb.timestamp;
    crumb.tags.push_back("c");
    EXPECT_EQ(crumb.level, "error!");
    EXPECT_EQ(crumb.timestamp, 6);
    EXPECT_EQ(crumb.tags.size(), 3u);
    Crumb copy = crumb;
    EXPECT_EQ(copy.level, "error!");
    EXPECT_EQ(copy.timestamp, 6);

    Entry entry;
    EXPECT_EQ(entry.type, Kind::Link);
    EXPECT_FALSE(entry.executable);
    EXPECT_FALSE(entry.target.has_value());
    entry.target = "lib/x.so";
    entry.executable = true;
    // A switch needs an implicit conversion from the field to Kind, so this is mainly a
    // compile-time check.
    switch (entry.type) {
        case Kind::Link:
            break;
        default:
            ADD_FAILURE() << "a field converts to its enum in a switch";
    }
    EXPECT_EQ(*entry.target, "lib/x.so");
    EXPECT_TRUE(entry.executable);
    // The field wrapper must add no bytes, so a reflected member takes the same space as a plain
    // one.
    static_assert(sizeof(decltype(entry.executable)) == sizeof(bool));
    static_assert(sizeof(decltype(entry.downloads)) == sizeof(std::map<std::string, Blob>));
}

TEST(StructRegistration, RecordThatContainsItselfRegistersWithoutDeadlock) {
    // Registration starts with this constructor. If it waited for Node to be complete before
    // finishing vector<Node>, it would wait for itself and the test would hang.
    Node root;
    root.children.resize(2);
    root.children[1].children.emplace_back();
    EXPECT_EQ(fieldNames(StructInfo::getMutable<Node>()),
              (std::vector<std::string>{"name", "children"}));
    // The cycle is closed by pointer: the element type of the vector is the very TypeInfo of Node,
    // not a second description of it.
    EXPECT_EQ(TypeInfo::getMutable<std::vector<Node>>().variant.vectorInfo()->elementType,
              &TypeInfo::getMutable<Node>());
}

TEST(StructRegistration, DerivedRecordLinksItsSuperclass) {
    reflection::registerType<DerivedRecord>();
    const StructInfo& derived = StructInfo::getMutable<DerivedRecord>();
    // A derived record lists only its own fields. Code that wants the inherited ones has to follow
    // superclass as well.
    EXPECT_EQ(fieldNames(derived), (std::vector<std::string>{"label"}));
    ASSERT_EQ(derived.superclass, &StructInfo::getMutable<BaseRecord>());
    EXPECT_EQ(fieldNames(*derived.superclass), (std::vector<std::string>{"id"}));
    DerivedRecord record;
    // A field offset in the base's info counts from the base subobject, so superclassOffset must
    // be added to reach that field from the start of the derived record.
    EXPECT_EQ(derived.superclassOffset, offsetIn(record, static_cast<const BaseRecord&>(record)));
    // A null superclass marks the end of the chain.
    EXPECT_EQ(StructInfo::getMutable<BaseRecord>().superclass, nullptr);
}

// A record that no other test touches, with enough fields (and a nested
// record) that threads starting together overlap inside registration.
struct Contended {
    REFLECTED_STRUCT(Contended);
    // The names must run from f00 to f15 in this order, because the test generates the expected
    // list from a counter.
    REFLECTED_FIELD(f00, std::string);
    REFLECTED_FIELD(f01, int);
    REFLECTED_FIELD(f02, std::vector<std::string>);
    REFLECTED_FIELD(f03, std::map<std::string, std::string>);
    REFLECTED_FIELD(f04, std::optional<long long>);
    REFLECTED_FIELD(f05, double);
    REFLECTED_FIELD(f06, bool);
    REFLECTED_FIELD(f07, std::string);
    REFLECTED_FIELD(f08, unsigned);
    REFLECTED_FIELD(f09, std::set<std::string>);
    REFLECTED_FIELD(f10, std::string);
    REFLECTED_FIELD(f11, std::vector<int>);
    REFLECTED_FIELD(f12, std::string);
    REFLECTED_FIELD(f13, char);
    REFLECTED_FIELD(f14, std::string);
    REFLECTED_FIELD(f15, Tiny);
};

// Reaches Contended through a map and then a vector, so registering this record also has to
// register the inner one, possibly while other threads are doing so directly.
struct ContendedOuter {
    REFLECTED_STRUCT(ContendedOuter);
    REFLECTED_FIELD(inner, std::map<std::string, std::vector<Contended>>);
    REFLECTED_FIELD(name, std::string);
};

TEST(StructRegistration, ThreadsConstructingANewRecordTogetherRegisterEachFieldOnce) {
    constexpr int threadCount = 12;
    // Holds every thread until all twelve have arrived, so that their first constructions overlap
    // instead of running one after another.
    std::latch start(threadCount);
    std::atomic<int> constructed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        // The latch and the counter are captured by reference and outlive the threads, which are
        // joined below. The index t is copied because the loop goes on changing it.
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            // Half the threads come in through the outer record, half through
            // the inner one.
            if (t % 2 == 0) {
                ContendedOuter outer;
                outer.name = "x";
            } else {
                Contended inner;
                inner.f00 = "y";
            }
            constructed.fetch_add(1);
        });
    }
    // The joins must come before the infos are read: they order all the registration work ahead of
    // the checks below.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(constructed.load(), threadCount);

    const StructInfo& inner = StructInfo::getMutable<Contended>();
    std::vector<std::string> expected;
    // Builds the two-digit names: 9 gives "f0" + "9", and 12 gives "f1" + "2".
    for (int i = 0; i < 16; ++i)
        expected.push_back((i < 10 ? "f0" : "f1") + std::to_string(i % 10));
    EXPECT_EQ(fieldNames(inner), expected);
    EXPECT_EQ(inner.nameIndex.size(), 16u);
    // The key count alone would miss a repeated registration, since the same name would add a
    // second entry under an existing key. Hence each key must hold exactly one entry. The names
    // are lower case already, so key and field name can be compared directly.
    for (const auto& [name, entries] : inner.nameIndex) {
        ASSERT_EQ(entries.size(), 1u) << name;
        EXPECT_EQ(inner.fields[entries[0].index].name, name);
    }
    EXPECT_EQ(fieldNames(StructInfo::getMutable<ContendedOuter>()),
              (std::vector<std::string>{"inner", "name"}));
    EXPECT_EQ(TypeInfo::getMutable<std::vector<Contended>>().variant.tag, TypeTag::Vector);
}

TEST(TypeInfoFunctions, ConstructCopyMoveAndDestroyThroughUntypedPointers) {
    const TypeInfo& info = reflection::typeInfoOf<Blob>();
    // Raw storage holds no object until construct has run, and it needs the alignment of Blob
    // because Blob is built in place.
    alignas(Blob) unsigned char a[sizeof(Blob)];
    alignas(Blob) unsigned char b[sizeof(Blob)];
    info.construct(a);
    info.construct(b);
    auto* blobA = reinterpret_cast<Blob*>(a);
    auto* blobB = reinterpret_cast<Blob*>(b);
    EXPECT_EQ(blobA->size, 0u);
    // The text is long enough to live on the heap, so a bytewise copy would leave two strings
    // owning one buffer.
    blobA->url = "https://example.invalid/a-long-url-beyond-the-small-buffer";
    blobA->size = 7;
    // The destination comes first: this makes b equal to a, and the move below goes from b into a.
    // Both objects are already constructed at this point.
    info.copy(b, a);
    EXPECT_EQ(blobB->url, blobA->url);
    EXPECT_EQ(blobB->size, 7u);
    blobB->sha1 = "moved";
    info.move(a, b);
    EXPECT_EQ(blobA->sha1, "moved");
    // Both buffers need destroying. b was moved from, but it still holds a live object.
    info.destroy(a);
    info.destroy(b);
}

// --- Reflected enums --------------------------------------------------------

static_assert(reflection::GetEnumInfo<Kind>::IsEnum);
static_assert(!reflection::GetEnumInfo<int>::IsEnum);
static_assert(!reflection::GetEnumInfo<TypeTag>::IsEnum);
// The second macro argument becomes the underlying type of the enum.
static_assert(std::is_same_v<std::underlying_type_t<Sparse>, unsigned short>);

TEST(ReflectedEnum, NamesAreCutFromTheirInitialisers) {
    EXPECT_EQ(KindReflectionInfo::namesInternal().size(), 3u);
    // The raw list keeps each enumerator as written, initialiser included. toString returns only
    // the part before it, so "Directory = 1" yields "Directory".
    EXPECT_STREQ(KindReflectionInfo::namesInternal()[0], "File = 0");
    // Values stay in declaration order and the duplicate 3 is kept, which lets names and values be
    // matched by position.
    EXPECT_EQ(SparseReflectionInfo::values(), (std::vector<unsigned short>{3, 40000, 3}));
    EXPECT_EQ(reflection::toString(Kind::Directory), "Directory");
    EXPECT_EQ(reflection::toString(Sparse::High), "High");
    // Two names share the value 3: the first one is the value's name.
    EXPECT_EQ(reflection::toString(Sparse::Again), "Low");
    // No enumerator has the value 7, so a fixed text is returned instead of a name.
    EXPECT_EQ(reflection::toString(static_cast<Kind>(7)), "INVALID");
    EXPECT_EQ(reflection::toString(Tiny::Minus), "Minus");
}

TEST(ReflectedEnum, FromStringIgnoresCaseAndLeavesTheTargetAloneOnFailure) {
    Kind kind = Kind::File;
    EXPECT_TRUE(reflection::fromString("directory", kind));
    EXPECT_EQ(kind, Kind::Directory);
    EXPECT_TRUE(reflection::fromString("LINK", kind));
    EXPECT_EQ(kind, Kind::Link);
    // The inputs cover an unknown name, nothing at all, a name cut short, a name with an extra
    // letter, the raw text with its initialiser, and a leading space, which is not trimmed. kind
    // holds Link throughout, so a stray write of another value would be noticed.
    for (const char* bad : {"Folder", "", "Lin", "Links", "File = 0", " File"}) {
        EXPECT_FALSE(reflection::fromString(bad, kind)) << bad;
        EXPECT_EQ(kind, Kind::Link) << bad;
    }
    Sparse sparse = Sparse::High;
    // The second name for a shared value can still be parsed: "again" gives 3, although converting
    // 3 back to text gives "Low".
    EXPECT_TRUE(reflection::fromString("again", sparse));
    EXPECT_EQ(sparse, Sparse::Again);
}

TEST(ReflectedEnum, TypeInfoDescribesTheEnum) {
    reflection::registerType<Kind>();
    const reflection::EnumTypeInfo* info = TypeInfo::getMutable<Kind>().variant.enumInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->name(), "Kind");
    EXPECT_EQ(&info->underlyingTypeInfo(), &TypeInfo::getMutable<int>());
    ASSERT_EQ(info->entries().size(), 3u);
    EXPECT_EQ(info->entries()[2].name, "Link");
    EXPECT_EQ(info->entries()[2].value, 2u);
    // This toString takes the numeric value, not a position in the entries; for Kind the two
    // happen to agree.
    EXPECT_EQ(info->toString(1), "Directory");
    EXPECT_EQ(info->toString(3), "INVALID");
    Kind kind = Kind::File;
    EXPECT_TRUE(info->fromString(&kind, "dIrEcToRy"));
    EXPECT_EQ(kind, Kind::Directory);
    EXPECT_FALSE(info->fromString(&kind, "nothing"));
    EXPECT_EQ(kind, Kind::Directory);
}

TEST(ReflectedEnum, AccessorWidensWithSignAndTruncatesOnWrite) {
    reflection::registerType<Tiny>();
    reflection::registerType<Sparse>();
    Tiny tiny = Tiny::Minus;
    reflection::EnumAccessor tinyAccess(&tiny, TypeInfo::getMutable<Tiny>().variant.enumInfo());
    // Minus is -1, stored as the byte 0xFF. Widening with the sign fills the upper bits with ones,
    // which gives the largest 64-bit value.
    EXPECT_EQ(tinyAccess.read(), ~0ull);
    EXPECT_EQ(tinyAccess.toString(), "Minus");
    tinyAccess.write(0x101);  // truncated to 1
    EXPECT_EQ(tiny, Tiny::Plus);
    EXPECT_TRUE(tinyAccess.fromString("minus"));
    EXPECT_EQ(tiny, Tiny::Minus);

    Sparse sparse = Sparse::High;
    reflection::EnumAccessor sparseAccess(&sparse,
                                          TypeInfo::getMutable<Sparse>().variant.enumInfo());
    EXPECT_EQ(sparseAccess.read(), 40000u);  // unsigned: no sign extension
    // 0x10003 is 65539. Only the low 16 bits fit in the enum, and they hold 3, the value of Low.
    sparseAccess.write(0x10003);
    EXPECT_EQ(sparse, Sparse::Low);
    // write does not check that an enumerator exists: 17 is stored, and only toString reveals that
    // it has no name.
    sparseAccess.write(17);
    EXPECT_EQ(sparseAccess.toString(), "INVALID");
}

// --- Dispatch ----------------------------------------------------------------

// Names what the visitor received.
struct KindNamer {
    std::string operator()(reflection::EnumAccessor) const { return "enum"; }
    std::string operator()(reflection::OptionalAccessor) const { return "optional"; }
    std::string operator()(reflection::StructAccessor) const { return "struct"; }
    std::string operator()(reflection::VectorAccessor) const { return "vector"; }
    // The container itself is passed here: its elements are packed bits, so there is no bool
    // object that a VectorAccessor could point to.
    std::string operator()(std::vector<bool>&) const { return "vector<bool>"; }
    std::string operator()(reflection::MapAccessor) const { return "map"; }
    std::string operator()(reflection::SetAccessor) const { return "set"; }
    std::string operator()(reflection::UnknownType) const { return "unknown"; }
    std::string operator()(bool&) const { return "bool"; }
    std::string operator()(char&) const { return "char"; }
    std::string operator()(signed char&) const { return "signed char"; }
    std::string operator()(unsigned char&) const { return "unsigned char"; }
    std::string operator()(short&) const { return "short"; }
    std::string operator()(unsigned short&) const { return "unsigned short"; }
    std::string operator()(int&) const { return "int"; }
    std::string operator()(unsigned int&) const { return "unsigned int"; }
    std::string operator()(long long&) const { return "long long"; }
    std::string operator()(unsigned long long&) const { return "unsigned long long"; }
    std::string operator()(float&) const { return "float"; }
    std::string operator()(double&) const { return "double"; }
    std::string operator()(std::string&) const { return "string"; }
};

// Registers T before visiting, because dispatch reads the tag and an unregistered type would still
// be tagged Plain. The value is value-initialised and passed by address, with the TypeInfo
// supplying its type.
template <class T>
std::string kindOf() {
    reflection::registerType<T>();
    T value{};
    return reflection::pattern::visit(KindNamer{}, &value, TypeInfo::getMutable<T>());
}

TEST(Visit, DispatchesOnTagThenOnPlainTypeIdentity) {
    EXPECT_EQ(kindOf<bool>(), "bool");
    // char, signed char and unsigned char are three distinct types in C++, so each needs its own
    // match.
    EXPECT_EQ(kindOf<char>(), "char");
    EXPECT_EQ(kindOf<signed char>(), "signed char");
    EXPECT_EQ(kindOf<unsigned char>(), "unsigned char");
    EXPECT_EQ(kindOf<short>(), "short");
    EXPECT_EQ(kindOf<unsigned short>(), "unsigned short");
    EXPECT_EQ(kindOf<int>(), "int");
    EXPECT_EQ(kindOf<unsigned int>(), "unsigned int");
    EXPECT_EQ(kindOf<long long>(), "long long");
    EXPECT_EQ(kindOf<unsigned long long>(), "unsigned long long");
    EXPECT_EQ(kindOf<float>(), "float");
    EXPECT_EQ(kindOf<double>(), "double");
    EXPECT_EQ(kindOf<std::string>(), "string");
    EXPECT_EQ(kindOf<Kind>(), "enum");
    EXPECT_EQ(kindOf<std::optional<int>>(), "optional");
    EXPECT_EQ(kindOf<Blob>(), "struct");
    EXPECT_EQ(kindOf<std::vector<std::string>>(), "vector");
    EXPECT_EQ(kindOf<std::vector<bool>>(), "vector<bool>");
    // Only the string-keyed map is shown as a map; the one with int keys further down is reported
    // as unknown.
    EXPECT_EQ((kindOf<std::map<std::string, int>>()), "map");
    EXPECT_EQ(kindOf<std::set<int>>(), "set");
    // Registered but not a described kind; `long` is not one of the plain types.
    EXPECT_EQ((kindOf<std::map<int, int>>()), "unknown");
    EXPECT_EQ(kindOf<long>(), "unknown");
    EXPECT_EQ(kindOf<NotReflected>(), "unknown");
}

TEST(Visit, NeverRegisteredTypeIsPlainAndMatchesNoPlainType) {
    // Being local to the test, this type cannot be registered by any other test, whatever order
    // they run in.
    struct NeverRegistered {};
    const TypeInfo& info = TypeInfo::getMutable<NeverRegistered>();
    EXPECT_EQ(info.variant.tag, TypeTag::Plain);
    EXPECT_FALSE(info.isRegistered());
    NeverRegistered value;
    // The Plain tag leads the visitor to compare type identities. None match, so it has to fall
    // back to UnknownType.
    EXPECT_EQ(reflection::pattern::visit(KindNamer{}, &value, info), "unknown");
}

// --- Containers ----------------------------------------------------------------

TEST(ContainerInfos, VectorMapSetAndOptionalOperations) {
    using Vec = std::vector<Blob>;
    reflection::registerType<Vec>();
    Vec vec(1);
    // An accessor pairs an untyped pointer with the info for that container type. The two must
    // belong together, as nothing in the pointer reveals its type.
    reflection::VectorAccessor vecAccess(&vec, TypeInfo::getMutable<Vec>().variant.vectorInfo());
    EXPECT_EQ(&vecAccess.getElementTypeInfo(), &TypeInfo::getMutable<Blob>());
    vecAccess.resize(3);
    EXPECT_EQ(vecAccess.size(), 3u);
    // Indexing gives the address of the real element, so writes through it change the vector.
    EXPECT_EQ(vecAccess[2], &vec[2]);
    // Returns the index of the new element, not the new size: with three elements present it
    // returns 3, and the size becomes 4.
    EXPECT_EQ(TypeInfo::getMutable<Vec>().variant.vectorInfo()->emplaceBack(&vec), 3u);
    EXPECT_EQ(vec.size(), 4u);
    vecAccess.resize(1);
    EXPECT_EQ(vec.size(), 1u);

    using Map = std::map<std::string, int>;
    reflection::registerType<Map>();
    Map map{{"b", 2}};
    reflection::MapAccessor mapAccess(&map, TypeInfo::getMutable<Map>().variant.mapInfo());
    *static_cast<int*>(mapAccess.emplace("a")) = 1;
    EXPECT_EQ(*static_cast<int*>(mapAccess.emplace("b")), 2);  // existing value kept
    // Keys come in the order of the map, so "a" leads although "b" was inserted first.
    EXPECT_EQ(mapAccess.keys(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(*static_cast<int*>(mapAccess["a"]), 1);
    mapAccess.erase("a");
    EXPECT_EQ(map, (Map{{"b", 2}}));

    using Set = std::set<std::string>;
    reflection::registerType<Set>();
    Set set{"x"};
    reflection::SetAccessor setAccess(&set, TypeInfo::getMutable<Set>().variant.setInfo());
    std::string element = "a";
    setAccess.insert(&element);
    EXPECT_EQ(setAccess.size(), 2u);
    // These are pointers to the elements inside the set, so they must be read before clear
    // destroys those elements. They are const because changing an element in place could break the
    // ordering.
    auto values = setAccess.values();
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(*static_cast<const std::string*>(values[0]), "a");
    setAccess.clear();
    EXPECT_TRUE(set.empty());

    using Opt = std::optional<std::string>;
    reflection::registerType<Opt>();
    Opt opt;
    reflection::OptionalAccessor optAccess(&opt,
                                           TypeInfo::getMutable<Opt>().variant.optionalInfo());
    EXPECT_FALSE(optAccess);
    // Creates a default held value. This has to happen before the dereference below, which yields
    // a pointer to that value.
    optAccess.emplace();
    ASSERT_TRUE(optAccess);
    *static_cast<std::string*>(*optAccess) = "held";
    EXPECT_EQ(opt, "held");
    optAccess = std::nullopt;
    EXPECT_FALSE(opt.has_value());
    // The held type is a property of the info, so it can be queried even though the optional is
    // empty again.
    EXPECT_EQ(&optAccess.getHeldTypeInfo(), &TypeInfo::getMutable<std::string>());
}

}  // namespace registry_test
