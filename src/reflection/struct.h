// Reflected records and type registration.
//
// A reflected record (at namespace or class scope, not local to a function)
// names itself once and declares its fields with a macro:
//
//     struct Downloadable {
//         REFLECTED_STRUCT(Downloadable);
//         REFLECTED_FIELD(sha1, std::string);
//         REFLECTED_FIELD(size, unsigned long long);
//         REFLECTED_FIELD(url, std::string);
//     };
//     struct SentryBreadCrumb {
//         REFLECTED_STRUCT(SentryBreadCrumb);
//         REFLECTED_FIELD(level, std::string) = "info";        // initial value
//         REFLECTED_FIELD_WITH(href, reflection::modifiers::addAliasName("link"),
//                              std::string);
//     };
//
// Each field is a reflection::StructField member, layout-identical to its
// value type and usable like it (class types are derived from, other types are
// wrapped with conversions and assignment operators). Every constructor of the
// field registers it (JSON name = member name, type, offset) the first time,
// so constructing any record registers its fields in declaration order. One
// field macro per source line: the line number keeps the generated helper
// names unique within the record and identical in every translation unit.
//
// A record may also
//   - derive from another reflected record: REFLECTED_DERIVED_STRUCT(Self, Base)
//     links Base as its superclass;
//   - accept a JSON string for the whole record by declaring a member
//     `void reflectionFromString(const std::string& text)`;
//   - adjust the JSON value before it is read by declaring
//     `static void reflectionPreRead(Json::Value& value)`.
//
// reflection::registerType<T>() registers T completely (record fields and
// every type they contain, recursively). Registration happens once per type
// and per field, and is safe when several threads construct a never-seen
// record at the same moment: one mutex per type and one per field declaration
// guard it, taken in the containment order of the types (a record that
// contains itself through a container re-enters on the same thread, which the
// per-field mutex allows). Once a field is registered, constructing another
// record costs one atomic load per field.
#pragma once

#include <atomic>
#include <compare>
#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "reflection/enum.h"
#include "reflection/type_info.h"

