/*
 * Turns Boost.JSON values into text, parses text back into values, and reads typed fields out of
 * parsed objects. The encoders share one recursive writer, which sends strings and keys through
 * the same quoting routine; jsonBytes then undoes three of the escapes in a second pass. The get
 * functions look a key up with find, directly or through one another, then check or convert its
 * value. Failures come back as Result errors, and pointers to values, objects and arrays point
 * into the caller's data, which must outlive them unchanged.
 */
#include "base/json.h"

#include <boost/json/parser.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/utf8.h"

namespace base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void writeNewline(std::string& out, std::string_view indent, int depth) {
  out += '\n';
  for (int i = 0; i < depth; ++i) out += indent;
}

// Recurses once per nesting level, with depth counting the containers around v; indent and depth
// matter only when pretty is set. Empty containers return early, which keeps a line break out of
// [] and {}.
void write(std::string& out, const Value& v, std::string_view indent, bool pretty, int depth) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; return;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); return;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); return;
    case boost::json::kind::double_: out += formatFloatJSON(v.get_double()); return;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      appendQuoted(out, std::string_view(s.data(), s.size()));
      return;
    }
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : a) {
        if (!first) out += ',';
        first = false;
        if (pretty) writeNewline(out, indent, depth + 1);
        write(out, e, indent, pretty, depth + 1);
      }
      if (pretty) writeNewline(out, indent, depth);
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& kv : o) {
        if (!first) out += ',';
        first = false;
        if (pretty) writeNewline(out, indent, depth + 1);
        appendQuoted(out, std::string_view(kv.key().data(), kv.key().size()));
        out += pretty ? ": " : ":";
        write(out, kv.value(), indent, pretty, depth + 1);
      }
      if (pretty) writeNewline(out, indent, depth);
      out += '}';
      return;
    }
  }
}

// The number 3 read as a string field named count gives "json: cannot unmarshal number into field
// count of type string".
Error typeError(std::string_view what, std::string_view want, const Value& v) {
  const char* got = "value";
  switch (v.kind()) {
    case boost::json::kind::bool_: got = "bool"; break;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: got = "number"; break;
    case boost::json::kind::string: got = "string"; break;
    case boost::json::kind::array: got = "array"; break;
    case boost::json::kind::object: got = "object"; break;
    case boost::json::kind::null: got = "null"; break;
  }
  return errorf("json: cannot unmarshal %s into field %s of type %s", got, what, want);
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  // The bytes from start up to i have been read but not yet copied. Each escape flushes that run
  // first and then moves start past the escaped bytes; without both steps text would be lost or
  // written twice.
  size_t start = 0;
  auto flush = [&](size_t i) {
    out.append(s.substr(start, i - start));
  };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
      ++i;
      start = i;
      continue;
    }
    // Lead bytes 0xE3 to 0xEC cover U+3000 to U+CFFF, where two continuation bytes are enough for
    // validity. The range can't simply be widened: 0xE0 and 0xED restrict their second byte, and
    // 0xE2 leads U+2028 and U+2029, which need escaping.
    if (c >= 0xE3 && c <= 0xEC && i + 2 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80) {
      i += 3;  // common CJK range, always valid and never escaped
      continue;
    }
    utf8::Decoded d = utf8::decode(s, i);
    if (!d.valid) {
      flush(i);
      out += "\\ufffd";
      // Only one byte is skipped, so decoding resumes at the very next byte and a valid character
      // after a bad byte survives.
      i += 1;
      start = i;
      continue;
    }
    if (d.cp == 0x2028 || d.cp == 0x2029) {
      flush(i);
      out += d.cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += static_cast<size_t>(d.len);
      start = i;
      continue;
    }
    i += static_cast<size_t>(d.len);
  }
  flush(s.size());
  out += '"';
}

