/*
 * Turns JSON text into Json::Value trees and moves such trees into and out of reflected objects.
 * Text is parsed whole, or split at the members of its outer object so that each piece can be
 * parsed alone. deserialize and serialize pass a type to pattern::visit, which picks the FromJson
 * or ToJson overload; records, containers and optionals call the same two functions for what they
 * hold. A value that does not fit puts a message with its location into the context's error set
 * and reading goes on with its siblings, so callers must check the errors before they use the
 * object.
 */
#include "reflection/json.h"

#include <json/reader.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace reflection::json {

// These texts name no place themselves; storeError pairs each with the full location of the
// context it is called on.
const std::string ParseContext::UNKNOWN_KEY = "Unknown key";
const std::string ParseContext::MULTIPLE_VALUES = "Field has multiple values";
const std::string ParseContext::EXPECTED_STRING_KEY =
    "Invalid component entry key, expected string";
const std::string ParseContext::EXPECTED_UINT_VALUE = "Expected non-negative integer";
const std::string ParseContext::EXPECTED_INT_VALUE = "Expected integer";
const std::string ParseContext::EXPECTED_FLOAT_VALUE = "Expected floating-point number";
const std::string ParseContext::EXPECTED_DOUBLE_VALUE =
    "Expected double-precision floating-point number";
const std::string ParseContext::EXPECTED_STRING_VALUE = "Expected string value";
const std::string ParseContext::EXPECTED_BOOL_VALUE = "Expected boolean value";
const std::string ParseContext::EXPECTED_ENUM_VALUE = "Expected enum name";
const std::string ParseContext::VALUE_OUT_OF_RANGE = "Value out of range";
const std::string ParseContext::EXPECTED_OBJECT = "Expected object";
const std::string ParseContext::EXPECTED_ARRAY = "Expected array";
const std::string ParseContext::INVALID_ENUM_VALUE = "Invalid enum value";

// --- Contexts ------------------------------------------------------------------

ParseContext::ParseContext(LocationFunction location, ErrorSet& errors)
    : location_(std::move(location)), errors_(&errors) {}

// A child writes into the same error set as its parent and differs only in location. It keeps a
// plain pointer, so the parent must outlive it.
ParseContext::ParseContext(LocationFunction location, ParseContext& parent)
    : location_(std::move(location)), parent_(&parent), errors_(parent.errors_) {}

// Takes its location from the parent but collects errors in a set of its own, so they reach the
// parent only when they are pushed there.
ParseContext::ParseContext(LocationFunction location, ParseContext& parent, ErrorSet& errors)
    : location_(std::move(location)), parent_(&parent), errors_(&errors) {}

// The location is given as finished text, so it counts as resolved from the start and no parent is
// asked.
ParseContext::ParseContext(std::string location, ErrorSet& errors)
    : fullLocation_(std::move(location)), resolved_(true), errors_(&errors) {}

void ParseContext::storeError(const std::string& message) {
    errors_->emplace(getFullLocation(), message);
}

// Builds the location on first use and keeps it, so a reading without errors never pays for the
// strings. Each level puts its parent's text before its own piece: a root "cfg", a member piece
// ".files" and an index piece "[2]" give "cfg.files[2]". A context without a location function
// adds nothing and has its parent's location.
const std::string& ParseContext::getFullLocation() {
    if (!resolved_) {
        std::string piece = location_ ? location_() : std::string();
        fullLocation_ = parent_ != nullptr ? parent_->getFullLocation() + piece : std::move(piece);
        resolved_ = true;
    }
    return fullLocation_;
}

// The copied entries already hold full locations, so nothing is prefixed here. They go to the set
// the parent writes to, which may itself be a staging set: nested containers hand their errors up
// one level at a time.
void ParseContext::insertAllToParent(const ErrorSet& errors) {
    if (parent_ == nullptr)
        return;
    parent_->errors_->insert(errors.begin(), errors.end());
}

