// Reflected enums: an enum declared with REFLECTED_ENUM carries a table of its
// names and values, so that it can be turned into its name and back.
//
//     namespace quiver {
//     REFLECTED_ENUM(SourceType, int, File = 0, Directory = 1, Link = 2);
//     }
//     reflection::toString(quiver::SourceType::Link)     // "Link"
//     reflection::fromString("directory", type)          // true, Directory
//
// The macro declares `enum class Name : Underlying` and its companion
// `NameReflectionInfo` with two lazily built static tables: namesInternal(),
// the declared texts (a name ends at the first space, "=" or the end, so
// "File = 0" names File), and values(), in declaration order. It must be
// used at namespace scope. Initialisers must be constant expressions that do
// not name other enumerators. All functions here are thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "reflection/preprocessor.h"
#include "reflection/type_info.h"
#include "util/strings.h"

namespace reflection {

namespace detail {

// Turns `E::Name = 3` into the value of E::Name: the cast makes an
// IgnoreAssign, whose assignment swallows the initialiser.
template <class E>
struct IgnoreAssign {
    E value;
    constexpr explicit IgnoreAssign(E v) : value(v) {}
    template <class Any>
    constexpr const IgnoreAssign& operator=(const Any&) const {
        return *this;
    }
};

// The bare name of a declaration text: up to the first space, "=" or end.
constexpr std::string_view bareEnumName(const char* text) {
    std::string_view view(text);
    std::size_t end = view.find_first_of(" =\t\n");
    return end == std::string_view::npos ? view : view.substr(0, end);
}

}  // namespace detail

// GetEnumInfo<E>::IsEnum is true for a reflected enum E; `Info` is then its
// companion class. Found through the hook function that REFLECTED_ENUM
// declares beside the enum.
template <class E, class = void>
struct GetEnumInfo {
    static constexpr bool IsEnum = false;
};

template <class E>
struct GetEnumInfo<E, std::void_t<decltype(reflectionEnumInfo(std::declval<E>()))>> {
    static constexpr bool IsEnum = true;
    using Info = decltype(reflectionEnumInfo(std::declval<E>()));
    using Underlying = typename Info::UnderlyingType;
};

template <class E>
concept ReflectedEnum = GetEnumInfo<E>::IsEnum;

namespace detail {

template <ReflectedEnum E>
class EnumTypeInfoImpl final : public EnumTypeInfo {
    using Info = typename GetEnumInfo<E>::Info;
    using U = typename GetEnumInfo<E>::Underlying;

  public:
    // The one instance for E, created on first use and kept until exit.
    static const EnumTypeInfoImpl& instance() {
        static const std::unique_ptr<const EnumTypeInfoImpl> owner(new EnumTypeInfoImpl);
        return *owner;
    }

    const std::string& name() const override { return name_; }

    const TypeInfo& underlyingTypeInfo() const override { return TypeInfo::getMutable<U>(); }

    const std::vector<Entry>& entries() const override {
        static const std::vector<Entry> table = initalizeEntries();
        return table;
    }

    std::string_view toString(unsigned long long value) const override {
        return nameOf(static_cast<U>(value));
    }

    bool fromString(void* target, std::string_view text) const override {
        const Entry* entry = find(text);
        if (entry == nullptr)
            return false;
        *static_cast<E*>(target) = static_cast<E>(static_cast<U>(entry->value));
        return true;
    }

    // Typed forms used by reflection::toString and reflection::fromString.
    std::string_view nameOf(U value) const {
        for (const Entry& entry : entries()) {
            if (static_cast<U>(entry.value) == value)
                return entry.name;
        }
        return "INVALID";
    }

    const Entry* find(std::string_view text) const {
        util::CaseInsensitiveCompare equal;
        for (const Entry& entry : entries()) {
            if (equal(entry.name, text))
                return &entry;
        }
        return nullptr;
    }

  private:
    EnumTypeInfoImpl() : name_(Info::typeName()) {}

    static std::vector<Entry> initalizeEntries() {
        const auto& names = Info::namesInternal();
        const auto& values = Info::values();
        std::vector<Entry> table;
        table.reserve(names.size());
        for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
            // Widening a signed value to unsigned long long sign-extends it.
            table.push_back({bareEnumName(names[i]), static_cast<unsigned long long>(values[i])});
        }
        return table;
    }

    std::string name_;
};

}  // namespace detail

// The first name whose value equals `value`, or "INVALID". The view refers
// to static text.
template <ReflectedEnum E>
std::string_view toString(E value) {
    using U = typename GetEnumInfo<E>::Underlying;
    return detail::EnumTypeInfoImpl<E>::instance().nameOf(static_cast<U>(value));
}

// Tests the names in declaration order, ignoring ASCII case
// (util::CaseInsensitiveCompare); on the first match writes its value to
// `out` and returns true. Otherwise returns false and leaves `out` alone.
template <ReflectedEnum E>
bool fromString(std::string_view text, E& out) {
    return detail::EnumTypeInfoImpl<E>::instance().fromString(&out, text);
}

}  // namespace reflection

#define REFLECTION_ENUM_NAME_TEXT(Enum, x) #x
#define REFLECTION_ENUM_VALUE(Enum, x) \
    static_cast<UnderlyingType>(((::reflection::detail::IgnoreAssign<Enum>)Enum::x).value)

// REFLECTED_ENUM(Name, Underlying, enumerators...): see the top of this file.
#define REFLECTED_ENUM(Name, Underlying, ...)                                          \
    enum class Name : Underlying { __VA_ARGS__ };                                      \
    struct Name##ReflectionInfo {                                                      \
        using Enum = Name;                                                             \
        using UnderlyingType = Underlying;                                             \
        static constexpr const char* typeName() { return #Name; }                      \
        static const std::vector<const char*>& namesInternal() {                       \
            static const std::vector<const char*> names{                               \
                REFLECTION_PP_FOR_EACH(REFLECTION_ENUM_NAME_TEXT, Name, __VA_ARGS__)}; \
            return names;                                                              \
        }                                                                              \
        static const std::vector<UnderlyingType>& values() {                           \
            static const std::vector<UnderlyingType> table{                            \
                REFLECTION_PP_FOR_EACH(REFLECTION_ENUM_VALUE, Name, __VA_ARGS__)};     \
            return table;                                                              \
        }                                                                              \
    };                                                                                 \
    [[maybe_unused]] inline Name##ReflectionInfo reflectionEnumInfo(Name) {            \
        return {};                                                                     \
    }                                                                                  \
    static_assert(true, "")
