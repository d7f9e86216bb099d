#include "relay/accounts.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include <arpa/inet.h>

#include "base/digest.h"
#include "base/env.h"
#include "base/utf8.h"
#include "wire/slug.h"

namespace relay {
namespace {

namespace json = base::json;
using base::Result;

constexpr size_t kOpenSignupPassMinBytes = 10;
constexpr size_t kOpenSignupPassMaxBytes = 512;
// The salt of the hash computed for an unknown name, so both refusals cost the same.
constexpr std::string_view kUnknownUserSalt = "x";

constexpr std::array<std::string_view, 16> kGroupApps = {
    "browser", "term", "files", "codex", "claude", "grok", "grokweb", "antigravity",
    "workbuddy", "dot", "feishu", "wechat", "slack", "boss", "ccswitch", "clash"};

// Decodes the string fields of a flat request record: null leaves a field empty.
Result<void> readFields(const json::Value& v, std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  if (v.is_null()) return {};
  auto obj = json::asObject(v, "body");
  if (!obj) return base::fail(obj.error());
  for (const auto& [key, out] : fields) {
    auto s = json::getString(**obj, key);
    if (!s) return base::fail(s.error());
    *out = std::move(*s);
  }
  return {};
}

json::Value groupsValue(const std::map<std::string, std::vector<std::string>>& groups) {
  return json::sortedObject(groups, [](const std::vector<std::string>& targets) {
    json::Array a;
    for (const auto& t : targets) a.emplace_back(json::String(t));
    return json::Value(std::move(a));
  });
}

Answer spacesAnswer(int64_t revision, const std::map<std::string, std::vector<std::string>>& groups) {
  json::Object o;
  o.emplace("revision", revision);
  o.emplace("groups", groupsValue(groups));
  return Answer{200, std::move(o)};
}

// The address in canonical text form, an IPv4-mapped IPv6 address as IPv4; none when text is
// not an IP address.
std::optional<std::string> canonicalIP(std::string_view text) {
  std::string ip(text);
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (::inet_pton(AF_INET, ip.c_str(), buf) == 1 && ::inet_ntop(AF_INET, buf, out, sizeof out)) return out;
  if (::inet_pton(AF_INET6, ip.c_str(), buf) != 1) return std::nullopt;
  static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  bool mapped = std::equal(buf, buf + sizeof kMappedPrefix, kMappedPrefix);
  if (mapped ? ::inet_ntop(AF_INET, buf + sizeof kMappedPrefix, out, sizeof out)
             : ::inet_ntop(AF_INET6, buf, out, sizeof out))
    return out;
  return std::nullopt;
}

Answer tokenAnswer(std::string_view token, std::string_view secondKey, std::string_view second) {
  json::Object o;
  o.emplace("token", json::String(token));
  o.emplace(secondKey, json::String(second));
  return Answer{200, std::move(o)};
}

}  // namespace

Answer errorAnswer(int status, std::string_view message) {
  json::Object o;
  o.emplace("error", json::String(message));
  return Answer{status, std::move(o)};
}

Result<credentials> decodeCredentials(const json::Value& v) {
  credentials c;
  if (auto r = readFields(v, {{"User", &c.User}, {"Pass", &c.Pass}}); !r) return base::fail(r.error());
  return c;
}

Result<registration> decodeRegistration(const json::Value& v) {
  registration g;
  if (auto r = readFields(v, {{"Code", &g.Code}, {"Device", &g.Device}}); !r) return base::fail(r.error());
  return g;
}

bool signupOpen(Relay& r) {
  std::lock_guard lk(r.mu);
  if (base::env::on("KELVANE_RESTRICTED")) return false;
  if (r.OpenSignup) return true;
  if (base::env::on("KELVANE_PUBLIC")) return false;
  return r.db.Users.empty();
}

std::string attemptClient(std::string_view remoteHost, std::string_view realIP) {
  // A dual-stack listener reports IPv4 peers as ::ffff:a.b.c.d; count them as a.b.c.d.
  std::string client = canonicalIP(remoteHost).value_or(std::string(remoteHost));
  if (base::env::get("KELVANE_PROXY") != "loopback" || client != "127.0.0.1") return client;
  return canonicalIP(realIP).value_or(client);
}

Answer signup(Relay& r, const credentials& c, const std::string& client) {
  if (!signupOpen(r)) return errorAnswer(403, kSignupClosedText);
  if (r.limitedClient(client)) return errorAnswer(429, kTooOftenText);
  bool persistent;
  bool open;
  {
    std::lock_guard lk(r.mu);
    persistent = !r.path.empty();
    open = r.OpenSignup;
  }
  if (open && persistent && (c.Pass.size() < kOpenSignupPassMinBytes || c.Pass.size() > kOpenSignupPassMaxBytes))
    return errorAnswer(400, kOpenSignupPassText);
  auto token = r.addAccount(c.User, c.Pass, true);
  if (!token) return errorAnswer(isSaveError(token.error()) ? 503 : 400, token.error().text());
  return tokenAnswer(*token, "user", c.User);
}

Answer login(Relay& r, const credentials& c, const std::string& client) {
  if (r.limitedClient(client)) return errorAnswer(429, kTooOftenText);
  std::optional<User> u;
  {
    std::lock_guard lk(r.mu);
    if (auto it = r.db.Users.find(c.User); it != r.db.Users.end()) u = it->second;
  }
  std::string hash = hashPass(c.Pass, u ? std::string_view(u->Salt) : kUnknownUserSalt);
  if (!u || !base::constantTimeEqual(hash, u->Hash)) return errorAnswer(401, kBadLoginText);
  std::string token = r.NewSession(c.User);
  if (token.empty()) return errorAnswer(503, kSaveErrorText);
  return tokenAnswer(token, "user", c.User);
}

Answer registerDevice(Relay& r, const registration& g, const std::string& client) {
  if (r.limitedClient(client)) return errorAnswer(429, kTooOftenText);
  std::string name = wire::seg(g.Device);
  std::string key = base::utf8::upper(base::utf8::trimSpace(g.Code));
  std::optional<pairing> code;
  base::SteadyTime now;
  {
    std::lock_guard lk(r.mu);
    now = r.clock().steady();
    if (auto it = r.pairs.find(key); it != r.pairs.end()) {
      code = it->second;
      r.pairs.erase(it);
    }
  }
  if (!code || code->exp < now || name.empty()) return errorAnswer(403, kBadPairCodeText);
  std::string token = r.NewDevice(code->user, name);
  if (token.empty()) return errorAnswer(503, kSaveErrorText);
  return tokenAnswer(token, "device", name);
}

Answer logout(Relay& r, const std::string& hash) {
  std::lock_guard lk(r.mu);
  r.revoke(hash);
  r.db.Sessions.erase(hash);
  auto saved = r.commit(r.db);
  if (saved && !r.path.empty()) saved = syncParent(r.path);
  if (!saved) saved = r.recordRevocation(hash);
  if (!saved) return errorAnswer(503, kLogoutUnsavedText);
  json::Object o;
  o.emplace("ok", true);
  return Answer{200, std::move(o)};
}

Answer me(Relay& r, const std::string& user) {
  std::vector<std::pair<std::string, bool>> devices;
  {
    std::lock_guard lk(r.mu);
    hub& h = r.hubOf(user);
    for (const auto& [hash, d] : r.db.Devices) {
      if (d.User != user) continue;
      auto on = h.online.find(d.Name);
      devices.emplace_back(d.Name, on != h.online.end() && on->second);
    }
  }
  std::stable_sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Array list;
  for (const auto& [name, online] : devices) {
    json::Object d;
    d.emplace("name", json::String(name));
    d.emplace("online", online);
    list.emplace_back(std::move(d));
  }
  json::Object o;
  o.emplace("user", json::String(user));
  o.emplace("devices", std::move(list));
  return Answer{200, std::move(o)};
}

Answer pair(Relay& r, const std::string& user) {
  json::Object o;
  o.emplace("code", json::String(r.newPairCode(user)));
  o.emplace("minutes", kPairMinutes);
  return Answer{200, std::move(o)};
}

Answer health() {
  json::Object o;
  o.emplace("service", "Kelvane");
  o.emplace("status", "ok");
  return Answer{200, std::move(o)};
}

Result<spaceChange> decodeSpaceChange(std::string_view body) {
  auto bad = [] { return base::fail(std::string(kBadSpacesText)); };
  if (body.size() > kSpacesBodyMaxBytes) return bad();
  auto v = json::parse(body);
  if (!v) return bad();
  spaceChange c;
  if (!v->is_null()) {
    auto obj = json::asObject(*v, "body");
    if (!obj) return bad();
    auto rev = json::getInt(**obj, "Revision");
    auto name = json::getString(**obj, "Name");
    auto targets = json::getStrings(**obj, "Targets");
    if (!rev || !name || !targets) return bad();
    c.Revision = *rev;
    c.Name = std::move(*name);
    c.Targets = std::move(*targets);
  }
  if (base::utf8::trimSpace(c.Name).empty() || c.Name.size() > kGroupNameMaxBytes || c.Targets.size() > kGroupTargetsMax)
    return bad();
  return c;
}

Answer spaces(Relay& r, const std::string& user, const spaceChange* change) {
  std::lock_guard lk(r.mu);
  tarnSpaces current;
  if (auto it = r.db.Spaces.find(user); it != r.db.Spaces.end()) current = it->second;
  if (!change) return spacesAnswer(current.Revision, current.Groups);
  if (change->Revision != current.Revision) return errorAnswer(409, kStaleSpacesText);
  std::set<std::string_view> owned;
  for (const auto& [hash, d] : r.db.Devices)
    if (d.User == user) owned.insert(d.Name);
  for (const auto& t : change->Targets) {
    size_t slash = t.find('/');
    if (slash == std::string::npos) return errorAnswer(400, kBadTargetText);
    std::string_view device = std::string_view(t).substr(0, slash);
    std::string_view app = std::string_view(t).substr(slash + 1);
    if (!owned.contains(device) || std::find(kGroupApps.begin(), kGroupApps.end(), app) == kGroupApps.end())
      return errorAnswer(400, kBadTargetText);
  }
  auto groups = current.Groups;
  if (!change->Targets.empty()) {
    if (!groups.contains(change->Name) && groups.size() >= kGroupsMax) return errorAnswer(400, kTooManyGroupsText);
    groups[change->Name] = change->Targets;
  } else {
    groups.erase(change->Name);
  }
  DB next = r.db;
  next.Spaces[user] = tarnSpaces{current.Revision + 1, groups};
  if (!r.commit(std::move(next))) return errorAnswer(503, kSaveErrorText);
  return spacesAnswer(current.Revision + 1, groups);
}

}  // namespace relay