// Calls the location function at once, since a root has no parent to wait for. The base class only
// stores the address of ownedErrors, so it does not read the set during construction.
ParseRootContext::ParseRootContext(const LocationFunction& location)
    : ParseContext(location ? location() : std::string(), ownedErrors) {}

ParseRootContext::ParseRootContext(std::string label)
    : ParseContext(std::move(label), ownedErrors) {}

ParseStagingContext::ParseStagingContext(LocationFunction location, ParseContext& parent)
    : ParseContext(std::move(location), parent, ownedErrors) {}

// An empty location function makes this context share its parent's location: a container's staging
// step leaves no trace in the path of its elements.
ParseStagingContext::ParseStagingContext(ParseContext& parent)
    : ParseStagingContext(LocationFunction(), parent) {}

// --- Text to value ---------------------------------------------------------------

namespace {

// Built once, on first use, and only read afterwards. With rejectDupKeys an object that repeats a
// key is a parse error instead of silently keeping one of the values.
const Json::CharReaderBuilder& readerBuilder() {
    static const Json::CharReaderBuilder builder = [] {
        Json::CharReaderBuilder b;
        b["rejectDupKeys"] = true;
        return b;
    }();
    return builder;
}

}  // namespace

// Reports failure only through `context`. A null result is no sign of it, because the text "null"
// parses to the same value.
Json::Value valueFromString(std::string_view text, ParseContext& context) {
    Json::Value value;
    std::string errors;
    // An empty view may hold a null pointer; the literal gives the reader a real address with a
    // length of zero.
    const char* begin = text.empty() ? "" : text.data();
    try {
        std::unique_ptr<Json::CharReader> reader(readerBuilder().newCharReader());
        if (!reader->parse(begin, begin + text.size(), &value, &errors)) {
            context.storeError(errors);
        }
    } catch (const std::exception& e) {
        // The reader throws rather than reports when nesting exceeds its stack
        // limit; what it built so far is dropped.
        context.storeError(e.what());
        value = Json::Value();
    }
    return value;
}

// The reader and its message buffer are kept between calls, so that many small pieces can be
// parsed without building a reader for each. Because parse changes both, one PieceReader must not
// serve two threads at once.
struct PieceReader::Impl {
    std::unique_ptr<Json::CharReader> reader{readerBuilder().newCharReader()};
    std::string errors;
};

PieceReader::PieceReader() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl in order to delete it.
PieceReader::~PieceReader() = default;

// Says only whether the text parsed; the reader's messages stay in `impl_`. When it returns false,
// what `value` holds is not to be used.
bool PieceReader::parse(std::string_view text, Json::Value& value) {
    const char* begin = text.empty() ? "" : text.data();
    try {
        impl_->errors.clear();
        return impl_->reader->parse(begin, begin + text.size(), &value, &impl_->errors);
    } catch (const std::exception&) {
        return false;
    }
}

namespace {

// The four whitespace characters of the JSON grammar; std::isspace would accept more and depends
// on the locale.
bool isJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void skipSpaces(const char*& p, const char* end) {
    while (p != end && isJsonSpace(*p))
        ++p;
}

// From an opening quote to just past its closing quote; false when the
// string does not end. Sets `plain` when the string holds neither an escape
// nor a control byte, so that its bytes are its decoded text.
bool skipString(const char*& p, const char* end, bool& plain) {
    // Starts one past the opening quote, so `p` must point at that quote on entry.
    plain = true;
    for (++p; p != end; ++p) {
        // Unsigned, because a UTF-8 byte from 0x80 up would be negative in a signed char and be
        // taken for a control byte below.
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"') {
            ++p;
            return true;
        }
        if (c == '\\') {
            plain = false;
            if (++p == end)
                return false;
        } else if (c < 0x20) {
            plain = false;
        }
    }
    return false;
}