namespace reflection {

// ---------------------------------------------------------------------------
// Type traits of the kinds the registry tells apart.

template <class T>
concept ReflectedStruct = requires {
    typename T::ReflectionSelf;
}
&&std::is_same_v<typename T::ReflectionSelf, T>;

namespace detail {

template <class T>
struct ContainerTraits {
    static constexpr TypeTag tag = TypeTag::Plain;
};
template <class E, class A>
struct ContainerTraits<std::vector<E, A>> {
    static constexpr TypeTag tag = TypeTag::Vector;
    using Element = E;
};
template <class V, class A>
struct ContainerTraits<std::map<std::string, V, std::less<std::string>, A>> {
    static constexpr TypeTag tag = TypeTag::Map;
    using Element = V;
};
template <class E, class A>
struct ContainerTraits<std::set<E, std::less<E>, A>> {
    static constexpr TypeTag tag = TypeTag::Set;
    using Element = E;
};
template <class E>
struct ContainerTraits<std::optional<E>> {
    static constexpr TypeTag tag = TypeTag::Optional;
    using Element = E;
};

template <class T>
concept DerivedReflectedStruct = ReflectedStruct<T> && requires {
    typename T::ReflectionBase;
};

template <class T>
concept HasFromString = requires(T& t, const std::string& s) {
    t.reflectionFromString(s);
};

template <class T>
concept HasPreRead = requires(Json::Value& v) {
    T::reflectionPreRead(v);
};

// ---------------------------------------------------------------------------
// Container infos: one function-local static per container type.

template <class Vec>
const VectorTypeInfo& _getVectorTypeInfo() {
    using E = typename Vec::value_type;
    static const VectorTypeInfo info = [] {
        VectorTypeInfo i;
        i.elementType = &TypeInfo::getMutable<E>();
        i.elementSize = sizeof(E);
        i.sizeFunction = [](const void* v) { return static_cast<const Vec*>(v)->size(); };
        if constexpr (!std::is_same_v<E, bool>) {
            i.dataFunction = [](void* v) -> void* { return static_cast<Vec*>(v)->data(); };
        }
        i.emplaceBackFunction = [](void* v) {
            auto* vec = static_cast<Vec*>(v);
            vec->emplace_back();
            return vec->size() - 1;
        };
        i.resizeFunction = [](void* v, std::size_t n) { static_cast<Vec*>(v)->resize(n); };
        return i;
    }();
    return info;
}

template <class Map>
const MapTypeInfo& _getMapTypeInfo() {
    using V = typename Map::mapped_type;
    static const MapTypeInfo info = [] {
        MapTypeInfo i;
        i.valueType = &TypeInfo::getMutable<V>();
        i.valueSize = sizeof(V);
        i.atFunction = [](void* m, const std::string& key) -> void* {
            return &static_cast<Map*>(m)->at(key);
        };
        i.emplaceFunction = [](void* m, std::string_view key) -> void* {
            // Readers insert in ascending key order (JSON objects come sorted
            // the same way), so the end is the usual place: then the insertion
            // costs one comparison instead of a search.
            auto* map = static_cast<Map*>(m);
            return &map->try_emplace(map->end(), std::string(key))->second;
        };
        i.eraseFunction = [](void* m, const std::string& key) { static_cast<Map*>(m)->erase(key); };
        i.keysFunction = [](const void* m) {
            std::vector<std::string> keys;
            keys.reserve(static_cast<const Map*>(m)->size());
            for (const auto& entry : *static_cast<const Map*>(m))
                keys.push_back(entry.first);
            return keys;
        };
        i.forEachFunction = [](const void* m, void* context, MapTypeInfo::ForEachCallback fn) {
            for (const auto& entry : *static_cast<const Map*>(m)) {
                fn(context, entry.first, &entry.second);
            }
        };
        return i;
    }();
    return info;
}

template <class Set>
const SetTypeInfo& _getSetTypeInfo() {
    using E = typename Set::value_type;
    static const SetTypeInfo info = [] {
        SetTypeInfo i;
        i.elementType = &TypeInfo::getMutable<E>();
        i.valuesFunction = [](const void* s) {
            std::vector<const void*> values;
            values.reserve(static_cast<const Set*>(s)->size());
            for (const E& element : *static_cast<const Set*>(s))
                values.push_back(&element);
            return values;
        };
        i.sizeFunction = [](const void* s) { return static_cast<const Set*>(s)->size(); };
        i.clearFunction = [](void* s) { static_cast<Set*>(s)->clear(); };
        i.insertFunction = [](void* s, void* element) {
            static_cast<Set*>(s)->insert(std::move(*static_cast<E*>(element)));
        };
        return i;
    }();
    return info;
}

template <class Opt>
const OptionalTypeInfo& _getOptionalTypeInfo() {
    using E = typename Opt::value_type;
    static const OptionalTypeInfo info = [] {
        OptionalTypeInfo i;
        i.heldType = &TypeInfo::getMutable<E>();
        i.hasValueFunction = [](const void* o) { return static_cast<const Opt*>(o)->has_value(); };
        i.valueFunction = [](void* o) -> void* { return &**static_cast<Opt*>(o); };
        i.resetFunction = [](void* o) { static_cast<Opt*>(o)->reset(); };
        i.emplaceFunction = [](void* o) { static_cast<Opt*>(o)->emplace(); };
        return i;
    }();
    return info;
}

template <class S>
const StructTypeInfo& _getStructTypeInfo() {
    static const StructTypeInfo info{&StructInfo::getMutable<S>()};
    return info;
}

// ---------------------------------------------------------------------------
// Registration.

// Stores the functions, size, alignment and variant into `info`.
void _registerTypeInfo(TypeInfo& info, TypeInfo::ConstructFunction construct,
                       TypeInfo::DestroyFunction destroy, TypeInfo::CopyFunction copy,
                       TypeInfo::MoveFunction move, std::uint32_t size, std::uint32_t alignment,
                       TypeInfoVariant variant);

// Appends {name, no alias, no legacy names, type, second, offset} to the
// record's fields and returns it.
FieldInfo& _createFieldInfo(StructInfo& structInfo, std::string_view name, const TypeInfo& type,
                            const TypeInfo& second, unsigned offset);

// Indexes the field (the last one of `structInfo`): {index, false} at the
// front of its name's entries, {index, true} at the back of its alias's.
void _registerFieldInfo(FieldInfo& field, StructInfo& structInfo);

template <class T>
void recursiveInstantiate();

template <class S, class Base>
void _registerSuperclass() {
    static_assert(std::is_base_of_v<Base, S>, "the superclass must be a base of the record");
    // The offset of the base part, taken from a pointer conversion on raw
    // storage: no S is constructed for it.
    alignas(S) static unsigned char storage[sizeof(S)];
    auto* derived = reinterpret_cast<S*>(storage);
    auto* base = static_cast<Base*>(derived);
    StructInfo& info = StructInfo::getMutable<S>();
    info.superclass = &StructInfo::getMutable<Base>();
    info.superclassOffset = static_cast<std::uint32_t>(reinterpret_cast<unsigned char*>(base) -
                                                       reinterpret_cast<unsigned char*>(derived));
    recursiveInstantiate<Base>();
}

template <class T>
TypeInfoVariant variantOf() {
    if constexpr (ReflectedStruct<T>) {
        return {TypeTag::Struct, &_getStructTypeInfo<T>()};
    } else if constexpr (ReflectedEnum<T>) {
        return {TypeTag::Enum, static_cast<const EnumTypeInfo*>(&EnumTypeInfoImpl<T>::instance())};
    } else if constexpr (ContainerTraits<T>::tag == TypeTag::Vector) {
        return {TypeTag::Vector, &_getVectorTypeInfo<T>()};
    } else if constexpr (ContainerTraits<T>::tag == TypeTag::Map) {
        return {TypeTag::Map, &_getMapTypeInfo<T>()};
    } else if constexpr (ContainerTraits<T>::tag == TypeTag::Optional) {
        return {TypeTag::Optional, &_getOptionalTypeInfo<T>()};
    } else if constexpr (ContainerTraits<T>::tag == TypeTag::Set) {
        return {TypeTag::Set, &_getSetTypeInfo<T>()};
    } else {
        return {};
    }
}

template <class T>
void _registerTypeInfo() {
    TypeInfo::ConstructFunction construct = nullptr;
    TypeInfo::CopyFunction copy = nullptr;
    TypeInfo::MoveFunction move = nullptr;
    if constexpr (std::is_default_constructible_v<T>) {
        construct = [](void* p) { ::new (p) T(); };
    }
    if constexpr (std::is_copy_assignable_v<T>) {
        copy = [](void* dst, const void* src) {
            *static_cast<T*>(dst) = *static_cast<const T*>(src);
        };
    }
    if constexpr (std::is_move_assignable_v<T>) {
        move = [](void* dst, void* src) {
            *static_cast<T*>(dst) = std::move(*static_cast<T*>(src));
        };
    }
    _registerTypeInfo(
        TypeInfo::getMutable<T>(), construct, [](void* p) { static_cast<T*>(p)->~T(); }, copy, move,
        sizeof(T), alignof(T), variantOf<T>());
    if constexpr (ReflectedStruct<T>) {
        StructInfo& info = StructInfo::getMutable<T>();
        if constexpr (HasFromString<T>) {
            info.fromString = [](void* object, const std::string& text) {
                static_cast<T*>(object)->reflectionFromString(text);
            };
        }
        if constexpr (HasPreRead<T>) {
            info.preReadHooks.push_back(&T::reflectionPreRead);
        }
        if constexpr (DerivedReflectedStruct<T>) {
            _registerSuperclass<T, typename T::ReflectionBase>();
        }
    }
}

// Registers T's own TypeInfo, once.
template <class T>
struct Instantiator {
    Instantiator() {
        static std::mutex mutex;
        static bool firstTime = true;
        std::lock_guard lock(mutex);
        if (firstTime) {
            firstTime = false;
            _registerTypeInfo<T>();
        }
    }
};

// Registers T and everything it contains: element types of containers first,
// the underlying type of an enum, and the fields of a record (by
// constructing and destroying one default instance).
template <class T>
void recursiveInstantiate() {
    if constexpr (ContainerTraits<T>::tag != TypeTag::Plain) {
        recursiveInstantiate<typename ContainerTraits<T>::Element>();
    }
    if constexpr (ReflectedEnum<T>) {
        Instantiator<typename GetEnumInfo<T>::Underlying>{};
    }
    Instantiator<T>{};
    if constexpr (ReflectedStruct<T>) {
        [[maybe_unused]] T instance{};
    }
}

template <class T>
struct RecursiveInstantiator {
    RecursiveInstantiator() { recursiveInstantiate<T>(); }
};

template <class S, class F>
void _registerStructField(unsigned offset, std::string_view name, void (*modifiers)(FieldInfo&)) {
    Instantiator<S>{};
    StructInfo& structInfo = StructInfo::getMutable<S>();
    const TypeInfo& type = TypeInfo::getMutable<F>();
    const TypeInfo* second = &type;
    if constexpr (ReflectedEnum<F>) {
        second = &TypeInfo::getMutable<typename GetEnumInfo<F>::Underlying>();
    }
    FieldInfo& field = _createFieldInfo(structInfo, name, type, *second, offset);
    modifiers(field);
    _registerFieldInfo(field, structInfo);
    RecursiveInstantiator<F>{};
}

inline void noModifiers(FieldInfo&) {}

// The modifier made by modifiers::addAliasName.
template <std::size_t N>
struct AliasModifier {
    char alias[N];
    void operator()(FieldInfo& field) const { field.aliasName.assign(alias, N - 1); }
};

// Storage of a field's value: class types are derived from (so the field has
// their whole interface), other types are held and converted.
template <class F>
class ScalarField {
  public:
    constexpr ScalarField() : value_() {}
    template <class U>
    requires std::is_constructible_v<F, U&&>
    constexpr ScalarField(U&& v) : value_(std::forward<U>(v)) {}

