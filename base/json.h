#pragma once
// JSON on Boost.JSON, written as the wire expects it: fields in the order given, map keys
// sorted (build maps with sortedObject), <, >, &, U+2028 and U+2029 escaped, invalid UTF-8
// written as U+FFFD; compact or indented. Decoding takes the first value and ignores what
// follows; typed reads match keys without regard to case and return errors, not exceptions.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;
using String = boost::json::string;

// Compact text.
std::string encode(const Value& v);
// Indented text: each element on its own line, `indent` repeated per level, ": " after keys,
// empty objects and arrays as {} and [].
std::string encodeIndent(const Value& v, std::string_view indent);
// Compact, without the escapes of <, > and & and without a trailing line feed: what fetch
// answers carry.
std::string jsonBytes(const Value& v);
void encodeTo(std::string& out, const Value& v);
// A JSON string literal: ", \ and bytes below 0x20 escaped (\n \r \t \b \f, else \u00XX),
// <, >, &, U+2028 and U+2029 as \u escapes, an invalid UTF-8 byte as \ufffd.
void appendQuoted(std::string& out, std::string_view s);
std::string quoteString(std::string_view s);

// The first JSON value of text; trailing data is ignored. Invalid UTF-8 in strings is kept.
Result<Value> parse(std::string_view text);
// Whether text is exactly one JSON value, with nothing but white space around it.
bool valid(std::string_view text);

// An object whose keys are in sorted order, as every map is written.
template <class M, class F>
Object sortedObject(const M& m, F&& toValue) {
  std::map<std::string_view, const typename M::mapped_type*> keys;
  for (const auto& [k, v] : m) keys.emplace(k, &v);
  Object o;
  o.reserve(keys.size());
  for (const auto& [k, v] : keys) o.emplace(k, toValue(*v));
  return o;
}
template <class M>
Object sortedObject(const M& m) {
  return sortedObject(m, [](const auto& v) { return Value(v); });
}

// Typed reads of an object's field. The key matches without regard to case; when several
// keys match, the last one wins. A missing key or null gives the default; a value of the
// wrong type is an error naming the key.
const Value* find(const Object& o, std::string_view key);
Result<std::string> getString(const Object& o, std::string_view key, std::string_view def = {});
Result<int64_t> getInt(const Object& o, std::string_view key, int64_t def = 0);
Result<uint64_t> getUint(const Object& o, std::string_view key, uint64_t def = 0);  // saturates
Result<double> getDouble(const Object& o, std::string_view key, double def = 0);
Result<bool> getBool(const Object& o, std::string_view key, bool def = false);
// nullptr when missing or null.
Result<const Object*> getObject(const Object& o, std::string_view key);
Result<const Array*> getArray(const Object& o, std::string_view key);
Result<std::vector<std::string>> getStrings(const Object& o, std::string_view key);
Result<std::map<std::string, std::string>> getStringMap(const Object& o, std::string_view key);

// The value as a given type, with the same rules; `what` names it in the error.
Result<std::string> asString(const Value& v, std::string_view what);
Result<int64_t> asInt(const Value& v, std::string_view what);
Result<uint64_t> asUint(const Value& v, std::string_view what);
Result<double> asDouble(const Value& v, std::string_view what);
Result<bool> asBool(const Value& v, std::string_view what);
Result<const Object*> asObject(const Value& v, std::string_view what);

}  // namespace base::json