std::string quoteString(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

void encodeTo(std::string& out, const Value& v) { write(out, v, {}, false, 0); }

constexpr size_t kEncodeRoomBytes = 128;

std::string encode(const Value& v) {
  std::string out;
  if (v.is_object() || v.is_array()) out.reserve(kEncodeRoomBytes);  // a small answer grows no more
  write(out, v, {}, false, 0);
  return out;
}

std::string encodeIndent(const Value& v, std::string_view indent) {
  std::string out;
  write(out, v, indent, true, 0);
  return out;
}

std::string jsonBytes(const Value& v) {
  std::string s = encode(v);
  std::string out;
  // Unescaping only shortens the text, six bytes to one, so this room is enough.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    std::string_view esc = std::string_view(s).substr(i, 6);
    if (esc == "\\u003c" || esc == "\\u003e" || esc == "\\u0026") {
      out += esc == "\\u003c" ? '<' : esc == "\\u003e" ? '>' : '&';
      i += 5;
      continue;
    }
    out += s[i];
    out += s[i + 1];  // every backslash starts an escape of its own
    ++i;
  }
  return out;
}

Result<Value> parse(std::string_view text) {
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  opt.max_depth = 10000;
  boost::json::parser p(boost::json::storage_ptr(), opt);
  boost::system::error_code ec;
  // write_some stops after the first complete value, whereas write, used in valid, reports
  // anything but white space after it as an error. Unfinished text such as {"a": sets ec here too.
  p.write_some(text.data(), text.size(), ec);
  if (ec) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return fail("unexpected end of JSON input");
    return fail(errorf("invalid JSON: %s", ec.message()));
  }
  try {
    return p.release();
  } catch (const std::exception& e) {
    return fail(errorf("invalid JSON: %s", e.what()));
  }
}

bool valid(std::string_view text) {
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  opt.max_depth = 10000;
  boost::json::parser p(boost::json::storage_ptr(), opt);
  boost::system::error_code ec;
  p.write(text.data(), text.size(), ec);
  return !ec;
}

namespace {

// keyASCII must describe key; find works it out once for the whole object. Two ASCII keys are
// compared here byte by byte, and equalFold decides when either holds other characters.
bool keyMatches(std::string_view k, std::string_view key, bool keyASCII) {
  if (keyASCII && k.size() != key.size()) {
    // Unicode folding can pair an ASCII letter with a longer one (ſ, K); only then differ in length.
    bool kASCII = std::all_of(k.begin(), k.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (kASCII) return false;
    return utf8::equalFold(k, key);
  }
  if (keyASCII && std::all_of(k.begin(), k.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (size_t i = 0; i < k.size(); ++i) {
      char a = k[i], b = key[i];
      if (a == b) continue;
      // Setting bit 0x20 lowers a letter, so 'N' (0x4E) meets 'n' (0x6E). The range check is
      // needed because '[' and '{' also differ only in that bit, yet are different characters.
      if ((a | 0x20) != (b | 0x20) || (a | 0x20) < 'a' || (a | 0x20) > 'z') return false;
    }
    return true;
  }
  return utf8::equalFold(k, key);
}

}  // namespace

const Value* find(const Object& o, std::string_view key) {
  bool keyASCII = std::all_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  const Value* found = nullptr;
  // There is no early return, so a later match replaces an earlier one: in {"name":"x","NAME":"y"}
  // the key Name finds y.
  for (const auto& kv : o) {
    std::string_view k(kv.key().data(), kv.key().size());
    if (keyMatches(k, key, keyASCII)) found = &kv.value();
  }
  return found;
}

// A null is an error here; getString turns it into the default before calling. Passing the size
// keeps embedded zero bytes.
Result<std::string> asString(const Value& v, std::string_view what) {
  if (!v.is_string()) return fail(typeError(what, "string", v));
  return std::string(v.get_string().data(), v.get_string().size());
}

Result<int64_t> asInt(const Value& v, std::string_view what) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    if (v.get_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return fail(errorf("json: number out of range for field %s", what));
    return static_cast<int64_t>(v.get_uint64());
  }
  if (v.is_double()) {
    double d = v.get_double();
    // The bound lies just under 2^63, about 9.223e18, because casting a double outside the int64
    // range is undefined. 3.0 gives 3, while 2.5, NaN, infinities and whole numbers from 9.2e18 up
    // end in the error below.
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
    return fail(errorf("json: cannot unmarshal number %v into field %s of type int64", d, what));
  }
  return fail(typeError(what, "int64", v));
}

Result<uint64_t> asUint(const Value& v, std::string_view what) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64()) {
    // Tested before the cast, which would turn -1 into 18446744073709551615.
    if (v.get_int64() < 0) return fail(errorf("json: cannot unmarshal number %d into field %s of type uint64", v.get_int64(), what));
    return static_cast<uint64_t>(v.get_int64());
  }
  if (v.is_double()) {
    double d = v.get_double();
    if (d < 0 || std::trunc(d) != d) return fail(errorf("json: cannot unmarshal number %v into field %s of type uint64", d, what));
    // The literal is 2^64, the first value that no longer fits, so 1e30 yields the maximum instead
    // of an undefined cast. NaN has already failed the trunc comparison.
    if (d >= 1.8446744073709552e19) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(d);
  }
  return fail(typeError(what, "uint64", v));
}