    operator F&() & { return value_; }
    operator const F&() const& { return value_; }
    F& get() { return value_; }
    const F& get() const { return value_; }

    template <class U>
    requires std::is_assignable_v<F&, U&&> ScalarField& operator=(U&& v) {
        value_ = std::forward<U>(v);
        return *this;
    }

#define REFLECTION_COMPOUND_ASSIGNMENT(op) \
    template <class U>                     \
    requires requires(F & f, U && u) {     \
        f op std::forward<U>(u);           \
    }                                      \
    ScalarField& operator op(U&& v) {      \
        value_ op std::forward<U>(v);      \
        return *this;                      \
    }
    REFLECTION_COMPOUND_ASSIGNMENT(+=)
    REFLECTION_COMPOUND_ASSIGNMENT(-=)
    REFLECTION_COMPOUND_ASSIGNMENT(*=)
    REFLECTION_COMPOUND_ASSIGNMENT(/=)
    REFLECTION_COMPOUND_ASSIGNMENT(%=)
    REFLECTION_COMPOUND_ASSIGNMENT(&=)
    REFLECTION_COMPOUND_ASSIGNMENT(|=)
    REFLECTION_COMPOUND_ASSIGNMENT(^=)
    REFLECTION_COMPOUND_ASSIGNMENT(<<=)
    REFLECTION_COMPOUND_ASSIGNMENT(>>=)
#undef REFLECTION_COMPOUND_ASSIGNMENT

