#include "relay/state.h"

#include "base/digest.h"
#include "base/format.h"
#include "base/json.h"
#include "base/utf8.h"

namespace relay {
namespace {

namespace json = base::json;
using base::Result;

bool keyIs(const json::Object::value_type& kv, std::string_view name) {
  std::string_view k(kv.key().data(), kv.key().size());
  return base::utf8::equalFold(k, name);
}

std::string keyOf(const json::Object::value_type& kv) { return std::string(kv.key().data(), kv.key().size()); }

base::Error typeError(std::string_view what, const json::Value& v) {
  std::string_view got = v.is_object() ? "object" : v.is_array() ? "array" : v.is_string() ? "string"
                         : v.is_bool() ? "bool" : "number";
  return base::errorf("json: cannot unmarshal %s into %s", got, what);
}

// A string field: null leaves it as it is.
Result<void> readString(const json::Value& v, std::string_view what, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return base::fail(typeError(what, v));
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}

Result<void> readStrings(const json::Value& v, std::string_view what, std::vector<std::string>& out) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return base::fail(typeError(what, v));
  for (const auto& e : v.get_array()) {
    std::string s;
    if (auto r = readString(e, what, s); !r) return r;
    out.push_back(std::move(s));
  }
  return {};
}

// Calls each(key, value) for every entry of an object; null is reported through isNull.
template <class F>
Result<void> readMap(const json::Value& v, std::string_view what, bool& isNull, F&& each) {
  if (v.is_null()) {
    isNull = true;
    return {};
  }
  if (!v.is_object()) return base::fail(typeError(what, v));
  isNull = false;
  for (const auto& kv : v.get_object()) {
    if (auto r = each(keyOf(kv), kv.value()); !r) return r;
  }
  return {};
}

Result<void> readUser(const json::Value& v, User& u) {
  if (!v.is_object()) return base::fail(typeError("relay.User", v));
  for (const auto& kv : v.get_object()) {
    if (keyIs(kv, "Salt")) {
      if (auto r = readString(kv.value(), "User.Salt", u.Salt); !r) return r;
    } else if (keyIs(kv, "Hash")) {
      if (auto r = readString(kv.value(), "User.Hash", u.Hash); !r) return r;
    }
  }
  return {};
}

Result<void> readDevice(const json::Value& v, Device& d) {
  if (v.is_null()) return {};
  if (!v.is_object()) return base::fail(typeError("relay.Device", v));
  for (const auto& kv : v.get_object()) {
    if (keyIs(kv, "User")) {
      if (auto r = readString(kv.value(), "Device.User", d.User); !r) return r;
    } else if (keyIs(kv, "Name")) {
      if (auto r = readString(kv.value(), "Device.Name", d.Name); !r) return r;
    }
  }
  return {};
}

Result<void> readSpaces(const json::Value& v, tarnSpaces& s) {
  if (v.is_null()) return {};
  if (!v.is_object()) return base::fail(typeError("relay.tarnSpaces", v));
  for (const auto& kv : v.get_object()) {
    if (keyIs(kv, "revision")) {
      if (kv.value().is_null()) continue;
      auto n = json::asInt(kv.value(), "revision");
      if (!n) return base::fail(n.error());
      s.Revision = *n;
    } else if (keyIs(kv, "groups")) {
      bool isNull = false;
      auto r = readMap(kv.value(), "tarnSpaces.groups", isNull, [&](std::string k, const json::Value& e) {
        std::vector<std::string> targets;
        if (auto r2 = readStrings(e, "tarnSpaces.groups", targets); !r2) return r2;
        s.Groups[std::move(k)] = std::move(targets);
        return Result<void>{};
      });
      if (!r) return r;
      if (isNull) s.Groups.clear();
    }
  }
  return {};
}

json::Value spacesValue(const tarnSpaces& s) {
  json::Object o;
  o.emplace("revision", s.Revision);
  o.emplace("groups", json::sortedObject(s.Groups, [](const std::vector<std::string>& targets) {
              json::Array a;
              for (const auto& t : targets) a.emplace_back(json::String(t));
              return json::Value(std::move(a));
            }));
  return o;
}

}  // namespace