// From an opening bracket or brace to just past the one that closes it.
bool skipComposite(const char*& p, const char* end) {
    std::size_t depth = 0;
    while (p != end) {
        const char c = *p;
        if (c == '"') {
            bool plain = true;
            if (!skipString(p, end, plain))
                return false;
            // skipString has already moved past the closing quote, so the step at the end of the
            // loop must not run.
            continue;
        }
        if (c == '/')
            return false;  // a comment could hide brackets and quotes
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (depth == 0)
                return false;
            if (--depth == 0) {
                ++p;
                return true;
            }
        }
        ++p;
    }
    return false;
}

}  // namespace

// Calls `member` with each name and the raw text of its value, which is a view into `text`, not a
// copy. Only strings, objects and arrays are accepted as values; a number, true, false or null
// ends the scan with false. False can come after some members were already handed out, so the
// caller must then discard what it gathered. `rest`, the text after the closing brace, is set only
// on success. Repeated names are handed out each time.
bool forEachMemberText(std::string_view text, PieceReader& reader,
                       const std::function<bool(std::string& name, std::string_view value)>& member,
                       std::string_view& rest) {
    const char* p = text.data();
    const char* const end = text.data() + text.size();
    skipSpaces(p, end);
    if (p == end || *p != '{')
        return false;
    ++p;
    skipSpaces(p, end);
    bool first = true;
    std::string name;
    Json::Value decoded;
    while (true) {
        if (p == end)
            return false;
        // A closing brace is accepted here only before the first member: {} succeeds without a
        // call, while a brace straight after a comma fails the quote test below.
        if (*p == '}' && first) {
            ++p;
            break;
        }
        if (*p != '"')
            return false;
        const char* nameBegin = p;
        bool plain = true;
        if (!skipString(p, end, plain))
            return false;
        if (plain) {
            // `p` is already past the closing quote, so both quotes come off the length: for "ab"
            // it is 4 - 2 = 2.
            name.assign(nameBegin + 1, static_cast<std::size_t>(p - nameBegin - 2));
        } else {
            // Escapes decode exactly as the reader decodes them.
            const char* s = nullptr;
            const char* e = nullptr;
            // The name with its quotes is a JSON document by itself, so the reader can decode it.
            // A raw control byte also leads here, which leaves its acceptance to the reader.
            if (!reader.parse(std::string_view(nameBegin, static_cast<std::size_t>(p - nameBegin)),
                              decoded) ||
                !decoded.getString(&s, &e))
                return false;
            name.assign(s, static_cast<std::size_t>(e - s));
        }
        skipSpaces(p, end);
        if (p == end || *p != ':')
            return false;
        ++p;
        skipSpaces(p, end);
        if (p == end)
            return false;
        const char* valueBegin = p;
        if (*p == '{' || *p == '[') {
            if (!skipComposite(p, end))
                return false;
        } else if (*p == '"') {
            bool ignored = true;
            if (!skipString(p, end, ignored))
                return false;
        } else {
            return false;
        }
        // `name` is assigned anew for each member, so the callback may move from it. Returning
        // false stops the scan.
        if (!member(name, std::string_view(valueBegin, static_cast<std::size_t>(p - valueBegin))))
            return false;
        first = false;
        skipSpaces(p, end);
        if (p == end)
            return false;
        if (*p == '}') {
            ++p;
            break;
        }
        if (*p != ',')
            return false;
        ++p;
        skipSpaces(p, end);
    }
    rest = std::string_view(p, static_cast<std::size_t>(end - p));
    return true;
}

// --- Value to object ---------------------------------------------------------------

void deserialize(const TypeInfo& type, void* object, Json::Value& value, ParseContext& context) {
    // The value is passed as mutable because a record's pre-read hooks are run on it.
    pattern::visit(FromJson(&value, &context), object, type);
}

