// Accessors and the single dispatch over registered types.
//
// An accessor pairs an untyped address with the info of its type and exposes
// the info's operations on it. Accessors are cheap values (two pointers); they
// do not own the object, which must outlive them.
//
// reflection::pattern::visit(visitor, object, typeInfo) calls the visitor with
// the accessor (or the typed reference, for plain values and vectors of bool)
// that fits the type:
//   enum → EnumAccessor, optional → OptionalAccessor, record → StructAccessor,
//   vector<bool> → std::vector<bool>&, other vector → VectorAccessor,
//   map with string keys → MapAccessor, set → SetAccessor,
//   one of the thirteen plain types → T& (bool, char, signed char, unsigned
//   char, short, unsigned short, int, unsigned int, long long, unsigned long
//   long, float, double, std::string; tested in that order by TypeInfo
//   identity), anything else (also a type never registered) → UnknownType.
// Every call of the visitor must return the same type. The type must be
// registered (reflection/struct.h) before its objects are visited.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "reflection/type_info.h"

namespace reflection {

class EnumAccessor {
  public:
    EnumAccessor(void* object, const EnumTypeInfo* info) : object_(object), info_(info) {}

    // The stored value widened from the underlying type, sign-extended for a
    // signed one.
    unsigned long long read() const;
    // Stores `value` truncated to the underlying type.
    void write(unsigned long long value) const;
    void* data() const { return object_; }
    const EnumTypeInfo& info() const { return *info_; }
    // The name of the stored value, or "INVALID".
    std::string toString() const { return std::string(info_->toString(read())); }
    // Case-insensitive; false (and the value unchanged) when no name matches.
    bool fromString(const std::string& text) const { return info_->fromString(object_, text); }

  private:
    void* object_;
    const EnumTypeInfo* info_;
};

class StructAccessor {
  public:
    StructAccessor(void* object, const StructInfo* info) : object_(object), info_(info) {}

    const StructInfo& info() const { return *info_; }
    void* data() const { return object_; }
    bool hasFromString() const { return info_->fromString != nullptr; }
    // Hands the text to the record's own text reader; requires hasFromString().
    void fromString(const std::string& text) const { info_->fromString(object_, text); }

  private:
    void* object_;
    const StructInfo* info_;
};

class VectorAccessor {
  public:
    VectorAccessor(void* object, const VectorTypeInfo* info) : object_(object), info_(info) {}

    void* operator[](std::size_t i) const { return info_->element(object_, i); }
    std::size_t size() const { return info_->size(object_); }
    void resize(std::size_t n) const { info_->resize(object_, n); }
    const TypeInfo& getElementTypeInfo() const { return *info_->elementType; }

  private:
    void* object_;
    const VectorTypeInfo* info_;
};

class MapAccessor {
  public:
    MapAccessor(void* object, const MapTypeInfo* info) : object_(object), info_(info) {}

    std::vector<std::string> keys() const { return info_->keys(object_); }
    const TypeInfo& getElementTypeInfo() const { return *info_->valueType; }
    // Inserts a default value under `key` when absent; returns its address.
    void* emplace(std::string_view key) const { return info_->emplace(object_, key); }
    // The value under an existing key.
    void* operator[](const std::string& key) const { return info_->at(object_, key); }
    void erase(const std::string& key) const { info_->erase(object_, key); }
    // Calls callback(context, key, value address) for each entry in key order.
    void forEach(void* context, MapTypeInfo::ForEachCallback callback) const {
        info_->forEach(object_, context, callback);
    }

  private:
    void* object_;
    const MapTypeInfo* info_;
};

class SetAccessor {
  public:
    SetAccessor(void* object, const SetTypeInfo* info) : object_(object), info_(info) {}

    std::vector<const void*> values() const { return info_->values(object_); }
    const TypeInfo& getElementTypeInfo() const { return *info_->elementType; }
    std::size_t size() const { return info_->size(object_); }
    void clear() const { info_->clear(object_); }
    // Moves the element at `element` into the set.
    void insert(void* element) const { info_->insert(object_, element); }

  private:
    void* object_;
    const SetTypeInfo* info_;
};

class OptionalAccessor {
  public:
    OptionalAccessor(void* object, const OptionalTypeInfo* info) : object_(object), info_(info) {}

    const OptionalAccessor& operator=(std::nullopt_t) const {
        info_->reset(object_);
        return *this;
    }
    explicit operator bool() const { return info_->has_value(object_); }
    // The held value's address; the optional must hold one.
    void* operator*() const { return info_->value(object_); }
    // Replaces the content with a default-constructed value.
    void emplace() const { info_->emplace(object_); }
    const TypeInfo& getHeldTypeInfo() const { return *info_->heldType; }

  private:
    void* object_;
    const OptionalTypeInfo* info_;
};

// What a visitor receives for a type that is neither registered as a kind nor
// one of the plain types.
struct UnknownType {
    void* object;
    const TypeInfo* info;
};

namespace pattern {

// Calls visitor(T&) for the first T of Ts whose TypeInfo is `info`,
// visitor(UnknownType) when there is none.
template <class... Ts>
struct EnumeratedTypeVisitor;

template <>
struct EnumeratedTypeVisitor<> {
    template <class Visitor>
    static decltype(auto) visit(Visitor&& visitor, void* object, const TypeInfo& info) {
        return std::forward<Visitor>(visitor)(UnknownType{object, &info});
    }
};

template <class T, class... Rest>
struct EnumeratedTypeVisitor<T, Rest...> {
    template <class Visitor>
    static decltype(auto) visit(Visitor&& visitor, void* object, const TypeInfo& info) {
        if (&info == &TypeInfo::getMutable<T>()) {
            return std::forward<Visitor>(visitor)(*static_cast<T*>(object));
        }
        return EnumeratedTypeVisitor<Rest...>::visit(std::forward<Visitor>(visitor), object, info);
    }
};

using PlainTypeVisitor =
    EnumeratedTypeVisitor<bool, char, signed char, unsigned char, short, unsigned short, int,
                          unsigned int, long long, unsigned long long, float, double, std::string>;

template <class Visitor>
decltype(auto) visit(Visitor&& visitor, void* object, const TypeInfo& info) {
    const TypeInfoVariant& variant = info.variant;
    switch (variant.tag) {
        case TypeTag::Enum:
            return std::forward<Visitor>(visitor)(EnumAccessor(object, variant.enumInfo()));
        case TypeTag::Optional:
            return std::forward<Visitor>(visitor)(OptionalAccessor(object, variant.optionalInfo()));
        case TypeTag::Struct:
            return std::forward<Visitor>(visitor)(
                StructAccessor(object, variant.structInfo()->info));
        case TypeTag::Vector: {
            const VectorTypeInfo* vector = variant.vectorInfo();
            if (vector->elementType == &TypeInfo::getMutable<bool>()) {
                return std::forward<Visitor>(visitor)(*static_cast<std::vector<bool>*>(object));
            }
            return std::forward<Visitor>(visitor)(VectorAccessor(object, vector));
        }
        case TypeTag::Map:
            return std::forward<Visitor>(visitor)(MapAccessor(object, variant.mapInfo()));
        case TypeTag::Set:
            return std::forward<Visitor>(visitor)(SetAccessor(object, variant.setInfo()));
        case TypeTag::Plain:
            break;
    }
    return PlainTypeVisitor::visit(std::forward<Visitor>(visitor), object, info);
}

}  // namespace pattern

}  // namespace reflection
