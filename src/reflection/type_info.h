// Run-time descriptions of types: what generic code (the JSON binding) needs
// to construct, copy, read and write a value through an untyped pointer.
//
// Every described type T has exactly one TypeInfo, TypeInfo::getMutable<T>(),
// a function-local static that starts zeroed (tag Plain, no functions) and is
// filled once by registration (reflection/struct.h: registerType, or the first
// construction of a reflected record). Reflected records have one StructInfo
// each; containers and enums have one info each, built on first use.
//
// Threads: registration is internally synchronised. After a type has been
// registered, its infos never change and may be read from any thread without
// locks. Reading the info of a type that no thread has registered yet is not
// allowed (it may be being filled at that moment).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/strings.h"

namespace Json {
class Value;
}

namespace reflection {

struct TypeInfo;
class EnumTypeInfo;
struct OptionalTypeInfo;
struct StructTypeInfo;
struct VectorTypeInfo;
struct MapTypeInfo;
struct SetTypeInfo;
struct StructInfo;

// What kind of type a TypeInfo describes. Plain values are not recognised by
// this tag (an unregistered type is Plain too) but by the identity of their
// TypeInfo: see reflection/visit.h.
enum class TypeTag : std::uint8_t {
    Plain = 0,
    Enum = 1,
    Optional = 2,
    Struct = 3,
    Vector = 4,
    Map = 5,
    Set = 6,
};

// The tag and the kind-specific info it selects (null for Plain).
struct TypeInfoVariant {
    TypeTag tag = TypeTag::Plain;
    const void* info = nullptr;

    const EnumTypeInfo* enumInfo() const { return as<EnumTypeInfo>(TypeTag::Enum); }
    const OptionalTypeInfo* optionalInfo() const { return as<OptionalTypeInfo>(TypeTag::Optional); }
    const StructTypeInfo* structInfo() const { return as<StructTypeInfo>(TypeTag::Struct); }
    const VectorTypeInfo* vectorInfo() const { return as<VectorTypeInfo>(TypeTag::Vector); }
    const MapTypeInfo* mapInfo() const { return as<MapTypeInfo>(TypeTag::Map); }
    const SetTypeInfo* setInfo() const { return as<SetTypeInfo>(TypeTag::Set); }

  private:
    template <class I>
    const I* as(TypeTag wanted) const {
        return tag == wanted ? static_cast<const I*>(info) : nullptr;
    }
};

// The description of one type T. Functions are null until T is registered
// (and copy or move stay null when T cannot be copied or moved).
struct TypeInfo {
    using ConstructFunction = void (*)(void* p);
    using DestroyFunction = void (*)(void* p);
    using CopyFunction = void (*)(void* dst, const void* src);
    using MoveFunction = void (*)(void* dst, void* src);

    ConstructFunction construct = nullptr;  // default-constructs a T at p
    DestroyFunction destroy = nullptr;      // destroys the T at p
    CopyFunction copy = nullptr;            // *dst = *src
    MoveFunction move = nullptr;            // *dst = std::move(*src)
    TypeInfoVariant variant{};
    std::uint32_t size = 0;
    std::uint32_t alignment = 0;

    // The one TypeInfo of T (cv-qualifiers ignored). Never null, possibly not
    // yet registered. Constant-initialised, so the call costs nothing.
    template <class T>
    static TypeInfo& getMutable() {
        if constexpr (std::is_same_v<T, std::remove_cv_t<T>>) {
            static constinit TypeInfo info;
            return info;
        } else {
            return getMutable<std::remove_cv_t<T>>();
        }
    }

    bool isRegistered() const { return construct != nullptr; }
};

// Names and values of one reflected enum, with conversions between them.
// One instance per enum, alive for the whole program; thread-safe.
class EnumTypeInfo {
  public:
    struct Entry {
        std::string_view name;
        // The enumerator's value widened from the underlying type (signed
        // types sign-extended), as EnumAccessor::read() returns it.
        unsigned long long value;
    };

    virtual ~EnumTypeInfo() = default;
    // The enum's type name without namespaces, e.g. "SourceType".
    virtual const std::string& name() const = 0;
    virtual const TypeInfo& underlyingTypeInfo() const = 0;
    // Every enumerator in declaration order; built once, on first call.
    virtual const std::vector<Entry>& entries() const = 0;
    // The first name whose value equals `value` compared as the underlying
    // type, or "INVALID".
    virtual std::string_view toString(unsigned long long value) const = 0;
    // On a case-insensitive name match writes the value to the enum object at
    // `target` and returns true; otherwise returns false and leaves it alone.
    virtual bool fromString(void* target, std::string_view text) const = 0;
};

// std::optional<T>.
struct OptionalTypeInfo {
    const TypeInfo* heldType = nullptr;
    bool (*hasValueFunction)(const void* optional) = nullptr;
    void* (*valueFunction)(void* optional) = nullptr;
    void (*resetFunction)(void* optional) = nullptr;
    void (*emplaceFunction)(void* optional) = nullptr;