namespace {

using Context = ParseContext;

// Location pieces. The lambdas capture at most 16 trivially copyable bytes,
// so std::function keeps them without allocating.
Context::LocationFunction memberPiece(std::string_view name) {
    // Captures a view, not a copy: the characters must live until the location is resolved.
    // Callers pass a key of the value being read or the name of a reflected field, both of which
    // outlast the child context.
    return [name] {
        std::string piece;
        piece.reserve(name.size() + 1);
        piece += '.';
        piece += name;
        return piece;
    };
}

Context::LocationFunction indexPiece(std::size_t index) {
    return [index] { return "[" + std::to_string(index) + "]"; };
}

Context::LocationFunction keyPiece(std::string_view key) {
    return [key] {
        std::string piece;
        piece.reserve(key.size() + 2);
        piece += '[';
        piece += key;
        piece += ']';
        return piece;
    };
}

// The end pointer gives the length, so a key with a zero byte inside is not cut short. The result
// is empty both for a missing key and for the key "".
std::string_view memberName(const Json::Value::iterator& it) {
    const char* end = nullptr;
    const char* begin = it.memberName(&end);
    if (begin == nullptr)
        return {};
    return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

// Tested before asDouble and the like, because jsoncpp would also convert null and booleans to
// numbers.
bool isNumber(const Json::Value& value) {
    switch (value.type()) {
        case Json::intValue:
        case Json::uintValue:
        case Json::realValue:
            return true;
        default:
            return false;
    }
}

// 2^63 and 2^64 as doubles: the first values beyond the 64-bit ranges.
constexpr double twoTo63 = 9223372036854775808.0;
constexpr double twoTo64 = 18446744073709551616.0;

// Brings the three number forms to int64 first and checks T's range last, so one test serves every
// width. For a signed char 127 and 127.9 both store 127, while 128 is out of range. The target is
// written only when everything fits.
template <class T>
void readSigned(const Json::Value& value, Context& context, T& target) {
    if (!isNumber(value)) {
        context.storeError(Context::EXPECTED_INT_VALUE);
        return;
    }
    std::int64_t number = 0;
    switch (value.type()) {
        case Json::intValue:
            number = value.asInt64();
            break;
        case Json::uintValue:
            // jsoncpp may hold a non-negative integer as unsigned; above INT64_MAX the cast below
            // would not keep its value.
            if (value.asUInt64() > static_cast<std::uint64_t>(INT64_MAX)) {
                context.storeError(Context::VALUE_OUT_OF_RANGE);
                return;
            }
            number = static_cast<std::int64_t>(value.asUInt64());
            break;
        default: {
            double real = value.asDouble();
            // Must come before the cast, which is undefined for a double outside the range. The
            // upper bound is exclusive because INT64_MAX has no exact double and would round up to
            // 2^63. Written as a negation so that NaN fails as well.
            if (!(real >= -twoTo63 && real < twoTo63)) {
                context.storeError(Context::VALUE_OUT_OF_RANGE);
                return;
            }
            number = static_cast<std::int64_t>(real);  // toward zero
            break;
        }
    }
    if (number < std::numeric_limits<T>::min() || number > std::numeric_limits<T>::max()) {
        context.storeError(Context::VALUE_OUT_OF_RANGE);
        return;
    }
    target = static_cast<T>(number);
}

// Negative numbers are sorted out first, so -1 is reported as out of range rather than as no
// integer, and none reaches asUInt64 or the cast. This includes -0.5, although dropping its
// fraction would give 0.
template <class T>
void readUnsigned(const Json::Value& value, Context& context, T& target) {
    bool negative = (value.type() == Json::intValue && value.asInt64() < 0) ||
                    (value.type() == Json::realValue && value.asDouble() < 0);
    if (negative) {
        context.storeError(Context::VALUE_OUT_OF_RANGE);
        return;
    }
    if (!isNumber(value)) {
        context.storeError(Context::EXPECTED_UINT_VALUE);
        return;
    }
    std::uint64_t number = 0;
    if (value.type() == Json::realValue) {
        double real = value.asDouble();
        // There is no lower bound to check, as negative reals have already returned. The negated
        // form also catches NaN.
        if (!(real < twoTo64)) {
            context.storeError(Context::VALUE_OUT_OF_RANGE);
            return;
        }
        number = static_cast<std::uint64_t>(real);  // fraction dropped
    } else {
        number = value.asUInt64();
    }
    // Refuses instead of wrapping: 300 for an unsigned char would otherwise be stored as 44.
    if (number > std::numeric_limits<T>::max()) {
        context.storeError(Context::VALUE_OUT_OF_RANGE);
        return;
    }
    target = static_cast<T>(number);
}

// Per-field use counts of one record reading: on the stack for the usual
// small records.
class UseCounts {
  public:
    // Up to 64 fields use the array inside the object, more use the heap. `counts_` may point into
    // the object itself, so a UseCounts must not be copied.
    explicit UseCounts(std::size_t n) {
        if (n > local_.size())
            heap_.assign(n, 0);
        counts_ = n > local_.size() ? heap_.data() : local_.data();
    }
    void count(std::size_t i) {
        // Stops at 2, since only "more than once" is asked for and an unsigned char counting on
        // would wrap to 0 at 256.
        if (counts_[i] < 2)
            ++counts_[i];
    }
    bool several(std::size_t i) const { return counts_[i] > 1; }

  private:
    std::array<unsigned char, 64> local_{};
    std::vector<unsigned char> heap_;
    unsigned char* counts_;
};

}  // namespace

void FromJson::operator()(bool& target) const {
    if (!value_->isBool()) {
        context_->storeError(Context::EXPECTED_BOOL_VALUE);
        return;
    }
    target = value_->asBool();
}

// The limits of char decide what fits: -128 to 127 where char is signed, 0 to 255 where it is not.
void FromJson::operator()(char& target) const {
    readSigned(*value_, *context_, target);
}
void FromJson::operator()(signed char& target) const {
    readSigned(*value_, *context_, target);
}
void FromJson::operator()(short& target) const {
    readSigned(*value_, *context_, target);
}
void FromJson::operator()(int& target) const {
    readSigned(*value_, *context_, target);
}
void FromJson::operator()(long long& target) const {
    readSigned(*value_, *context_, target);
}
void FromJson::operator()(unsigned char& target) const {
    readUnsigned(*value_, *context_, target);
}
void FromJson::operator()(unsigned short& target) const {
    readUnsigned(*value_, *context_, target);
}
void FromJson::operator()(unsigned int& target) const {
    readUnsigned(*value_, *context_, target);
}
void FromJson::operator()(unsigned long long& target) const {
    readUnsigned(*value_, *context_, target);
}

// Integers are accepted as well as reals, and a number within range is rounded to the nearest
// float. 1e39 exceeds the largest float, about 3.4e38, and is reported.
void FromJson::operator()(float& target) const {
    if (!isNumber(*value_)) {
        context_->storeError(Context::EXPECTED_FLOAT_VALUE);
        return;
    }
    double number = value_->asDouble();
    // Converting a double beyond float's range is undefined, so such a number
    // is reported like an integer that does not fit.
    if (std::fabs(number) > std::numeric_limits<float>::max()) {
        context_->storeError(Context::VALUE_OUT_OF_RANGE);
        return;
    }
    target = static_cast<float>(number);
}

void FromJson::operator()(double& target) const {
    if (!isNumber(*value_)) {
        context_->storeError(Context::EXPECTED_DOUBLE_VALUE);
        return;
    }
    // Integers above 2^53 may lose their last digit: 9007199254740993 becomes 9007199254740992.
    target = value_->asDouble();
}

void FromJson::operator()(std::string& target) const {
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!value_->getString(&begin, &end)) {
        context_->storeError(Context::EXPECTED_STRING_VALUE);
        return;
    }
    // Assigned by length, so zero bytes inside the string are kept.
    target.assign(begin, static_cast<std::size_t>(end - begin));
}

