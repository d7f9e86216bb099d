/*
 * Answers the relay's account requests: signing up, logging in and out, pairing devices, listing
 * them and editing groups of apps. Request bodies are decoded into small records, and the handlers
 * then read or change the shared Relay, whose mu they hold for short blocks and let go before they
 * wait. Changes are made in memory first, and the answer that reports success waits for the write
 * to finish; a failed write gives a 503. Password hashing goes through runBlocking.
 */
#include "relay/accounts.h"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <set>

#include <arpa/inet.h>

#include <boost/asio/this_coro.hpp>

#include "base/digest.h"
#include "base/env.h"
#include "base/utf8.h"
#include "relay/blocking.h"
#include "wire/slug.h"

namespace relay {
namespace {

namespace asio = boost::asio;
namespace json = base::json;
using base::Result;

// Both limits count bytes, not characters: four characters of three bytes each make 12 and pass
// the minimum. Only signup applies them.
constexpr size_t kOpenSignupPassMinBytes = 10;
constexpr size_t kOpenSignupPassMaxBytes = 512;
// The salt of the hash computed for an unknown name, so both refusals cost the same.
constexpr std::string_view kUnknownUserSalt = "x";

// The names allowed after the slash of a group's target, matched exactly, case included. An app
// missing here is refused by applySpaces.
constexpr std::array<std::string_view, 16> kGroupApps = {
    "browser", "term", "files", "codex", "claude", "grok", "grokweb", "antigravity",
    "workbuddy", "dot", "feishu", "wechat", "slack", "boss", "ccswitch", "clash"};

// Decodes the string fields of a flat request record: null leaves a field empty.
Result<void> readFields(const json::Value& v, std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  if (v.is_null()) return {};
  auto obj = json::asObject(v, "body");
  if (!obj) return base::fail(obj.error());
  // An error part way leaves the earlier fields filled; the decoders drop the whole record then.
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

// The revision goes out with the groups because the next change has to name it; applySpaces
// refuses any other.
Answer spacesAnswer(int64_t revision, const std::map<std::string, std::vector<std::string>>& groups) {
  json::Object o;
  o.emplace("revision", revision);
  o.emplace("groups", groupsValue(groups));
  return Answer{200, std::move(o)};
}

// The address in canonical text form, an IPv4-mapped IPv6 address as IPv4; none when text is
// not an IP address.
std::optional<std::string> canonicalIP(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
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

// A null body decodes to empty credentials rather than an error, so refusing them is left to the
// handlers.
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

// The order decides: KELVANE_RESTRICTED closes signup even when OpenSignup is set, and OpenSignup
// wins over KELVANE_PUBLIC. With none of them, signup is open only while there are no users, for
// the first account.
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

asio::awaitable<Answer> signup(Relay& r, credentials c, std::string client) {
  if (!signupOpen(r)) co_return errorAnswer(403, kSignupClosedText);
  if (r.limitedClient(client)) co_return errorAnswer(429, kTooOftenText);
  bool persistent;
  bool open;
  {
    // Copied out so that mu is not held across the waits below.
    std::lock_guard lk(r.mu);
    persistent = !r.path.empty();
    open = r.OpenSignup;
  }
  // Applies only to open signup on a relay with a path: 9 bytes are refused, 10 and 512 pass, 513
  // are refused.
  if (open && persistent && (c.Pass.size() < kOpenSignupPassMinBytes || c.Pass.size() > kOpenSignupPassMaxBytes))
    co_return errorAnswer(400, kOpenSignupPassText);
  Result<User> u = base::fail(std::string());
  // The job writes through references into this coroutine's frame, which stays alive while the
  // coroutine waits for it.
  std::function<void()> hash = [&u, &c] { u = accountRecord(c.User, c.Pass); };
  co_await runBlocking(std::move(hash));
  if (!u) co_return errorAnswer(400, u.error().text());
  auto staged = r.stageAccount(c.User, std::move(*u), true);
  if (!staged) co_return errorAnswer(400, staged.error().text());
  // The token is handed out only once the account is saved.
  auto saved = co_await staged->saving->done();
  if (!saved) co_return errorAnswer(503, kSaveErrorText);
  co_return tokenAnswer(staged->token, "user", c.User);
}

asio::awaitable<Answer> login(Relay& r, credentials c, std::string client) {
  if (r.limitedClient(client)) co_return errorAnswer(429, kTooOftenText);
  std::optional<User> u;
  {
    std::lock_guard lk(r.mu);
    // Takes a copy, since the record may change while the hash is computed without the lock. The
    // salt below points into this copy.
    if (auto it = r.db.Users.find(c.User); it != r.db.Users.end()) u = it->second;
  }
  std::string hash;
  std::string_view salt = u ? std::string_view(u->Salt) : kUnknownUserSalt;
  std::function<void()> work = [&hash, &c, salt] { hash = hashPass(c.Pass, salt); };
  co_await runBlocking(std::move(work));
  // An unknown name and a wrong password get the same answer. The test of u comes first, as there
  // is no stored hash to read for an unknown name.
  if (!u || !base::constantTimeEqual(hash, u->Hash)) co_return errorAnswer(401, kBadLoginText);
  Staged s = r.stageSession(c.User);
  auto saved = co_await s.saving->done();
  if (!saved) co_return errorAnswer(503, kSaveErrorText);
  co_return tokenAnswer(s.token, "user", c.User);
}

asio::awaitable<Answer> registerDevice(Relay& r, registration g, std::string client) {
  if (r.limitedClient(client)) co_return errorAnswer(429, kTooOftenText);
  std::string name = wire::seg(g.Device);
  // Spaces around the code and lower case do not matter: " ab12 " is looked up as "AB12".
  std::string key = base::utf8::upper(base::utf8::trimSpace(g.Code));
  std::optional<pairing> code;
  base::SteadyTime now;
  {
    std::lock_guard lk(r.mu);
    now = r.clock().steady();
    if (auto it = r.pairs.find(key); it != r.pairs.end()) {
      code = it->second;
      // Found and removed under one lock, so two requests cannot both use a code. It is used up
      // even if the checks below then refuse the request.
      r.pairs.erase(it);
    }
  }
  // An unknown code, an expired one and an empty device name get one answer. A code whose exp
  // equals now still passes.
  if (!code || code->exp < now || name.empty()) co_return errorAnswer(403, kBadPairCodeText);
  Staged s = r.stageDevice(code->user, name);
  auto saved = co_await s.saving->done();
  if (!saved) co_return errorAnswer(503, kSaveErrorText);
  co_return tokenAnswer(s.token, "device", name);
}

asio::awaitable<Answer> logout(Relay& r, std::string hash) {
  // The revocation cancels this request too (its token is the one logged out); it goes on
  // to its answer.
  co_await asio::this_coro::throw_if_cancelled(false);
  SavingPtr saving;
  {
    std::lock_guard lk(r.mu);
    // Revoking, erasing and queuing the write share one lock, so no other holder of mu sees the
    // session half removed.
    r.revoke(hash);
    r.db.Sessions.erase(hash);
    saving = r.commit();
  }
  auto saved = co_await saving->done();
  if (!saved) {
    // When the normal write fails, the revocation is recorded by itself, and that result replaces
    // the first. Only if both fail does the caller get the 503; the session stays erased in memory
    // either way.
    std::function<void()> mark = [&r, &hash, &saved] { saved = r.recordRevocation(hash); };
    co_await runBlocking(std::move(mark));
  }
  if (!saved) co_return errorAnswer(503, kLogoutUnsavedText);
  json::Object o;
  o.emplace("ok", true);
  co_return Answer{200, std::move(o)};
}

Answer me(Relay& r, const std::string& user) {
  std::vector<std::pair<std::string, bool>> devices;
  {
    std::lock_guard lk(r.mu);
    hub& h = r.hubOf(user);
    for (const auto& [hash, d] : r.db.Devices) {
      if (d.User != user) continue;
      // A device without an entry counts as offline; find, unlike the index operator, adds none.
      auto on = h.online.find(d.Name);
      devices.emplace_back(d.Name, on != h.online.end() && on->second);
    }
  }
  std::stable_sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // A device paired again is listed twice while its new token is being written.
  devices.erase(std::unique(devices.begin(), devices.end()), devices.end());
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

// Reads no Relay state and takes no lock, so it tells only that requests are being answered.
Answer health() {
  json::Object o;
  o.emplace("service", "Kelvane");
  o.emplace("status", "ok");
  return Answer{200, std::move(o)};
}

Result<spaceChange> decodeSpaceChange(std::string_view body) {
  auto bad = [] { return base::fail(std::string(kBadSpacesText)); };
  // Checked before parsing, so an oversized body costs no parse.
  if (body.size() > kSpacesBodyMaxBytes) return bad();
  auto v = json::parse(body);
  if (!v) return bad();
  spaceChange c;
  // A null body leaves the name empty and is refused by the check below.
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
  // Trimming serves only this test; the name is kept as sent. Empty targets pass, as they mean
  // that the group is to be removed.
  if (base::utf8::trimSpace(c.Name).empty() || c.Name.size() > kGroupNameMaxBytes || c.Targets.size() > kGroupTargetsMax)
    return bad();
  return c;
}

namespace {

// With mu held: checks and applies one change of the user's groups and queues its write; the
// refusal, or the answer to give once the write is on disk.
Answer applySpaces(Relay& r, const std::string& user, const spaceChange& change, SavingPtr& saving) {
  tarnSpaces current;
  if (auto it = r.db.Spaces.find(user); it != r.db.Spaces.end()) current = it->second;
  // Stops one client from overwriting another's change: if two both read revision 4, the first
  // change makes it 5 and the second, still naming 4, gets the 409.
  if (change.Revision != current.Revision) return errorAnswer(409, kStaleSpacesText);
  std::set<std::string_view> owned;
  // The views point into the device records, which stay put while mu is held.
  for (const auto& [hash, d] : r.db.Devices)
    if (d.User == user) owned.insert(d.Name);
  for (const auto& t : change.Targets) {
    // Split at the first slash: "studio/term" gives the device studio and the app term.
    size_t slash = t.find('/');
    if (slash == std::string::npos) return errorAnswer(400, kBadTargetText);
    std::string_view device = std::string_view(t).substr(0, slash);
    std::string_view app = std::string_view(t).substr(slash + 1);
    if (!owned.contains(device) || std::find(kGroupApps.begin(), kGroupApps.end(), app) == kGroupApps.end())
      return errorAnswer(400, kBadTargetText);
  }
  auto groups = std::move(current.Groups);
  if (!change.Targets.empty()) {
    // The limit stops only new names, so a group that exists can still be replaced when the user
    // is at the limit.
    if (!groups.contains(change.Name) && groups.size() >= kGroupsMax) return errorAnswer(400, kTooManyGroupsText);
    groups[change.Name] = change.Targets;
  } else {
    groups.erase(change.Name);
  }
  // Built before the groups are moved into the store on the next line. Removing a name that is not
  // there also raises the revision.
  Answer a = spacesAnswer(current.Revision + 1, groups);
  r.db.Spaces[user] = tarnSpaces{current.Revision + 1, std::move(groups)};
  saving = r.commit();
  return a;
}

}  // namespace

asio::awaitable<Answer> spaces(Relay& r, std::string user, std::optional<spaceChange> change) {
  SavingPtr saving;
  Answer a;
  {
    std::lock_guard lk(r.mu);
    if (!change) {
      tarnSpaces current;
      if (auto it = r.db.Spaces.find(user); it != r.db.Spaces.end()) current = it->second;
      a = spacesAnswer(current.Revision, current.Groups);
    } else {
      a = applySpaces(r, user, *change, saving);
    }
  }
  // No write was queued, for a read or a refused change, so there is nothing to wait for.
  if (!saving) co_return a;
  auto saved = co_await saving->done();
  if (!saved) co_return errorAnswer(503, kSaveErrorText);
  co_return a;
}

}  // namespace relay