    ScalarField& operator++() requires requires(F& f) {
        ++f;
    }
    {
        ++value_;
        return *this;
    }
    F operator++(int) requires requires(F& f) {
        f++;
    }
    { return value_++; }
    ScalarField& operator--() requires requires(F& f) {
        --f;
    }
    {
        --value_;
        return *this;
    }
    F operator--(int) requires requires(F& f) {
        f--;
    }
    { return value_--; }

  private:
    F value_;
};

template <class F>
using FieldStorage =
    std::conditional_t<std::is_class_v<F> && !std::is_final_v<F>, F, ScalarField<F>>;

// The element type of an initializer list that F's list constructor accepts
// (F::value_type), or a type no braced list converts to.
struct NoListElement {
    NoListElement() = delete;
};
template <class F>
struct ListElement {
    using type = NoListElement;
};
template <class F>
requires requires {
    typename F::value_type;
}
struct ListElement<F> {
    using type = typename F::value_type;
};

}  // namespace detail

namespace modifiers {

// Marks the field as accepting legacy names (a flag only; the JSON binding
// does not read it).
inline void allowLegacyNames(FieldInfo& field) {
    field.allowLegacyNames = true;
}

// A second JSON key for the field, looked up like its name.
template <std::size_t N>
consteval detail::AliasModifier<N> addAliasName(const char (&alias)[N]) {
    detail::AliasModifier<N> modifier{};
    for (std::size_t i = 0; i < N; ++i)
        modifier.alias[i] = alias[i];
    return modifier;
}

}  // namespace modifiers

// A reflected field of record S holding an F. Offset and Name are the
// record's generated static functions for this member; Modifiers is applied
// to the FieldInfo before the field is indexed. Use the REFLECTED_FIELD
// macros rather than naming this type.
template <class S, class F, std::size_t (*Offset)(), std::string_view (*Name)(), auto Modifiers>
class StructField : public detail::FieldStorage<F> {
    using Base = detail::FieldStorage<F>;
    using ListElement = typename detail::ListElement<F>::type;

