// JSON reading and writing of registered types, over jsoncpp's Json::Value.
//
// Reading never throws for bad content and never stops at the first problem:
// every problem is stored as a (location, message) pair in the error set of a
// parse context, and the caller decides what the collected errors mean. The
// usual reading is
//
//     reflection::json::ParseRootContext root("ProductManifest.json");
//     Json::Value value = reflection::json::valueFromString(text, root);
//     Manifest manifest;                               // registers its fields
//     reflection::json::deserialize(manifest, value, root);
//     if (root.hasErrors()) ... root.getErrors() ...
//
// A location is the root's label followed by one piece per level: "." + member
// name for a record member (as written in the JSON), "[" + index + "]" for an
// array element, "[" + key + "]" for a map member; for example
// "ProductManifest.json.files[bin/java].type".
//
// Writing is total: serialize() gives every registered value a JSON form.
//
// Threads: a parse context and its error set belong to one reading on one
// thread. deserialize and serialize may run on several threads at once for
// different objects; they only read the registry, whose types must be
// registered first (the typed overloads below do that).
#pragma once

#include <json/value.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "reflection/reflection.h"

namespace reflection::json {

// One level of the location path of the value being read.
class ParseContext {
  public:
    using Error = std::pair<std::string, std::string>;  // (location, message)
    using ErrorSet = std::set<Error>;
    // This level's own piece of the location; called only when an error is
    // stored at this level or below.
    using LocationFunction = std::function<std::string()>;

    static const std::string UNKNOWN_KEY;
    static const std::string MULTIPLE_VALUES;
    static const std::string EXPECTED_STRING_KEY;
    static const std::string EXPECTED_UINT_VALUE;
    static const std::string EXPECTED_INT_VALUE;
    static const std::string EXPECTED_FLOAT_VALUE;
    static const std::string EXPECTED_DOUBLE_VALUE;
    static const std::string EXPECTED_STRING_VALUE;
    static const std::string EXPECTED_BOOL_VALUE;
    static const std::string EXPECTED_ENUM_VALUE;
    static const std::string VALUE_OUT_OF_RANGE;
    static const std::string EXPECTED_OBJECT;
    static const std::string EXPECTED_ARRAY;
    static const std::string INVALID_ENUM_VALUE;

    // A context without parent that stores into `errors`.
    ParseContext(LocationFunction location, ErrorSet& errors);
    // A child that stores into its parent's error set.
    ParseContext(LocationFunction location, ParseContext& parent);
    // A child that stores into `errors`.
    ParseContext(LocationFunction location, ParseContext& parent, ErrorSet& errors);
    ParseContext(const ParseContext&) = delete;
    ParseContext& operator=(const ParseContext&) = delete;

    // Adds (getFullLocation(), message) to the error set in use.
    void storeError(const std::string& message);
    // The parent's full location followed by this level's piece; computed on
    // first call and cached.
    const std::string& getFullLocation();
    // Whether the error set in use holds any error.
    bool hasErrors() const { return !errors_->empty(); }
    const ErrorSet& getErrors() const { return *errors_; }
    // Inserts every pair of `errors` into the parent's error set.
    void insertAllToParent(const ErrorSet& errors);

  protected:
    // For ParseRootContext: resolved at once, with `location` as full location.
    ParseContext(std::string location, ErrorSet& errors);

  private:
    std::string fullLocation_;
    bool resolved_ = false;
    LocationFunction location_;
    ParseContext* parent_ = nullptr;
    ErrorSet* errors_;
};

namespace detail {
// Owns the error set of a context; a base so that it exists before the
// ParseContext base that points at it.
struct OwnedErrors {
    ParseContext::ErrorSet ownedErrors;
};
}  // namespace detail

// The context of a whole document: owns the error set; its full location is
// the caller's label for the document.
class ParseRootContext : private detail::OwnedErrors, public ParseContext {
  public:
    // Calls `location` once, now.
    explicit ParseRootContext(const LocationFunction& location);
    explicit ParseRootContext(std::string label);
};

// A context with an empty piece and a private error set, for the elements of
// one array or object; pushToParent() copies its errors into the parent's set.
class ParseStagingContext : private detail::OwnedErrors, public ParseContext {
  public:
    ParseStagingContext(LocationFunction location, ParseContext& parent);
    explicit ParseStagingContext(ParseContext& parent);

    void pushToParent() { insertAllToParent(ownedErrors); }
};

// Parses `text` with jsoncpp (duplicate keys rejected, comments allowed, text
// after the root value ignored, nesting limited by the reader's stack limit).
// On failure stores the reader's message as one error at the context's
// location and returns what the reader produced (null when nothing).
// Never throws for bad text.
Json::Value valueFromString(std::string_view text, ParseContext& context);

// Parses many small texts with one reader of valueFromString's settings, for
// callers that read a large document piece by piece. Not thread-safe: one
// reading on one thread.
class PieceReader {
  public:
    PieceReader();
    ~PieceReader();
    PieceReader(const PieceReader&) = delete;
    PieceReader& operator=(const PieceReader&) = delete;