// Accepts names only; a number gives EXPECTED_ENUM_VALUE even if an enumerator has that value. For
// a REFLECTED_ENUM type the match ignores ASCII case, and an unknown name leaves the target alone.
void FromJson::operator()(EnumAccessor accessor) const {
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!value_->getString(&begin, &end)) {
        context_->storeError(Context::EXPECTED_ENUM_VALUE);
        return;
    }
    std::string_view text(begin, static_cast<std::size_t>(end - begin));
    if (!accessor.info().fromString(accessor.data(), text)) {
        context_->storeError(Context::INVALID_ENUM_VALUE);
    }
}

// Null empties the optional. Any other value is read into the object already held, or into a new
// one, so a held record keeps the fields that the JSON does not mention. If the reading fails, the
// optional still holds an object.
void FromJson::operator()(OptionalAccessor accessor) const {
    if (value_->isNull()) {
        accessor = std::nullopt;
        return;
    }
    if (!accessor)
        accessor.emplace();
    deserialize(accessor.getHeldTypeInfo(), *accessor, *value_, *context_);
}

// Fills the record in place: fields that the JSON leaves out keep their values. Each key is looked
// up in the record and then up its superclass chain, so a field nearer the record hides one of the
// same name further up.
void FromJson::operator()(StructAccessor accessor) const {
    const StructInfo& info = accessor.info();
    // The hooks run before the value's type is examined, so the checks below judge what the hooks
    // leave behind.
    for (StructInfo::PreReadHook hook : info.preReadHooks)
        hook(*value_);
    // The short form of a record that can be made from a string. Without fromString, a string
    // falls through to EXPECTED_OBJECT.
    if (value_->isString() && accessor.hasFromString()) {
        accessor.fromString(value_->asString());
        return;
    }
    if (!value_->isObject()) {
        context_->storeError(Context::EXPECTED_OBJECT);
        return;
    }

    // One counter for each field of the whole chain: the record's own come first, then each
    // superclass's.
    std::size_t fieldCount = 0;
    for (const StructInfo* level = &info; level != nullptr; level = level->superclass) {
        fieldCount += level->fields.size();
    }
    UseCounts uses(fieldCount);
    char* const base = static_cast<char*>(accessor.data());

    for (auto it = value_->begin(); it != value_->end(); ++it) {
        std::string_view name = memberName(it);
        ParseContext child(memberPiece(name), *context_);
        if (name.empty()) {
            child.storeError(Context::EXPECTED_STRING_KEY);
            continue;
        }
        // The record's own index first, then each superclass's.
        const StructInfo* level = &info;
        // Field offsets are relative to the level that declares them, so the object pointer moves
        // up together with `level`.
        char* levelObject = base;
        std::size_t levelFirst = 0;
        const FieldInfo* field = nullptr;
        while (level != nullptr && (field = level->findField(name)) == nullptr) {
            levelFirst += level->fields.size();
            levelObject += level->superclassOffset;
            level = level->superclass;
        }
        if (field == nullptr) {
            // The error does not end the loop, so one reading reports every unknown key and still
            // fills the known fields.
            child.storeError(Context::UNKNOWN_KEY);
            continue;
        }
        deserialize(*field->type, levelObject + field->offset, *it, child);
        if (!child.hasErrors()) {
            // Position in the chain's numbering: with 3 own fields, the second field of the
            // superclass has 3 + 1 = 4. This relies on findField returning a pointer into
            // level->fields.
            uses.count(levelFirst + static_cast<std::size_t>(field - level->fields.data()));
        }
    }

    // Walks the levels in the same order as the numbering above, so a running index finds each
    // field's counter. The keys of a JSON object are distinct, so a count above one means that
    // findField gave one field for different keys.
    std::size_t index = 0;
    for (const StructInfo* level = &info; level != nullptr; level = level->superclass) {
        for (const FieldInfo& field : level->fields) {
            if (uses.several(index++)) {
                ParseContext child(memberPiece(field.name), *context_);
                child.storeError(Context::MULTIPLE_VALUES);
            }
        }
    }
}