  public:
    using ValueType = F;

    StructField() : Base() { ensureFieldRegistered(); }
    StructField(const StructField& other) : Base(static_cast<const Base&>(other)) {
        ensureFieldRegistered();
    }
    StructField(StructField&& other) noexcept(std::is_nothrow_move_constructible_v<Base>)
        : Base(static_cast<Base&&>(other)) {
        ensureFieldRegistered();
    }
    template <class... A>
    requires(sizeof...(A) > 0) && std::is_constructible_v<Base, A&&...> &&
        (sizeof...(A) != 1 || !(std::is_same_v<std::remove_cvref_t<A>, StructField> || ...))
            StructField(A&&... args)
        : Base(std::forward<A>(args)...) {
        ensureFieldRegistered();
    }
    StructField(std::initializer_list<ListElement> list) requires
        std::is_constructible_v<Base, std::initializer_list<ListElement>> : Base(list) {
        ensureFieldRegistered();
    }

    StructField& operator=(const StructField& other) {
        static_cast<Base&>(*this) = static_cast<const Base&>(other);
        return *this;
    }
    StructField& operator=(StructField&& other) noexcept(std::is_nothrow_move_assignable_v<Base>) {
        static_cast<Base&>(*this) = static_cast<Base&&>(other);
        return *this;
    }
    template <class U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, StructField>) &&
        std::is_assignable_v<Base&, U&&> StructField& operator=(U&& value) {
        static_cast<Base&>(*this) = std::forward<U>(value);
        return *this;
    }
    StructField& operator=(std::initializer_list<ListElement> list) requires
        std::is_assignable_v<Base&, std::initializer_list<ListElement>> {
        static_cast<Base&>(*this) = list;
        return *this;
    }