Result<double> asDouble(const Value& v, std::string_view what) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return fail(typeError(what, "float64", v));
}

Result<bool> asBool(const Value& v, std::string_view what) {
  if (!v.is_bool()) return fail(typeError(what, "bool", v));
  return v.get_bool();
}

// Null succeeds with nullptr, so a caller must check both the Result and the pointer in it.
Result<const Object*> asObject(const Value& v, std::string_view what) {
  if (v.is_null()) return nullptr;
  if (!v.is_object()) return fail(typeError(what, "object", v));
  return &v.get_object();
}

Result<std::string> getString(const Object& o, std::string_view key, std::string_view def) {
  const Value* v = find(o, key);
  if (!v || v->is_null()) return std::string(def);
  return asString(*v, key);
}

Result<int64_t> getInt(const Object& o, std::string_view key, int64_t def) {
  const Value* v = find(o, key);
  if (!v || v->is_null()) return def;
  return asInt(*v, key);
}

Result<uint64_t> getUint(const Object& o, std::string_view key, uint64_t def) {
  const Value* v = find(o, key);
  if (!v || v->is_null()) return def;
  return asUint(*v, key);
}

Result<double> getDouble(const Object& o, std::string_view key, double def) {
  const Value* v = find(o, key);
  if (!v || v->is_null()) return def;
  return asDouble(*v, key);
}

Result<bool> getBool(const Object& o, std::string_view key, bool def) {
  const Value* v = find(o, key);
  if (!v || v->is_null()) return def;
  return asBool(*v, key);
}

Result<const Object*> getObject(const Object& o, std::string_view key) {
  const Value* v = find(o, key);
  // Null needs no test here, since asObject maps it to nullptr.
  if (!v) return nullptr;
  return asObject(*v, key);
}

Result<const Array*> getArray(const Object& o, std::string_view key) {
  const Value* v = find(o, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_array()) return fail(typeError(key, "array", *v));
  return &v->get_array();
}

Result<std::vector<std::string>> getStrings(const Object& o, std::string_view key) {
  auto a = getArray(o, key);
  if (!a) return fail(a.error());
  std::vector<std::string> out;
  // The test above caught an error; this one catches a missing or null list, which yields an empty
  // vector.
  if (!*a) return out;
  out.reserve((*a)->size());
  for (const auto& e : **a) {
    // One wrong element fails the whole read: ["a",null] gives an error, not a shorter list.
    auto s = asString(e, key);
    if (!s) return fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Result<std::map<std::string, std::string>> getStringMap(const Object& o, std::string_view key) {
  auto m = getObject(o, key);
  if (!m) return fail(m.error());
  std::map<std::string, std::string> out;
  if (!*m) return out;
  for (const auto& kv : **m) {
    auto s = asString(kv.value(), key);
    if (!s) return fail(s.error());
    out[std::string(kv.key().data(), kv.key().size())] = std::move(*s);
  }
  return out;
}

}  // namespace base::json
