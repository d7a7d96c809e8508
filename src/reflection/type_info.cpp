/*
 * Fills in the run-time type descriptions during registration and answers lookups on them
 * afterwards. The registration templates store a type's operations first; for each field they then
 * append a description, let a modifier edit it, and index it under its final name and alias. Field
 * lookup relies on the order that indexing leaves in each name's entries. Enum accessors move
 * values of differing integer widths through one unsigned 64-bit form, choosing the real type by
 * the identity of its description.
 */
#include "reflection/type_info.h"

#include <algorithm>

#include "reflection/struct.h"
#include "reflection/visit.h"

namespace reflection {

const FieldInfo* StructInfo::findField(std::string_view name) const {
    // Beyond a few fields the index is as quick as the scan.
    constexpr std::size_t scanLimit = 16;
    if (fields.size() <= scanLimit) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // An exact spelling is not enough: where another field has taken over the name, the
            // flag is false and the index below decides, so both paths give the same answer.
            if (exactNameSelects[i] && fields[i].name == name)
                return &fields[i];
        }
    }
    auto found = nameIndex.find(name);
    if (found == nameIndex.end() || found->second.empty())
        return nullptr;
    // The front entry wins: primary names are put in at the front and aliases at the back, so an
    // alias is selected only when no field bears that name.
    return &fields[found->second.front().index];
}

namespace detail {

void _registerTypeInfo(TypeInfo& info, TypeInfo::ConstructFunction construct,
                       TypeInfo::DestroyFunction destroy, TypeInfo::CopyFunction copy,
                       TypeInfo::MoveFunction move, std::uint32_t size, std::uint32_t alignment,
                       TypeInfoVariant variant) {
    info.construct = construct;
    info.destroy = destroy;
    info.copy = copy;
    info.move = move;
    info.size = size;
    info.alignment = alignment;
    // A kind without its info is described as a plain value.
    if (variant.info == nullptr)
        variant = TypeInfoVariant{};
    info.variant = variant;
}

FieldInfo& _createFieldInfo(StructInfo& structInfo, std::string_view name, const TypeInfo& type,
                            const TypeInfo& second, unsigned offset) {
    // Growing the vector may relocate earlier fields, so the returned reference holds only until
    // the next field is appended.
    FieldInfo& field = structInfo.fields.emplace_back();
    field.name.assign(name);
    field.type = &type;
    field.secondType = &second;
    field.offset = offset;
    return field;
}

void _registerFieldInfo(FieldInfo& field, StructInfo& structInfo) {
    std::size_t index = static_cast<std::size_t>(&field - structInfo.fields.data());
    auto& entries = structInfo.nameIndex[field.name];
    // With fields "Id" (0) and then "ID" (1), the shared entry list becomes 1, 0: the later field
    // answers both spellings, and the flag of field 0 turns false.
    entries.insert(entries.begin(), StructInfo::FieldEntry{index, false});
    if (!field.aliasName.empty()) {
        structInfo.nameIndex[field.aliasName].push_back(StructInfo::FieldEntry{index, true});
    }
    // A new entry can take over a name from an earlier field: recompute all.
    structInfo.exactNameSelects.assign(structInfo.fields.size(), false);
    for (std::size_t i = 0; i < structInfo.fields.size(); ++i) {
        auto found = structInfo.nameIndex.find(structInfo.fields[i].name);
        structInfo.exactNameSelects[i] =
            found != structInfo.nameIndex.end() && found->second.front().index == i;
    }
}

}  // namespace detail

namespace {

// Calls fn(typed pointer) for the integer type that `underlying` describes;
// returns false when it is none of the enum underlying types.
template <class Fn>
bool withUnderlying(const TypeInfo& underlying, void* object, Fn&& fn) {
    // The pointer argument only carries T into the lambda and is never dereferenced, hence the
    // nulls below.
    auto is = [&]<class T>(T*) { return &underlying == &TypeInfo::getMutable<T>(); };
    if (is(static_cast<signed char*>(nullptr)))
        return fn(static_cast<signed char*>(object)), true;
    if (is(static_cast<unsigned char*>(nullptr))) {
        return fn(static_cast<unsigned char*>(object)), true;
    }
    if (is(static_cast<short*>(nullptr)))
        return fn(static_cast<short*>(object)), true;
    if (is(static_cast<unsigned short*>(nullptr))) {
        return fn(static_cast<unsigned short*>(object)), true;
    }
    if (is(static_cast<int*>(nullptr)))
        return fn(static_cast<int*>(object)), true;
    if (is(static_cast<unsigned int*>(nullptr)))
        return fn(static_cast<unsigned int*>(object)), true;
    if (is(static_cast<long long*>(nullptr)))
        return fn(static_cast<long long*>(object)), true;
    if (is(static_cast<unsigned long long*>(nullptr))) {
        return fn(static_cast<unsigned long long*>(object)), true;
    }
    return false;
}

}  // namespace

unsigned long long EnumAccessor::read() const {
    unsigned long long value = 0;
    withUnderlying(info_->underlyingTypeInfo(), object_, [&](auto* p) {
        // Converting a signed value to unsigned long long sign-extends it.
        value = static_cast<unsigned long long>(*p);
    });
    return value;
}

void EnumAccessor::write(unsigned long long value) const {
    // Narrowing keeps the low bits, so it undoes the widening in read(): a signed char of -1 reads
    // as 0xFFFFFFFFFFFFFFFF and is written back as -1.
    withUnderlying(info_->underlyingTypeInfo(), object_,
                   [&](auto* p) { *p = static_cast<std::remove_pointer_t<decltype(p)>>(value); });
}

}  // namespace reflection