std::string encodeDB(const DB& db) {
  json::Object o;
  if (!db.Spaces.empty()) o.emplace("spaces", json::sortedObject(db.Spaces, spacesValue));
  o.emplace("users", json::sortedObject(db.Users, [](const User& u) {
              json::Object x;
              x.emplace("Salt", json::String(u.Salt));
              x.emplace("Hash", json::String(u.Hash));
              return json::Value(std::move(x));
            }));
  o.emplace("sessions", json::sortedObject(db.Sessions, [](const std::string& u) { return json::Value(json::String(u)); }));
  o.emplace("devices", json::sortedObject(db.Devices, [](const Device& d) {
              json::Object x;
              x.emplace("User", json::String(d.User));
              x.emplace("Name", json::String(d.Name));
              return json::Value(std::move(x));
            }));
  o.emplace("views", json::sortedObject(db.Views, [](const std::map<std::string, std::string>& views) {
              return json::Value(json::sortedObject(views, [](const std::string& t) { return json::Value(json::String(t)); }));
            }));
  std::string out = json::encode(o);
  out += '\n';
  return out;
}

Result<DecodeStatus> decodeDB(std::string_view text, DB& db) {
  auto parsed = json::parse(text);
  if (!parsed) return base::fail(parsed.error());
  const json::Value& top = *parsed;
  if (top.is_null()) return DecodeStatus::ok;
  if (!top.is_object()) return base::fail(typeError("relay.DB", top));
  bool noUsers = false, noSessions = false, noDevices = false, noViews = false;
  // A user record given as null has no salt or hash to check a login against.
  bool nullUser = false;
  for (const auto& kv : top.get_object()) {
    const json::Value& v = kv.value();
    Result<void> r;
    bool isNull = false;
    if (keyIs(kv, "spaces")) {
      r = readMap(v, "DB.spaces", isNull, [&](std::string k, const json::Value& e) {
        tarnSpaces s;
        if (auto r2 = readSpaces(e, s); !r2) return r2;
        db.Spaces[std::move(k)] = std::move(s);
        return Result<void>{};
      });
      if (r && isNull) db.Spaces.clear();
    } else if (keyIs(kv, "users")) {
      if (v.is_null()) db.Users.clear();
      r = readMap(v, "DB.users", noUsers, [&](std::string k, const json::Value& e) {
        if (e.is_null()) {
          nullUser = true;
          return Result<void>{};
        }
        User u;
        if (auto r2 = readUser(e, u); !r2) return r2;
        db.Users[std::move(k)] = std::move(u);
        return Result<void>{};
      });
    } else if (keyIs(kv, "sessions")) {
      if (v.is_null()) db.Sessions.clear();
      r = readMap(v, "DB.sessions", noSessions, [&](std::string k, const json::Value& e) {
        std::string user;
        if (auto r2 = readString(e, "DB.sessions", user); !r2) return r2;
        db.Sessions[std::move(k)] = std::move(user);
        return Result<void>{};
      });
    } else if (keyIs(kv, "devices")) {
      if (v.is_null()) db.Devices.clear();
      r = readMap(v, "DB.devices", noDevices, [&](std::string k, const json::Value& e) {
        Device d;
        if (auto r2 = readDevice(e, d); !r2) return r2;
        db.Devices[std::move(k)] = std::move(d);
        return Result<void>{};
      });
    } else if (keyIs(kv, "views")) {
      if (v.is_null()) db.Views.clear();
      r = readMap(v, "DB.views", noViews, [&](std::string k, const json::Value& e) {
        auto& views = db.Views[std::move(k)];
        views.clear();
        bool inner = false;
        return readMap(e, "DB.views", inner, [&](std::string name, const json::Value& t) {
          std::string s;
          if (auto r2 = readString(t, "DB.views", s); !r2) return r2;
          views[std::move(name)] = std::move(s);
          return Result<void>{};
        });
      });
    }
    if (!r) return base::fail(r.error());
  }
  if (noUsers || noSessions || noDevices || noViews || nullUser) return DecodeStatus::incomplete;
  return DecodeStatus::ok;
}

std::string newToken() { return base::randomToken(); }

std::string hashToken(std::string_view token) { return base::sha256Hex(token); }

std::string hashPass(std::string_view password, std::string_view salt) {
  return base::hexEncode(base::pbkdf2SHA256(password, salt, kPassIterations, kPassKeyBytes));
}

const base::Error& saveError() {
  static const base::Error e{std::string(kSaveErrorText)};
  return e;
}

bool validUserName(std::string_view name) {
  constexpr size_t kUserNameMaxBytes = 32;
  if (name.empty() || name.size() > kUserNameMaxBytes) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace relay