// Resizes to the array's length and reads each element over the one already there. A vector of 3
// read from an array of 2 loses its last element, and the first two, if records, keep fields the
// JSON omits. An element that fails keeps its place, so indices match the JSON.
void FromJson::operator()(VectorAccessor accessor) const {
    if (!value_->isArray()) {
        context_->storeError(Context::EXPECTED_ARRAY);
        return;
    }
    ParseStagingContext staging(*context_);
    std::size_t size = value_->size();
    if (size != accessor.size())
        accessor.resize(size);
    const TypeInfo& elementType = accessor.getElementTypeInfo();
    std::size_t i = 0;
    for (auto it = value_->begin(); it != value_->end(); ++it, ++i) {
        ParseContext child(indexPiece(i), staging);
        deserialize(elementType, accessor[i], *it, child);
    }
    if (staging.hasErrors())
        staging.pushToParent();
}

void FromJson::operator()(std::vector<bool>& vector) const {
    if (!value_->isArray()) {
        context_->storeError(Context::EXPECTED_ARRAY);
        return;
    }
    ParseStagingContext staging(*context_);
    vector.resize(value_->size());
    std::size_t i = 0;
    for (auto it = value_->begin(); it != value_->end(); ++it, ++i) {
        ParseContext child(indexPiece(i), staging);
        // vector<bool> packs its elements into bits and has no bool to refer to, so each goes
        // through a local. Starting from the old value means that a failed read writes back what
        // was there.
        bool element = vector[i];
        FromJson(&*it, &child)(element);
        vector[i] = element;
    }
    if (staging.hasErrors())
        staging.pushToParent();
}