    bool has_value(const void* optional) const { return hasValueFunction(optional); }
    // Address of the held value; the optional must hold one.
    void* value(void* optional) const { return valueFunction(optional); }
    void reset(void* optional) const { resetFunction(optional); }
    // Replaces the content with a default-constructed value.
    void emplace(void* optional) const { emplaceFunction(optional); }
};

// A reflected record: the address of its StructInfo.
struct StructTypeInfo {
    const StructInfo* info = nullptr;
};

// std::vector<T>. For std::vector<bool> element() is unavailable (the bits are
// packed); reflection::pattern::visit hands such a vector over as itself.
struct VectorTypeInfo {
    const TypeInfo* elementType = nullptr;
    std::uint32_t elementSize = 0;
    std::size_t (*sizeFunction)(const void* vec) = nullptr;
    void* (*dataFunction)(void* vec) = nullptr;  // null for std::vector<bool>
    std::size_t (*emplaceBackFunction)(void* vec) = nullptr;
    void (*resizeFunction)(void* vec, std::size_t n) = nullptr;

    std::size_t size(const void* vec) const { return sizeFunction(vec); }
    void* element(void* vec, std::size_t i) const {
        return static_cast<char*>(dataFunction(vec)) + i * elementSize;
    }
    // Appends a default element and returns its index.
    std::size_t emplaceBack(void* vec) const { return emplaceBackFunction(vec); }
    // New elements are default-constructed, surplus ones destroyed.
    void resize(void* vec, std::size_t n) const { resizeFunction(vec, n); }
};

// std::map<std::string, T> (plain string order).
struct MapTypeInfo {
    using ForEachCallback = void (*)(void* context, const std::string& key, const void* value);

    const TypeInfo* valueType = nullptr;
    std::uint32_t valueSize = 0;
    void* (*atFunction)(void* map, const std::string& key) = nullptr;
    void* (*emplaceFunction)(void* map, std::string_view key) = nullptr;
    void (*eraseFunction)(void* map, const std::string& key) = nullptr;
    std::vector<std::string> (*keysFunction)(const void* map) = nullptr;
    void (*forEachFunction)(const void* map, void* context, ForEachCallback) = nullptr;

    // Address of the value under `key`, which must be present.
    void* at(void* map, const std::string& key) const { return atFunction(map, key); }
    // Inserts a default value under `key` when it is absent; returns the
    // address of the value under `key` either way.
    void* emplace(void* map, std::string_view key) const { return emplaceFunction(map, key); }
    void erase(void* map, const std::string& key) const { eraseFunction(map, key); }
    std::vector<std::string> keys(const void* map) const { return keysFunction(map); }
    // Calls callback(context, key, value address) for each entry in key order.
    void forEach(const void* map, void* context, ForEachCallback callback) const {
        forEachFunction(map, context, callback);
    }
};

// std::set<T>.
struct SetTypeInfo {
    const TypeInfo* elementType = nullptr;
    std::vector<const void*> (*valuesFunction)(const void* set) = nullptr;
    std::size_t (*sizeFunction)(const void* set) = nullptr;
    void (*clearFunction)(void* set) = nullptr;
    void (*insertFunction)(void* set, void* element) = nullptr;

    // Element addresses in set order.
    std::vector<const void*> values(const void* set) const { return valuesFunction(set); }
    std::size_t size(const void* set) const { return sizeFunction(set); }
    void clear(void* set) const { clearFunction(set); }
    // Moves the element at `element` into the set (the source stays valid).
    void insert(void* set, void* element) const { insertFunction(set, element); }
};

// One field of a reflected record.
struct FieldInfo {
    std::string name;       // the JSON key
    std::string aliasName;  // a second accepted key, empty when none
    bool allowLegacyNames = false;
    const TypeInfo* type = nullptr;
    // For an enum field the TypeInfo of the enum's underlying integer type,
    // otherwise the same as `type`.
    const TypeInfo* secondType = nullptr;
    std::uint32_t offset = 0;  // byte offset of the field inside the record
};

// The description of one reflected record.
struct StructInfo {
    struct FieldEntry {
        std::size_t index;  // position in `fields`
        bool isAlias;
    };
    using NameIndex = std::map<std::string, std::vector<FieldEntry>, util::CaseInsensitiveLess>;
    using FromStringFunction = void (*)(void* object, const std::string& text);
    using PreReadHook = void (*)(Json::Value& value);

    std::vector<FieldInfo> fields;  // in declaration order
    // The reflected base record, whose fields are looked up and written after
    // this record's own; null when there is none.
    const StructInfo* superclass = nullptr;
    // Byte offset of the superclass's part inside this record.
    std::uint32_t superclassOffset = 0;
    // When set, a JSON string is accepted for the whole record.
    FromStringFunction fromString = nullptr;
    // Called in order on the JSON value before the record is read from it.
    std::vector<PreReadHook> preReadHooks;
    // Field names and alias names, ignoring ASCII case.
    NameIndex nameIndex;
    // Per field: whether a lookup of its name spelled exactly as declared
    // selects it. Lets findField answer the usual exact spelling by a scan of
    // the few field names before it falls back to the case-insensitive index.
    std::vector<bool> exactNameSelects;

    // The field that `name` (any letter case) names in this record alone:
    // the field itself for a primary name, else the field whose alias it is.
    // Null when there is none.
    const FieldInfo* findField(std::string_view name) const;

    // The one StructInfo of record S.
    template <class S>
    static StructInfo& getMutable() {
        static StructInfo info;
        return info;
    }
};

}  // namespace reflection