    // Parses `text` into `value` (replacing its content); false when the text
    // does not parse. Never throws for bad text.
    bool parse(std::string_view text, Json::Value& value);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Splits the text of one JSON object into its members without building a
// document, for reading a large document piece by piece. `text` must begin,
// after white space, with "{". For each member, in text order, calls
// `member(name, valueText)` with the decoded name and the exact text of the
// value; a false answer stops the scan. On success `rest` is the text after
// the object's "}".
//
// Gives false (having perhaps called `member` for some members) when the
// text is not something this scanner is certain about: a comment outside a
// string, a member value other than an object, an array or a string, a name
// that does not decode, anything malformed. A caller then reads the whole
// text the ordinary way, which reports what is wrong with it; the scanner
// itself reports nothing. The pieces it hands out parse on their own exactly
// as they do inside the document, since objects, arrays and strings are
// self-delimiting in JSON.
bool forEachMemberText(std::string_view text, PieceReader& reader,
                       const std::function<bool(std::string& name, std::string_view value)>& member,
                       std::string_view& rest);

// Reads `value` into the object at `object`, whose type `type` describes and
// must be registered. Problems go to the context; fields the value does not
// mention keep their content (maps are merged, vectors resized).
void deserialize(const TypeInfo& type, void* object, Json::Value& value, ParseContext& context);

// The JSON form of the object at `object`. Record fields whose form is null
// (an empty optional, an empty map) are omitted.
Json::Value serialize(const TypeInfo& type, const void* object);

// Typed forms: register T first, then as above.
template <class T>
void deserialize(T& object, Json::Value& value, ParseContext& context) {
    deserialize(typeInfoOf<T>(), &object, value, context);
}

template <class T>
Json::Value serialize(const T& object) {
    return serialize(typeInfoOf<T>(), &object);
}

// The visitors behind deserialize and serialize, dispatched through
// reflection::pattern::visit.
class FromJson {
  public:
    FromJson(Json::Value* value, ParseContext* context) : value_(value), context_(context) {}

    void operator()(EnumAccessor accessor) const;
    void operator()(OptionalAccessor accessor) const;
    void operator()(StructAccessor accessor) const;
    void operator()(VectorAccessor accessor) const;
    void operator()(std::vector<bool>& vector) const;
    void operator()(MapAccessor accessor) const;
    void operator()(SetAccessor accessor) const;
    void operator()(UnknownType) const {}
    void operator()(bool& target) const;
    void operator()(char& target) const;
    void operator()(signed char& target) const;
    void operator()(unsigned char& target) const;
    void operator()(short& target) const;
    void operator()(unsigned short& target) const;
    void operator()(int& target) const;
    void operator()(unsigned int& target) const;
    void operator()(long long& target) const;
    void operator()(unsigned long long& target) const;
    void operator()(float& target) const;
    void operator()(double& target) const;
    void operator()(std::string& target) const;

  private:
    Json::Value* value_;
    ParseContext* context_;
};

class ToJson {
  public:
    Json::Value operator()(EnumAccessor accessor) const;
    Json::Value operator()(OptionalAccessor accessor) const;
    Json::Value operator()(StructAccessor accessor) const;
    Json::Value operator()(VectorAccessor accessor) const;
    Json::Value operator()(std::vector<bool>& vector) const;
    Json::Value operator()(MapAccessor accessor) const;
    Json::Value operator()(SetAccessor accessor) const;
    Json::Value operator()(UnknownType) const { return Json::Value(); }
    Json::Value operator()(bool& value) const { return Json::Value(value); }
    Json::Value operator()(char& value) const { return Json::Value(Json::Int(value)); }
    Json::Value operator()(signed char& value) const { return Json::Value(Json::Int(value)); }
    Json::Value operator()(unsigned char& value) const { return Json::Value(Json::UInt(value)); }
    Json::Value operator()(short& value) const { return Json::Value(Json::Int(value)); }
    Json::Value operator()(unsigned short& value) const { return Json::Value(Json::UInt(value)); }
    Json::Value operator()(int& value) const { return Json::Value(Json::Int(value)); }
    Json::Value operator()(unsigned int& value) const { return Json::Value(Json::UInt(value)); }
    Json::Value operator()(long long& value) const { return Json::Value(Json::Int64(value)); }
    Json::Value operator()(unsigned long long& value) const {
        return Json::Value(Json::UInt64(value));
    }
    Json::Value operator()(float& value) const { return Json::Value(double(value)); }
    Json::Value operator()(double& value) const { return Json::Value(value); }
    Json::Value operator()(std::string& value) const { return Json::Value(value); }
};

}  // namespace reflection::json