void FromJson::operator()(MapAccessor accessor) const {
    if (!value_->isObject()) {
        context_->storeError(Context::EXPECTED_OBJECT);
        return;
    }
    ParseStagingContext staging(*context_);
    const TypeInfo& valueType = accessor.getElementTypeInfo();
    // Keys absent from the object keep their values: the map is merged.
    for (auto it = value_->begin(); it != value_->end(); ++it) {
        std::string_view key = memberName(it);
        ParseContext child(keyPiece(key), staging);
        // The entry is made before its value is read, so a new key stays in the map even when its
        // value is reported as an error.
        deserialize(valueType, accessor.emplace(key), *it, child);
    }
    if (staging.hasErrors())
        staging.pushToParent();
}

// Replaces the content instead of merging, but only once the value is known to be an array.
// Elements of a set cannot be changed in place without upsetting its order or hashing, so each is
// built outside and then inserted.
void FromJson::operator()(SetAccessor accessor) const {
    if (!value_->isArray()) {
        context_->storeError(Context::EXPECTED_ARRAY);
        return;
    }
    ParseStagingContext staging(*context_);
    accessor.clear();
    const TypeInfo& elementType = accessor.getElementTypeInfo();
    if (elementType.construct == nullptr || elementType.destroy == nullptr)
        return;
    // One raw buffer, reused for every element.
    std::align_val_t alignment{elementType.alignment};
    // Memory from the aligned operator new must be released by the aligned operator delete with
    // the same alignment; the default deleter cannot do that for a void pointer.
    struct Release {
        std::align_val_t alignment;
        void operator()(void* p) const { ::operator delete(p, alignment); }
    };
    std::unique_ptr<void, Release> storage(::operator new(elementType.size, alignment),
                                           Release{alignment});
    std::size_t i = 0;
    for (auto it = value_->begin(); it != value_->end(); ++it, ++i) {
        ParseContext child(indexPiece(i), staging);
        // Each element starts newly constructed, so nothing of the previous one carries over into
        // a record with missing fields. The matching destroy must run before the buffer is used
        // again.
        elementType.construct(storage.get());
        deserialize(elementType, storage.get(), *it, child);
        accessor.insert(storage.get());
        elementType.destroy(storage.get());
    }
    if (staging.hasErrors())
        staging.pushToParent();
}