    // Two fields of the same declaration compare as their values (so that
    // records can default their comparisons); without these, value types
    // whose operators are templates over a base class (std::optional) would
    // be ambiguous. Templates, so that no other operand converts to a field.
    template <std::same_as<StructField> Self>
    requires std::equality_comparable<F>
    friend bool operator==(const Self& a, const Self& b) {
        return static_cast<const F&>(a) == static_cast<const F&>(b);
    }
    template <std::same_as<StructField> Self>
    requires std::three_way_comparable<F>
    friend auto operator<=>(const Self& a, const Self& b) {
        return static_cast<const F&>(a) <=> static_cast<const F&>(b);
    }

    // Registers this field with its record, once per program; cheap after
    // the first time.
    static void ensureFieldRegistered() {
        if (registered().load(std::memory_order_acquire))
            return;
        registerSlowly();
    }

  private:
    static std::atomic<bool>& registered() {
        static constinit std::atomic<bool> done{false};
        return done;
    }

    static void applyModifiers(FieldInfo& field) { Modifiers(field); }

    static void registerSlowly() {
        // Recursive: registering the field type of a record that contains
        // itself constructs the record again on this thread.
        static std::recursive_mutex mutex;
        static bool added = false;
        std::lock_guard lock(mutex);
        if (added)
            return;  // done, or being done further up this thread's stack
        added = true;
        try {
            detail::_registerStructField<S, F>(static_cast<unsigned>(Offset()), Name(),
                                               &applyModifiers);
        } catch (...) {
            added = false;
            throw;
        }
        registered().store(true, std::memory_order_release);
    }
};

static_assert(sizeof(detail::ScalarField<char>) == sizeof(char));
static_assert(alignof(detail::ScalarField<long long>) == alignof(long long));

// Registers T and every type it contains; afterwards TypeInfo::getMutable<T>()
// is complete and may be read from any thread.
template <class T>
void registerType() {
    detail::RecursiveInstantiator<T>{};
}

// registerType<T>() the first time only, then nothing: for hot paths.
template <class T>
void ensureTypeRegistered() {
    static const bool once = (registerType<T>(), true);
    (void)once;
}

// The complete TypeInfo of T, registering T first when needed.
template <class T>
const TypeInfo& typeInfoOf() {
    ensureTypeRegistered<T>();
    return TypeInfo::getMutable<T>();
}

}  // namespace reflection

// Names the record type; first line of every reflected record.
#define REFLECTED_STRUCT(Type) using ReflectionSelf = Type

// As REFLECTED_STRUCT, for a record derived from the reflected record Base.
#define REFLECTED_DERIVED_STRUCT(Type, Base) \
    using ReflectionSelf = Type;             \
    using ReflectionBase = Base

// REFLECTED_FIELD(name, Type): a field whose JSON key is `name`. Type may
// contain commas. May be followed by an initialiser: `= "info"` or `{...}`.
#define REFLECTED_FIELD(name, ...) \
    REFLECTED_FIELD_WITH(name, ::reflection::detail::noModifiers, __VA_ARGS__)

// As REFLECTED_FIELD with a modifier: reflection::modifiers::allowLegacyNames
// or reflection::modifiers::addAliasName("alias").
#define REFLECTED_FIELD_WITH(name, modifiers, ...) \
    REFLECTION_FIELD_I(name, modifiers, __LINE__, __VA_ARGS__)
#define REFLECTION_FIELD_I(name, modifiers, line, ...) \
    REFLECTION_FIELD_II(name, modifiers, line, __VA_ARGS__)
// clang-format off
#define REFLECTION_FIELD_II(name, modifiers, N, ...)                                  \
    using _type_##N = __VA_ARGS__;                                                    \
    static constexpr std::string_view _name_##N() { return #name; }                  \
    _Pragma("GCC diagnostic push")                                                    \
    _Pragma("GCC diagnostic ignored \"-Winvalid-offsetof\"")                          \
    static std::size_t _offset_##N() { return offsetof(ReflectionSelf, name); }       \
    _Pragma("GCC diagnostic pop")                                                     \
    ::reflection::StructField<ReflectionSelf, _type_##N, &ReflectionSelf::_offset_##N, \
                              &ReflectionSelf::_name_##N, modifiers>                  \
        name
// clang-format on