// --- Object to value ---------------------------------------------------------------

Json::Value serialize(const TypeInfo& type, const void* object) {
    // The visitor only reads through the pointer.
    return pattern::visit(ToJson(), const_cast<void*>(object), type);
}

// Both ends are passed because the name may be a view into a longer declaration text, as "File" is
// in "File = 0", and does not end in a zero byte. For a REFLECTED_ENUM type a value without a name
// is written as "INVALID".
Json::Value ToJson::operator()(EnumAccessor accessor) const {
    std::string_view name = accessor.info().toString(accessor.read());
    return Json::Value(name.data(), name.data() + name.size());
}

// An empty optional becomes null, which records and maps leave out, while vectors and sets keep it
// as an element.
Json::Value ToJson::operator()(OptionalAccessor accessor) const {
    if (!accessor)
        return Json::Value();
    return serialize(accessor.getHeldTypeInfo(), *accessor);
}

Json::Value ToJson::operator()(StructAccessor accessor) const {
    // Starts as an object, so a record with nothing to write gives {} and not null, which an
    // enclosing record would drop.
    Json::Value out(Json::objectValue);
    const char* levelObject = static_cast<const char*>(accessor.data());
    bool ownFields = true;
    for (const StructInfo* level = &accessor.info(); level != nullptr; level = level->superclass) {
        for (const FieldInfo& field : level->fields) {
            Json::Value value = serialize(*field.type, levelObject + field.offset);
            if (value.isNull())
                continue;
            // A superclass field never replaces a field of the same name
            // nearer the record, which is the one a reading would fill.
            if (!ownFields && out.isMember(field.name))
                continue;
            out[field.name] = std::move(value);
        }
        // Applied after the level's fields are written, since their offsets count from the current
        // level's start.
        levelObject += level->superclassOffset;
        ownFields = false;
    }
    return out;
}

// Null elements are appended too, so that every element keeps its index when the array is read
// back. An empty vector gives [].
Json::Value ToJson::operator()(VectorAccessor accessor) const {
    Json::Value out(Json::arrayValue);
    const TypeInfo& elementType = accessor.getElementTypeInfo();
    std::size_t size = accessor.size();
    for (std::size_t i = 0; i < size; ++i)
        out.append(serialize(elementType, accessor[i]));
    return out;
}

Json::Value ToJson::operator()(std::vector<bool>& vector) const {
    Json::Value out(Json::arrayValue);
    for (bool element : vector)
        out.append(Json::Value(element));
    return out;
}

// `out` starts as null and becomes an object with the first key stored. A map that is empty, or
// whose values are all null, therefore stays null, and an enclosing record leaves the field out.
Json::Value ToJson::operator()(MapAccessor accessor) const {
    struct State {
        Json::Value out;
        const TypeInfo* valueType;
    } state{Json::Value(), &accessor.getElementTypeInfo()};
    // The lambda captures nothing and gets its state through the context pointer, so it can be
    // passed as a plain function pointer.
    accessor.forEach(&state, [](void* context, const std::string& key, const void* value) {
        auto* s = static_cast<State*>(context);
        Json::Value json = serialize(*s->valueType, value);
        if (!json.isNull())
            s->out[key] = std::move(json);
    });
    // `state.out` is a member and not a local variable, so without std::move the whole tree would
    // be copied.
    return std::move(state.out);
}

// Elements are written in the order in which accessor.values() yields them.
Json::Value ToJson::operator()(SetAccessor accessor) const {
    Json::Value out(Json::arrayValue);
    const TypeInfo& elementType = accessor.getElementTypeInfo();
    for (const void* element : accessor.values())
        out.append(serialize(elementType, element));
    return out;
}

}  // namespace reflection::json
